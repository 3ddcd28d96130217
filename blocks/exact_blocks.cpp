/*
 * Keeps the eviction ranking of three policies in step with the ring of entries that the base
 * block manages. Records are found by logical slot, so whenever the base adds, drops or moves
 * entries, the override around that call must add, drop or renumber the same records. An insert
 * appends while there is room; a full block picks a victim from the ranking and puts the newcomer
 * in the victim's slot, so no other entry moves. Before a quantum leaves, the ring is sorted into
 * eviction order, which puts the entries ranked lowest in the first slots, the ones that go.
 */
#include "blocks/exact_blocks.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace tessarin {

namespace {

// Slots are kept as 32-bit numbers and UINT32_MAX is the lists' null, so the largest capacity
// accepted is 2^32 - 2.
void check_slot_range(std::uint64_t max_capacity) {
    if (max_capacity >= UINT32_MAX) throw std::length_error("an exact block holds fewer than 2^32 entries");
}

// Puts the entries of `arr` (and each entry's record in `records`, when
// given) in `order`, a permutation of its logical slots; returns the slots
// whose entry changed.
template <typename Record>
std::vector<std::uint64_t> permute(FixedSizeArray<EntryData>& arr, std::vector<Record>* records,
                                   const std::vector<std::uint32_t>& order) {
    std::vector<std::uint64_t> changed;
    // All entries are read out first, since writing the ring in place would overwrite ones still
    // to be read. Order {2, 0, 1} turns A, B, C into C, A, B and reports all three slots; {0, 2,
    // 1} turns it into A, C, B and reports 1 and 2.
    std::vector<EntryData> entries(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) entries[i] = arr[order[i]];
    if (records != nullptr) {
        std::vector<Record> moved(order.size());
        for (std::size_t i = 0; i < order.size(); ++i) moved[i] = (*records)[order[i]];
        records->swap(moved);
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (order[i] == i) continue;
        arr[i] = entries[i];
        changed.push_back(i);
    }
    return changed;
}

}  // namespace

// ------------------------------------------------------------------- LRU

LRUBlock::LRUBlock(std::uint64_t array_capacity, std::uint64_t max_capacity, std::uint64_t quantum_size,
                   std::uint64_t initial_quanta)
    : BaseTessarinBlock(array_capacity, max_capacity, quantum_size, initial_quanta, kTypeName) {
    check_slot_range(max_capacity);
    observes_access_ = true;
}

// A missing neighbour means the slot was at that end, so front_ or back_ is updated instead. The
// slot's own record keeps its old links: the caller must link it again or drop it.
void LRUBlock::unlink(std::uint32_t slot) {
    const Link link = links_[slot];
    (link.prev == kNone ? front_ : links_[link.prev].next) = link.next;
    (link.next == kNone ? back_ : links_[link.next].prev) = link.prev;
}

void LRUBlock::link_back(std::uint32_t slot) {
    // back_ is read here and on the next line as the old end, so it may only change last. In an
    // empty list both ends become `slot`.
    links_[slot] = {back_, kNone};
    (back_ == kNone ? front_ : links_[back_].next) = slot;
    back_ = slot;
}

void LRUBlock::link_front(std::uint32_t slot) {
    links_[slot] = {kNone, front_};
    (front_ == kNone ? back_ : links_[front_].prev) = slot;
    front_ = slot;
}

// For three slots the links become {none, 1}, {0, 2}, {1, none}; for an empty block both ends are
// kNone.
void LRUBlock::link_in_slot_order() {
    const auto n = static_cast<std::uint32_t>(size());
    links_.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) links_[i] = {i == 0 ? kNone : i - 1, i + 1 == n ? kNone : i + 1};
    front_ = n == 0 ? kNone : 0;
    back_ = n == 0 ? kNone : n - 1;
}

