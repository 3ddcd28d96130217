#pragma once
// The table of block kinds: for each replacement policy, the "type" a
// configuration names it by, the name its blocks report, and how to make a
// block of it and copy one. The configuration reader, the cache's
// construction and copying, and the Python package all read this table, so a
// new policy is its block class plus one row in block_kinds.cpp.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "blocks/block.hpp"
#include "sketch/count_min_sketch.hpp"

namespace tessarin {

// What a new block is made from: its cache's configured capacity and number
// of quanta, seed, victim sample size and admission rule, the cache's quantum
// size (smaller in a sampled cache), the block's own initial quanta, and the
// cache's sketch (read by the scoring blocks; it outlives the block).
struct BlockParameters {
    std::uint64_t capacity;
    std::uint64_t num_of_quanta;
    std::uint64_t seed;
    std::uint64_t sample_size;
    bool strict_admission;
    std::uint64_t quantum_size;
    std::uint64_t initial_quanta;
    const CountMinSketch& sketch;
};

struct BlockKind {
    std::string_view config_type;  // "type" in the configuration file, e.g. "fifo"
    std::string_view block_name;   // what the blocks' get_type() returns and the report shows, e.g. "FIFO"
    std::unique_ptr<TessarinBlock> (*make)(const BlockParameters& parameters);
    // A deep copy (entries, random state) of `block` that reads `sketch`, or
    // nullptr when `block` is not of this kind.
    std::unique_ptr<TessarinBlock> (*copy)(const TessarinBlock& block, const CountMinSketch& sketch);
    // Gives `target` the state of `source` (entries, random state) in its own
    // storage, when both are exactly of this kind; false, changing nothing, otherwise.
    bool (*assign)(TessarinBlock& target, const TessarinBlock& source);
    // What a block of this kind holds besides its ring of entries: the object
    // itself (its ranking's state, random engine and ring header included).
    std::size_t object_bytes;
    // What the block keeps beside its ring for each entry it holds (an exact
    // policy's ranking), 0 for none.
    std::size_t slot_bytes;
};

// Every kind, in the order the configuration reader tries them.
std::span<const BlockKind> block_kinds();
// The kind a configuration's "type" names (matched exactly), or nullptr.
const BlockKind* find_block_kind(std::string_view config_type);
// The kind whose blocks report `block_name`, or nullptr.
const BlockKind* find_block_kind_by_name(std::string_view block_name);

}  // namespace tessarin
