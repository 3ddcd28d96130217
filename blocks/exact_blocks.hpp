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
#include <deque>
#include <vector>

#include <absl/container/flat_hash_map.h>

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

// S3-FIFO: a small FIFO queue (a tenth of the capacity) in front of a main
// FIFO queue run as a CLOCK with 2-bit counters, and a ghost queue of the
// keys the small queue dropped (as many keys as nine tenths of the capacity).
// A new entry joins the small queue, or the main one when its key is a
// ghost (or, before the first eviction, when the small queue is full). A
// full block evicts from the main queue when that holds more than its share
// or the small queue is empty, else from the small queue: an entry seen at
// least twice there moves to the main queue, one seen less is evicted and
// its key becomes a ghost. The main queue re-queues an entry with a nonzero
// counter, one lower, and evicts the first with none. Entries handed over by
// another block join the main queue's front.
// Invariants: every slot is in exactly one queue; ghost_live_ counts the
// keys of ghost_order_ that ghost_ still maps to their own sequence number.
class S3FIFOBlock final : public BaseTessarinBlock {
public:
    static constexpr const char* kTypeName = "S3FIFO";
    static constexpr std::size_t kSlotBytes = 12 + 32;  // queue links and counter; a ghost key (map and queue)

    // Precondition: max_capacity < 2^32.
    S3FIFOBlock(std::uint64_t array_capacity, std::uint64_t max_capacity, std::uint64_t quantum_size,
                std::uint64_t initial_quanta);

    QuantumMoveResult move_quanta_to(TessarinBlock& other) override { return move_first_quantum_to(other); }
    std::vector<KeySlot> give_quantum_to(TessarinBlock& other) override;
    std::vector<KeySlot> accept_quanta(FixedSizeArray<EntryData>& source) override;
    InsertResult insert_item(const EntryData& entry) override;
    void on_access(std::uint64_t slot) override {
        if (slots_[slot].seen < 3) ++slots_[slot].seen;
    }
    std::vector<std::uint64_t> prepare_for_copy() override { return put_in_eviction_order(); }
    std::vector<std::uint64_t> prepare_to_give_quantum() override { return put_in_eviction_order(); }
    void clear() override;
    std::uint64_t take_capacity_slot(const EntryData* arriving) override;
    ShedEntry remove_entry(std::uint64_t slot) override;

    std::uint64_t small_size() const { return queues_[kSmall].size; }
    bool is_ghost(std::uint64_t key) const { return ghost_.contains(key); }

private:
    static constexpr std::uint32_t kNone = UINT32_MAX;
    enum Queue : std::uint8_t { kSmall = 0, kMain = 1 };
    struct Slot {
        std::uint32_t prev = kNone, next = kNone;
        std::uint8_t seen = 0;  // hits since it joined its queue, up to 3
        Queue queue = kSmall;
    };
    struct QueueEnds {
        std::uint32_t front = kNone, back = kNone;
        std::uint64_t size = 0;
    };

    std::uint64_t small_share() const { return capacity() / 10; }
    std::uint64_t ghost_capacity() const { return capacity() * 9 / 10; }
    void unlink(std::uint32_t slot);
    void push_back(Queue queue, std::uint32_t slot);
    void push_front(Queue queue, std::uint32_t slot);
    // Picks and unlinks the victim (its key a ghost when it leaves the small queue).
    std::uint32_t evict_one();
    // Removes the key from the ghost queue; whether it was there.
    bool take_ghost(std::uint64_t key);
    void add_ghost(std::uint64_t key);
    ShedEntry shed_worst() override;
    // Unlinked `slot` leaves the ring: the last slot's entry fills it.
    ShedEntry free_slot(std::uint32_t slot);
    std::vector<std::uint32_t> eviction_order() const;
    std::vector<std::uint64_t> put_in_eviction_order();
    // Rebuilds the queues from `order` (slots in eviction order), skipping slots below `gone` and
    // moving the others down by it.
    void relink(const std::vector<std::uint32_t>& order, std::uint32_t gone);

    std::vector<Slot> slots_;  // by logical slot
    QueueEnds queues_[2];
    bool has_evicted_ = false;
    absl::flat_hash_map<std::uint64_t, std::uint64_t> ghost_;          // key -> its sequence number in ghost_order_
    std::deque<std::pair<std::uint64_t, std::uint64_t>> ghost_order_;  // (key, sequence number), oldest first
    std::uint64_t ghost_live_ = 0;
    std::uint64_t ghost_sequence_ = 0;
};

using GDSBlock = GreedyDualExactBlock<false>;
using GDSFBlock = GreedyDualExactBlock<true>;
extern template class GreedyDualExactBlock<false>;
extern template class GreedyDualExactBlock<true>;

}  // namespace tessarin