InsertResult LRUBlock::insert_item(const EntryData& entry) {
    if (size() < capacity()) {
        InsertResult result = append(entry);
        // The record must exist before link_back writes to it; append put the entry in the slot
        // after the last one, which is where the new record lands.
        links_.emplace_back();
        link_back(static_cast<std::uint32_t>(result.position));
        return result;
    }
    const std::uint32_t victim = front_;
    // The victim is copied into the result before the newcomer overwrites its slot.
    InsertResult result{true, victim, arr[victim]};
    arr[victim] = entry;
    unlink(victim);
    link_back(victim);
    return result;
}

void LRUBlock::on_access(std::uint64_t slot) {
    const auto s = static_cast<std::uint32_t>(slot);
    // Already the most recent: relinking would give the same list, so the writes are saved.
    if (s == back_) return;
    unlink(s);
    link_back(s);
}

// The last entry fills the gap, and its list neighbours follow it there.
ShedEntry LRUBlock::remove_entry(std::uint64_t slot) {
    const auto s = static_cast<std::uint32_t>(slot);
    // Unlinking comes first, so that when the last slot is a neighbour of `s` its links are
    // already corrected when they are copied below. With the list 0, 2, 1 and slot 0 removed, slot
    // 2 becomes the front; its record then moves to slot 0, leaving 0, 1.
    unlink(s);
    const auto last = static_cast<std::uint32_t>(size() - 1);
    if (s != last) {
        const Link moved = links_[last];
        links_[s] = moved;
        (moved.prev == kNone ? front_ : links_[moved.prev].next) = s;
        (moved.next == kNone ? back_ : links_[moved.next].prev) = s;
    }
    links_.pop_back();
    // Called last because size() must still count the removed entry while the last slot is worked
    // out.
    return remove_by_refill(slot);
}

std::vector<std::uint32_t> LRUBlock::eviction_order() const {
    std::vector<std::uint32_t> order;
    order.reserve(size());
    for (std::uint32_t s = front_; s != kNone; s = links_[s].next) order.push_back(s);
    return order;
}

std::vector<std::uint64_t> LRUBlock::put_in_eviction_order() {
    // The links need no permuting: once the entries lie in eviction order, the list is simply the
    // slots in sequence.
    std::vector<std::uint64_t> changed = permute<Link>(arr, nullptr, eviction_order());
    link_in_slot_order();
    return changed;
}

// The entries that leave are the first slots; the list of those that stay
// keeps its order, each slot down by the number that left.
std::vector<KeySlot> LRUBlock::give_quantum_to(TessarinBlock& other) {
    // Taken before the base call, while links_ and the slot numbers still agree. If the order is
    // 0, 1, 3, 2 and two entries leave, slots 3 and 2 become 1 and 0, and the new list is 1, 0.
    const std::vector<std::uint32_t> order = eviction_order();
    std::vector<KeySlot> moved = BaseTessarinBlock::give_quantum_to(other);
    const auto gone = static_cast<std::uint32_t>(moved.size());
    links_.assign(size(), Link{});
    front_ = back_ = kNone;
    for (const std::uint32_t s : order)
        if (s >= gone) link_back(s - gone);
    return moved;
}

std::vector<KeySlot> LRUBlock::accept_quanta(FixedSizeArray<EntryData>& source) {
    std::vector<KeySlot> arrived = BaseTessarinBlock::accept_quanta(source);
    links_.resize(size());
    // Walked backwards because each link_front goes ahead of the one before: arrivals at slots 5
    // and 6 end up as 5, 6, then the older list.
    for (auto it = arrived.rbegin(); it != arrived.rend(); ++it) link_front(static_cast<std::uint32_t>(it->second));
    return arrived;
}

std::uint64_t LRUBlock::take_capacity_slot(const EntryData* arriving) {
    const std::uint64_t slot = BaseTessarinBlock::take_capacity_slot(arriving);
    // With kNoPosition no slot was filled, so the ranking must not grow either.
    if (slot != kNoPosition) {
        links_.emplace_back();
        link_front(static_cast<std::uint32_t>(slot));
    }
    return slot;
}

