#pragma once
// The sampling policies: one sampled block, parametrised by how it ranks its
// entries, and its three rankings (approximate LRU, cost-aware LFU,
// GreedyDual-Size-Frequency).
//
// When full, a sampled block looks at `sample_size` consecutive entries
// (wrapping) from a random start, takes the lowest-ranked one as the victim
// and lets the offered entry replace it unless the offered entry ranks lower
// still (or, with strict admission, only ties it); then the block refuses it.
// Before a quantum move it keeps its best quantum at the back, so the move
// takes entries from the rest. Handing capacity over slot by slot, it sheds
// the victim of such a window and fills its slot with its last entry.

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "blocks/block.hpp"
#include "sketch/count_min_sketch.hpp"

namespace tessarin {

struct RecencyRanking;

// How a sampled block ranks its entries; the lowest leaves first. The block
// calls these directly (no virtual call, no allocation per entry):
//   rank(entry)                      the entry's rank;
//   rank_run(arr, first, count, out) the ranks of arr[first .. first + count - 1]
//                                    into out (count <= 256), the same as rank();
//   lower(a, b)                      a strict weak order of ranks, for ordering
//                                    the block before a quantum move; the window
//                                    search and the admission compare with `<`;
//   prefetches(), prefetch(entry)    whether ranking an entry waits on memory it
//                                    can ask for ahead, and that request;
//   observe(entry)                   every offered entry, before anything else;
//   on_leaving(rank)                 the rank of whichever left a full block on an
//                                    offer: its victim or the refused offer;
//   clear()                          the block forgot its entries.
template <typename R>
concept SampleRanking = std::copyable<R> &&
    requires(R ranking, const R& read, const EntryData& entry, const FixedSizeArray<EntryData>& arr,
             std::uint64_t index, typename R::Rank rank, typename R::Rank* out) {
    { read.rank(entry) } -> std::same_as<typename R::Rank>;
    read.rank_run(arr, index, index, out);
    { R::lower(rank, rank) } -> std::same_as<bool>;
    { read.prefetches() } -> std::same_as<bool>;
    read.prefetch(entry);
    ranking.observe(entry);
    ranking.on_leaving(rank);
    ranking.clear();
};

// A block of sampled eviction over `Ranking`. A copy carries on with the same
// entries, random state and ranking state.
template <SampleRanking Ranking>
class SampledBlock : public BaseTessarinBlock {
public:
    using Rank = typename Ranking::Rank;

    SampledBlock(std::uint64_t array_capacity, std::uint64_t max_capacity, std::uint64_t quantum_size,
                 std::uint64_t initial_quanta, std::string type_name, Ranking ranking, std::uint64_t seed,
                 std::uint64_t sample_size, bool strict_admission);

    QuantumMoveResult move_quanta_to(TessarinBlock& other) override { return move_first_quantum_to(other); }
    InsertResult insert_item(const EntryData& entry) override;
    std::vector<std::uint64_t> prepare_for_copy() override;
    std::vector<std::uint64_t> prepare_to_give_quantum() override;
    void clear() override;
    // The ALRU block admits every entry, whatever it is told.
    void set_strict_admission(bool strict) override {
        if constexpr (!std::is_same_v<Ranking, RecencyRanking>) strict_admission_ = strict;
    }
    bool is_strict_admission() const { return strict_admission_; }

    Rank score(const EntryData& entry) const { return ranking_.rank(entry); }
    std::uint64_t get_sample_size() const { return sample_size_; }

protected:
    const Ranking& ranking() const { return ranking_; }
    Ranking& ranking() { return ranking_; }

private:
    ShedEntry shed_worst() override;
    // The lowest-ranked entry of `window` entries from `start`, `lowest` its rank.
    std::uint64_t window_lowest(std::uint64_t start, std::uint64_t window, Rank& lowest) const;
    auto rank_run() const;

    Ranking ranking_;
    std::mt19937 generator_;
    std::uint64_t sample_size_;
    bool strict_admission_;
};

// Approximate LRU: the rank is the entry's last access.
struct RecencyRanking {
    using Rank = std::uint64_t;

