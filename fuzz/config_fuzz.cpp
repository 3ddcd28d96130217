// Fuzzes the configuration readers as the package's check runs them: any
// text, parsed strictly within the nesting bound, then the cache reader and
// the controller reader.
// They must answer with settings or with a configuration error, never crash,
// hang or throw anything else. A configuration they accept and that is small
// enough is built and used briefly, since an accepted file must never make
// the engine crash either.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "adaptive/adaptive_cache.hpp"
#include "cache/config.hpp"
#include "cache/memory_estimate.hpp"

namespace {

// What one run may build and do: every accepted configuration is built when
// it is this small, and used for at most kOperationBudget cache operations
// (the main cache plus the shadow and ghosts an access is replayed on), so
// that a run stays well under a millisecond however many blocks or how much
// capacity the input asks for.
constexpr double kBuildBudgetBytes = 1024.0 * 1024;
constexpr std::uint64_t kOperationBudget = 4096;

void exercise(tessarin::AdaptiveTessarinCache& cache, std::uint64_t ghosts) {
    const std::uint64_t operations =
        std::min(3 * cache.capacity() + 8, std::max<std::uint64_t>(kOperationBudget / (1 + ghosts), 16));
    for (std::uint64_t key = 0; key < operations; ++key) {
        cache.insert_item(key % 97, 1.0 + static_cast<double>(key % 5), key % 3);
        cache.get_item(key % 89);
        if (cache.should_evict()) cache.evict_item();
    }
    cache.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    tessarin::CacheSettings cache_settings;
    tessarin::ControllerSettings controller_settings;
    try {
        nlohmann::json root = tessarin::parse_config_text(text);  // strict, and at most 64 levels deep
        cache_settings = tessarin::read_cache_settings(root);
        controller_settings = tessarin::read_controller_settings(root);
    } catch (const tessarin::ConfigError&) {
        return 0;
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
    const tessarin::MemoryEstimate estimate = tessarin::estimate_memory(cache_settings, controller_settings);
    if (estimate.total() > kBuildBudgetBytes) return 0;
    tessarin::AdaptiveTessarinCache cache(cache_settings, controller_settings);
    exercise(cache, estimate.ghosts);
    return 0;
}
