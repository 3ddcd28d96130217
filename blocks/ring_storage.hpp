#pragma once
// Raw, resizable storage for the rings: the one owner of their memory.
//
// Large arrays get an anonymous mapping of their own: the kernel hands its
// pages out zero-filled and only when first written, and a resize moves page
// table entries (mremap) instead of copying the contents. Smaller arrays come
// from calloc and realloc. The choice follows the size alone, so it does not
// depend on what the process freed before (the allocator moves its own mmap
// threshold up after large frees, and a large array it then places in the heap
// is copied on every resize).
// Invariant: data() is null exactly when bytes() is 0.

#include <cstddef>

namespace tessarin {

class RingStorage {
public:
    // Arrays of this many bytes and more are mapped.
    static constexpr std::size_t kMapThreshold = std::size_t{1} << 20;

    RingStorage() = default;
    // `bytes` zero-filled bytes. Throws std::bad_alloc when refused.
    explicit RingStorage(std::size_t bytes);
    RingStorage(RingStorage&& other) noexcept;
    RingStorage& operator=(RingStorage&& other) noexcept;
    RingStorage(const RingStorage&) = delete;
    RingStorage& operator=(const RingStorage&) = delete;
    ~RingStorage();

    void* data() const { return data_; }
    std::size_t bytes() const { return bytes_; }

    // Keeps the first min(bytes(), bytes) bytes; the contents of bytes gained
    // are unspecified. Throws std::bad_alloc when more memory is refused, and
    // the storage is then left as it was; giving memory back never fails.
    void resize(std::size_t bytes);

private:
    static bool mapped(std::size_t bytes) { return bytes >= kMapThreshold; }
    void release() noexcept;

    void* data_ = nullptr;
    std::size_t bytes_ = 0;
};

}  // namespace tessarin
