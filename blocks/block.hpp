#pragma once
// The block contract and the shared base of the three replacement policies.
//
// A block owns `capacity()` = quanta x quantum_size slots of its cache's share
// and keeps its entries in a ring array of that many slots, resized when a
// quantum moves in or out (moves are rare; a full-size ring per block would
// hold every block's share of the memory of the whole cache).
// Invariant: size() <= capacity() <= array capacity.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blocks/entry.hpp"
#include "blocks/fixed_size_array.hpp"

namespace tessarin {

class TessarinBlock {
public:
    virtual ~TessarinBlock() = default;

    // Gives one quantum of capacity and up to one quantum of entries (the
    // first ones in this block's prepared order) to `other`.
    virtual QuantumMoveResult move_quanta_to(TessarinBlock& other) = 0;
    // The same move without listing the entries that stay: their logical
    // slots all go down by the number of entries that left.
    virtual std::vector<KeySlot> give_quantum_to(TessarinBlock& other) = 0;
    // Takes capacity for one quantum and up to one quantum of entries from the
    // front of `source`; returns the arrivals' (key, slot) in slot order.
    virtual std::vector<KeySlot> accept_quanta(FixedSizeArray<EntryData>& source) = 0;
    virtual FixedSizeArray<EntryData>& get_arr() = 0;
    // Offers an entry. Precondition: capacity() >= 1.
    virtual InsertResult insert_item(const EntryData& entry) = 0;
    virtual std::uint64_t size() const = 0;
    virtual std::uint64_t capacity() const = 0;
    virtual bool is_full() const = 0;
    // Precondition: index < size().
    virtual EntryData& get_entry(std::uint64_t index) = 0;
    // Puts the entries in the order a quantum move takes them, from slot 0;
    // returns the logical slots whose entry changed.
    virtual std::vector<std::uint64_t> prepare_for_copy() = 0;
    // Puts the quantum that a move gives away, this block's lowest-ranked
    // entries, at the front; returns the logical slots past that quantum
    // whose entry changed (the move itself re-indexes the entries that leave).
    virtual std::vector<std::uint64_t> prepare_to_give_quantum() = 0;
    virtual std::string get_type() const = 0;
    // Forgets every entry; capacity stays.
    virtual void clear() = 0;
    // Whether an insert that gave up an entry moved every entry that stayed
    // down one logical slot (a FIFO replacement does; an owner that records
    // slots must shift them too).
    virtual bool replacement_shifts_slots() const = 0;

    // A move spread over requests hands over capacity one slot at a time.
    // Gives up one slot; a block then holding more entries than its capacity
    // sheds the one its own eviction rule picks, which is returned.
    // Precondition: capacity() >= 1.
    virtual std::optional<ShedEntry> give_capacity_slot() = 0;
    // Takes one slot and, when given, the entry that came with it (appended:
    // its logical slot is returned, else kNoPosition). Storage grows a
    // quantum at a time.
    virtual std::uint64_t take_capacity_slot(const EntryData* arriving) = 0;
    // Releases storage beyond what the block's capacity and entries need.
    virtual void fit_storage() = 0;
    // Removes the entry at logical `slot`; the others keep their order of
    // eviction. Precondition: slot < size().
    virtual ShedEntry remove_entry(std::uint64_t slot) = 0;
    // Strict admission (see CacheSettings::strict_admission) from now on, or
    // ties admitted; a block that admits every entry ignores it.
    virtual void set_strict_admission(bool) {}

    // A hit on the entry at logical `slot`, or its update in place, whose
    // fields the cache has already updated. The cache calls it only on a
    // block that observes_access(): the others rank by the entry's fields.
    virtual void on_access(std::uint64_t /*slot*/) {}
    // Read on every hit, so not a virtual call.
    bool observes_access() const { return observes_access_; }

protected:
    bool observes_access_ = false;  // set once, by the constructor of a block that keeps its own ranking
};

class BaseTessarinBlock : public TessarinBlock {
public:
    BaseTessarinBlock(std::uint64_t array_capacity, std::uint64_t max_capacity, std::uint64_t quantum_size,
                      std::uint64_t initial_quanta, std::string type_name);

    std::vector<KeySlot> give_quantum_to(TessarinBlock& other) override;
    std::vector<KeySlot> accept_quanta(FixedSizeArray<EntryData>& source) override;
    FixedSizeArray<EntryData>& get_arr() override { return arr; }
    std::uint64_t size() const override { return arr.size(); }
    std::uint64_t capacity() const override { return capacity_; }
    bool is_full() const override { return size() == capacity(); }
    EntryData& get_entry(std::uint64_t index) override { return arr[index]; }
    std::string get_type() const override { return type_name; }
    void clear() override { arr.clear(); }
    bool replacement_shifts_slots() const override { return false; }
    std::optional<ShedEntry> give_capacity_slot() override;
    std::uint64_t take_capacity_slot(const EntryData* arriving) override;
    void fit_storage() override { arr.set_capacity(std::max(capacity_, arr.size())); }
    // A sampling policy ranks entries by their fields, not their slots: the last entry fills the gap.
    ShedEntry remove_entry(std::uint64_t slot) override { return remove_by_refill(slot); }

    std::uint64_t get_quantum_size() const { return quantum_size_; }
    std::uint64_t get_max_capacity() const { return max_capacity_; }

protected:
    // The move shared by every policy; the entries taken are this block's first ones.
    QuantumMoveResult move_first_quantum_to(TessarinBlock& other);
    // Appends when there is room; precondition: !is_full().
    InsertResult append(const EntryData& entry);
    // Removes the entry the policy would evict first. Precondition: size() >= 1.
    virtual ShedEntry shed_worst() = 0;
    // Removes the entry at `slot` by moving the last entry into its place.
    ShedEntry remove_by_refill(std::uint64_t slot);

    FixedSizeArray<EntryData> arr;

private:
    std::uint64_t max_capacity_;
    std::uint64_t quantum_size_;
    std::uint64_t capacity_;
    std::string type_name;
};

// First in, first out: a full block gives up its oldest entry (slot 0), so every
// other entry moves down one slot.
class FIFOBlock final : public BaseTessarinBlock {
public:
    static constexpr const char* kTypeName = "FIFO";

    FIFOBlock(std::uint64_t array_capacity, std::uint64_t max_capacity, std::uint64_t quantum_size,
              std::uint64_t initial_quanta);

    QuantumMoveResult move_quanta_to(TessarinBlock& other) override;
    InsertResult insert_item(const EntryData& entry) override;
    bool replacement_shifts_slots() const override { return true; }
    ShedEntry remove_entry(std::uint64_t slot) override;
    // Straightening the ring keeps every logical slot.
    std::vector<std::uint64_t> prepare_for_copy() override {
        arr.rotate();
        return {};
    }
    // The oldest entries are first already.
    std::vector<std::uint64_t> prepare_to_give_quantum() override { return {}; }

private:
    ShedEntry shed_worst() override;
};

}  // namespace tessarin
