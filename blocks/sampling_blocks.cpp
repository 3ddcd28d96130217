#include "blocks/sampling_blocks.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace tessarin {

namespace {

std::uint64_t draw_start(std::mt19937& generator, std::uint64_t size) {
    return std::uniform_int_distribution<std::uint64_t>(0, size - 1)(generator);
}

// The window's worst entry by `worse(candidate, current)`; the first in window order wins ties.
// The start is the first candidate and cannot beat itself, so it is ranked once.
template <typename Value, typename Key, typename Worse>
std::uint64_t window_victim(FixedSizeArray<EntryData>& arr, std::uint64_t start, std::uint64_t window, Key key_of,
                            Worse worse, Value& worst) {
    const std::uint64_t size = arr.size();
    std::uint64_t victim = start;
    worst = key_of(arr[start]);
    std::uint64_t i = start + 1 == size ? 0 : start + 1;
    for (std::uint64_t t = 1; t < window; ++t) {
        const Value value = key_of(arr[i]);
        if (worse(value, worst)) {
            victim = i;
            worst = value;
        }
        if (++i == size) i = 0;
    }
    return victim;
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

// The window's lowest score. Each score waits on the sketch; asking for all
// of its counters first lets those loads overlap instead of following one another.
template <typename Score>
std::uint64_t lowest_scoring(FixedSizeArray<EntryData>& arr, const CountMinSketch& sketch, std::uint64_t start,
                             std::uint64_t window, Score score, double& lowest) {
    if (sketch.is_large()) {
        for (std::uint64_t t = 0, i = start; t < window; ++t) {
            sketch.prefetch(arr[i].key);
            if (++i == arr.size()) i = 0;
        }
    }
    return window_victim(
        arr, start, window, score, [](double candidate, double current) { return current > candidate; }, lowest);
}

// score(entry, estimate) of `count` entries from logical index `first` into
// out[0 .. count - 1], with their estimates asked of the sketch together.
template <typename Score>
void score_with_estimates(FixedSizeArray<EntryData>& arr, const CountMinSketch& sketch, std::uint64_t first,
                          std::uint64_t count, double* out, Score score) {
    std::uint64_t keys[kRankRun];
    std::uint32_t estimates[kRankRun];
    for (std::uint64_t k = 0; k < count; ++k) keys[k] = arr[first + k].key;
    sketch.estimate_many(keys, count, estimates);
    for (std::uint64_t k = 0; k < count; ++k) out[k] = score(arr[first + k], estimates[k]);
}

}  // namespace

ALRUBlock::ALRUBlock(std::uint64_t array_capacity, std::uint64_t max_capacity, std::uint64_t quantum_size,
                     std::uint64_t initial_quanta, std::uint64_t seed, std::uint64_t sample_size)
    : BaseTessarinBlock(array_capacity, max_capacity, quantum_size, initial_quanta, kTypeName),
      generator(static_cast<std::uint32_t>(seed)),
      sample_size_(sample_size) {}

InsertResult ALRUBlock::insert_item(const EntryData& entry) {
    if (size() < capacity()) return append(entry);
    std::uint64_t oldest = 0;
    const std::uint64_t victim = window_oldest(std::min(sample_size_, capacity()), oldest);
    if (entry.last_access < oldest) return {};
    return replace(arr, victim, entry);
}

ShedEntry ALRUBlock::shed_worst() {
    std::uint64_t oldest = 0;
    return remove_by_refill(window_oldest(std::min(sample_size_, size()), oldest));
}

std::uint64_t ALRUBlock::window_oldest(std::uint64_t window, std::uint64_t& oldest) {
    const std::uint64_t start = draw_start(generator, size());
    return window_victim(
        arr, start, window, [](const EntryData& e) { return e.last_access; },
        [](std::uint64_t a, std::uint64_t b) { return a < b; }, oldest);
}

namespace {
const auto earlier = [](std::uint64_t a, std::uint64_t b) { return a < b; };
// A NaN score ranks above every number here: the selection needs a strict weak
// order, and a NaN entry is never chosen as a victim either.
const auto lower_score = [](double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); };
}  // namespace

