#pragma once
// A small adaptive cache for the controller's tests, and keys chosen by
// whether its controller samples them: 32 entries, one key in 2 sampled
// (seed 7), a decision every 32 sampled accesses.

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "adaptive/adaptive_cache.hpp"
#include "cache/config.hpp"

namespace tessarin::testing {

// Whether the small cache's controller samples `key` (as its xxHash3 of the
// key's bytes, seed 7, does: one key in 2).
inline bool sampled(std::uint64_t key) {
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(key >> (8 * i));
    return (XXH3_64bits_withSeed(bytes, sizeof bytes, 7) & 1) == 0;
}

// The first `count` keys from `from` up that are sampled (`wanted`) or not.
inline std::vector<std::uint64_t> keys_where(bool wanted, std::size_t count, std::uint64_t from) {
    std::vector<std::uint64_t> keys;
    for (std::uint64_t key = from; keys.size() < count; ++key)
        if (sampled(key) == wanted) keys.push_back(key);
    return keys;
}

// FIFO blocks with these quanta.
inline std::vector<BlockSpec> fifo_blocks(const std::vector<std::uint64_t>& split) {
    std::vector<BlockSpec> blocks;
    for (const std::uint64_t quanta : split) blocks.push_back({find_block_kind("fifo"), quanta});
    return blocks;
}

// The small cache over `blocks`, in `num_of_quanta` quanta.
inline AdaptiveTessarinCache small_cache(std::vector<BlockSpec> blocks, const DecisionRule& rule,
                                         std::uint64_t num_of_quanta) {
    CacheSettings cache;
    cache.capacity = 32;
    cache.num_of_quanta = num_of_quanta;
    cache.sample_rate = 2;
    cache.aging_window_multiplier = 10;
    cache.seed = 7;
    cache.sample_size = 4;
    cache.blocks = std::move(blocks);
    ControllerSettings controller;
    controller.capacity = 32;
    controller.num_of_blocks = cache.blocks.size();
    controller.seed = 7;
    controller.decision_window = 32;
    controller.sample_rate = 2;
    controller.rule = rule;
    return AdaptiveTessarinCache(cache, controller);
}

// One window that the main cache pays dearly for and the shadow and every
// live ghost cheaply: 4 cheap sampled keys (each a miss everywhere, cost 1.0
// per access in the shadow and ghosts) and 28 expensive unsampled ones (main
// cost (4 + 280) / 32 = 8.875).
inline void costly_window(AdaptiveTessarinCache& cache, std::uint64_t from) {
    for (const std::uint64_t key : keys_where(true, 4, from)) cache.insert_item(key, 1.0, 1);
    for (const std::uint64_t key : keys_where(false, 28, from)) cache.insert_item(key, 10.0, 1);
}

}  // namespace tessarin::testing
