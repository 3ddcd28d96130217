#include "cache/memory_estimate.hpp"

#include <algorithm>
#include <cmath>
#include <random>

#include "blocks/entry.hpp"
#include "sketch/count_min_sketch.hpp"

namespace tessarin {

namespace {

// A key index slot is 16 bytes; the table is at most 5/8 full, so just after
// it doubles it has up to 16/5 slots per key.
constexpr double kIndexBytesPerEntry = 16.0 * 16.0 / 5.0;

// A block's fixed part, whatever its capacity: the object of its kind (with
// its policy's random engine, std::mt19937 keeping 624 words, and a GreedyDual
// block's 2 KiB history of its inflation), and besides it the allocator's
// bookkeeping and what the cache keeps per block. With many blocks on a small
// cache this is most of the memory: every ghost has every block.
// No block counts less than a random engine: a FIFO block measures less, and
// keeping its count where it was keeps every budget that refused a
// configuration refusing it. A block without a kind counts that least too.
constexpr double kBlockOverheadBytes = 256.0;
constexpr double kLeastBlockBytes = sizeof(std::mt19937) + kBlockOverheadBytes;

double block_bytes(const BlockSpec& block) {
    const double object = block.kind == nullptr ? 0.0 : static_cast<double>(block.kind->object_bytes);
    return std::max(object + kBlockOverheadBytes, kLeastBlockBytes);
}

double sketch_bytes(double error, double probability, unsigned counter_bits) {
    const double width = CountMinSketch::width_for(error);
    const double depth = CountMinSketch::depth_for(probability);
    return width * depth * (counter_bits / 8.0) + depth * 12.0;  // counters, then each row's seed and multiplier
}

// One cache whose quanta hold `quantum_size` entries each.
double cache_bytes(const CacheSettings& s, double quantum_size, double error) {
    const double entries = static_cast<double>(s.num_of_quanta) * quantum_size;
    const double rings = entries * sizeof(EntryData);  // each block's ring holds its own share
    double blocks = 0;
    std::size_t ranking_bytes = 0;  // per entry, in the block that keeps the most (it may come to hold all)
    for (const BlockSpec& block : s.blocks) {
        blocks += block_bytes(block);
        if (block.kind != nullptr) ranking_bytes = std::max(ranking_bytes, block.kind->slot_bytes);
    }
    return rings + entries * static_cast<double>(ranking_bytes) + blocks + entries * kIndexBytesPerEntry +
           sketch_bytes(error, s.probability, s.counter_bits);
}

}  // namespace

MemoryEstimate estimate_memory(const CacheSettings& cache, const ControllerSettings& controller) {
    const std::uint64_t quantum_size = cache.num_of_quanta == 0 ? 0 : cache.capacity / cache.num_of_quanta;
    const std::uint64_t sampled_quantum = cache.sample_rate == 0 ? 0 : quantum_size / cache.sample_rate;
    const std::uint64_t blocks = controller.num_of_blocks;
    MemoryEstimate estimate;
    // `blocks` counts the definitions of a parsed JSON array, far below 2^32: no wrap.
    const std::uint64_t others = blocks > 0 ? blocks - 1 : 0;
    const std::uint64_t moves = controller.rule.no_moves       ? 0
                                : controller.rule.window_moves ? std::min<std::uint64_t>(2, 2 * others)
                                                               : (controller.rule.pivot_moves ? 2 : blocks) * others;
    estimate.ghosts =
        moves + (controller.rule.adapt_admission ? 1 : 0) + (controller.rule.track_single_blocks ? blocks : 0);
    estimate.main = cache_bytes(cache, static_cast<double>(quantum_size), cache.error);
    estimate.copies = (1.0 + static_cast<double>(estimate.ghosts)) *
                      cache_bytes(cache, static_cast<double>(sampled_quantum), sampled_sketch_error(cache));
    return estimate;
}

}  // namespace tessarin