void LRUBlock::clear() {
    BaseTessarinBlock::clear();
    links_.clear();
    front_ = back_ = kNone;
}

// ------------------------------------------------------------ GreedyDual

template <bool kFrequency>
GreedyDualExactBlock<kFrequency>::GreedyDualExactBlock(std::uint64_t array_capacity, std::uint64_t max_capacity,
                                                       std::uint64_t quantum_size, std::uint64_t initial_quanta)
    : BaseTessarinBlock(array_capacity, max_capacity, quantum_size, initial_quanta, kTypeName) {
    check_slot_range(max_capacity);
    observes_access_ = true;
}

// Uses the current L, so an eviction must raise inflation_ before calling this. It leaves
// heap_position alone, and the caller still has to sift the slot.
template <bool kFrequency>
void GreedyDualExactBlock<kFrequency>::arrive(std::uint64_t slot) {
    Rank& rank = ranks_[slot];
    rank.requests = 1;
    rank.priority = priority_of(arr[slot], 1);
}

// A victim's H is the lowest, so L rises to it; the newcomer's H, at least
// the new L, may still rank below other entries of equal H: sift it down.
template <bool kFrequency>
InsertResult GreedyDualExactBlock<kFrequency>::insert_item(const EntryData& entry) {
    if (size() < capacity()) {
        InsertResult result = append(entry);
        const auto slot = static_cast<std::uint32_t>(result.position);
        ranks_.emplace_back();
        // The slot enters at the heap's end and gets its position and priority before sift_up,
        // which relies on both.
        heap_.push_back(slot);
        ranks_[slot].heap_position = static_cast<std::uint32_t>(heap_.size() - 1);
        arrive(slot);
        sift_up(ranks_[slot].heap_position);
        return result;
    }
    const std::uint32_t victim = heap_[0];
    // L rises before arrive() so that the newcomer is ranked from the new L. With a victim of H
    // 10, an entry of size 4 and cost 2 gets 10 + 8 = 18.
    inflation_ = ranks_[victim].priority;
    InsertResult result{true, victim, arr[victim]};
    arr[victim] = entry;
    arrive(victim);
    sift_down(0);
    return result;
}

template <bool kFrequency>
void GreedyDualExactBlock<kFrequency>::on_access(std::uint64_t slot) {
    Rank& rank = ranks_[slot];
    ++rank.requests;
    // The priority is computed afresh from today's L, not added to the old one. With L = 10 and a
    // miss cost of 8, a second request gives 26 under GDSF and 18 under GDS.
    rank.priority = priority_of(arr[slot], rank.requests);
    // H usually rises, but an update in place may bring a smaller miss cost.
    const std::uint32_t position = rank.heap_position;
    sift_up(position);
    // The position is read again because sift_up may have moved the slot; at most one of the two
    // sifts moves it.
    sift_down(ranks_[slot].heap_position);
}

// Not an eviction: L stays. The last slot's entry and record fill the gap.
template <bool kFrequency>
ShedEntry GreedyDualExactBlock<kFrequency>::remove_entry(std::uint64_t slot) {
    const std::uint32_t position = ranks_[slot].heap_position;
    const std::uint32_t last_in_heap = heap_.back();
    heap_.pop_back();
    // The heap's last slot fills the hole, unless the hole was itself the last place. It may come
    // from another branch, so it can belong above the hole as well as below it, hence both sifts.
    if (position < heap_.size()) {
        place(position, last_in_heap);
        sift_up(position);
        sift_down(ranks_[last_in_heap].heap_position);
    }
    const std::uint64_t last = size() - 1;
    if (slot != last) {
        // The ring's last entry is about to take this slot number, so its record moves here and
        // its heap place is renamed. With four entries and slot 1 removed, the heap place that
        // named 3 now names 1. The sifts had to finish first, as they compare entries by their old
        // slots.
        ranks_[slot] = ranks_[last];
        heap_[ranks_[slot].heap_position] = static_cast<std::uint32_t>(slot);
    }
    ranks_.pop_back();
    return remove_by_refill(slot);
}

