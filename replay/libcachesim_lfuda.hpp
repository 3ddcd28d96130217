#pragma once
// libCacheSim's LFUDA (eviction/LFUDA.c of 0.3.5), replayed by its own rules
// with ordered frequency lists instead of its scan.
//
// libCacheSim's LFUDA keeps one FIFO list per frequency and, whenever the
// list of the lowest frequency empties, looks up every frequency above it,
// one hash lookup each, up to the highest ever seen. Its frequencies grow by
// the lowest frequency on every hit, so on a trace with a few hot keys that
// range reaches millions and one replay takes minutes (addr-twolf at 128
// entries: over 3 minutes, against 0.1 s for its other policies). The same
// rules over an ordered map of the non-empty lists give the same hits, request
// for request, at O(log n) per request; the tests compare them with the
// libcachesim wheel's own LFUDA.
//
// The rules, as LFUDA.c applies them (min is its min_freq, 0 until the first
// eviction):
//   hit:   the entry's frequency f becomes f + min and it moves to the tail of
//          that list (the same list while min is 0); when it was the last of
//          list min, min becomes the next non-empty frequency above min
//          (found before the entry is appended; unchanged when none is).
//   miss:  when full, the head of list min (list 1 while min is 0) leaves and
//          min becomes its frequency; when that empties the list, min moves
//          to the next non-empty frequency above, as for a hit. The new entry
//          goes to the tail of list min + 1.
// An entry can thus sit below min (a hit that doubled a frequency past every
// other list); it is not evicted until a hit moves it again, as in LFUDA.c.
// Frequencies grow about geometrically, so on a long trace with a small cache
// the range LFUDA.c scans runs into the trillions and its replay never ends,
// while these rules still give its hits. Where the rules themselves break
// down, the replay gives up (LibCacheSimGaveUp): when every entry but those of
// list min sits below min and that list empties (LFUDA.c then evicts from an
// empty list and never returns), or when a frequency would pass 2^63 (LFUDA.c
// overflows).
//
// Invariants: at most `capacity` entries; a list is in the map exactly while
// it is not empty; entries live in preallocated slots and the key index is
// reserved for the capacity, so a replay allocates only when the map of lists
// grows a node (or, at most once, the index rehashes away its erased slots).

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <absl/container/btree_map.h>
#include <absl/container/flat_hash_map.h>

#include "replay/replay.hpp"

namespace tessarin {

// A replay that libCacheSim's rules cannot go on with; what() says why.
class LibCacheSimGaveUp : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class LibCacheSimLFUDA final : public ReplayPolicy {
public:
    // Capacity in objects of size 1; at least 2 (libCacheSim's own dereferences an
    // empty list with one entry). Throws std::invalid_argument below that.
    explicit LibCacheSimLFUDA(std::uint64_t capacity);

    // Throws LibCacheSimGaveUp where the rules break down (see above).
    void serve(const std::uint64_t* keys, const std::int64_t* next_access, std::uint64_t n,
               std::uint8_t* hits) override;

private:
    static constexpr std::uint32_t none = UINT32_MAX;
    struct Entry {
        std::uint64_t key = 0;
        std::int64_t freq = 0;
        std::uint32_t prev = none;
        std::uint32_t next = none;
    };
    struct List {
        std::uint32_t head = none;
        std::uint32_t tail = none;
    };
    using Lists = absl::btree_map<std::int64_t, List>;

    bool request(std::uint64_t key);
    void append(std::uint32_t slot, std::int64_t freq);
    // Takes the entry out of its list; true when that emptied the list (then gone from the map).
    bool unlink(std::uint32_t slot, Lists::iterator list);
    // LFUDA.c's update_min_freq: the next non-empty frequency above min, if any.
    void raise_min();
    static std::int64_t plus(std::int64_t a, std::int64_t b);  // a + b, or gives up
    std::uint32_t evict();

    std::uint64_t capacity_;
    std::vector<Entry> entries_;  // capacity_ slots; the first used_ are taken
    std::uint32_t used_ = 0;
    absl::flat_hash_map<std::uint64_t, std::uint32_t> slot_of_;
    Lists lists_;
    std::int64_t min_freq_ = 0;
    std::uint64_t served_ = 0;  // requests before this chunk, for the message of a replay that gives up
};

}  // namespace tessarin
