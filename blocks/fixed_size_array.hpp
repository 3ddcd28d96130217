#pragma once
// Ring array. Logical index i is the i-th live element counted from `head`;
// live elements occupy `size` slots from `head`, wrapping at `capacity`, and
// `tail` == (head + size) % capacity. The capacity changes only through
// set_capacity, which keeps every logical index.
//
// Storage comes zero-filled (RingStorage), so slots that are never written
// cost no resident memory; copies move only the live elements.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "blocks/ring_storage.hpp"

namespace tessarin {

template <typename T>
class FixedSizeArray {
    static_assert(std::is_trivially_copyable_v<T>, "slots are copied bytewise");

public:
    static constexpr std::uint64_t kMaxCapacity = std::uint64_t{1} << 58;

    explicit FixedSizeArray(std::uint64_t capacity = 0) : storage_(allocate(capacity)), capacity_(capacity) {}

    // The copy holds the same elements at the same logical indices, stored from slot 0.
    FixedSizeArray(const FixedSizeArray& other) : storage_(allocate(other.capacity_)), capacity_(other.capacity_) {
        copy_live_from(other);
    }
    // Reuses this array's storage when it is at least as large (no allocation,
    // and no page of it is touched beyond the copied elements); the capacity is
    // then this array's own.
    FixedSizeArray& operator=(const FixedSizeArray& other) {
        if (this == &other) return *this;
        if (capacity_ >= other.capacity_) {
            copy_live_from(other);
        } else {
            FixedSizeArray copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    FixedSizeArray(FixedSizeArray&& other) noexcept { swap(other); }
    FixedSizeArray& operator=(FixedSizeArray&& other) noexcept {
        swap(other);
        return *this;
    }

    std::uint64_t capacity() const { return capacity_; }
    std::uint64_t size() const { return size_; }
    std::uint64_t head() const { return head_; }
    std::uint64_t tail() const { return tail_; }

    // Precondition: i < size().
    T& operator[](std::uint64_t i) { return data()[physical(i)]; }
    const T& operator[](std::uint64_t i) const { return data()[physical(i)]; }

    // Precondition: size() < capacity().
    void push_back(const T& value) {
        data()[tail_] = value;
        tail_ = advance(tail_, 1);
        ++size_;
    }

    // Precondition: size() > 0. The dropped slot keeps its contents.
    void pop_back() {
        tail_ = (tail_ == 0 ? capacity_ : tail_) - 1;
        --size_;
    }

    // Precondition: n <= size(). Dropped slots keep their contents.
    void drop_front(std::uint64_t n = 1) {
        head_ = advance(head_, n);
        size_ -= n;
    }

    void clear() { size_ = head_ = tail_ = 0; }

    // Resizes the storage to `capacity` slots, keeping every logical index.
    // Precondition: size() <= capacity. The storage is resized where it lies
    // (a large array's pages are remapped, not copied), and of the live
    // elements only those that would cross the new end of the ring move.
    // Slots gained are not cleared: no live range reaches them before they
    // are written. Same errors as construction; on one the array is left as
    // it was.
    void set_capacity(std::uint64_t capacity) {
        if (capacity == capacity_) return;
        if (capacity >= kMaxCapacity) throw std::length_error("FixedSizeArray: capacity too large");
        if (capacity == 0 || capacity_ == 0) {
            FixedSizeArray resized(capacity);  // nothing live to keep
            swap(resized);
            return;
        }
        if (capacity > capacity_) grow(capacity);
        else shrink(capacity);
        tail_ = advance(head_, size_);
    }

    // Moves the live elements to slots 0 .. size-1 in logical order (head = 0),
    // in place: no allocation, and no slot beyond the last live one is touched.
    void rotate() {
        if (head_ == 0) return;
        if (size_ != 0 && head_ < tail_) {
            std::memmove(static_cast<void*>(data()), data() + head_, size_ * sizeof(T));
        } else if (size_ != 0) {
            // Wrapped: slots 0 .. tail-1 hold the back of the live range and
            // head .. capacity-1 its front. The front moves down to follow the
            // back, and the two parts then trade places.
            const std::uint64_t front = capacity_ - head_;
            std::memmove(static_cast<void*>(data() + tail_), data() + head_, front * sizeof(T));
            std::rotate(data(), data() + tail_, data() + size_);
        }
        head_ = 0;
        tail_ = capacity_ == 0 ? 0 : size_ % capacity_;
    }

    // Contiguous view of the live elements; precondition: head() == 0.
    T* begin() { return data(); }
    T* end() { return data() + size_; }

private:
    static RingStorage allocate(std::uint64_t capacity) {
        if (capacity >= kMaxCapacity) throw std::length_error("FixedSizeArray: capacity too large");
        return RingStorage(capacity * sizeof(T));
    }
    T* data() const { return static_cast<T*>(storage_.data()); }

    std::uint64_t physical(std::uint64_t i) const {
        const std::uint64_t p = head_ + i;
        return p >= capacity_ ? p - capacity_ : p;
    }
    std::uint64_t advance(std::uint64_t slot, std::uint64_t n) const {
        const std::uint64_t p = slot + n;
        return p >= capacity_ ? p - capacity_ : p;
    }

    // A wrapped live range has its front at head .. old end and its back at
    // 0 .. b - 1. Either the front moves up to the new end, or the back moves
    // on behind the old end (its first slots into the new ones, the rest down
    // to slot 0); the shorter of the two moves.
    void grow(std::uint64_t capacity) {
        const std::uint64_t old = capacity_;
        storage_.resize(capacity * sizeof(T));
        capacity_ = capacity;
        if (head_ + size_ <= old) return;
        const std::uint64_t front = old - head_, back = size_ - front, gained = capacity - old;
        T* d = data();
        if (front <= back) {
            std::memmove(static_cast<void*>(d + head_ + gained), d + head_, front * sizeof(T));
            head_ += gained;
        } else {
            const std::uint64_t up = std::min(back, gained);
            std::memcpy(static_cast<void*>(d + old), d, up * sizeof(T));
            std::memmove(static_cast<void*>(d), d + up, (back - up) * sizeof(T));
        }
    }

    // Live slots at or past the new end move first: the end of an unwrapped
    // range goes round to slot 0 (free, as size <= capacity), or the whole
    // range down to slot 0 when it starts past the new end; the front of a
    // wrapped range moves down to end at the new end (free likewise).
    void shrink(std::uint64_t capacity) {
        T* d = data();
        if (head_ + size_ > capacity_) {
            const std::uint64_t front = capacity_ - head_, lost = capacity_ - capacity;
            std::memmove(static_cast<void*>(d + head_ - lost), d + head_, front * sizeof(T));
            head_ -= lost;
        } else if (head_ >= capacity) {
            std::memmove(static_cast<void*>(d), d + head_, size_ * sizeof(T));
            head_ = 0;
        } else if (head_ + size_ > capacity) {
            std::memcpy(static_cast<void*>(d), d + capacity, (head_ + size_ - capacity) * sizeof(T));
        }
        capacity_ = capacity;
        storage_.resize(capacity * sizeof(T));  // giving memory back does not fail
    }

    void copy_live_from(const FixedSizeArray& other) {
        const std::uint64_t first = std::min(other.size_, other.capacity_ - other.head_);
        if (first != 0) std::memcpy(static_cast<void*>(data()), other.data() + other.head_, first * sizeof(T));
        if (other.size_ > first)
            std::memcpy(static_cast<void*>(data() + first), other.data(), (other.size_ - first) * sizeof(T));
        size_ = other.size_;
        head_ = 0;
        tail_ = capacity_ == 0 ? 0 : size_ % capacity_;
    }

    void swap(FixedSizeArray& other) noexcept {
        std::swap(storage_, other.storage_);
        std::swap(capacity_, other.capacity_);
        std::swap(size_, other.size_);
        std::swap(head_, other.head_);
        std::swap(tail_, other.tail_);
    }

    RingStorage storage_;
    std::uint64_t capacity_ = 0;
    std::uint64_t size_ = 0;
    std::uint64_t head_ = 0;
    std::uint64_t tail_ = 0;
};

}  // namespace tessarin
