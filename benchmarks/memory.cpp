// Resident memory per configured entry in steady state, read from this
// process's own /proc/self/status.
//
//   tessarin_memory KIND LOG2_CAPACITY [SAMPLE_RATE]
//
// KIND is controller, main (the main cache alone), lru or flatlru (the
// baselines of the workload benchmark). The cache is built, served the
// workload stream until full, then 10 x capacity further requests, so every
// FIFO ring has wrapped through its whole array. For the controller, the
// inserts that end a decision window are timed one by one, split by whether
// they adopted a move. Prints one JSON object on stdout.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "benchmarks/harness.hpp"
#include "benchmarks/lru_baselines.hpp"

namespace {

// Scans for the line that starts with the name and its colon, so a longer field name sharing the
// prefix does not match. The kernel reports these fields in kB and stoull stops at the unit, so a
// line holding 2048 kB returns 2097152 bytes. Without a matching line the result is 0.
std::uint64_t status_field(const char* name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(name) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0) return std::stoull(line.substr(prefix.size())) * 1024;
    return 0;
}

// Filled only by the controller's overload of run; for the other kinds both lists stay empty.
struct DecisionTimes {
    std::vector<double> adopted_ms;
    std::vector<double> kept_ms;
};

// Takes a copy because it sorts. An even count gives the upper of the two middle values: with four
// samples, index 2, the third smallest.
double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
double maximum(const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
}

// Serves every cache type but the controller, whose non-template overload below wins overload
// resolution. The unnamed last parameter only keeps the two call forms alike.
template <typename Cache>
void run(Cache& cache, bench::RequestStream& stream, std::uint64_t capacity, std::uint64_t& served, DecisionTimes*) {
    served = bench::warm_up(cache, stream, capacity, 10 * capacity);
}

// Repeats the warm-up loop of the harness instead of calling it, because each request has to pass
// through serve_one. Keep the two in step, or the kinds are no longer measured after the same
// load.
void run(tessarin::AdaptiveTessarinCache& cache, bench::RequestStream& stream, std::uint64_t capacity,
         std::uint64_t& served, DecisionTimes* times) {
    auto serve_one = [&](const bench::Request& r) {
        // Judged before the request is served, so that the clock is read only around requests that
        // can close a decision window.
        const bool may_decide = cache.get_access_count() + 1 >= cache.get_decision_window();
        if (!may_decide) {
            bench::serve(cache, r);
            return;
        }
        // Both counters are saved first, since a change in them is the only sign of what the
        // request did.
        const std::uint64_t decisions = cache.get_decisions(), adopted = cache.get_adopted_moves();
        const auto start = std::chrono::steady_clock::now();
        bench::serve(cache, r);
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        // Adoption is tested first, so a request lands in one list at most. One that moved neither
        // counter, such as a window still open after it, is dropped.
        if (cache.get_adopted_moves() != adopted) times->adopted_ms.push_back(took.count());
        else if (cache.get_decisions() != decisions) times->kept_ms.push_back(took.count());
    };
    served = 0;
    // The 64 x capacity limit ends the fill even if the cache never reports itself full.
    while (!bench::is_full(cache) && served < 64 * capacity) {
        serve_one(stream.next());
        ++served;
    }
    for (std::uint64_t i = 0; i < 10 * capacity; ++i) serve_one(stream.next());
    served += 10 * capacity;
}

