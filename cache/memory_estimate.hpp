#pragma once
// What building an adaptive cache from a configuration will cost in memory,
// known before anything is allocated, so that callers can refuse a
// configuration that would exhaust the machine.

#include <cstdint>

#include "cache/config.hpp"

namespace tessarin {

// Bytes, as doubles so that no configuration overflows them. Upper
// estimates of what the caches hold once every block is full: every block's
// ring array (each block's ring holds its own share of its cache's quanta) and
// fixed part (the block object of its kind: random engine, ranking state), the
// key index and the count-min sketch. Evictions never taken with popitem come
// on top: 32 bytes each.
struct MemoryEstimate {
    double main = 0;  // the main cache; also what one plain cache of these settings holds
    // the sampled shadow and its ghost copies: n x (n - 1), or 2 (n - 1) with
    // the pivot rule, and one more when admission is adapted
    double copies = 0;
    std::uint64_t ghosts = 0;
    double total() const { return main + copies; }
};

MemoryEstimate estimate_memory(const CacheSettings& cache, const ControllerSettings& controller);

}  // namespace tessarin