    Rank rank(const EntryData& entry) const { return entry.last_access; }
    void rank_run(const FixedSizeArray<EntryData>& arr, std::uint64_t first, std::uint64_t count, Rank* out) const;
    static bool lower(Rank a, Rank b) { return a < b; }
    bool prefetches() const { return false; }
    void prefetch(const EntryData&) const {}
    void observe(const EntryData&) {}
    void on_leaving(Rank) {}
    void clear() {}
};

// What both scoring rankings build on: an entry's weight, size x cost x the
// owning cache's frequency estimate of its key. It reads the sketch and never
// adds to it; the sketch outlives it. A copy reads the same sketch until told
// to read another; assignment keeps the sketch it reads, since a block given
// another block's state still belongs to its own cache.
class FrequencyCostWeight {
public:
    explicit FrequencyCostWeight(const CountMinSketch& sketch) : sketch_(&sketch) {}
    FrequencyCostWeight(const FrequencyCostWeight&) = default;
    FrequencyCostWeight& operator=(const FrequencyCostWeight&) { return *this; }

    void read(const CountMinSketch& sketch) { sketch_ = &sketch; }

    static double of(const EntryData& entry, std::uint32_t estimate) {
        return (static_cast<double>(entry.size) * entry.cost) * static_cast<double>(estimate);
    }
    double operator()(const EntryData& entry) const { return of(entry, sketch_->estimate(entry.key)); }
    // rank_of(entry, weight) of `count` (at most 256) entries from logical
    // index `first` into out, with their estimates asked of the sketch together.
    template <typename RankOf>
    void run(const FixedSizeArray<EntryData>& arr, std::uint64_t first, std::uint64_t count, double* out,
             RankOf rank_of) const;

    bool prefetches() const { return sketch_->is_large(); }
    void prefetch(const EntryData& entry) const { sketch_->prefetch(entry.key); }

private:
    const CountMinSketch* sketch_;
};

// The order of scores for a selection: a NaN score ranks above every number
// (it is never chosen as a victim either).
inline bool lower_score(double a, double b) {
    return !std::isnan(a) && (std::isnan(b) || a < b);
}

// Cost-aware LFU: the rank is the entry's weight.
class CostAwareLFURanking {
public:
    using Rank = double;

    explicit CostAwareLFURanking(const CountMinSketch& sketch) : weight_(sketch) {}

    Rank rank(const EntryData& entry) const { return weight_(entry); }
    void rank_run(const FixedSizeArray<EntryData>& arr, std::uint64_t first, std::uint64_t count, Rank* out) const;
    static bool lower(Rank a, Rank b) { return lower_score(a, b); }
    bool prefetches() const { return weight_.prefetches(); }
    void prefetch(const EntryData& entry) const { weight_.prefetch(entry); }
    void observe(const EntryData&) {}
    void on_leaving(Rank) {}
    void clear() {}
    void read(const CountMinSketch& sketch) { weight_.read(sketch); }

private:
    FrequencyCostWeight weight_;
};

// Sampled GreedyDual-Size-Frequency: the rank is H = L + the entry's weight,
// where L is the inflation as it stood when the entry was last accessed.
// Whatever leaves a full block on an offer, victim or refused entry, sets L to
// its H, so an entry that is not asked for again loses ground to those that
// are, whatever its weight. A sampled victim's H only estimates the lowest, so
// L follows it down as well as up (held at its highest, L outran every
// resident and the block turned into LRU).
//
// No priority is stored per entry: the ranking keeps L at the end of each of
// the last kEpochs epochs of the cache's clock (an epoch is 2^epoch_shift
// clock units) and reads an entry's L from its last_access; an entry older
// than that history takes the oldest L kept. The ranking's clock is the
// newest last_access offered.
class GreedyDualRanking {
public:
    using Rank = double;
    static constexpr std::uint64_t kEpochs = 256;

    GreedyDualRanking(const CountMinSketch& sketch, unsigned epoch_shift)
        : weight_(sketch), epoch_shift_(epoch_shift) {}

