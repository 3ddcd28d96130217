/*
 * Adds, removes, copies and resizes entries in one of two layouts, chosen by whether
 * `handle_mask_` is zero: a probed hash table in `slots_`, or a directly addressed table in
 * `dense_`. Insertion and erasure first divert the key equal to `kEmpty` to its side fields, then
 * branch on the layout. `size_` counts keys across the side slot and the table in use, and
 * insertion grows that table before it writes.
 */
#include "cache/key_index.hpp"

#include <algorithm>
#include <cstring>

namespace tessarin {

namespace {
constexpr std::size_t kInitialSlots = 16;
}  // namespace

std::pair<std::uint64_t*, bool> KeyIndex::try_emplace(std::uint64_t key, std::uint64_t value) {
    // This test must precede both layouts: `kEmpty` marks a free slot in `slots_`, and its
    // complement, 0, marks one in `dense_`.
    if (key == kEmpty) {
        if (has_empty_key_) return {&empty_key_value_, false};
        has_empty_key_ = true;
        empty_key_value_ = value;
        ++size_;
        return {&empty_key_value_, true};
    }
    if (handle_mask_ != 0) {
        const std::size_t i = key & handle_mask_;
        if (i >= dense_count_) grow_dense(i);
        Slot& slot = dense()[i];
        if (slot.key == ~key) return {&slot.value, false};
        if (slot.key == 0) ++size_;
        slot = {~key, value};  // a held key of the same handle breaks the precondition: it is replaced
        return {&slot.value, true};
    }
    // With 16 slots the tenth key still fits (10 * 8 = 80 = 16 * 5) and the eleventh doubles the
    // table. The free slots this leaves are what ends every probe loop. Growth is decided before
    // the search, so even a key already present can move the table.
    if (slots_.empty() || (size_ + 1) * 8 > slots_.size() * 5) grow();
    for (std::size_t i = home(key);; i = (i + 1) & mask_) {
        Slot& slot = slots_[i];
        if (slot.key == key) return {&slot.value, false};
        if (slot.key == kEmpty) {
            slot = {key, value};
            ++size_;
            return {&slot.value, true};
        }
    }
}

// Backward-shift deletion: each later member of the run that may move into
// the hole (its home is not inside the stretch from the hole to it) does, and
// leaves its own slot as the next hole.
void KeyIndex::erase(std::uint64_t key) {
    if (key == kEmpty) {
        if (has_empty_key_) --size_;
        has_empty_key_ = false;
        return;
    }
    if (handle_mask_ != 0) {
        const std::size_t i = key & handle_mask_;
        if (i < dense_count_ && dense()[i].key == ~key) {
            // `Slot{}` would not do here: its key is `kEmpty`, which this table would read as a
            // stored key 0.
            dense()[i] = Slot{0, 0};
            --size_;
        }
        return;
    }
    if (slots_.empty()) return;
    std::size_t hole = home(key);
    for (;; hole = (hole + 1) & mask_) {
        if (slots_[hole].key == key) break;
        if (slots_[hole].key == kEmpty) return;
    }
    --size_;
    for (std::size_t next = (hole + 1) & mask_;; next = (next + 1) & mask_) {
        const Slot& candidate = slots_[next];
        if (candidate.key == kEmpty) break;
        // Masked differences stay right across the wrap. With 16 slots, hole 15 and next 1, a key
        // with home 14 has distances 3 and 2 and moves; one with home 0 has 1 and 2 and stays.
        const std::size_t from_home = (next - home(candidate.key)) & mask_;
        const std::size_t from_hole = (next - hole) & mask_;
        if (from_home >= from_hole) {
            slots_[hole] = candidate;
            hole = next;
        }
    }
    slots_[hole] = Slot{};
}

void KeyIndex::clear() {
    decltype(slots_)().swap(slots_);
    dense_ = RingStorage();
    dense_count_ = 0;
    mask_ = 0;
    // Shifting a 64-bit value by 64 is undefined, so `home` may run only after `grow` has set a
    // smaller shift; callers test `slots_.empty()` first. `handle_mask_` is kept, so the layout
    // survives clearing.
    shift_ = 64;
    size_ = 0;
    has_empty_key_ = false;
    empty_key_value_ = 0;
}

KeyIndex::KeyIndex(const KeyIndex& other)
    : slots_(other.slots_),
      mask_(other.mask_),
      shift_(other.shift_),
      size_(other.size_),
      handle_mask_(other.handle_mask_),
      dense_(other.dense_count_ * sizeof(Slot)),
      dense_count_(other.dense_count_),
      has_empty_key_(other.has_empty_key_),
      empty_key_value_(other.empty_key_value_) {
    if (dense_count_ != 0) std::memcpy(dense_.data(), other.dense_.data(), dense_count_ * sizeof(Slot));
}

KeyIndex& KeyIndex::operator=(const KeyIndex& other) {
    if (this != &other) {
        // If copying throws, this index is still unchanged.
        KeyIndex copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// Doubles the dense table (at least to hold `slot`); the slots gained are empty.
void KeyIndex::grow_dense(std::size_t slot) {
    // From 16 slots, handle 16 gives 32 and handle 40 gives 41; no power of two is needed without
    // probing.
    const std::size_t count = std::max({slot + 1, dense_count_ * 2, kInitialSlots});
    const std::size_t old_bytes = dense_count_ * sizeof(Slot), bytes = count * sizeof(Slot);
    dense_.resize(bytes);
    // Mapped storage gains zero pages; heap storage gains whatever realloc left.
    if (bytes < RingStorage::kMapThreshold)
        std::memset(static_cast<char*>(dense_.data()) + old_bytes, 0, bytes - old_bytes);
    dense_count_ = count;
}

void KeyIndex::grow() {
    decltype(slots_) old;
    old.swap(slots_);
    const std::size_t count = old.empty() ? kInitialSlots : old.size() * 2;
    slots_.assign(count, Slot{});
    mask_ = count - 1;
    // For 32 slots the shift is 59, so `home` yields 0 to 31. It must be set before the rehash
    // below.
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(count));
    for (const Slot& slot : old) {
        if (slot.key == kEmpty) continue;
        std::size_t i = home(slot.key);
        while (slots_[i].key != kEmpty) i = (i + 1) & mask_;
        slots_[i] = slot;
    }
}

}  // namespace tessarin