// Unlike a plain removal this counts as an eviction, so L rises to the victim's H before its
// record goes.
template <bool kFrequency>
ShedEntry GreedyDualExactBlock<kFrequency>::shed_worst() {
    inflation_ = ranks_[heap_[0]].priority;
    return remove_entry(heap_[0]);
}

// The slot is held aside while larger parents move down, then written once where it stops.
// Position 5 is compared with 2, then 0. A tie stops the climb, and the final place() also records
// the position when nothing moved.
template <bool kFrequency>
void GreedyDualExactBlock<kFrequency>::sift_up(std::uint32_t position) {
    const std::uint32_t slot = heap_[position];
    while (position > 0) {
        const std::uint32_t parent = (position - 1) / 2;
        if (!before(slot, heap_[parent])) break;
        place(position, heap_[parent]);
        position = parent;
    }
    place(position, slot);
}

template <bool kFrequency>
void GreedyDualExactBlock<kFrequency>::sift_down(std::uint32_t position) {
    const std::uint32_t slot = heap_[position];
    const auto n = static_cast<std::uint32_t>(heap_.size());
    for (;;) {
        std::uint32_t child = 2 * position + 1;
        if (child >= n) break;
        // The child evicted sooner must be the one to rise, or it would end up below its sibling.
        if (child + 1 < n && before(heap_[child + 1], heap_[child])) ++child;
        if (!before(heap_[child], slot)) break;
        place(position, heap_[child]);
        position = child;
    }
    place(position, slot);
}

// Discards the old heap and positions and rebuilds from ranks_ alone, so priorities must be set
// beforehand. Sifting starts at the last slot with a child: place 1 for five entries, and none for
// zero or one.
template <bool kFrequency>
void GreedyDualExactBlock<kFrequency>::heapify() {
    const auto n = static_cast<std::uint32_t>(size());
    heap_.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) place(i, i);
    for (std::uint32_t i = n / 2; i-- > 0;) sift_down(i);
}

// The heap array is only partly ordered, so a full order needs a sort; this leaves the heap as it
// is.
template <bool kFrequency>
std::vector<std::uint32_t> GreedyDualExactBlock<kFrequency>::eviction_order() const {
    std::vector<std::uint32_t> order(size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) { return before(a, b); });
    return order;
}

// In sorted order the slots already form a heap: slot i at place i.
template <bool kFrequency>
std::vector<std::uint64_t> GreedyDualExactBlock<kFrequency>::put_in_eviction_order() {
    // The records travel with their entries but still carry their old heap positions, which the
    // loop below rewrites.
    std::vector<std::uint64_t> changed = permute<Rank>(arr, &ranks_, eviction_order());
    for (std::uint32_t i = 0; i < heap_.size(); ++i) place(i, i);
    return changed;
}

template <bool kFrequency>
std::vector<KeySlot> GreedyDualExactBlock<kFrequency>::give_quantum_to(TessarinBlock& other) {
    std::vector<KeySlot> moved = BaseTessarinBlock::give_quantum_to(other);
    // The entries that left held the first slots, so erasing as many records from the front moves
    // the rest down just as the ring did. heap_ still holds the old slot numbers, hence the
    // rebuild.
    ranks_.erase(ranks_.begin(), ranks_.begin() + static_cast<std::ptrdiff_t>(moved.size()));
    heapify();
    return moved;
}

// Arrivals from another block are ranked as newcomers.
template <bool kFrequency>
std::vector<KeySlot> GreedyDualExactBlock<kFrequency>::accept_quanta(FixedSizeArray<EntryData>& source) {
    std::vector<KeySlot> arrived = BaseTessarinBlock::accept_quanta(source);
    ranks_.resize(size());
    // H comes from this block's own L with a request count of 1; the rank an entry had in its
    // source is not carried over.
    for (const KeySlot& a : arrived) arrive(a.second);
    heapify();
    return arrived;
}

