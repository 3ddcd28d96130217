#pragma once
// What building an adaptive cache from a configuration will cost in memory,
// known before anything is allocated, so that callers can refuse a
// configuration that would exhaust the machine.

#include "cache/config.hpp"

namespace tessarin {

// Bytes an adaptive cache built from these settings comes to hold once every
// block is full: for the main cache, the sampled shadow and each of the
// n x (n - 1) ghosts, every block's ring array (each block's ring is sized
// for all of its cache's quanta), the key index and the count-min sketch.
// An upper estimate, as a double so that no configuration overflows it.
// Evictions never taken with popitem come on top: 32 bytes each.
double estimate_memory_bytes(const CacheSettings& cache, const ControllerSettings& controller);

}  // namespace tessarin
