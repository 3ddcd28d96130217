#include "blocks/block_kinds.hpp"

#include <algorithm>
#include <bit>
#include <type_traits>
#include <typeinfo>

#include "blocks/exact_blocks.hpp"
#include "blocks/sampling_blocks.hpp"

namespace tessarin {

namespace {

// A copy of `block` when it is a `Block`; a block that reads a sketch is
// copied with the new owner's.
template <typename Block>
std::unique_ptr<TessarinBlock> copy_block(const TessarinBlock& block, const CountMinSketch& sketch) {
    const auto* typed = dynamic_cast<const Block*>(&block);
    if (typed == nullptr) return nullptr;
    if constexpr (std::is_constructible_v<Block, const Block&, const CountMinSketch&>)
        return std::make_unique<Block>(*typed, sketch);
    else return std::make_unique<Block>(*typed);
}

template <typename Block>
bool assign_block(TessarinBlock& target, const TessarinBlock& source) {
    if (typeid(target) != typeid(Block) || typeid(source) != typeid(Block)) return false;
    static_cast<Block&>(target) = static_cast<const Block&>(source);
    return true;
}

// A block never holds more than every quantum of its cache, so that is all its ring needs.
std::uint64_t ring_size(const BlockParameters& p) {
    return p.num_of_quanta * p.quantum_size;
}

// A GreedyDual block remembers its inflation over about 8 x its cache's
// capacity in clock units (accesses, with the logical clock): 256 epochs
// of a power of two near capacity / 32.
unsigned epoch_shift(std::uint64_t entries) {
    const std::uint64_t epoch = std::max<std::uint64_t>(1, entries / 32);
    return static_cast<unsigned>(std::bit_width(epoch) - 1);
}

template <typename Block>
constexpr std::size_t slot_bytes() {
    if constexpr (requires { Block::kSlotBytes; }) return Block::kSlotBytes;
    else return 0;
}

template <typename Block>
constexpr BlockKind kind(std::string_view config_type, std::unique_ptr<TessarinBlock> (*make)(const BlockParameters&)) {
    return {config_type,         Block::kTypeName, make, &copy_block<Block>, &assign_block<Block>,
            sizeof(Block),       slot_bytes<Block>()};
}

// An exact block takes only its sizes: it reads neither the sketch nor a random engine.
template <typename Block>
std::unique_ptr<TessarinBlock> make_exact(const BlockParameters& p) {
    return std::make_unique<Block>(ring_size(p), p.capacity, p.quantum_size, p.initial_quanta);
}

constexpr BlockKind kBlockKinds[] = {
    kind<FIFOBlock>("fifo",
                    [](const BlockParameters& p) -> std::unique_ptr<TessarinBlock> {
                        return std::make_unique<FIFOBlock>(ring_size(p), p.capacity, p.quantum_size, p.initial_quanta);
                    }),
    kind<ALRUBlock>("alru",
                    [](const BlockParameters& p) -> std::unique_ptr<TessarinBlock> {
                        return std::make_unique<ALRUBlock>(ring_size(p), p.capacity, p.quantum_size, p.initial_quanta,
                                                           p.seed, p.sample_size);
                    }),
    kind<CostAwareLFUBlock>("cost_aware_lfu",
                            [](const BlockParameters& p) -> std::unique_ptr<TessarinBlock> {
                                return std::make_unique<CostAwareLFUBlock>(ring_size(p), p.capacity, p.quantum_size,
                                                                           p.initial_quanta, p.sketch, p.seed,
                                                                           p.sample_size, p.strict_admission);
                            }),
    kind<GreedyDualBlock>("greedy_dual",
                          [](const BlockParameters& p) -> std::unique_ptr<TessarinBlock> {
                              return std::make_unique<GreedyDualBlock>(
                                  ring_size(p), p.capacity, p.quantum_size, p.initial_quanta, p.sketch, p.seed,
                                  p.sample_size, epoch_shift(ring_size(p)), p.strict_admission);
                          }),
    kind<LRUBlock>("lru", &make_exact<LRUBlock>),
    kind<GDSBlock>("gds", &make_exact<GDSBlock>),
    kind<GDSFBlock>("gdsf", &make_exact<GDSFBlock>),
    kind<S3FIFOBlock>("s3fifo", &make_exact<S3FIFOBlock>),
};

}  // namespace

std::span<const BlockKind> block_kinds() {
    return kBlockKinds;
}

const BlockKind* find_block_kind(std::string_view config_type) {
    for (const BlockKind& kind : kBlockKinds)
        if (kind.config_type == config_type) return &kind;
    return nullptr;
}

const BlockKind* find_block_kind_by_name(std::string_view block_name) {
    for (const BlockKind& kind : kBlockKinds)
        if (kind.block_name == block_name) return &kind;
    return nullptr;
}

}  // namespace tessarin