template <bool kFrequency>
std::uint64_t GreedyDualExactBlock<kFrequency>::take_capacity_slot(const EntryData* arriving) {
    const std::uint64_t slot = BaseTessarinBlock::take_capacity_slot(arriving);
    if (slot != kNoPosition) {
        ranks_.emplace_back();
        heap_.push_back(static_cast<std::uint32_t>(slot));
        ranks_[slot].heap_position = static_cast<std::uint32_t>(heap_.size() - 1);
        arrive(slot);
        sift_up(ranks_[slot].heap_position);
    }
    return slot;
}

template <bool kFrequency>
void GreedyDualExactBlock<kFrequency>::clear() {
    BaseTessarinBlock::clear();
    ranks_.clear();
    heap_.clear();
    inflation_ = 0.0;
}

// The member definitions are visible only here, so both variants are instantiated here to match
// the header's extern declarations.
template class GreedyDualExactBlock<false>;
template class GreedyDualExactBlock<true>;

}  // namespace tessarin

namespace tessarin {

// --------------------------------------------------------------- S3-FIFO

S3FIFOBlock::S3FIFOBlock(std::uint64_t array_capacity, std::uint64_t max_capacity, std::uint64_t quantum_size,
                         std::uint64_t initial_quanta)
    : BaseTessarinBlock(array_capacity, max_capacity, quantum_size, initial_quanta, kTypeName) {
    check_slot_range(max_capacity);
    observes_access_ = true;
}

// The record's own fields stay readable afterwards: evict_one still reads `seen` from a slot it
// has unlinked.
void S3FIFOBlock::unlink(std::uint32_t slot) {
    const Slot s = slots_[slot];
    QueueEnds& q = queues_[s.queue];
    (s.prev == kNone ? q.front : slots_[s.prev].next) = s.next;
    (s.next == kNone ? q.back : slots_[s.next].prev) = s.prev;
    --q.size;
}

// Starts the hit counter again at 0; a caller that wants to keep a count must write it after this
// call.
void S3FIFOBlock::push_back(Queue queue, std::uint32_t slot) {
    QueueEnds& q = queues_[queue];
    slots_[slot] = {q.back, kNone, 0, queue};
    (q.back == kNone ? q.front : slots_[q.back].next) = slot;
    q.back = slot;
    ++q.size;
}

void S3FIFOBlock::push_front(Queue queue, std::uint32_t slot) {
    QueueEnds& q = queues_[queue];
    slots_[slot] = {kNone, q.front, 0, queue};
    (q.front == kNone ? q.back : slots_[q.front].prev) = slot;
    q.front = slot;
    ++q.size;
}

// Only the map forgets the key. Its pair stays in ghost_order_ and is recognised as stale later.
bool S3FIFOBlock::take_ghost(std::uint64_t key) {
    if (ghost_.erase(key) == 0) return false;
    --ghost_live_;
    return true;
}

// The queue keeps stale pairs of keys taken back; they go when they reach its front.
void S3FIFOBlock::add_ghost(std::uint64_t key) {
    // Rounds down: 18 keys for a capacity of 20, and none for a capacity of 1.
    const std::uint64_t limit = ghost_capacity();
    if (limit == 0) return;
    take_ghost(key);  // a key queued again counts once, at its newest place
    ghost_[key] = ++ghost_sequence_;
    ghost_order_.emplace_back(key, ghost_sequence_);
    ++ghost_live_;
    while (ghost_live_ > limit) {
        const auto [oldest, sequence] = ghost_order_.front();
        ghost_order_.pop_front();
        const auto found = ghost_.find(oldest);
        // A pair counts only while the map holds the same number. If key 7 was queued as 1, taken
        // back and queued again as 5, the pair (7, 1) is dropped without touching ghost_live_, and
        // (7, 5) still stands.
        if (found != ghost_.end() && found->second == sequence) {
            ghost_.erase(found);
            --ghost_live_;
        }
    }
    // Keys taken back leave stale pairs behind; past twice the live keys, they are dropped at once.
    if (ghost_order_.size() > 2 * ghost_live_ + 16)
        std::erase_if(ghost_order_, [this](const std::pair<std::uint64_t, std::uint64_t>& pair) {
            // With 10 live keys the sweep starts at the 37th pair and leaves exactly 10, one for
            // each live key.
            const auto found = ghost_.find(pair.first);
            return found == ghost_.end() || found->second != pair.second;
        });
}

std::uint32_t S3FIFOBlock::evict_one() {
    for (;;) {
        // With a capacity of 100 the small share is 10, so the main queue gives up an entry once
        // it holds more than 90. The test is repeated after each pass over the main queue's front,
        // and when the small queue runs empty through promotions.
        const bool from_main = queues_[kMain].size > capacity() - small_share() || queues_[kSmall].size == 0;
        if (from_main) {
            const std::uint32_t slot = queues_[kMain].front;
            const std::uint8_t seen = slots_[slot].seen;
            unlink(slot);
            if (seen == 0) return slot;
            push_back(kMain, slot);
            // Written after push_back, which zeroes the counter. Each trip lowers it by one from
            // at most 3, so an entry goes round at most three times without a new hit before it
            // can leave.
            slots_[slot].seen = static_cast<std::uint8_t>(seen - 1);
            continue;
        }
        // The small queue gives up entries until one leaves the block.
        while (queues_[kSmall].size != 0) {
            const std::uint32_t slot = queues_[kSmall].front;
            unlink(slot);
            if (slots_[slot].seen >= 2) {
                // The promoted entry starts in the main queue with a counter of 0: its hits in the
                // small queue bought the move and nothing more.
                push_back(kMain, slot);
                continue;
            }
            add_ghost(arr[slot].key);
            return slot;
        }
    }
}

InsertResult S3FIFOBlock::insert_item(const EntryData& entry) {
    // Asked before evict_one, which may add a ghost and push this very key out of the ghost queue.
    const bool was_ghost = take_ghost(entry.key);
    InsertResult result;
    std::uint32_t slot;
    if (size() < capacity()) {
        result = append(entry);
        slot = static_cast<std::uint32_t>(result.position);
        slots_.emplace_back();
    } else {
        has_evicted_ = true;
        slot = evict_one();
        result = {true, slot, arr[slot]};
        arr[slot] = entry;
    }
    // Measured after any eviction. While a block of 100 first fills with new keys, 10 go to the
    // small queue and the next 90 to the main one. Below a capacity of 10 the small share is 0, so
    // until the first eviction entries go to the main queue.
    const bool small_full = queues_[kSmall].size >= small_share();
    push_back(was_ghost || (!has_evicted_ && small_full) ? kMain : kSmall, slot);
    return result;
}

ShedEntry S3FIFOBlock::free_slot(std::uint32_t slot) {
    const auto last = static_cast<std::uint32_t>(size() - 1);
    if (slot != last) {
        // The caller has unlinked `slot` already, so these links are correct even if the two were
        // neighbours. The moved entry keeps its queue, place and counter; only its slot number
        // changes.
        const Slot moved = slots_[last];
        slots_[slot] = moved;
        QueueEnds& q = queues_[moved.queue];
        (moved.prev == kNone ? q.front : slots_[moved.prev].next) = slot;
        (moved.next == kNone ? q.back : slots_[moved.next].prev) = slot;
    }
    slots_.pop_back();
    return remove_by_refill(slot);
}

// Not an eviction: the key does not become a ghost and has_evicted_ stays as it was.
ShedEntry S3FIFOBlock::remove_entry(std::uint64_t slot) {
    unlink(static_cast<std::uint32_t>(slot));
    return free_slot(static_cast<std::uint32_t>(slot));
}

ShedEntry S3FIFOBlock::shed_worst() {
    has_evicted_ = true;
    return free_slot(evict_one());
}

// Small queue first, then main, each front to back. Counters are ignored, so an entry that has
// been hit may outlast later ones when evict_one really runs.
std::vector<std::uint32_t> S3FIFOBlock::eviction_order() const {
    std::vector<std::uint32_t> order;
    order.reserve(size());
    for (const Queue queue : {kSmall, kMain})
        for (std::uint32_t s = queues_[queue].front; s != kNone; s = slots_[s].next) order.push_back(s);
    return order;
}

void S3FIFOBlock::relink(const std::vector<std::uint32_t>& order, std::uint32_t gone) {
    // push_back overwrites slots_, so queue and counter are read from this copy. Needs slots_ and
    // `order` in the old numbering but size() already reduced: with two gone, slot 5 becomes 3.
    const std::vector<Slot> old = slots_;
    slots_.assign(size(), Slot{});
    queues_[kSmall] = queues_[kMain] = QueueEnds{};
    for (const std::uint32_t s : order) {
        if (s < gone) continue;
        push_back(old[s].queue, s - gone);
        slots_[s - gone].seen = old[s].seen;
    }
}

std::vector<std::uint64_t> S3FIFOBlock::put_in_eviction_order() {
    const std::vector<std::uint32_t> order = eviction_order();
    std::vector<Slot> by_new_slot(order.size());
    // The prev and next copied here are out of date, which does no harm, as relink reads just the
    // queue and the counter. A small queue of slots 4, 1 and a main queue of 0, 3, 2 become 0, 1
    // and 2, 3, 4.
    for (std::size_t i = 0; i < order.size(); ++i) by_new_slot[i] = slots_[order[i]];
    std::vector<std::uint64_t> changed = permute<Slot>(arr, nullptr, order);
    slots_ = by_new_slot;
    std::vector<std::uint32_t> in_order(order.size());
    std::iota(in_order.begin(), in_order.end(), 0u);
    relink(in_order, 0);
    return changed;
}

std::vector<KeySlot> S3FIFOBlock::give_quantum_to(TessarinBlock& other) {
    // Read before the entries leave, while the queues still match the slot numbers; relink then
    // drops those that went.
    const std::vector<std::uint32_t> order = eviction_order();
    std::vector<KeySlot> moved = BaseTessarinBlock::give_quantum_to(other);
    relink(order, static_cast<std::uint32_t>(moved.size()));
    return moved;
}

// Arrivals held their place in another block: they join the main queue's
// front, in the order they came, the first to be looked at again.
std::vector<KeySlot> S3FIFOBlock::accept_quanta(FixedSizeArray<EntryData>& source) {
    std::vector<KeySlot> arrived = BaseTessarinBlock::accept_quanta(source);
    slots_.resize(size());
    // Backwards, so that the first arrival ends up at the very front.
    for (auto it = arrived.rbegin(); it != arrived.rend(); ++it)
        push_front(kMain, static_cast<std::uint32_t>(it->second));
    return arrived;
}

std::uint64_t S3FIFOBlock::take_capacity_slot(const EntryData* arriving) {
    const std::uint64_t slot = BaseTessarinBlock::take_capacity_slot(arriving);
    if (slot != kNoPosition) {
        slots_.emplace_back();
        // Enters with a counter of 0 at the front, so without a hit it is the first the main queue
        // gives up.
        push_front(kMain, static_cast<std::uint32_t>(slot));
    }
    return slot;
}

void S3FIFOBlock::clear() {
    BaseTessarinBlock::clear();
    slots_.clear();
    queues_[kSmall] = queues_[kMain] = QueueEnds{};
    // The block fills again by the rule for a block that has not yet evicted. ghost_sequence_ runs
    // on, as its numbers are only compared for equality.
    has_evicted_ = false;
    ghost_.clear();
    ghost_order_.clear();
    ghost_live_ = 0;
}

}  // namespace tessarin