auto ALRUBlock::last_access_run() {
    return [this](std::uint64_t first, std::uint64_t count, std::uint64_t* out) {
        for (std::uint64_t k = 0; k < count; ++k) out[k] = arr[first + k].last_access;
    };
}

std::vector<std::uint64_t> ALRUBlock::prepare_for_copy() {
    return keep_best_quantum_last<std::uint64_t>(arr, get_quantum_size(), last_access_run(), earlier);
}

std::vector<std::uint64_t> ALRUBlock::prepare_to_give_quantum() {
    return put_worst_quantum_first<std::uint64_t>(arr, get_quantum_size(), last_access_run(), earlier);
}

CostAwareLFUBlock::CostAwareLFUBlock(std::uint64_t array_capacity, std::uint64_t max_capacity,
                                     std::uint64_t quantum_size, std::uint64_t initial_quanta,
                                     const CountMinSketch& sketch, std::uint64_t seed, std::uint64_t sample_size,
                                     bool strict_admission)
    : BaseTessarinBlock(array_capacity, max_capacity, quantum_size, initial_quanta, kTypeName),
      sketch(&sketch),
      generator(static_cast<std::uint32_t>(seed)),
      sample_size_(sample_size),
      strict_admission_(strict_admission) {}

CostAwareLFUBlock::CostAwareLFUBlock(const CostAwareLFUBlock& other, const CountMinSketch& sketch)
    : BaseTessarinBlock(other),
      sketch(&sketch),
      generator(other.generator),
      sample_size_(other.sample_size_),
      strict_admission_(other.strict_admission_) {}

CostAwareLFUBlock& CostAwareLFUBlock::operator=(const CostAwareLFUBlock& other) {
    BaseTessarinBlock::operator=(other);
    generator = other.generator;
    sample_size_ = other.sample_size_;
    strict_admission_ = other.strict_admission_;
    return *this;
}

// Scores compare as ordered doubles: a NaN never becomes the lowest and never
// makes the offered entry lose.
InsertResult CostAwareLFUBlock::insert_item(const EntryData& entry) {
    if (size() < capacity()) return append(entry);
    const std::uint64_t start = draw_start(generator, size());
    if (sketch->is_large()) sketch->prefetch(entry.key);
    double lowest = 0.0;
    const std::uint64_t victim = window_lowest(start, std::min(sample_size_, capacity()), lowest);
    const double offered = score(entry);
    if (offered < lowest || (strict_admission_ && offered == lowest)) return {};
    return replace(arr, victim, entry);
}

ShedEntry CostAwareLFUBlock::shed_worst() {
    const std::uint64_t start = draw_start(generator, size());
    double lowest = 0.0;
    return remove_by_refill(window_lowest(start, std::min(sample_size_, size()), lowest));
}

std::uint64_t CostAwareLFUBlock::window_lowest(std::uint64_t start, std::uint64_t window, double& lowest) {
    return lowest_scoring(
        arr, *sketch, start, window, [this](const EntryData& e) { return score(e); }, lowest);
}

// The same product as score().
auto CostAwareLFUBlock::score_run() {
    return [this](std::uint64_t first, std::uint64_t count, double* out) {
        score_with_estimates(arr, *sketch, first, count, out, [](const EntryData& e, std::uint32_t estimate) {
            return (static_cast<double>(e.size) * e.cost) * static_cast<double>(estimate);
        });
    };
}

std::vector<std::uint64_t> CostAwareLFUBlock::prepare_for_copy() {
    return keep_best_quantum_last<double>(arr, get_quantum_size(), score_run(), lower_score);
}

std::vector<std::uint64_t> CostAwareLFUBlock::prepare_to_give_quantum() {
    return put_worst_quantum_first<double>(arr, get_quantum_size(), score_run(), lower_score);
}

