#include "blocks/block.hpp"

#include <algorithm>
#include <utility>

namespace tessarin {

BaseTessarinBlock::BaseTessarinBlock(std::uint64_t array_capacity, std::uint64_t max_capacity,
                                     std::uint64_t quantum_size, std::uint64_t initial_quanta, std::string type_name)
    : arr(std::min(array_capacity, initial_quanta * quantum_size)),
      max_capacity_(max_capacity),
      quantum_size_(quantum_size),
      capacity_(initial_quanta * quantum_size),
      type_name(std::move(type_name)) {}

InsertResult BaseTessarinBlock::append(const EntryData& entry) {
    const std::uint64_t position = arr.size();
    arr.push_back(entry);
    return {true, position, std::nullopt};
}

// A source holding fewer than one quantum of entries hands over all of them;
// capacity always moves by exactly one quantum. Both rings work in logical
// order wherever their live range starts, so neither is straightened: the
// arrivals are appended and the source drops its front.
std::vector<KeySlot> BaseTessarinBlock::accept_quanta(FixedSizeArray<EntryData>& source) {
    if (arr.capacity() < capacity_ + quantum_size_) arr.set_capacity(capacity_ + quantum_size_);
    capacity_ += quantum_size_;
    std::vector<KeySlot> arrived;
    if (source.size() == 0) return arrived;

    const std::uint64_t first_slot = arr.size();
    const std::uint64_t count = std::min(quantum_size_, source.size());
    arrived.reserve(count);
    for (std::uint64_t k = 0; k < count; ++k) {
        arr.push_back(source[k]);
        arrived.emplace_back(source[k].key, first_slot + k);
    }
    source.drop_front(count);
    return arrived;
}

std::vector<KeySlot> BaseTessarinBlock::give_quantum_to(TessarinBlock& other) {
    std::vector<KeySlot> moved = other.accept_quanta(arr);
    capacity_ -= quantum_size_;
    arr.set_capacity(std::max(capacity_, arr.size()));
    return moved;
}

std::optional<ShedEntry> BaseTessarinBlock::give_capacity_slot() {
    --capacity_;
    if (arr.size() <= capacity_) return std::nullopt;
    return shed_worst();
}

std::uint64_t BaseTessarinBlock::take_capacity_slot(const EntryData* arriving) {
    if (arr.capacity() < capacity_ + 1) arr.set_capacity(capacity_ + std::max<std::uint64_t>(quantum_size_, 1));
    ++capacity_;
    if (arriving == nullptr) return kNoPosition;
    return append(*arriving).position;
}

ShedEntry BaseTessarinBlock::remove_by_refill(std::uint64_t slot) {
    ShedEntry shed{arr[slot]};
    const std::uint64_t last = arr.size() - 1;
    if (slot != last) {
        arr[slot] = arr[last];
        shed.refilled = slot;
    }
    arr.pop_back();
    return shed;
}

QuantumMoveResult BaseTessarinBlock::move_first_quantum_to(TessarinBlock& other) {
    QuantumMoveResult result;
    result.moved = give_quantum_to(other);
    result.remaining.reserve(arr.size());
    for (std::uint64_t i = 0; i < arr.size(); ++i) result.remaining.emplace_back(arr[i].key, i);
    return result;
}

FIFOBlock::FIFOBlock(std::uint64_t array_capacity, std::uint64_t max_capacity, std::uint64_t quantum_size,
                     std::uint64_t initial_quanta)
    : BaseTessarinBlock(array_capacity, max_capacity, quantum_size, initial_quanta, kTypeName) {}

InsertResult FIFOBlock::insert_item(const EntryData& entry) {
    if (size() < capacity()) return append(entry);
    const EntryData oldest = arr[0];
    arr.drop_front();
    arr.push_back(entry);
    return {true, size() - 1, oldest};
}

QuantumMoveResult FIFOBlock::move_quanta_to(TessarinBlock& other) {
    return move_first_quantum_to(other);
}

// The entries on the shorter side of the gap close it, so the order of
// arrival stays and at most half the block moves. Closing from the front
// drops the front slot: every logical slot goes down by one (`shifted`),
// except those of the entries that moved up into the gap.
ShedEntry FIFOBlock::remove_entry(std::uint64_t slot) {
    ShedEntry removed{arr[slot]};
    const std::uint64_t last = arr.size() - 1;
    if (slot < last - slot) {
        for (std::uint64_t i = slot; i > 0; --i) arr[i] = arr[i - 1];
        arr.drop_front();
        removed.shifted = true;
        removed.moved_begin = 0;
        removed.moved_end = slot;
    } else {
        for (std::uint64_t i = slot; i < last; ++i) arr[i] = arr[i + 1];
        arr.pop_back();
        removed.moved_begin = slot;
        removed.moved_end = last;
    }
    return removed;
}

ShedEntry FIFOBlock::shed_worst() {
    ShedEntry shed{arr[0]};
    shed.shifted = true;
    arr.drop_front();
    return shed;
}

}  // namespace tessarin
