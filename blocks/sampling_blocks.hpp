#pragma once
// The two sampling policies. When full, each looks at `sample_size` consecutive
// entries (wrapping) from a random start, takes the worst one as the victim and
// lets the offered entry replace it unless the offered entry is worse still;
// then the block refuses it. Before a quantum move each keeps its best quantum
// at the back, so the move takes entries from the rest. Handing capacity over
// slot by slot, each sheds the victim of such a window and fills its slot
// with its last entry.

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "blocks/block.hpp"
#include "sketch/count_min_sketch.hpp"

namespace tessarin {

// Approximate LRU: worst = oldest `last_access`; an offered entry used no
// earlier than the victim replaces it.
class ALRUBlock final : public BaseTessarinBlock {
public:
    static constexpr const char* kTypeName = "ALRU";

    ALRUBlock(std::uint64_t array_capacity, std::uint64_t max_capacity, std::uint64_t quantum_size,
              std::uint64_t initial_quanta, std::uint64_t seed, std::uint64_t sample_size);

    QuantumMoveResult move_quanta_to(TessarinBlock& other) override { return move_first_quantum_to(other); }
    InsertResult insert_item(const EntryData& entry) override;
    std::vector<std::uint64_t> prepare_for_copy() override;
    std::vector<std::uint64_t> prepare_to_give_quantum() override;

    std::uint64_t get_sample_size() const { return sample_size_; }

private:
    ShedEntry shed_worst() override;
    // The oldest entry of a window from a random start, `oldest` its last access.
    std::uint64_t window_oldest(std::uint64_t window, std::uint64_t& oldest);
    // Writes the last access of `count` entries from logical index `first` to `out`.
    auto last_access_run();

    std::mt19937 generator;
    std::uint64_t sample_size_;
};

// Cost-aware LFU: score = size x cost x the owning cache's frequency estimate;
// worst = lowest score; an offered entry scoring below the victim is refused.
// The block reads the sketch and never adds to it; the sketch outlives it.
class CostAwareLFUBlock final : public BaseTessarinBlock {
public:
    static constexpr const char* kTypeName = "CostAwareLFU";

    CostAwareLFUBlock(std::uint64_t array_capacity, std::uint64_t max_capacity, std::uint64_t quantum_size,
                      std::uint64_t initial_quanta, const CountMinSketch& sketch, std::uint64_t seed,
                      std::uint64_t sample_size, bool strict_admission = false);
    // A copy of `other` (entries, random state) that scores with `sketch`.
    CostAwareLFUBlock(const CostAwareLFUBlock& other, const CountMinSketch& sketch);
    CostAwareLFUBlock(const CostAwareLFUBlock& other) = default;
    // Takes the other block's entries and random state and keeps scoring with
    // this block's own sketch.
    CostAwareLFUBlock& operator=(const CostAwareLFUBlock& other);

    QuantumMoveResult move_quanta_to(TessarinBlock& other) override { return move_first_quantum_to(other); }
    InsertResult insert_item(const EntryData& entry) override;
    std::vector<std::uint64_t> prepare_for_copy() override;
    std::vector<std::uint64_t> prepare_to_give_quantum() override;

    double score(const EntryData& entry) const {
        return (static_cast<double>(entry.size) * entry.cost) * static_cast<double>(sketch->estimate(entry.key));
    }
    std::uint64_t get_sample_size() const { return sample_size_; }

private:
    ShedEntry shed_worst() override;
    // The window's lowest-scoring entry, `lowest` its score.
    std::uint64_t window_lowest(std::uint64_t start, std::uint64_t window, double& lowest);
    // Writes the scores of `count` (at most 256) entries from logical index `first` to `out`.
    auto score_run();

    const CountMinSketch* sketch;
    std::mt19937 generator;
    std::uint64_t sample_size_;
    bool strict_admission_;  // refuse an offer that only ties the victim
};

// Sampled GreedyDual-Size-Frequency: priority H = L + size x cost x the
// sketch's frequency estimate, where L is the block's inflation as it stood
// when the entry was last accessed; worst = lowest H. Every victim and every
// refused entry sets L to its H, so an entry that is not asked for again
// loses ground to those that are, whatever its score was. A sampled victim's
// H only estimates the lowest, so L follows it down as well as up (held at its
// highest, L outran every resident and the block turned into LRU).
//
// The block stores no priority per entry: it keeps L at the end of each of
// its last kEpochs epochs of the cache's clock (an epoch is a power of two of
// clock units) and reads an entry's L from its last_access; an entry older
// than that history takes the oldest L kept. The block's clock is the newest
// last_access it has been offered.
class GreedyDualBlock final : public BaseTessarinBlock {
public:
    static constexpr const char* kTypeName = "GreedyDual";
    static constexpr std::uint64_t kEpochs = 256;

    // `epoch_shift`: an epoch lasts 2^epoch_shift clock units.
    GreedyDualBlock(std::uint64_t array_capacity, std::uint64_t max_capacity, std::uint64_t quantum_size,
                    std::uint64_t initial_quanta, const CountMinSketch& sketch, std::uint64_t seed,
                    std::uint64_t sample_size, unsigned epoch_shift, bool strict_admission = false);
    // A copy of `other` (entries, random state, inflation) that scores with `sketch`.
    GreedyDualBlock(const GreedyDualBlock& other, const CountMinSketch& sketch);
    GreedyDualBlock(const GreedyDualBlock& other) = default;
    // Takes the other block's state and keeps scoring with this block's own sketch.
    GreedyDualBlock& operator=(const GreedyDualBlock& other);

    QuantumMoveResult move_quanta_to(TessarinBlock& other) override { return move_first_quantum_to(other); }
    InsertResult insert_item(const EntryData& entry) override;
    std::vector<std::uint64_t> prepare_for_copy() override;
    std::vector<std::uint64_t> prepare_to_give_quantum() override;
    void clear() override;

    double score(const EntryData& entry) const {
        return inflation_at(entry.last_access) +
               (static_cast<double>(entry.size) * entry.cost) * static_cast<double>(sketch->estimate(entry.key));
    }
    double get_inflation() const { return inflation_; }
    double inflation_at(std::uint64_t stamp) const {
        const std::uint64_t epoch = stamp >> epoch_shift_;
        if (epoch >= epoch_) return inflation_;
        if (epoch_ - epoch >= kEpochs) return history_[(epoch_ + 1) % kEpochs];
        return history_[epoch % kEpochs];
    }

private:
    ShedEntry shed_worst() override;
    std::uint64_t window_lowest(std::uint64_t start, std::uint64_t window, double& lowest);
    auto score_run();
    // Moves the block's clock up to `stamp`, closing the epochs it passes.
    void observe(std::uint64_t stamp);

    const CountMinSketch* sketch;
    std::mt19937 generator;
    std::uint64_t sample_size_;
    unsigned epoch_shift_;
    bool strict_admission_;
    double inflation_ = 0.0;
    std::uint64_t epoch_ = 0;  // the current epoch; history_ holds L at the end of each earlier one
    std::array<double, kEpochs> history_{};
};

}  // namespace tessarin
