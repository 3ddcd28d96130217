#pragma once
// The keys of an owner that stores entries under handles of its own: one
// 64-bit word per entry, the owner key's hash mixed to 32 bits above a 32-bit
// handle.
//
// The handle tells the owner's entries apart (two keys whose hashes agree are
// still two entries), and the key index finds an entry at it. The sketch
// counts, and the controller samples, the hash part alone, so a key stored
// again under another handle keeps its frequency. The hash's high half is
// mixed in, not folded: keys whose hashes differ count apart unless 32 bits
// agree by chance (a fold of the halves would pair 1 with 2^32).

#include <cstdint>

namespace tessarin {

struct HandledKey {
    static constexpr unsigned kHandleBits = 32;

    // The 32 bits of a 64-bit hash that the sketch and the sampling see: the
    // low half, with the high half mixed in (MurmurHash3's finaliser, which
    // maps 0 to 0). A hash below 2^32 is its own part, so such a key is counted
    // and sampled as the replay tool, which takes keys whole, counts it.
    static std::uint32_t hash_part(std::uint64_t hash) {
        std::uint32_t high = static_cast<std::uint32_t>(hash >> 32);
        high ^= high >> 16;
        high *= 0x85ebca6bU;
        high ^= high >> 13;
        high *= 0xc2b2ae35U;
        high ^= high >> 16;
        return static_cast<std::uint32_t>(hash) ^ high;
    }
    static std::uint64_t make(std::uint32_t hash_part, std::uint32_t handle) {
        return std::uint64_t{hash_part} << kHandleBits | handle;
    }
    static std::uint32_t handle(std::uint64_t key) { return static_cast<std::uint32_t>(key); }
    // What the sketch and the sampling read of a key.
    static std::uint64_t counted_part(std::uint64_t key) { return key >> kHandleBits; }
};

}  // namespace tessarin
