/*
 * Replays keys through fixed slots that are linked by index into one queue per frequency, with the
 * queues held in an ordered map. Each key goes through the slot index: a hit unlinks its slot and
 * appends it under a higher frequency, while a miss takes a fresh slot or the one eviction frees.
 * Both paths share the lowest frequency, which must be brought up to date between unlinking and
 * appending.
 */
#include "replay/libcachesim_lfuda.hpp"

#include <stdexcept>
#include <string>

namespace tessarin {

LibCacheSimLFUDA::LibCacheSimLFUDA(std::uint64_t capacity) : capacity_(capacity) {
    // Slots are 32-bit indexes and the largest value marks the end of a list, so no slot may have
    // that number.
    if (capacity < 2 || capacity >= none)
        throw std::invalid_argument("LFUDA replays a capacity of 2 to 2^32 - 2 entries, got " +
                                    std::to_string(capacity));
    entries_.resize(capacity);
    slot_of_.reserve(capacity);
}

void LibCacheSimLFUDA::serve(const std::uint64_t* keys, const std::int64_t*, std::uint64_t n, std::uint8_t* hits) {
    std::uint64_t i = 0;
    try {
        for (; i < n; ++i) hits[i] = request(keys[i]) ? 1 : 0;
    } catch (const LibCacheSimGaveUp& e) {
        // A throwing request leaves i at its own index, so with 1000 requests served before and i
        // = 4 the message names request 1005.
        throw LibCacheSimGaveUp(std::string(e.what()) + " at request " + std::to_string(served_ + i + 1));
    }
    served_ += n;
}

bool LibCacheSimLFUDA::request(std::uint64_t key) {
    if (const auto found = slot_of_.find(key); found != slot_of_.end()) {
        const std::uint32_t slot = found->second;
        Entry& entry = entries_[slot];
        const std::int64_t old_freq = entry.freq;
        // With min 3 and lists 3 and 5, hitting the only entry of list 3 moves it to 6 (3 + 3) and
        // min to 5; adding after the raise would give 8.
        const std::int64_t new_freq = plus(old_freq, min_freq_);  // before min moves on
        const bool emptied = unlink(slot, lists_.find(old_freq));
        if (emptied && old_freq == min_freq_) raise_min();
        append(slot, new_freq);
        return true;
    }
    // Eviction must finish before the key is overwritten, because it erases the victim's index
    // entry by the key still in the slot.
    const std::uint32_t slot = used_ < capacity_ ? used_++ : evict();
    entries_[slot].key = key;
    slot_of_.emplace(key, slot);
    append(slot, plus(min_freq_, 1));
    return false;
}

void LibCacheSimLFUDA::append(std::uint32_t slot, std::int64_t freq) {
    Entry& entry = entries_[slot];
    entry.freq = freq;
    entry.next = none;
    List& list = lists_[freq];
    entry.prev = list.tail;
    if (list.tail == none) list.head = slot;
    else entries_[list.tail].next = slot;
    list.tail = slot;
}

bool LibCacheSimLFUDA::unlink(std::uint32_t slot, Lists::iterator list) {
    const Entry& entry = entries_[slot];
    if (entry.prev == none) list->second.head = entry.next;
    else entries_[entry.prev].next = entry.next;
    if (entry.next == none) list->second.tail = entry.prev;
    else entries_[entry.next].prev = entry.prev;
    if (list->second.head != none) return false;
    lists_.erase(list);
    return true;
}

std::int64_t LibCacheSimLFUDA::plus(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        throw LibCacheSimGaveUp("libCacheSim's LFUDA's frequencies would pass 2^63");
    return sum;
}

void LibCacheSimLFUDA::raise_min() {
    const auto above = lists_.upper_bound(min_freq_);
    if (above != lists_.end()) min_freq_ = above->first;
}

std::uint32_t LibCacheSimLFUDA::evict() {
    // LFUDA.c takes the list of frequency 1 while min is still 0 (before any eviction).
    const std::int64_t freq = min_freq_ <= 1 ? 1 : min_freq_;
    const auto list = lists_.find(freq);
    if (list == lists_.end())
        throw LibCacheSimGaveUp(
            "libCacheSim's LFUDA would evict from an empty list (every other entry sits below its lowest frequency)");
    const std::uint32_t victim = list->second.head;
    // Set before raise_min, which searches above min; the first eviction thus moves min from 0 to
    // 1.
    min_freq_ = freq;
    slot_of_.erase(entries_[victim].key);
    if (unlink(victim, list)) raise_min();
    return victim;
}

}  // namespace tessarin
