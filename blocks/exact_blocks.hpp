#pragma once
// The exact policies: LRU, GreedyDual-Size and GreedyDual-Size-Frequency as
// their classic definitions state them. Holding every quantum, each replays
// the very misses of its classic; in a chain it is one block among others.
//
// Each keeps its ranking beside the ring array, one record per logical slot
// (the entries themselves stay plain EntryData), so a victim is found without
// a sample and without reading the sketch: O(1) for LRU, O(log n) for the
// GreedyDual heap. A hit reaches the block through on_access.
// Invariant: the ranking covers exactly the slots [0, size()).

#include <cstdint>
#include <vector>

#include "blocks/block.hpp"

namespace tessarin {

// Least recently used: a doubly linked list of slots, least recent at the
// front. A hit or an insert puts the entry at the back; a full block replaces
// its front entry. Entries handed over by another block (quantum or slot
// moves) arrive at the front, in the order they came: they are the least
// valued of where they came from.
class LRUBlock final : public BaseTessarinBlock {
public:
    static constexpr const char* kTypeName = "LRU";
    // Bytes of ranking each held entry costs beside its ring slot.
    static constexpr std::size_t kSlotBytes = 8;

    // Precondition: max_capacity < 2^32.
    LRUBlock(std::uint64_t array_capacity, std::uint64_t max_capacity, std::uint64_t quantum_size,
             std::uint64_t initial_quanta);

    QuantumMoveResult move_quanta_to(TessarinBlock& other) override { return move_first_quantum_to(other); }
    std::vector<KeySlot> give_quantum_to(TessarinBlock& other) override;
    std::vector<KeySlot> accept_quanta(FixedSizeArray<EntryData>& source) override;
    InsertResult insert_item(const EntryData& entry) override;
    void on_access(std::uint64_t slot) override;
    std::vector<std::uint64_t> prepare_for_copy() override { return put_in_eviction_order(); }
    std::vector<std::uint64_t> prepare_to_give_quantum() override { return put_in_eviction_order(); }
    void clear() override;
    std::uint64_t take_capacity_slot(const EntryData* arriving) override;
    ShedEntry remove_entry(std::uint64_t slot) override;

    // Logical slots from least to most recently used.
    std::vector<std::uint32_t> eviction_order() const;

private:
    static constexpr std::uint32_t kNone = UINT32_MAX;
    struct Link {
        std::uint32_t prev = kNone, next = kNone;
    };

    ShedEntry shed_worst() override { return remove_entry(front_); }
    void unlink(std::uint32_t slot);
    void link_back(std::uint32_t slot);
    void link_front(std::uint32_t slot);
    // Reorders the ring into eviction order; returns the slots whose entry changed.
    std::vector<std::uint64_t> put_in_eviction_order();
    // The list runs over slots 0 .. size() - 1 in that order.
    void link_in_slot_order();

    std::vector<Link> links_;
    std::uint32_t front_ = kNone, back_ = kNone;
};

// GreedyDual: each entry has H = L + w (GDS) or L + f x w (GDSF), set when it
// arrives and on every hit, where w is its miss cost (size x cost) and f its
// requests since it arrived; a full block replaces the entry of lowest H
// (of equal ones, the least recently accessed) and L becomes the victim's H.
// Invariants: L never decreases; heap_ is a min-heap of slots on (H,
// last_access) and every slot's heap_position names its place.
template <bool kFrequency>
class GreedyDualExactBlock final : public BaseTessarinBlock {
public:
    static constexpr const char* kTypeName = kFrequency ? "GDSF" : "GDS";
    static constexpr std::size_t kSlotBytes = 20;  // a rank record and a heap place

    // Precondition: max_capacity < 2^32.
    GreedyDualExactBlock(std::uint64_t array_capacity, std::uint64_t max_capacity, std::uint64_t quantum_size,
                         std::uint64_t initial_quanta);

    QuantumMoveResult move_quanta_to(TessarinBlock& other) override { return move_first_quantum_to(other); }
    std::vector<KeySlot> give_quantum_to(TessarinBlock& other) override;
    std::vector<KeySlot> accept_quanta(FixedSizeArray<EntryData>& source) override;
    InsertResult insert_item(const EntryData& entry) override;
    void on_access(std::uint64_t slot) override;
    std::vector<std::uint64_t> prepare_for_copy() override { return put_in_eviction_order(); }
    std::vector<std::uint64_t> prepare_to_give_quantum() override { return put_in_eviction_order(); }
    void clear() override;
    std::uint64_t take_capacity_slot(const EntryData* arriving) override;
    ShedEntry remove_entry(std::uint64_t slot) override;

    double get_inflation() const { return inflation_; }
    // H of the entry at `slot`. Precondition: slot < size().
    double priority_at(std::uint64_t slot) const { return ranks_[slot].priority; }

private:
    struct Rank {
        double priority = 0.0;
        std::uint32_t requests = 0;
        std::uint32_t heap_position = 0;
    };

    static double miss_cost(const EntryData& entry) { return static_cast<double>(entry.size) * entry.cost; }
    double priority_of(const EntryData& entry, std::uint32_t requests) const {
        return inflation_ + (kFrequency ? static_cast<double>(requests) * miss_cost(entry) : miss_cost(entry));
    }
    bool before(std::uint32_t a, std::uint32_t b) const {
        const double x = ranks_[a].priority, y = ranks_[b].priority;
        return x < y || (x == y && arr[a].last_access < arr[b].last_access);
    }
    ShedEntry shed_worst() override;
    // Ranks the entry just placed at `slot` as newly arrived.
    void arrive(std::uint64_t slot);
    void place(std::uint32_t position, std::uint32_t slot) {
        heap_[position] = slot;
        ranks_[slot].heap_position = position;
    }
    void sift_up(std::uint32_t position);
    void sift_down(std::uint32_t position);
    void heapify();
    std::vector<std::uint32_t> eviction_order() const;
    std::vector<std::uint64_t> put_in_eviction_order();

    std::vector<Rank> ranks_;          // by logical slot
    std::vector<std::uint32_t> heap_;  // slots
    double inflation_ = 0.0;           // L
};

using GDSBlock = GreedyDualExactBlock<false>;
using GDSFBlock = GreedyDualExactBlock<true>;
extern template class GreedyDualExactBlock<false>;
extern template class GreedyDualExactBlock<true>;

}  // namespace tessarin
