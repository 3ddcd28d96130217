/*
 * Obtains, resizes and frees one block of memory, from mmap at kMapThreshold bytes and above and
 * from the C heap below. Which of the two applies is worked out again from bytes_ each time, so
 * data_ and bytes_ must change together. Moves leave the source empty, which makes its later
 * release do nothing.
 */
#include "blocks/ring_storage.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <sys/mman.h>

namespace tessarin {

RingStorage::RingStorage(std::size_t bytes) {
    if (bytes == 0) return;
    if (mapped(bytes)) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        data_ = p;
    } else {
        data_ = std::calloc(bytes, 1);
        if (data_ == nullptr) throw std::bad_alloc();
    }
    bytes_ = bytes;
}

RingStorage::RingStorage(RingStorage&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

RingStorage& RingStorage::operator=(RingStorage&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

RingStorage::~RingStorage() {
    release();
}

void RingStorage::release() noexcept {
    if (data_ == nullptr) return;
    if (mapped(bytes_)) munmap(data_, bytes_);
    else std::free(data_);
    data_ = nullptr;
    bytes_ = 0;
}

void RingStorage::resize(std::size_t bytes) {
    if (bytes == bytes_) return;
    if (bytes == 0 || data_ == nullptr) {
        RingStorage fresh(bytes);
        *this = std::move(fresh);
        return;
    }
    const bool shrinking = bytes < bytes_;
    void* p = nullptr;
    if (mapped(bytes_) && mapped(bytes)) {
        // The mapping may land at a new address, so pointers taken from data() before a resize
        // must not be used after it.
        p = mremap(data_, bytes_, bytes, MREMAP_MAYMOVE);
        if (p == MAP_FAILED) p = nullptr;
    } else if (!mapped(bytes_) && !mapped(bytes)) {
        p = std::realloc(data_, bytes);
    } else {
        // Crossing the threshold: a fresh array of the other kind, and one copy.
        try {
            // Shrinking 2 MiB to 512 KiB, for example, callocs 524288 bytes, copies that many, and
            // the move assignment then unmaps the old array. Allocating first keeps the old
            // contents intact if this throws.
            RingStorage fresh(bytes);
            std::memcpy(fresh.data_, data_, std::min(bytes, bytes_));
            *this = std::move(fresh);
        } catch (const std::bad_alloc&) {
            if (!shrinking) throw;
        }
        return;
    }
    if (p == nullptr) {
        if (shrinking) return;  // the storage simply stays larger
        throw std::bad_alloc();
    }
    data_ = p;
    bytes_ = bytes;
}

}  // namespace tessarin
