#pragma once
// The cache's key index: a map from 64-bit key to a 64-bit value (where the
// entry lives), by open addressing with linear probing over one power-of-two
// array of (key, value) slots.
//
// Invariants: every stored key lies in the run of occupied slots that starts
// at its home slot (erasing shifts later members of the run back, so there
// are no tombstones); the table is at most 5/8 full; the one key equal to the
// empty marker lives in a slot of its own beside the table.
// A lookup touches one cache line in the common case, and a copy into an
// index of the same table size is a plain copy of the array.
//
// HandledKeys (index_handled_keys, sketch/handled_key.hpp) are stored
// directly at slot `handle` instead, in a table as long as the highest handle:
// no probing, and no room kept free. Precondition then: the keys held have
// distinct handles, and handles stay dense (an owner's record numbers).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include "blocks/ring_storage.hpp"
#include "sketch/handled_key.hpp"

namespace tessarin {

class KeyIndex {
public:
    KeyIndex() = default;
    KeyIndex(const KeyIndex& other);
    KeyIndex& operator=(const KeyIndex& other);
    KeyIndex(KeyIndex&&) noexcept = default;
    KeyIndex& operator=(KeyIndex&&) noexcept = default;

    // The value of `key`, or nullptr when it is absent.
    std::uint64_t* find(std::uint64_t key) {
        if (key == kEmpty) return has_empty_key_ ? &empty_key_value_ : nullptr;
        if (handle_mask_ != 0) {
            const std::size_t i = key & handle_mask_;
            return i < dense_count_ && dense()[i].key == ~key ? &dense()[i].value : nullptr;
        }
        if (slots_.empty()) return nullptr;
        for (std::size_t i = home(key);; i = (i + 1) & mask_) {
            Slot& slot = slots_[i];
            if (slot.key == key) return &slot.value;
            if (slot.key == kEmpty) return nullptr;
        }
    }
    const std::uint64_t* find(std::uint64_t key) const { return const_cast<KeyIndex*>(this)->find(key); }
    bool contains(std::uint64_t key) const { return find(key) != nullptr; }

    // Adds `key` with `value` when it is absent. Returns the key's value and
    // whether it was added; the pointer is valid until the next insertion or erase.
    std::pair<std::uint64_t*, bool> try_emplace(std::uint64_t key, std::uint64_t value);
    void insert_or_assign(std::uint64_t key, std::uint64_t value) {
        const auto [stored, added] = try_emplace(key, value);
        if (!added) *stored = value;
    }
    // Removes `key` if present.
    void erase(std::uint64_t key);
    // Forgets every key and releases the table.
    void clear();

    // Starts loading the slot where a lookup of `key` begins.
    void prefetch(std::uint64_t key) const {
        if (handle_mask_ != 0) {
            const std::size_t i = key & handle_mask_;
            if (i < dense_count_) __builtin_prefetch(&dense()[i]);
        } else if (!slots_.empty()) {
            __builtin_prefetch(&slots_[home(key)]);
        }
    }

    // Stores keys at the slot their low `bits` bits give (see above); only on an empty index.
    void index_handled_keys(bool handled) {
        handle_mask_ = handled ? (std::uint64_t{1} << HandledKey::kHandleBits) - 1 : 0;
    }

    std::size_t size() const { return size_; }

    // Calls f(key, value) for every key, in table order (the same order on
    // every call while the index does not change).
    template <typename F>
    void for_each(F f) const {
        for (std::size_t i = 0; i < dense_count_; ++i)
            if (dense()[i].key != 0) f(~dense()[i].key, dense()[i].value);
        if (has_empty_key_) f(kEmpty, empty_key_value_);
        for (const Slot& slot : slots_)
            if (slot.key != kEmpty) f(slot.key, slot.value);
    }

private:
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
    struct Slot {
        std::uint64_t key = kEmpty;
        std::uint64_t value = 0;
    };

    // Fibonacci hashing of the key with its high half folded in: the top bits
    // of the product pick the home slot, so keys that differ only in high or
    // only in low bits spread alike.
    std::size_t home(std::uint64_t key) const {
        return static_cast<std::size_t>(((key ^ (key >> 32)) * 0x9e3779b97f4a7c15ULL) >> shift_);
    }
    void grow();
    // The dense table's slots hold ~key, so that zero-filled storage is empty.
    Slot* dense() const { return static_cast<Slot*>(dense_.data()); }
    void grow_dense(std::size_t slot);

    // Tables of 2 MiB and more are asked to live on transparent huge pages:
    // every lookup is a random access, and the table is resident whole anyway.
    template <typename T>
    struct HugePageAllocator {
        using value_type = T;
        HugePageAllocator() = default;
        template <typename U>
        HugePageAllocator(const HugePageAllocator<U>&) {}
        T* allocate(std::size_t n);
        void deallocate(T* p, std::size_t) { std::free(p); }
        bool operator==(const HugePageAllocator&) const { return true; }
    };

    std::vector<Slot, HugePageAllocator<Slot>> slots_;
    std::size_t mask_ = 0;
    unsigned shift_ = 64;
    std::size_t size_ = 0;           // keys in the table and the side slot
    std::uint64_t handle_mask_ = 0;  // non-zero: keys are stored at their handle, in dense_
    RingStorage dense_;              // zero-filled: slots never written cost no memory
    std::size_t dense_count_ = 0;
    bool has_empty_key_ = false;
    std::uint64_t empty_key_value_ = 0;
};

template <typename T>
T* KeyIndex::HugePageAllocator<T>::allocate(std::size_t n) {
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    const std::size_t bytes = n * sizeof(T);
    void* p = bytes >= kHugePage ? std::aligned_alloc(kHugePage, (bytes + kHugePage - 1) / kHugePage * kHugePage)
                                 : std::malloc(bytes);
    if (p == nullptr) throw std::bad_alloc();
    if (bytes >= kHugePage) madvise(p, bytes, MADV_HUGEPAGE);
    return static_cast<T*>(p);
}

}  // namespace tessarin
