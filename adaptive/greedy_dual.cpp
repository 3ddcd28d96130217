/*
 * Serves requests through an indexed heap: the map leads from key to slot, and the heap orders
 * slot numbers, so entries stay put while sifting. A hit rescores its entry; a miss reuses the
 * root's slot when full or appends one. Both then sift up and down, of which at most one moves the
 * entry.
 */
#include "adaptive/greedy_dual.hpp"

#include <stdexcept>

namespace tessarin {

GreedyDual::GreedyDual(Kind kind, std::uint64_t capacity) : kind_(kind), capacity_(capacity) {
    // Slots and heap positions are 32-bit, hence the upper bound.
    if (capacity == 0 || capacity > UINT32_MAX) throw std::invalid_argument("GreedyDual needs 1 to 2^32 - 1 entries");
}

bool GreedyDual::request(std::uint64_t key, double miss_cost) {
    ++clock_;
    if (const auto found = slot_of_.find(key); found != slot_of_.end()) {
        Entry& e = entries_[found->second];
        e.frequency += 1.0;
        // Frequency must already count this hit: with size_frequency, L = 5 and cost 2, a second
        // request gives 5 + 2 x 2 = 9.
        e.priority = priority(e, miss_cost);
        e.stamp = clock_;
        // H usually rises, but a request may bring a smaller miss cost.
        sift_up(e.heap_position);
        sift_down(e.heap_position);
        return true;
    }
    std::uint32_t slot;
    if (heap_.size() == capacity_) {
        slot = heap_[0];
        Entry& victim = entries_[slot];
        // L must change before the new entry is scored: after evicting H = 5, a cost of 2 gives 7.
        // The reused slot keeps heap_position 0, so sifting starts at the root.
        inflation_ = victim.priority;
        slot_of_.erase(victim.key);
        if (keeping_victims_) victims_.push_back(victim.key);
    } else {
        slot = static_cast<std::uint32_t>(entries_.size());
        entries_.emplace_back();
        heap_.push_back(slot);
        entries_[slot].heap_position = static_cast<std::uint32_t>(heap_.size() - 1);
    }
    // Bound only now, because emplace_back may reallocate entries_.
    Entry& e = entries_[slot];
    e.key = key;
    e.frequency = 1.0;
    e.priority = priority(e, miss_cost);
    e.stamp = clock_;
    slot_of_.emplace(key, slot);
    // A new entry's H is at least L, the old minimum, but may be below other entries.
    sift_up(e.heap_position);
    sift_down(e.heap_position);
    return false;
}

double GreedyDual::priority_of(std::uint64_t key) const {
    // at() throws std::out_of_range for a key that is not resident.
    return entries_[slot_of_.at(key)].priority;
}

void GreedyDual::sift_up(std::uint32_t position) {
    const std::uint32_t slot = heap_[position];
    while (position > 0) {
        const std::uint32_t parent = (position - 1) / 2;
        if (!before(slot, heap_[parent])) break;
        place(position, heap_[parent]);
        position = parent;
    }
    place(position, slot);
}

void GreedyDual::sift_down(std::uint32_t position) {
    const std::uint32_t slot = heap_[position];
    const auto n = static_cast<std::uint32_t>(heap_.size());
    for (;;) {
        std::uint32_t child = 2 * position + 1;
        if (child >= n) break;
        // Promoting the child that orders first keeps it ahead of its sibling.
        if (child + 1 < n && before(heap_[child + 1], heap_[child])) ++child;
        if (!before(heap_[child], slot)) break;
        place(position, heap_[child]);
        position = child;
    }
    place(position, slot);
}

}  // namespace tessarin
