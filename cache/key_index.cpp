#include "cache/key_index.hpp"

namespace tessarin {

namespace {
constexpr std::size_t kInitialSlots = 16;
}  // namespace

std::pair<std::uint64_t*, bool> KeyIndex::try_emplace(std::uint64_t key, std::uint64_t value) {
    if (key == kEmpty) {
        if (has_empty_key_) return {&empty_key_value_, false};
        has_empty_key_ = true;
        empty_key_value_ = value;
        ++size_;
        return {&empty_key_value_, true};
    }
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
    mask_ = 0;
    shift_ = 64;
    size_ = 0;
    has_empty_key_ = false;
    empty_key_value_ = 0;
}

void KeyIndex::grow() {
    decltype(slots_) old;
    old.swap(slots_);
    const std::size_t count = old.empty() ? kInitialSlots : old.size() * 2;
    slots_.assign(count, Slot{});
    mask_ = count - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(count));
    for (const Slot& slot : old) {
        if (slot.key == kEmpty) continue;
        std::size_t i = home(slot.key);
        while (slots_[i].key != kEmpty) i = (i + 1) & mask_;
        slots_[i] = slot;
    }
}

}  // namespace tessarin