GreedyDualBlock::GreedyDualBlock(std::uint64_t array_capacity, std::uint64_t max_capacity, std::uint64_t quantum_size,
                                 std::uint64_t initial_quanta, const CountMinSketch& sketch, std::uint64_t seed,
                                 std::uint64_t sample_size, unsigned epoch_shift, bool strict_admission)
    : BaseTessarinBlock(array_capacity, max_capacity, quantum_size, initial_quanta, kTypeName),
      sketch(&sketch),
      generator(static_cast<std::uint32_t>(seed)),
      sample_size_(sample_size),
      epoch_shift_(epoch_shift),
      strict_admission_(strict_admission) {}

GreedyDualBlock::GreedyDualBlock(const GreedyDualBlock& other, const CountMinSketch& sketch) : GreedyDualBlock(other) {
    this->sketch = &sketch;
}

GreedyDualBlock& GreedyDualBlock::operator=(const GreedyDualBlock& other) {
    BaseTessarinBlock::operator=(other);
    generator = other.generator;
    sample_size_ = other.sample_size_;
    epoch_shift_ = other.epoch_shift_;
    strict_admission_ = other.strict_admission_;
    inflation_ = other.inflation_;
    epoch_ = other.epoch_;
    history_ = other.history_;
    return *this;
}

void GreedyDualBlock::observe(std::uint64_t stamp) {
    const std::uint64_t epoch = stamp >> epoch_shift_;
    if (epoch <= epoch_) return;
    // Epochs that saw no offer end with the L they started with.
    for (std::uint64_t e = epoch_, n = 0; e < epoch && n < kEpochs; ++e, ++n) history_[e % kEpochs] = inflation_;
    epoch_ = epoch;
}

InsertResult GreedyDualBlock::insert_item(const EntryData& entry) {
    observe(entry.last_access);
    if (size() < capacity()) return append(entry);
    const std::uint64_t start = draw_start(generator, size());
    if (sketch->is_large()) sketch->prefetch(entry.key);
    double lowest = 0.0;
    const std::uint64_t victim = window_lowest(start, std::min(sample_size_, capacity()), lowest);
    const double offered = score(entry);
    // Whichever leaves, the lowest of the window and the offered entry, sets L.
    if (offered < lowest || (strict_admission_ && offered == lowest)) {
        inflation_ = offered;
        return {};
    }
    if (!std::isnan(lowest)) inflation_ = lowest;
    return replace(arr, victim, entry);
}

ShedEntry GreedyDualBlock::shed_worst() {
    const std::uint64_t start = draw_start(generator, size());
    double lowest = 0.0;
    return remove_by_refill(window_lowest(start, std::min(sample_size_, size()), lowest));
}

void GreedyDualBlock::clear() {
    BaseTessarinBlock::clear();
    inflation_ = 0.0;
    history_.fill(0.0);
}

std::uint64_t GreedyDualBlock::window_lowest(std::uint64_t start, std::uint64_t window, double& lowest) {
    return lowest_scoring(
        arr, *sketch, start, window, [this](const EntryData& e) { return score(e); }, lowest);
}

// The same priority as score().
auto GreedyDualBlock::score_run() {
    return [this](std::uint64_t first, std::uint64_t count, double* out) {
        score_with_estimates(arr, *sketch, first, count, out, [this](const EntryData& e, std::uint32_t estimate) {
            return inflation_at(e.last_access) + (static_cast<double>(e.size) * e.cost) * static_cast<double>(estimate);
        });
    };
}

std::vector<std::uint64_t> GreedyDualBlock::prepare_for_copy() {
    return keep_best_quantum_last<double>(arr, get_quantum_size(), score_run(), lower_score);
}

std::vector<std::uint64_t> GreedyDualBlock::prepare_to_give_quantum() {
    return put_worst_quantum_first<double>(arr, get_quantum_size(), score_run(), lower_score);
}

}  // namespace tessarin
