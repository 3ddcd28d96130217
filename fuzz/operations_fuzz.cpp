// Fuzzes sequences of operations on small adaptive caches. The input chooses
// a configuration (2 to 4 blocks of any policy, capacity up to 64, any sample
// rate, window and seed, 16- or 32-bit sketch counters) and then the operations: inserts of keys from a
// small range or anywhere, with any cost and size, lookups, taking evictions, popping the policy's victim, clear.
// After every step the key index of the main cache and of the shadow must be
// exact and every block within its share; the ghosts are checked when the
// input asks and at the end. Reading them completes a rebuild the controller
// may still be spreading over later requests, so the input also chooses how
// far such a rebuild gets before it is looked at.
//
// Each run has to be cheap for the fuzzer to make millions of them: the
// caches are small, the sketches narrow (a window multiplier of 0 ages the
// sketch on every access), and a check costs one index lookup per entry held,
// without allocating.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include "adaptive/adaptive_cache.hpp"
#include "cache/config.hpp"

namespace {

using tessarin::AdaptiveTessarinCache;
using tessarin::TessarinCache;

// The checks are not under test: without coverage feedback they cost a plain
// loop instead of a callback on every comparison.
#define NOT_FUZZED __attribute__((no_sanitize("coverage")))

[[noreturn]] void fail(const char* what, std::uint64_t detail) {
    std::fprintf(stderr, "invariant broken: %s (%llu)\n", what, static_cast<unsigned long long>(detail));
    std::abort();
}

// The cache's own invariant check: capacity shares, the index, the quanta.
NOT_FUZZED void check_index(const TessarinCache& cache) {
    const std::string broken = cache.check_invariants();
    if (!broken.empty()) fail(broken.c_str(), 0);
}

NOT_FUZZED void check_all(const AdaptiveTessarinCache& cache, bool with_ghosts) {
    check_index(cache.main());
    if (cache.size() > cache.capacity()) fail("main cache over capacity", cache.size());
    if (!with_ghosts) return;  // reading them completes a rebuild still under way
    check_index(cache.shadow().wrapped());
    if (cache.main().get_block_quanta() != cache.shadow().wrapped().get_block_quanta())
        fail("main cache and shadow split differently", 0);
    for (const auto& ghost : cache.ghosts()) check_index(ghost.wrapped());
}

nlohmann::json make_config(FuzzedDataProvider& in) {
    static const char* const kTypes[] = {"fifo", "alru", "cost_aware_lfu"};
    const unsigned blocks = in.ConsumeIntegralInRange<unsigned>(2, 4);
    const unsigned quanta_log = in.ConsumeIntegralInRange<unsigned>(0, 4);
    const std::uint64_t num_of_quanta = std::uint64_t{1} << quanta_log;
    nlohmann::json config;
    config["cache"] = {
        {"capacity", std::uint64_t{1} << in.ConsumeIntegralInRange<unsigned>(0, 6)},
        {"num_of_quanta", num_of_quanta},
        {"num_of_blocks", blocks},
        {"sample_rate", std::uint64_t{1} << in.ConsumeIntegralInRange<unsigned>(0, 4)},
        {"aging_window_multiplier", in.ConsumeIntegralInRange<unsigned>(0, 3)},
        {"decision_window_multiplier", in.ConsumeIntegralInRange<unsigned>(0, 3)},
        {"seed", in.ConsumeIntegral<std::uint64_t>()},
        {"sample_size", in.ConsumeIntegralInRange<unsigned>(0, 20)},
    };
    config["count_min_sketch"] = {{"error", in.PickValueInArray({0.5, 0.2, 0.05})},
                                  {"probability", in.PickValueInArray({0.0, 0.5, 0.99})},
                                  {"counter_bits", in.PickValueInArray({16u, 32u})}};
    std::uint64_t left = num_of_quanta;
    for (unsigned b = 0; b < blocks; ++b) {
        const std::uint64_t quanta = b + 1 == blocks ? left : in.ConsumeIntegralInRange<std::uint64_t>(0, left);
        left -= quanta;
        config["blocks"].push_back({{"type", in.PickValueInArray(kTypes)}, {"initial_quanta", quanta}});
    }
    if (in.ConsumeBool()) config["cache"]["move_entries_per_request"] = in.ConsumeIntegralInRange<unsigned>(0, 5);
    return config;
}

double any_cost(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            return in.ConsumeIntegralInRange<int>(0, 8);
        case 1:
            return in.ConsumeFloatingPointInRange<double>(0.0, 1e6);
        default:
            return in.ConsumeFloatingPoint<double>();  // negative, huge, infinite or NaN too
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    nlohmann::json config = make_config(in);
    const tessarin::CacheSettings cache_settings = tessarin::read_cache_settings(config);
    const tessarin::ControllerSettings controller_settings = tessarin::read_controller_settings(config);
    AdaptiveTessarinCache cache(cache_settings, controller_settings);
    check_all(cache, true);

    while (in.remaining_bytes() > 0) {
        const std::uint64_t key =
            in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint64_t>(0, 40) : in.ConsumeIntegral<std::uint64_t>();
        switch (in.ConsumeIntegralInRange<int>(0, 9)) {
            case 0:
            case 1:
            case 2:
            case 3:
                cache.insert_item(key, any_cost(in), in.ConsumeBool() ? 1 : in.ConsumeIntegral<std::uint64_t>());
                break;
            case 4:
            case 5: {
                const bool present = cache.contains(key);
                if ((cache.get_item(key) != nullptr) != present) fail("lookup disagrees with contains", key);
                break;
            }
            case 6:
                if (in.ConsumeBool()) {
                    if (cache.should_evict()) cache.evict_item();
                } else {
                    tessarin::Departures out;
                    const bool was_empty = cache.empty();
                    if (cache.pop_victim(out) == was_empty) fail("pop_victim disagrees with empty", cache.size());
                }
                break;
            case 7:
                if (cache.keys().size() != cache.size() || cache.values().size() != cache.size())
                    fail("keys() or values() miss entries", cache.size());
                break;
            case 8:
                cache.get_current_config();
                check_all(cache, true);
                break;
            case 9:
                if (in.ConsumeIntegralInRange<int>(0, 7) == 0) cache.clear();
                break;
        }
        check_all(cache, false);
    }
    check_all(cache, true);
    return 0;
}
