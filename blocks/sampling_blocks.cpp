#include "blocks/sampling_blocks.hpp"

#include <algorithm>
#include <cmath>

namespace tessarin {

namespace {

std::uint64_t draw_start(std::mt19937& generator, std::uint64_t size) {
    return std::uniform_int_distribution<std::uint64_t>(0, size - 1)(generator);
}

// The window's worst entry by `worse(candidate, current)`; the first in window order wins ties.
template <typename Value, typename Key, typename Worse>
std::uint64_t window_victim(FixedSizeArray<EntryData>& arr, std::uint64_t start, std::uint64_t window,
                            Key key_of, Worse worse, Value& worst) {
    const std::uint64_t size = arr.size();
    std::uint64_t victim = start;
    worst = key_of(arr[start]);
    std::uint64_t i = start;
    for (std::uint64_t t = 0; t < window; ++t) {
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

// With fewer entries than a quantum every entry lies in the first quantum
// anyway, so the order is left as it is.
template <typename Less>
void keep_best_quantum_last(FixedSizeArray<EntryData>& arr, std::uint64_t quantum_size, Less less) {
    arr.rotate();
    if (arr.size() == 0 || quantum_size == 0 || arr.size() < quantum_size) return;
    std::nth_element(arr.begin(), arr.begin() + (arr.size() - quantum_size), arr.end(), less);
}

}  // namespace

ALRUBlock::ALRUBlock(std::uint64_t array_capacity, std::uint64_t max_capacity, std::uint64_t quantum_size,
                     std::uint64_t initial_quanta, std::uint64_t seed, std::uint64_t sample_size)
    : BaseTessarinBlock(array_capacity, max_capacity, quantum_size, initial_quanta, "ALRU"),
      generator(static_cast<std::uint32_t>(seed)),
      sample_size_(sample_size) {}

InsertResult ALRUBlock::insert_item(const EntryData& entry) {
    if (size() < capacity()) return append(entry);
    const std::uint64_t start = draw_start(generator, size());
    std::uint64_t oldest = 0;
    const std::uint64_t victim = window_victim(
        arr, start, std::min(sample_size_, capacity()), [](const EntryData& e) { return e.last_access; },
        [](std::uint64_t a, std::uint64_t b) { return a < b; }, oldest);
    if (entry.last_access < oldest) return {};
    return replace(arr, victim, entry);
}

void ALRUBlock::prepare_for_copy() {
    keep_best_quantum_last(arr, quantum_size(),
                           [](const EntryData& a, const EntryData& b) { return a.last_access < b.last_access; });
}

CostAwareLFUBlock::CostAwareLFUBlock(std::uint64_t array_capacity, std::uint64_t max_capacity,
                                     std::uint64_t quantum_size, std::uint64_t initial_quanta,
                                     const CountMinSketch& sketch, std::uint64_t seed, std::uint64_t sample_size)
    : BaseTessarinBlock(array_capacity, max_capacity, quantum_size, initial_quanta, "CostAwareLFU"),
      sketch(&sketch),
      generator(static_cast<std::uint32_t>(seed)),
      sample_size_(sample_size) {}

CostAwareLFUBlock::CostAwareLFUBlock(const CostAwareLFUBlock& other, const CountMinSketch& sketch)
    : BaseTessarinBlock(other), sketch(&sketch), generator(other.generator), sample_size_(other.sample_size_) {}

// Scores compare as ordered doubles: a NaN never becomes the lowest and never
// makes the offered entry lose.
InsertResult CostAwareLFUBlock::insert_item(const EntryData& entry) {
    if (size() < capacity()) return append(entry);
    const std::uint64_t start = draw_start(generator, size());
    double lowest = 0.0;
    const std::uint64_t victim = window_victim(
        arr, start, std::min(sample_size_, capacity()), [this](const EntryData& e) { return score(e); },
        [](double candidate, double current) { return current > candidate; }, lowest);
    if (score(entry) < lowest) return {};
    return replace(arr, victim, entry);
}

// A NaN score ranks above every number here: the selection needs a strict weak
// order, and a NaN entry is never chosen as a victim either.
void CostAwareLFUBlock::prepare_for_copy() {
    keep_best_quantum_last(arr, quantum_size(), [this](const EntryData& a, const EntryData& b) {
        const double score_a = score(a);
        const double score_b = score(b);
        return !std::isnan(score_a) && (std::isnan(score_b) || score_a < score_b);
    });
}

}  // namespace tessarin
