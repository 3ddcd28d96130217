#pragma once
// Plain records that blocks and caches pass between them by value.

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace tessarin {

// One cached entry. `last_access` is the stamp of its last access: whole
// milliseconds since the Unix epoch, or, with the logical clock (the
// package's), the count of the cache's accesses so far; 0 when its cache
// keeps no stamps.
struct EntryData {
    std::uint64_t key = 0;
    double cost = 0.0;
    std::uint64_t size = 0;
    std::uint64_t last_access = 0;
};

// Where the cache's key index says an entry lives: block index and logical slot.
struct EntryPosition {
    std::uint64_t key = 0;
    std::uint64_t block = 0;
    std::uint64_t slot = 0;
};

inline constexpr std::uint64_t kNoPosition = std::numeric_limits<std::uint64_t>::max();

// A block's answer to an offered entry: appended, taken in place of `evicted`,
// or refused (`inserted` false, `position` kNoPosition).
struct InsertResult {
    bool inserted = false;
    std::uint64_t position = kNoPosition;
    std::optional<EntryData> evicted;
};

// An entry a block gave up (handing over capacity, or removing it). The block
// kept the rest in place, except that its last entry may now fill the shed
// one's slot (`refilled`), or that every entry went down one logical slot
// (`shifted`), and that the entries now at logical slots [moved_begin,
// moved_end) are not where those two rules put them.
struct ShedEntry {
    EntryData entry;
    std::uint64_t refilled = kNoPosition;
    bool shifted = false;
    std::uint64_t moved_begin = 0, moved_end = 0;
};

using KeySlot = std::pair<std::uint64_t, std::uint64_t>;

// New positions after one quantum moved: arrivals in the destination, in slot
// order, and every entry left in the source, from slot 0 upwards.
struct QuantumMoveResult {
    std::vector<KeySlot> moved;
    std::vector<KeySlot> remaining;
};

}  // namespace tessarin