    Rank rank(const EntryData& entry) const { return inflation_at(entry.last_access) + weight_(entry); }
    void rank_run(const FixedSizeArray<EntryData>& arr, std::uint64_t first, std::uint64_t count, Rank* out) const;
    static bool lower(Rank a, Rank b) { return lower_score(a, b); }
    bool prefetches() const { return weight_.prefetches(); }
    void prefetch(const EntryData& entry) const { weight_.prefetch(entry); }
    // Moves the clock up to the entry's last access, closing the epochs it passes.
    void observe(const EntryData& entry);
    void on_leaving(Rank priority) {
        if (!std::isnan(priority)) inflation_ = priority;
    }
    // Forgets L and its history (the clock stays).
    void clear();
    void read(const CountMinSketch& sketch) { weight_.read(sketch); }

    double inflation() const { return inflation_; }
    double inflation_at(std::uint64_t stamp) const {
        const std::uint64_t epoch = stamp >> epoch_shift_;
        if (epoch >= epoch_) return inflation_;
        if (epoch_ - epoch >= kEpochs) return history_[(epoch_ + 1) % kEpochs];
        return history_[epoch % kEpochs];
    }

private:
    FrequencyCostWeight weight_;
    unsigned epoch_shift_;
    double inflation_ = 0.0;
    std::uint64_t epoch_ = 0;  // the current epoch; history_ holds L at the end of each earlier one
    std::array<double, kEpochs> history_{};
};

extern template class SampledBlock<RecencyRanking>;
extern template class SampledBlock<CostAwareLFURanking>;
extern template class SampledBlock<GreedyDualRanking>;

// The policies by name. An offered entry ranking below the victim is refused;
// one that only ties it too, with strict admission (never for the ALRU block).

class ALRUBlock final : public SampledBlock<RecencyRanking> {
public:
    static constexpr const char* kTypeName = "ALRU";

    ALRUBlock(std::uint64_t array_capacity, std::uint64_t max_capacity, std::uint64_t quantum_size,
              std::uint64_t initial_quanta, std::uint64_t seed, std::uint64_t sample_size);
};

class CostAwareLFUBlock final : public SampledBlock<CostAwareLFURanking> {
public:
    static constexpr const char* kTypeName = "CostAwareLFU";

    CostAwareLFUBlock(std::uint64_t array_capacity, std::uint64_t max_capacity, std::uint64_t quantum_size,
                      std::uint64_t initial_quanta, const CountMinSketch& sketch, std::uint64_t seed,
                      std::uint64_t sample_size, bool strict_admission = false);
    // A copy of `other` (entries, random state) that scores with `sketch`.
    CostAwareLFUBlock(const CostAwareLFUBlock& other, const CountMinSketch& sketch) : CostAwareLFUBlock(other) {
        ranking().read(sketch);
    }
    CostAwareLFUBlock(const CostAwareLFUBlock& other) = default;
    CostAwareLFUBlock& operator=(const CostAwareLFUBlock& other) = default;
};

class GreedyDualBlock final : public SampledBlock<GreedyDualRanking> {
public:
    static constexpr const char* kTypeName = "GreedyDual";
    static constexpr std::uint64_t kEpochs = GreedyDualRanking::kEpochs;

    // `epoch_shift`: an epoch lasts 2^epoch_shift clock units.
    GreedyDualBlock(std::uint64_t array_capacity, std::uint64_t max_capacity, std::uint64_t quantum_size,
                    std::uint64_t initial_quanta, const CountMinSketch& sketch, std::uint64_t seed,
                    std::uint64_t sample_size, unsigned epoch_shift, bool strict_admission = false);
    // A copy of `other` (entries, random state, inflation) that scores with `sketch`.
    GreedyDualBlock(const GreedyDualBlock& other, const CountMinSketch& sketch) : GreedyDualBlock(other) {
        ranking().read(sketch);
    }
    GreedyDualBlock(const GreedyDualBlock& other) = default;
    GreedyDualBlock& operator=(const GreedyDualBlock& other) = default;

    double get_inflation() const { return ranking().inflation(); }
    double inflation_at(std::uint64_t stamp) const { return ranking().inflation_at(stamp); }
};

}  // namespace tessarin
