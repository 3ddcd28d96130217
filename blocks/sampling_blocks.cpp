#include "blocks/sampling_blocks.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

namespace tessarin {

namespace {

std::uint64_t draw_start(std::mt19937& generator, std::uint64_t size) {
    return std::uniform_int_distribution<std::uint64_t>(0, size - 1)(generator);
}

InsertResult replace(FixedSizeArray<EntryData>& arr, std::uint64_t victim, const EntryData& entry) {
    InsertResult result{true, victim, arr[victim]};
    arr[victim] = entry;
    return result;
}

// Ranks of the entries at logical indices first .. first + count - 1 go to
// out[0 .. count - 1]; computed in runs of this many, so that a rank that
// reads the sketch can fetch ahead within the run.
constexpr std::uint64_t kRankRun = 256;

// Where an entry stands against the selection's threshold.
enum Side : std::uint8_t { kBelow, kEqual, kAbove, kUndecided };

// Partly orders the entries by rank under the strict weak order `less`:
// afterwards the entry at position p is the one a full sort would put there,
// nothing before it ranks higher and nothing after it lower. Each rank is
// computed once and only the entry's side of the threshold is kept (one byte
// per entry); then only misplaced entries are swapped, so a block that is
// already in order changes little and its owner re-indexes only the returned
// slots. On a large block a systematic sample first brackets the threshold,
// so that only the ranks between the two bounds (a few percent) are kept and
// selected from; if the bracket misses, every rank is computed again.
// Precondition: p < size.
template <typename Value, typename RankRun, typename Less>
std::vector<std::uint64_t> select_at(FixedSizeArray<EntryData>& arr, std::uint64_t p, RankRun rank_run, Less less) {
    constexpr std::uint64_t kSample = 2048;
    const std::uint64_t n = arr.size();
    std::vector<std::uint8_t> side(n);
    Value run[kRankRun];

    // Every rank, then the threshold among them and each entry's side of it.
    const auto all_sides = [&] {
        std::vector<Value> ranks(n);
        for (std::uint64_t first = 0; first < n; first += kRankRun)
            rank_run(first, std::min(kRankRun, n - first), ranks.data() + first);
        std::vector<Value> selection(ranks);
        const auto nth = selection.begin() + static_cast<std::ptrdiff_t>(p);
        std::nth_element(selection.begin(), nth, selection.end(), less);
        const Value threshold = *nth;
        for (std::uint64_t i = 0; i < n; ++i)
            side[i] = less(ranks[i], threshold) ? kBelow : less(threshold, ranks[i]) ? kAbove : kEqual;
    };

    bool decided = false;
    if (n >= 16 * kSample) {
        std::vector<Value> sample(kSample);
        const std::uint64_t stride = n / kSample;
        for (std::uint64_t k = 0; k < kSample; ++k) rank_run(k * stride, 1, &sample[k]);
        std::sort(sample.begin(), sample.end(), less);
        // p's place in the sample, widened by four standard deviations and a margin.
        const double share = (static_cast<double>(p) + 0.5) / static_cast<double>(n);
        const double centre = share * kSample;
        const double spread = 4.0 * std::sqrt(kSample * share * (1.0 - share)) + 8.0;
        const auto low = static_cast<std::int64_t>(centre - spread);
        const auto high = static_cast<std::int64_t>(centre + spread);
        const bool bounded_below = low >= 0, bounded_above = high < static_cast<std::int64_t>(kSample);
        const Value lower = sample[bounded_below ? low : 0];
        const Value upper = sample[bounded_above ? high : kSample - 1];
        std::uint64_t below_lower = 0;
        std::vector<Value> between;
        std::vector<std::uint64_t> between_at;
        for (std::uint64_t first = 0; first < n; first += kRankRun) {
            const std::uint64_t count = std::min(kRankRun, n - first);
            rank_run(first, count, run);
            for (std::uint64_t k = 0; k < count; ++k) {
                const Value& r = run[k];
                if (bounded_below && less(r, lower)) {
                    ++below_lower;
                    side[first + k] = kBelow;
                } else if (!bounded_above || !less(upper, r)) {
                    between.push_back(r);
                    between_at.push_back(first + k);
                    side[first + k] = kUndecided;
                } else {
                    side[first + k] = kAbove;
                }
            }
        }
        if (below_lower <= p && p - below_lower < between.size()) {
            // Everything below `lower` ranks below the threshold and everything
            // above `upper` above it, since the threshold lies between them.
            std::vector<Value> selection(between);
            const auto nth = selection.begin() + static_cast<std::ptrdiff_t>(p - below_lower);
            std::nth_element(selection.begin(), nth, selection.end(), less);
            const Value threshold = *nth;
            for (std::size_t k = 0; k < between.size(); ++k)
                side[between_at[k]] = less(between[k], threshold)   ? kBelow
                                      : less(threshold, between[k]) ? kAbove
                                                                    : kEqual;
            decided = true;
        }
    }
    if (!decided) all_sides();

    std::vector<std::uint64_t> changed;
    const auto above = [&](std::uint64_t i) { return side[i] == kAbove; };
    const auto below = [&](std::uint64_t i) { return side[i] == kBelow; };
    const auto equal = [&](std::uint64_t i) { return side[i] == kEqual; };
    const auto swap_slots = [&](std::uint64_t i, std::uint64_t j) {
        std::swap(arr[i], arr[j]);
        std::swap(side[i], side[j]);
        changed.push_back(i);
        changed.push_back(j);
    };

    // Pair entries above the threshold in front with entries below it at the back.
    std::uint64_t front = 0, back = p;
    for (;;) {
        while (front < p && !above(front)) ++front;
        while (back < n && !below(back)) ++back;
        if (front == p || back == n) break;
        swap_slots(front++, back++);
    }
    // Whatever is left misplaced on one side trades places with a threshold-equal
    // entry of the other side; counting ranks shows there are always enough.
    for (std::uint64_t spare = p; front < p; ++front) {
        if (!above(front)) continue;
        while (!equal(spare)) ++spare;
        swap_slots(front, spare++);
    }
    for (std::uint64_t spare = 0; back < n; ++back) {
        if (!below(back)) continue;
        while (!equal(spare)) ++spare;
        swap_slots(back, spare++);
    }
    // The threshold itself stands at p.
    if (!equal(p)) {
        std::uint64_t j = p + 1;
        while (!equal(j)) ++j;
        swap_slots(p, j);
    }
    return changed;
}

// With fewer entries than a quantum every entry lies in the first quantum
// anyway, so the order is left as it is.
template <typename Value, typename RankRun, typename Less>
std::vector<std::uint64_t> keep_best_quantum_last(FixedSizeArray<EntryData>& arr, std::uint64_t quantum_size,
                                                  RankRun rank_run, Less less) {
    arr.rotate();
    const std::uint64_t n = arr.size();
    if (n == 0 || quantum_size == 0 || n < quantum_size) return {};
    return select_at<Value>(arr, n - quantum_size, rank_run, less);
}

// A move takes the first quantum_size entries; when the block holds no more
// than that, all of them go whatever their order. Only the slots of entries
// that stay are returned: the move re-indexes those that leave.
template <typename Value, typename RankRun, typename Less>
std::vector<std::uint64_t> put_worst_quantum_first(FixedSizeArray<EntryData>& arr, std::uint64_t quantum_size,
                                                   RankRun rank_run, Less less) {
    if (quantum_size == 0 || arr.size() <= quantum_size) return {};
    std::vector<std::uint64_t> changed = select_at<Value>(arr, quantum_size - 1, rank_run, less);
    std::erase_if(changed, [&](std::uint64_t slot) { return slot < quantum_size; });
    return changed;
}

// Ranking::lower as a closure, which the selection's loops inline.
template <typename Ranking>
constexpr auto rank_order = [](typename Ranking::Rank a, typename Ranking::Rank b) { return Ranking::lower(a, b); };

}  // namespace

template <SampleRanking Ranking>
SampledBlock<Ranking>::SampledBlock(std::uint64_t array_capacity, std::uint64_t max_capacity,
                                    std::uint64_t quantum_size, std::uint64_t initial_quanta, std::string type_name,
                                    Ranking ranking, std::uint64_t seed, std::uint64_t sample_size,
                                    bool strict_admission)
    : BaseTessarinBlock(array_capacity, max_capacity, quantum_size, initial_quanta, std::move(type_name)),
      ranking_(std::move(ranking)),
      generator_(static_cast<std::uint32_t>(seed)),
      sample_size_(sample_size),
      strict_admission_(strict_admission) {}

// Ranks compare with `<`: a NaN never becomes the lowest and never makes the
// offered entry lose. Sizes and capacities are read from the base directly,
// so that no call here goes through the virtual table.
template <SampleRanking Ranking>
InsertResult SampledBlock<Ranking>::insert_item(const EntryData& entry) {
    ranking_.observe(entry);
    const std::uint64_t capacity = BaseTessarinBlock::capacity();
    if (arr.size() < capacity) return append(entry);
    const std::uint64_t start = draw_start(generator_, arr.size());
    if (ranking_.prefetches()) ranking_.prefetch(entry);
    Rank lowest{};
    const std::uint64_t victim = window_lowest(start, std::min(sample_size_, capacity), lowest);
    const Rank offered = ranking_.rank(entry);
    if (offered < lowest || (strict_admission_ && offered == lowest)) {
        ranking_.on_leaving(offered);
        return {};
    }
    ranking_.on_leaving(lowest);
    return replace(arr, victim, entry);
}

template <SampleRanking Ranking>
ShedEntry SampledBlock<Ranking>::shed_worst() {
    const std::uint64_t start = draw_start(generator_, arr.size());
    Rank lowest{};
    return remove_by_refill(window_lowest(start, std::min(sample_size_, arr.size()), lowest));
}

// The first of equal ranks in window order wins. The start is the first
// candidate and cannot beat itself, so it is ranked once. When ranking waits
// on memory, every entry of the window is asked for first, so that those
// loads overlap instead of following one another.
template <SampleRanking Ranking>
std::uint64_t SampledBlock<Ranking>::window_lowest(std::uint64_t start, std::uint64_t window, Rank& lowest) const {
    const std::uint64_t size = arr.size();
    if (ranking_.prefetches()) {
        for (std::uint64_t t = 0, i = start; t < window; ++t) {
            ranking_.prefetch(arr[i]);
            if (++i == size) i = 0;
        }
    }
    std::uint64_t victim = start;
    lowest = ranking_.rank(arr[start]);
    std::uint64_t i = start + 1 == size ? 0 : start + 1;
    for (std::uint64_t t = 1; t < window; ++t) {
        const Rank rank = ranking_.rank(arr[i]);
        if (rank < lowest) {
            victim = i;
            lowest = rank;
        }
        if (++i == size) i = 0;
    }
    return victim;
}

template <SampleRanking Ranking>
auto SampledBlock<Ranking>::rank_run() const {
    return [this](std::uint64_t first, std::uint64_t count, Rank* out) { ranking_.rank_run(arr, first, count, out); };
}

template <SampleRanking Ranking>
std::vector<std::uint64_t> SampledBlock<Ranking>::prepare_for_copy() {
    return keep_best_quantum_last<Rank>(arr, get_quantum_size(), rank_run(), rank_order<Ranking>);
}

template <SampleRanking Ranking>
std::vector<std::uint64_t> SampledBlock<Ranking>::prepare_to_give_quantum() {
    return put_worst_quantum_first<Rank>(arr, get_quantum_size(), rank_run(), rank_order<Ranking>);
}

template <SampleRanking Ranking>
void SampledBlock<Ranking>::clear() {
    BaseTessarinBlock::clear();
    ranking_.clear();
}

template class SampledBlock<RecencyRanking>;
template class SampledBlock<CostAwareLFURanking>;
template class SampledBlock<GreedyDualRanking>;

void RecencyRanking::rank_run(const FixedSizeArray<EntryData>& arr, std::uint64_t first, std::uint64_t count,
                              Rank* out) const {
    for (std::uint64_t k = 0; k < count; ++k) out[k] = arr[first + k].last_access;
}

template <typename RankOf>
void FrequencyCostWeight::run(const FixedSizeArray<EntryData>& arr, std::uint64_t first, std::uint64_t count,
                              double* out, RankOf rank_of) const {
    std::uint64_t keys[kRankRun];
    std::uint32_t estimates[kRankRun];
    for (std::uint64_t k = 0; k < count; ++k) keys[k] = arr[first + k].key;
    sketch_->estimate_many(keys, count, estimates);
    for (std::uint64_t k = 0; k < count; ++k) out[k] = rank_of(arr[first + k], of(arr[first + k], estimates[k]));
}

void CostAwareLFURanking::rank_run(const FixedSizeArray<EntryData>& arr, std::uint64_t first, std::uint64_t count,
                                   Rank* out) const {
    weight_.run(arr, first, count, out, [](const EntryData&, double weight) { return weight; });
}

void GreedyDualRanking::rank_run(const FixedSizeArray<EntryData>& arr, std::uint64_t first, std::uint64_t count,
                                 Rank* out) const {
    weight_.run(arr, first, count, out,
                [this](const EntryData& entry, double weight) { return inflation_at(entry.last_access) + weight; });
}

void GreedyDualRanking::observe(const EntryData& entry) {
    const std::uint64_t epoch = entry.last_access >> epoch_shift_;
    if (epoch <= epoch_) return;
    // Epochs that saw no offer end with the L they started with.
    for (std::uint64_t e = epoch_, n = 0; e < epoch && n < kEpochs; ++e, ++n) history_[e % kEpochs] = inflation_;
    epoch_ = epoch;
}

void GreedyDualRanking::clear() {
    inflation_ = 0.0;
    history_.fill(0.0);
}

ALRUBlock::ALRUBlock(std::uint64_t array_capacity, std::uint64_t max_capacity, std::uint64_t quantum_size,
                     std::uint64_t initial_quanta, std::uint64_t seed, std::uint64_t sample_size)
    : SampledBlock(array_capacity, max_capacity, quantum_size, initial_quanta, kTypeName, RecencyRanking{}, seed,
                   sample_size, false) {}

CostAwareLFUBlock::CostAwareLFUBlock(std::uint64_t array_capacity, std::uint64_t max_capacity,
                                     std::uint64_t quantum_size, std::uint64_t initial_quanta,
                                     const CountMinSketch& sketch, std::uint64_t seed, std::uint64_t sample_size,
                                     bool strict_admission)
    : SampledBlock(array_capacity, max_capacity, quantum_size, initial_quanta, kTypeName, CostAwareLFURanking(sketch),
                   seed, sample_size, strict_admission) {}

GreedyDualBlock::GreedyDualBlock(std::uint64_t array_capacity, std::uint64_t max_capacity, std::uint64_t quantum_size,
                                 std::uint64_t initial_quanta, const CountMinSketch& sketch, std::uint64_t seed,
                                 std::uint64_t sample_size, unsigned epoch_shift, bool strict_admission)
    : SampledBlock(array_capacity, max_capacity, quantum_size, initial_quanta, kTypeName,
                   GreedyDualRanking(sketch, epoch_shift), seed, sample_size, strict_admission) {}

}  // namespace tessarin
