/*
 * Checks the FIFO block on its own, without a cache around it: filling, eviction, clearing,
 * copying and handing a quantum to another block. Positions here are logical, counted from the
 * oldest entry at 0, and do not depend on where the ring's head lies. Tests first offer more keys
 * than fit, so that the head has left 0, and then check that order, positions and payload survive
 * the operation. The move tests compare the reported key and slot pairs with the contents read
 * back from both blocks.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blocks/block.hpp"
#include "blocks/entry.hpp"
#include "blocks/sampling_blocks.hpp"
#include "sketch/count_min_sketch.hpp"

namespace tessarin {
namespace {

using Keys = std::vector<std::uint64_t>;
using Pairs = std::vector<KeySlot>;

// The size and last access are derived from the key, so an entry that ends up with another entry's
// fields shows: key 102 must carry size 1020.
EntryData entry(std::uint64_t key) {
    return {key, 1.5, key * 10, key + 5000};
}

// Reads by logical index, so for a FIFO block the result runs from oldest to newest, however the
// ring is wrapped.
Keys keys_of(TessarinBlock& block) {
    Keys keys;
    for (std::uint64_t i = 0; i < block.size(); ++i) keys.push_back(block.get_entry(i).key);
    return keys;
}

// Drops the insert results, so keys beyond the capacity silently push out the oldest: 1 to 5
// offered to a block of three leave 3, 4, 5.
void offer_all(TessarinBlock& block, const Keys& keys) {
    for (std::uint64_t key : keys) block.insert_item(entry(key));
}

// Blocks of a cache whose capacity is 8 entries.
constexpr std::uint64_t kCacheCapacity = 8;

// The block's capacity is quantum_size times quanta, so fifo(3, 2) holds 6 entries, within the
// cache's 8.
FIFOBlock fifo(std::uint64_t quantum_size, std::uint64_t quanta) {
    return FIFOBlock(kCacheCapacity, kCacheCapacity, quantum_size, quanta);
}

TEST(FIFOBlock, DescribesItself) {
    FIFOBlock block = fifo(3, 2);
    EXPECT_EQ(block.get_type(), "FIFO");
    EXPECT_EQ(block.capacity(), 6u);
    EXPECT_EQ(block.get_quantum_size(), 3u);
    EXPECT_EQ(block.get_max_capacity(), kCacheCapacity);
    EXPECT_EQ(block.get_arr().capacity(), 6u);  // the block's own share, not the cache's
    EXPECT_EQ(block.size(), 0u);
    EXPECT_FALSE(block.is_full());
}

// With capacity 0 the block is empty and full at once, so a caller cannot take "full" to mean that
// there is an entry to evict.
TEST(FIFOBlock, BlockWithoutQuantaIsFull) {
    FIFOBlock block = fifo(3, 0);
    EXPECT_EQ(block.capacity(), 0u);
    EXPECT_TRUE(block.is_full());
}

TEST(FIFOBlock, AppendsWhileThereIsRoom) {
    FIFOBlock block = fifo(3, 1);
    const InsertResult first = block.insert_item(entry(1));
    EXPECT_TRUE(first.inserted);
    EXPECT_EQ(first.position, 0u);
    EXPECT_FALSE(first.evicted.has_value());

    const InsertResult second = block.insert_item(entry(2));
    EXPECT_TRUE(second.inserted);
    EXPECT_EQ(second.position, 1u);
    EXPECT_FALSE(second.evicted.has_value());
    EXPECT_FALSE(block.is_full());
}

// The first entry has unrelated values in its four fields, so the evicted copy must match in full
// and not only by key.
TEST(FIFOBlock, FullBlockGivesUpItsOldestEntry) {
    FIFOBlock block = fifo(3, 1);
    const EntryData a{1, 2.25, 7, 123456789};
    block.insert_item(a);
    offer_all(block, {2, 3});
    ASSERT_TRUE(block.is_full());

    const InsertResult result = block.insert_item(entry(4));

    EXPECT_TRUE(result.inserted);
    // Evicting the oldest shifts the others down by one, so the newcomer takes the last index, 2,
    // and not the evicted entry's 0.
    EXPECT_EQ(result.position, 2u);
    ASSERT_TRUE(result.evicted.has_value());
    EXPECT_EQ(result.evicted->key, a.key);
    EXPECT_EQ(result.evicted->cost, a.cost);
    EXPECT_EQ(result.evicted->size, a.size);
    EXPECT_EQ(result.evicted->last_access, a.last_access);
    EXPECT_EQ(keys_of(block), (Keys{2, 3, 4}));
    EXPECT_EQ(block.size(), 3u);
}

// A block smaller than its ring array: the live range keeps wrapping around
// the array while the block stays at its own capacity.
TEST(FIFOBlock, StaysFirstInFirstOutAcrossManyWraps) {
    FIFOBlock block = fifo(3, 1);
    for (std::uint64_t key = 1; key <= 50; ++key) {
        const InsertResult result = block.insert_item(entry(key));
        ASSERT_TRUE(result.inserted);
        // The first three keys only fill the block. From then on key k evicts k - 3: key 4 pushes
        // out key 1, of size 10, and leaves 2, 3, 4.
        if (key <= 3) {
            ASSERT_FALSE(result.evicted.has_value());
            continue;
        }
        ASSERT_EQ(result.position, 2u);
        ASSERT_TRUE(result.evicted.has_value());
        ASSERT_EQ(result.evicted->key, key - 3);
        ASSERT_EQ(result.evicted->size, (key - 3) * 10);
        ASSERT_EQ(keys_of(block), (Keys{key - 2, key - 1, key}));
    }
}

TEST(FIFOBlock, ClearKeepsCapacityAndStartsOverAtIndexZero) {
    FIFOBlock block = fifo(2, 1);
    // The third key evicts the first, so the block is cleared after its ring has moved on and not
    // from a fresh state.
    offer_all(block, {1, 2, 3});
    block.clear();
    EXPECT_EQ(block.size(), 0u);
    EXPECT_EQ(block.capacity(), 2u);

    const InsertResult result = block.insert_item(entry(9));
    EXPECT_EQ(result.position, 0u);
    EXPECT_FALSE(result.evicted.has_value());
    EXPECT_EQ(keys_of(block), (Keys{9}));
}

TEST(FIFOBlock, PrepareForCopyKeepsEveryPosition) {
    FIFOBlock block = fifo(3, 1);
    offer_all(block, {1, 2, 3, 4, 5});  // the ring has wrapped: head is not 0
    // Without a wrapped ring the check for head 0 below would pass even if the call did nothing.
    ASSERT_NE(block.get_arr().head(), 0u);

    block.prepare_for_copy();

    EXPECT_EQ(block.get_arr().head(), 0u);
    EXPECT_EQ(keys_of(block), (Keys{3, 4, 5}));
    // The block keeps replacing its oldest entry afterwards.
    EXPECT_EQ(block.insert_item(entry(6)).evicted->key, 3u);
    EXPECT_EQ(keys_of(block), (Keys{4, 5, 6}));
}

TEST(FIFOBlock, CopyIsExactAndIndependent) {
    FIFOBlock source = fifo(3, 1);
    offer_all(source, {1, 2, 3, 4});
    source.prepare_for_copy();

    FIFOBlock copy(source);
    EXPECT_EQ(copy.get_type(), "FIFO");
    EXPECT_EQ(copy.capacity(), 3u);
    EXPECT_EQ(keys_of(copy), (Keys{2, 3, 4}));

    // The copy evicts key 2 while the source still lists it, which shows that the two do not share
    // their entries.
    EXPECT_EQ(copy.insert_item(entry(5)).evicted->key, 2u);
    EXPECT_EQ(keys_of(source), (Keys{2, 3, 4}));
}

// Quantum size 2. Both rings have wrapped before the move, so the move has to
// straighten them and still take the source's oldest entries.
TEST(FIFOBlockMove, OldestQuantumMovesBehindTheDestinationsEntries) {
    FIFOBlock source = fifo(2, 2);
    offer_all(source, {100, 101, 102, 103, 104});  // holds a1..a4 = 101..104
    FIFOBlock destination = fifo(2, 1);
    offer_all(destination, {200, 201, 202});  // holds b1, b2 = 201, 202
    ASSERT_NE(source.get_arr().head(), 0u);
    ASSERT_NE(destination.get_arr().head(), 0u);

    const QuantumMoveResult result = source.move_quanta_to(destination);

    // Slots are positions in the receiving block: it already held two entries, so the arrivals get
    // 2 and 3. The entries left in the source are renumbered from 0, so slots noted for them
    // before the move are out of date.
    EXPECT_EQ(result.moved, (Pairs{{101, 2}, {102, 3}}));
    EXPECT_EQ(result.remaining, (Pairs{{103, 0}, {104, 1}}));
    EXPECT_EQ(keys_of(destination), (Keys{201, 202, 101, 102}));
    EXPECT_EQ(keys_of(source), (Keys{103, 104}));
    EXPECT_EQ(destination.capacity(), 4u);
    EXPECT_EQ(source.capacity(), 2u);
    EXPECT_EQ(destination.get_entry(3).size, 1020u);
    // Each ring follows its block's capacity.
    EXPECT_EQ(destination.get_arr().capacity(), 4u);
    EXPECT_EQ(source.get_arr().capacity(), 2u);

    // Both stay first-in-first-out in their new shape.
    EXPECT_EQ(destination.insert_item(entry(300)).evicted->key, 201u);
    // The source is down to one quantum and already full with 103 and 104, so a single insert
    // evicts again.
    EXPECT_EQ(source.insert_item(entry(301)).evicted->key, 103u);
    EXPECT_EQ(keys_of(destination), (Keys{202, 101, 102, 300}));
    EXPECT_EQ(keys_of(source), (Keys{104, 301}));
}

// The pairs give a key and its slot after the move. Moved slots start at 1, because key 900
// already sits at 0 in the destination.
struct MoveCase {
    const char* name;
    Keys source_keys;  // offered to a fresh source of 2 quanta of 2
    Pairs moved;       // the destination holds one entry before the move
    Pairs remaining;
};

class FIFOBlockMoveCases : public ::testing::TestWithParam<MoveCase> {};

TEST_P(FIFOBlockMoveCases, CapacityMovesByOneQuantumAndEntriesFollow) {
    const MoveCase& c = GetParam();
    FIFOBlock source = fifo(2, 2);
    offer_all(source, c.source_keys);
    FIFOBlock destination = fifo(2, 1);
    offer_all(destination, {900});

    const QuantumMoveResult result = source.move_quanta_to(destination);

    EXPECT_EQ(result.moved, c.moved);
    EXPECT_EQ(result.remaining, c.remaining);
    EXPECT_EQ(source.capacity(), 2u);
    EXPECT_EQ(destination.capacity(), 4u);
    // The expected contents are built from the keys of the pairs alone, so a case must list its
    // pairs in slot order.
    Keys expected_destination{900};
    for (const auto& [key, slot] : c.moved) expected_destination.push_back(key);
    Keys expected_source;
    for (const auto& [key, slot] : c.remaining) expected_source.push_back(key);
    EXPECT_EQ(keys_of(destination), expected_destination);
    EXPECT_EQ(keys_of(source), expected_source);
}

// The source holds up to 4 entries, so none of these lists evicts while it is filled. The fills of
// 0, 1, 2 and 3 lie around the quantum of 2: at most two entries leave, and only the last case
// keeps one, key 3, which drops from slot 2 to 0.
INSTANTIATE_TEST_SUITE_P(SourceFill, FIFOBlockMoveCases,
                         ::testing::Values(MoveCase{"EmptySourceMovesOnlyCapacity", {}, {}, {}},
                                           // fewer entries than a quantum: all of them go
                                           MoveCase{"LessThanAQuantumMovesEverything", {1}, {{1, 1}}, {}},
                                           MoveCase{"ExactlyOneQuantumEmptiesTheSource", {1, 2}, {{1, 1}, {2, 2}}, {}},
                                           MoveCase{"ThreeEntriesLeaveOne", {1, 2, 3}, {{1, 1}, {2, 2}}, {{3, 0}}}),
                         [](const ::testing::TestParamInfo<MoveCase>& info) { return std::string(info.param.name); });

// accept_quanta belongs to the base block: a sampling block receives a FIFO
// quantum the same way, its former entries keeping their indices.
TEST(FIFOBlockMove, SamplingDestinationTakesTheQuantumBehindItsEntries) {
    const CountMinSketch sketch(0.01, 0.99, 7);
    FIFOBlock source = fifo(2, 2);
    offer_all(source, {1, 2, 3});
    ALRUBlock alru(kCacheCapacity, kCacheCapacity, 2, 1, 7, 4);
    CostAwareLFUBlock lfu(kCacheCapacity, kCacheCapacity, 2, 1, sketch, 7, 4);
    // The casts give the list one element type, since pointers to two different block classes
    // would not deduce to one.
    for (TessarinBlock* destination : {static_cast<TessarinBlock*>(&alru), static_cast<TessarinBlock*>(&lfu)}) {
        SCOPED_TRACE(destination->get_type());
        offer_all(*destination, {50, 51});
        // A move takes entries and capacity out of the source, so each destination gets its own
        // copy, still holding 1, 2, 3.
        FIFOBlock s = source;
        const QuantumMoveResult result = s.move_quanta_to(*destination);
        EXPECT_EQ(result.moved, (Pairs{{1, 2}, {2, 3}}));
        EXPECT_EQ(result.remaining, (Pairs{{3, 0}}));
        EXPECT_EQ(keys_of(*destination), (Keys{50, 51, 1, 2}));
        EXPECT_EQ(destination->capacity(), 4u);
    }
}

}  // namespace
}  // namespace tessarin