// Cache is deduced from the maker's return type, and that type then selects the run overload.
template <typename Cache>
int measure(const char* kind, std::unique_ptr<Cache> (*make)(std::uint64_t, std::uint64_t), std::uint64_t capacity,
            std::uint64_t sample_rate) {
    bench::RequestStream stream(capacity);  // zeta computed before the baseline is read
    const std::uint64_t before = status_field("VmRSS");
    auto cache = make(capacity, sample_rate);
    // Memory that is reserved but not yet touched is not resident, so this can be well below the
    // steady figure.
    const std::uint64_t built = status_field("VmRSS");
    std::uint64_t served = 0;
    DecisionTimes times;
    run(*cache, stream, capacity, served, &times);
    const std::uint64_t after = status_field("VmRSS");
    // The high-water mark covers the whole process life, including what came before the cache was
    // built.
    const std::uint64_t peak = status_field("VmHWM");
    // Divides by the configured capacity, not by the entries held: 104857600 bytes at capacity
    // 1048576 give 100.00.
    const auto per_entry = [&](std::uint64_t bytes) {
        return static_cast<double>(bytes) / static_cast<double>(capacity);
    };
    // Leaves the JSON object open, so that the controller's fields can follow before the closing
    // brace.
    std::printf(
        "{\"kind\": \"%s\", \"capacity\": %llu, \"sample_rate\": %llu, \"requests\": %llu, "
        "\"rss_before\": %llu, \"rss_built\": %llu, \"rss_steady\": %llu, \"rss_peak\": %llu, "
        "\"bytes_per_entry\": %.2f, \"built_bytes_per_entry\": %.2f, \"process_bytes_per_entry\": %.2f",
        kind, static_cast<unsigned long long>(capacity), static_cast<unsigned long long>(sample_rate),
        static_cast<unsigned long long>(served), static_cast<unsigned long long>(before),
        static_cast<unsigned long long>(built), static_cast<unsigned long long>(after),
        static_cast<unsigned long long>(peak), per_entry(after - before), per_entry(built - before), per_entry(after));
    // Must be decided at compile time: the LRU baselines have no decision counters, so an ordinary
    // if would not compile for them.
    if constexpr (std::is_same_v<Cache, tessarin::AdaptiveTessarinCache>) {
        std::printf(
            ", \"decisions\": %llu, \"adopted\": %llu, \"adopting_insert_ms_median\": %.3f, "
            "\"adopting_insert_ms_max\": %.3f, \"deciding_insert_ms_median\": %.3f",
            static_cast<unsigned long long>(cache->get_decisions()),
            static_cast<unsigned long long>(cache->get_adopted_moves()), median(times.adopted_ms),
            maximum(times.adopted_ms), median(times.kept_ms));
    }
    std::printf("}\n");
    return 0;
}

// The same rate goes to the cache and to the controller settings.
std::unique_ptr<tessarin::AdaptiveTessarinCache> make_controller(std::uint64_t capacity, std::uint64_t rate) {
    return std::make_unique<tessarin::AdaptiveTessarinCache>(
        bench::cache_settings(capacity, bench::Chain::fifo_alru_lfu, rate), bench::controller_settings(capacity, rate));
}
std::unique_ptr<tessarin::TessarinCache> make_main(std::uint64_t capacity, std::uint64_t rate) {
    return std::make_unique<tessarin::TessarinCache>(bench::cache_settings(capacity, bench::Chain::fifo_alru_lfu, rate),
                                                     tessarin::CacheForm::main);
}
// The unused rate keeps the signature that measure expects of a maker.
std::unique_ptr<bench::StdLru> make_lru(std::uint64_t capacity, std::uint64_t) {
    return std::make_unique<bench::StdLru>(capacity);
}
std::unique_ptr<bench::FlatLru> make_flat_lru(std::uint64_t capacity, std::uint64_t) {
    return std::make_unique<bench::FlatLru>(capacity);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s controller|main|lru|flatlru LOG2_CAPACITY [SAMPLE_RATE]\n", argv[0]);
        return 2;
    }
    const std::string kind = argv[1];
    // The argument is an exponent: 20 gives 1048576 entries.
    const std::uint64_t capacity = std::uint64_t{1} << std::strtoull(argv[2], nullptr, 10);
    // The baselines ignore the rate, yet it is still printed in their JSON.
    const std::uint64_t sample_rate = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 16;
    if (kind == "controller") return measure("controller", make_controller, capacity, sample_rate);
    if (kind == "main") return measure("main", make_main, capacity, sample_rate);
    if (kind == "lru") return measure("lru", make_lru, capacity, sample_rate);
    if (kind == "flatlru") return measure("flatlru", make_flat_lru, capacity, sample_rate);
    // Errors go to stderr, which keeps stdout for the JSON alone.
    std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
    return 2;
}
