#pragma once
// GreedyDual-Size and GreedyDual-Size-Frequency, exact: the cost-aware
// reference policies the replay compares the adaptive cache with.
//
// Each resident entry has a priority H = L + w (GDS) or L + f x w (GDSF),
// set when it is inserted and on every hit; w is the request's miss cost
// (size x cost) and f the entry's requests since it was inserted. A full
// cache evicts the lowest H (of equal ones, the one whose H was set first)
// and L becomes the victim's H. Capacity counts entries.
//
// Invariants: size() <= capacity(); L never decreases; heap_ is a min-heap
// on (H, stamp) and every resident entry's heap_position names its place.

#include <cstdint>
#include <vector>

#include <absl/container/flat_hash_map.h>

namespace tessarin {

class GreedyDual {
public:
    enum class Kind { size, size_frequency };

    // Precondition: capacity >= 1.
    GreedyDual(Kind kind, std::uint64_t capacity);

    // Serves one request: true on a hit; a miss inserts the key (evicting the
    // lowest H first when full). Precondition: miss_cost >= 0 and not NaN.
    bool request(std::uint64_t key, double miss_cost);

    std::uint64_t size() const { return heap_.size(); }
    std::uint64_t capacity() const { return capacity_; }
    double get_inflation() const { return inflation_; }
    // Keys evicted so far, oldest first (kept only when asked for: tests).
    void keep_victims() { keeping_victims_ = true; }
    const std::vector<std::uint64_t>& victims() const { return victims_; }
    // H of a resident key, for tests. Precondition: the key is resident.
    double priority_of(std::uint64_t key) const;

private:
    struct Entry {
        double priority = 0.0;
        double frequency = 0.0;
        std::uint64_t stamp = 0;  // when `priority` was set: ties go to the older
        std::uint64_t key = 0;
        std::uint32_t heap_position = 0;
    };

    double priority(const Entry& e, double miss_cost) const {
        return inflation_ + (kind_ == Kind::size_frequency ? e.frequency * miss_cost : miss_cost);
    }
    bool before(std::uint32_t a, std::uint32_t b) const {
        const Entry& x = entries_[a];
        const Entry& y = entries_[b];
        return x.priority < y.priority || (x.priority == y.priority && x.stamp < y.stamp);
    }
    void place(std::uint32_t position, std::uint32_t slot) {
        heap_[position] = slot;
        entries_[slot].heap_position = position;
    }
    void sift_up(std::uint32_t position);
    void sift_down(std::uint32_t position);

    Kind kind_;
    std::uint64_t capacity_;
    double inflation_ = 0.0;  // L
    std::uint64_t clock_ = 0;
    std::vector<Entry> entries_;       // by slot; a victim's slot is reused by the entry replacing it
    std::vector<std::uint32_t> heap_;  // slots
    absl::flat_hash_map<std::uint64_t, std::uint32_t> slot_of_;
    bool keeping_victims_ = false;
    std::vector<std::uint64_t> victims_;
};

}  // namespace tessarin
