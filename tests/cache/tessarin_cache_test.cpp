/*
 * Drives small caches through inserts, lookups, evictions and clears, and compares what they hold
 * and report with values worked out by hand or kept in a model. A cache here is a chain of blocks:
 * a new entry goes to the first block that has capacity and takes it, what that block gives up is
 * offered to the next, and what leaves the chain waits until evict_item hands it out. Two tallies
 * run beside the blocks: the timeframe statistics, which tests reset to isolate a few accesses,
 * and the frequency sketch, which such a reset leaves alone. The helpers at the top build a cache
 * from a list of blocks and cross-check its index against the blocks' contents. The last test
 * repeats that check after each step of long random runs over several chains.
 */
#include "cache/tessarin_cache.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cache/config.hpp"

namespace tessarin {
namespace {

using Keys = std::vector<std::uint64_t>;
// The largest finite double, which the aggregated cost takes while the timeframe has no accesses.
// The tests compare it exactly, so it must stay digit for digit. It is distinct from 0.0, which
// means there were accesses but no miss cost.
constexpr double kNoAccesses = 1.7976931348623157e308;

// Wall-clock milliseconds since the system clock's epoch, the same scale as the last_access stamps
// of caches built by make_cache. Tests read it before and after a call to bracket the stamp, since
// the exact value can't be predicted.
std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// The kind is looked up by its registered name, and the quanta are the block's share of the cache.
// A share of 0 is allowed and gives a block that stays in the chain without holding entries.
BlockSpec fifo(std::uint64_t quanta) {
    return {find_block_kind("fifo"), quanta};
}
BlockSpec alru(std::uint64_t quanta) {
    return {find_block_kind("alru"), quanta};
}
// This kind weighs cost as well as frequency: after one use each, a key of cost 100 outranks a key
// of cost 1.
BlockSpec lfu(std::uint64_t quanta) {
    return {find_block_kind("cost_aware_lfu"), quanta};
}

// A cache of `quanta` quanta of `quantum_size` entries; the sketch ages only
// when a test asks for it.
TessarinCache make_cache(std::uint64_t quantum_size, std::vector<BlockSpec> blocks, std::uint64_t sample_size = 4,
                         std::uint64_t aging_window_multiplier = 1000) {
    CacheSettings settings;
    std::uint64_t quanta = 0;
    // The total is derived from the blocks, so their shares always add up to the whole cache. For
    // example, fifo(2) and fifo(1) with a quantum of 3 entries give 3 quanta and a capacity of 9.
    for (const BlockSpec& block : blocks) quanta += block.initial_quanta;
    settings.num_of_quanta = quanta;
    settings.capacity = quanta * quantum_size;
    settings.aging_window_multiplier = aging_window_multiplier;
    // A fixed seed keeps runs repeatable where blocks choose their victims by sampling.
    settings.seed = 17;
    settings.sample_size = sample_size;
    // Moved only here, because the loop above still has to read the specs.
    settings.blocks = std::move(blocks);
    return TessarinCache(settings, CacheForm::main);
}

// Lists the keys in slot order. In a FIFO block that is oldest first, so the expected lists in the
// tests also check the order of arrival.
Keys block_keys(TessarinCache& cache, std::uint64_t block) {
    Keys keys;
    for (std::uint64_t i = 0; i < cache.block(block).size(); ++i) keys.push_back(cache.block(block).get_entry(i).key);
    return keys;
}

// Every held entry has exactly one index element, which gives its very block
// and slot; keys() and values() list exactly the held entries, in one order.
void expect_index_exact(TessarinCache& cache) {
    // A failed ASSERT returns from this helper only, not from the test that called it. A caller
    // that must stop at the first failure wraps the call in ASSERT_NO_FATAL_FAILURE, as the random
    // test does.
    ASSERT_EQ(cache.check_invariants(), "");
    // Holds pointers straight into the blocks. They stay usable because nothing below inserts,
    // evicts or clears before they are read.
    std::map<std::uint64_t, const EntryData*> held;
    for (std::uint64_t b = 0; b < cache.get_num_blocks(); ++b) {
        TessarinBlock& block = cache.block(b);
        for (std::uint64_t slot = 0; slot < block.size(); ++slot) {
            const EntryData& entry = block.get_entry(slot);
            // emplace refuses a key that is already in the map, which is how an entry held in two
            // slots shows up.
            ASSERT_TRUE(held.emplace(entry.key, &entry).second) << "key " << entry.key << " held twice";
        }
    }
    ASSERT_EQ(cache.size(), held.size());
    const Keys keys = cache.keys();
    const std::vector<Value> values = cache.values();
    ASSERT_EQ(keys.size(), held.size());
    ASSERT_EQ(values.size(), held.size());
    for (std::uint64_t i = 0; i < keys.size(); ++i) {
        const auto it = held.find(keys[i]);
        ASSERT_NE(it, held.end()) << "keys() lists " << keys[i];
        ASSERT_TRUE(cache.contains(keys[i]));
        ASSERT_EQ(values[i], Value(it->second->cost, it->second->size)) << "key " << keys[i];
    }
}

TEST(TessarinCache, DefaultConstructedCacheDropsEverythingButCountsIt) {
    TessarinCache cache;
    EXPECT_EQ(cache.capacity(), 0u);
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_TRUE(cache.empty());
    EXPECT_TRUE(cache.keys().empty());
    EXPECT_TRUE(cache.values().empty());
    EXPECT_EQ(cache.get_timeframe_aggregated_cost(), kNoAccesses);

    // With no capacity the entry has nowhere to go, yet the insert still counts as one access with
    // a miss cost of 2.5 x 4 = 10.
    cache.insert_item(1, 2.5, 4);

    EXPECT_FALSE(cache.contains(1));
    EXPECT_EQ(cache.get_item(1), nullptr);
    EXPECT_TRUE(cache.empty());
    // A new entry that was never stored is dropped outright, so it doesn't wait to be evicted.
    EXPECT_FALSE(cache.should_evict());
    EXPECT_EQ(cache.get_timeframe_aggregated_cost(), 10.0);
}

TEST(TessarinCache, AggregatedCostIsMissCostPerAccess) {
    TessarinCache cache = make_cache(4, {fifo(1)});
    EXPECT_EQ(cache.get_timeframe_aggregated_cost(), kNoAccesses);

    cache.insert_item(1, 2.0, 3);
    cache.insert_item(2, 1.5, 4);
    ASSERT_NE(cache.get_item(1), nullptr);
    EXPECT_EQ(cache.get_timeframe_aggregated_cost(), 4.0);  // (6 + 6) / 3

    cache.reset_timeframe_stats();
    EXPECT_EQ(cache.get_timeframe_aggregated_cost(), kNoAccesses);
    // Both lookups hit. Hits add accesses but no cost, so the result is 0 / 2 and no longer the
    // value for an idle timeframe.
    cache.get_item(2);
    cache.get_item(1);
    EXPECT_EQ(cache.get_timeframe_aggregated_cost(), 0.0);  // lookups only

    cache.reset_timeframe_stats();
    // 0.5 x 2^63 is 2^62, which a double holds exactly. Read as a signed number, the size would be
    // negative and so would the cost.
    cache.insert_item(3, 0.5, std::uint64_t{1} << 63);  // size converts as an unsigned value
    EXPECT_EQ(cache.get_timeframe_aggregated_cost(), 4611686018427387904.0);
    // Resetting the statistics twice removed no entries: keys 1, 2 and 3 are still held.
    EXPECT_EQ(cache.size(), 3u);
}

TEST(TessarinCache, PushedOutEntriesCascadeDownTheChain) {
    TessarinCache cache = make_cache(2, {fifo(1), fifo(1)});
    // Keys 1 and 2 fill block 0, then 3 pushes 1 into block 1 and 4 pushes 2 after it. Key 5
    // pushes 3 down, and the full block 1 gives up 1, which leaves the cache.
    for (std::uint64_t key = 1; key <= 5; ++key) cache.insert_item(key, 0.25 * key, key * 10);

    EXPECT_EQ(block_keys(cache, 0), (Keys{4, 5}));
    EXPECT_EQ(block_keys(cache, 1), (Keys{2, 3}));
    EXPECT_FALSE(cache.contains(1));
    for (std::uint64_t key = 2; key <= 5; ++key) EXPECT_TRUE(cache.contains(key));
    EXPECT_EQ(cache.size(), 4u);
    expect_index_exact(cache);

    ASSERT_TRUE(cache.should_evict());
    // The entry left the cache during the insert of 5. This call only hands it over, with the cost
    // 0.25 x 1 and size 1 x 10 it was stored with.
    const EntryData evicted = cache.evict_item();
    EXPECT_EQ(evicted.key, 1u);
    EXPECT_EQ(evicted.cost, 0.25);
    EXPECT_EQ(evicted.size, 10u);
    EXPECT_FALSE(cache.should_evict());
}

// The check names what is broken: an entry whose key has no index element,
// one the index places elsewhere, a block past its share.
TEST(TessarinCache, CheckInvariantsNamesTheFirstBreach) {
    TessarinCache cache = make_cache(2, {fifo(1), fifo(1)});
    // Fills both blocks: 3 and 4 end up in block 0, and 1 and 2 in block 1.
    for (std::uint64_t key = 1; key <= 4; ++key) cache.insert_item(key, 1.0, 1);
    ASSERT_EQ(cache.check_invariants(), "");
    // Writes over key 3 in the block itself. The index isn't told, so it knows nothing of 99.
    cache.block(0).get_entry(0).key = 99;
    EXPECT_EQ(cache.check_invariants(), "block 0: key 99 is not indexed");
    // Key 4 now stands in both slots of block 0. The index can name only slot 1, so slot 0 is the
    // one reported.
    cache.block(0).get_entry(0).key = 4;  // key 4 lives in block 0, slot 1
    EXPECT_EQ(cache.check_invariants(), "block 0: the index puts key 4 elsewhere");
}

TEST(TessarinCache, EvictedEntriesComeBackNewestFirst) {
    TessarinCache cache = make_cache(2, {fifo(1)});
    // Keys 1, 2 and 3 are pushed out in that order, and 4 and 5 stay. Waiting entries come back
    // last in, first out, so a later arrival such as 4 is handed out before the older 1.
    for (std::uint64_t key = 1; key <= 5; ++key) cache.insert_item(key, 1.0, 1);
    EXPECT_EQ(cache.evict_item().key, 3u);
    EXPECT_EQ(cache.evict_item().key, 2u);
    cache.insert_item(6, 1.0, 1);  // pushes out 4
    EXPECT_EQ(cache.evict_item().key, 4u);
    EXPECT_EQ(cache.evict_item().key, 1u);
    EXPECT_FALSE(cache.should_evict());
}

TEST(TessarinCache, BlocksWithoutQuantaAreSkipped) {
    TessarinCache cache = make_cache(2, {fifo(0), alru(1), lfu(0), fifo(1)});
    cache.insert_item(1, 1.0, 1);
    // Block 0 has no capacity, so the first entry lands in block 1. Block indexes still count the
    // empty blocks.
    EXPECT_EQ(cache.position_of(1)->block, 1u);
    for (std::uint64_t key = 2; key <= 4; ++key) cache.insert_item(key, 1.0, 1);
    EXPECT_EQ(block_keys(cache, 0), Keys{});
    EXPECT_EQ(block_keys(cache, 2), Keys{});
    // Whichever entry the ALRU block gives up, the FIFO block after it has room, so the sum is the
    // same for each choice.
    EXPECT_EQ(cache.block(1).size() + cache.block(3).size(), 4u);
    expect_index_exact(cache);
}

// A FIFO replacement moves every other entry of the block down one slot.
TEST(TessarinCache, LookupsFindTheirEntriesAfterFifoReplacements) {
    TessarinCache cache = make_cache(3, {fifo(1)});
    for (std::uint64_t key = 1; key <= 4; ++key) cache.insert_item(key, 1.0 + key, key);
    for (std::uint64_t key = 2; key <= 4; ++key) {
        const EntryData* entry = cache.get_item(key);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->key, key);
        EXPECT_EQ(entry->size, key);
        // Key 1 was replaced, so 2, 3 and 4 moved to slots 0, 1 and 2. The index must follow each
        // of these moves, or a lookup would return a neighbour's entry.
        EXPECT_EQ(cache.position_of(key)->slot, key - 2);
    }
    expect_index_exact(cache);
}

TEST(TessarinCache, LookupRefreshesTheStoredEntryAndCountsOneAccess) {
    TessarinCache cache = make_cache(4, {fifo(1)});
    cache.insert_item(7, 2.0, 3);
    EntryData* stored = cache.get_item(7);
    ASSERT_NE(stored, nullptr);
    // A stamp of 0 can't be mistaken for a fresh one, so a later refresh, or the lack of one, is
    // plain to see.
    stored->last_access = 0;
    cache.reset_timeframe_stats();
    const std::uint32_t seen = cache.get_sketch().estimate(7);

    // None of these is an access.
    EXPECT_TRUE(cache.contains(7));
    cache.keys();
    cache.values();
    cache.size();
    EXPECT_EQ(cache.get_timeframe_aggregated_cost(), kNoAccesses);
    EXPECT_EQ(cache.get_sketch().estimate(7), seen);
    EXPECT_EQ(cache.block(0).get_entry(0).last_access, 0u);

    const std::uint64_t before = now_ms();
    EntryData* found = cache.get_item(7);
    const std::uint64_t after = now_ms();

    // The same address shows that a lookup returns the stored entry and not a copy, so callers can
    // change it through the pointer.
    ASSERT_EQ(found, &cache.block(0).get_entry(0));
    EXPECT_GE(found->last_access, before);
    EXPECT_LE(found->last_access, after);
    EXPECT_EQ(cache.get_sketch().estimate(7), seen + 1);
    cache.insert_item(8, 1.0, 4);
    EXPECT_EQ(cache.get_timeframe_aggregated_cost(), 2.0);  // 4 / (lookup + insert)
}

TEST(TessarinCache, LookupOfAnAbsentKeyChangesNothing) {
    TessarinCache cache = make_cache(2, {fifo(1)});
    cache.insert_item(1, 1.0, 1);
    cache.reset_timeframe_stats();
    EXPECT_EQ(cache.get_item(2), nullptr);
    EXPECT_FALSE(cache.contains(2));
    // A missed lookup touches neither the sketch nor the access count. A lookup that misses and
    // the insert that follows it therefore count as one access, not two.
    EXPECT_EQ(cache.get_sketch().estimate(2), 0u);
    EXPECT_EQ(cache.get_timeframe_aggregated_cost(), kNoAccesses);
    EXPECT_EQ(cache.size(), 1u);
    expect_index_exact(cache);
}

// Inserting a key the cache already holds updates that entry where it is.
TEST(TessarinCache, InsertOfAHeldKeyUpdatesItInPlace) {
    TessarinCache cache = make_cache(3, {fifo(1), fifo(1)});
    for (std::uint64_t key = 1; key <= 4; ++key) cache.insert_item(key, 1.0, 1);  // 1 now in block 1
    cache.get_item(1)->last_access = 0;
    const auto position = cache.position_of(1);
    const std::uint32_t seen = cache.get_sketch().estimate(1);
    // Clears the cost of the four inserts above, so that the figure checked below comes from the
    // update alone.
    cache.reset_timeframe_stats();

    const std::uint64_t before = now_ms();
    cache.insert_item(1, 5.0, 7);

    EXPECT_EQ(cache.size(), 4u);
    EXPECT_FALSE(cache.should_evict());
    EXPECT_EQ(cache.position_of(1)->block, position->block);
    EXPECT_EQ(cache.position_of(1)->slot, position->slot);
    const EntryData& entry = cache.block(position->block).get_entry(position->slot);
    EXPECT_EQ(entry.cost, 5.0);
    EXPECT_EQ(entry.size, 7u);
    EXPECT_GE(entry.last_access, before);
    EXPECT_EQ(cache.get_sketch().estimate(1), seen + 1);
    // An insert of a held key counts like a hit. Its new cost of 5.0 x 7 isn't charged as a miss.
    EXPECT_EQ(cache.get_timeframe_aggregated_cost(), 0.0);  // one access, no miss cost
    expect_index_exact(cache);

    // It leaves the cache later with its new value.
    for (std::uint64_t key = 5; key <= 7; ++key) cache.insert_item(key, 1.0, 1);
    // Block 0 held 2, 3, 4 and block 1 held 1. Keys 5 and 6 push 2 and 3 into block 1, which is
    // then full, and 7 pushes 4 down and 1 out. The update hadn't moved 1 to the back of the
    // queue.
    ASSERT_TRUE(cache.should_evict());
    const EntryData evicted = cache.evict_item();
    EXPECT_EQ(evicted.key, 1u);
    EXPECT_EQ(evicted.cost, 5.0);
    EXPECT_EQ(evicted.size, 7u);
}

// The sketch ages every `aging_window` accesses, lookups and inserts alike,
// whatever the timeframes do; aging halves the counts.
TEST(TessarinCache, SketchAgesEveryAgingWindowAccesses) {
    struct Case {
        std::uint64_t multiplier;  // the aging window is 3 x this
        std::vector<std::uint32_t> estimates;
    };
    // With a window of 3 the count goes 1, 2, then 3 halved to 1. It climbs to 2 and 3, the sixth
    // access makes 4 halved to 2, and the seventh gives 3. With a window of 0 no count is ever
    // seen above 0.
    for (const Case& c : {Case{1, {1, 2, 1, 2, 3, 2, 3}}, Case{0, {0, 0, 0, 0, 0, 0, 0}}}) {
        SCOPED_TRACE(c.multiplier);
        TessarinCache cache = make_cache(3, {fifo(1)}, 4, c.multiplier);
        ASSERT_EQ(cache.get_aging_window(), 3 * c.multiplier);
        std::vector<std::uint32_t> estimates;
        cache.insert_item(7, 1.0, 1);
        estimates.push_back(cache.get_sketch().estimate(7));
        for (int access = 2; access <= 7; ++access) {
            if (access == 4) cache.reset_timeframe_stats();
            if (access == 5) {
                cache.insert_item(7, 1.0, 1);  // a held key: still an access
            } else {
                cache.get_item(7);
            }
            // If these lookups counted, the window of 3 would close sooner and the expected
            // estimates would shift.
            cache.get_item(99);  // absent: not an access
            estimates.push_back(cache.get_sketch().estimate(7));
        }
        EXPECT_EQ(estimates, c.estimates);
    }
}

TEST(TessarinCache, ClearEmptiesTheBlocksAndKeepsEverythingElse) {
    TessarinCache cache = make_cache(2, {fifo(1), fifo(1)});
    for (std::uint64_t key = 1; key <= 5; ++key) cache.insert_item(key, 3.0, 1);
    ASSERT_TRUE(cache.should_evict());
    // Read before the clear, to show below that clearing leaves the timeframe statistics as they
    // were.
    const double cost = cache.get_timeframe_aggregated_cost();

    cache.clear();

    EXPECT_EQ(cache.size(), 0u);
    EXPECT_TRUE(cache.empty());
    for (std::uint64_t key = 1; key <= 5; ++key) EXPECT_FALSE(cache.contains(key));
    EXPECT_TRUE(cache.keys().empty());
    EXPECT_EQ(cache.get_block_quanta(), (std::vector<std::uint64_t>{1, 1}));
    EXPECT_EQ(cache.block(0).capacity(), 2u);
    EXPECT_EQ(cache.block(1).capacity(), 2u);
    EXPECT_EQ(cache.get_timeframe_aggregated_cost(), cost);
    EXPECT_EQ(cache.get_sketch().estimate(5), 1u);
    // Key 1 was pushed out by the insert of 5 and was still waiting. A clear empties the blocks
    // but doesn't discard waiting entries, so callers must still collect them.
    EXPECT_EQ(cache.evict_item().key, 1u);

    // Seven inserts take the cleared chain from empty to full and then past it. Checking after
    // each one would catch index elements left over from before the clear.
    for (std::uint64_t key = 10; key <= 16; ++key) {
        cache.insert_item(key, 1.0, 1);
        expect_index_exact(cache);
    }
    EXPECT_EQ(cache.size(), 4u);
    EXPECT_EQ(block_keys(cache, 0), (Keys{15, 16}));
}

// An entry refused by every block that would follow leaves the cache like one
// pushed out of the last block; a new entry that no block takes is dropped.
TEST(TessarinCache, RefusedEntriesLeaveOrAreDropped) {
    {
        SCOPED_TRACE("pushed-out entry refused by the last block");
        TessarinCache cache = make_cache(2, {fifo(1), alru(1)}, 2);
        for (std::uint64_t key = 1; key <= 4; ++key) cache.insert_item(key, 1.0, 1);
        ASSERT_EQ(block_keys(cache, 1), (Keys{1, 2}));
        const std::uint64_t future = now_ms() + 3'600'000;
        // The stamp is set after get_item returns, because the lookup itself refreshes it. Both
        // entries are put an hour ahead, so whichever the block samples, the arriving 3 is older
        // and is refused.
        cache.get_item(1)->last_access = future;
        cache.get_item(2)->last_access = future;

        cache.insert_item(5, 1.0, 1);  // block 0 gives up 3; block 1 refuses it

        EXPECT_FALSE(cache.contains(3));
        EXPECT_EQ(block_keys(cache, 1), (Keys{1, 2}));
        ASSERT_TRUE(cache.should_evict());
        EXPECT_EQ(cache.evict_item().key, 3u);
        expect_index_exact(cache);
    }
    {
        SCOPED_TRACE("new entry refused by every block");
        TessarinCache cache = make_cache(2, {lfu(1)}, 2);
        cache.insert_item(1, 100.0, 1);
        cache.insert_item(2, 100.0, 1);
        cache.insert_item(3, 1.0, 1);  // scores 1 against 100 and 100
        EXPECT_FALSE(cache.contains(3));
        // Unlike the pushed-out 3 in the case above, this entry was never in the cache, so there
        // is nothing to hand out.
        EXPECT_FALSE(cache.should_evict());
        EXPECT_EQ(cache.size(), 2u);
        EXPECT_EQ(cache.get_timeframe_aggregated_cost(), 67.0);  // (100 + 100 + 1) / 3
        expect_index_exact(cache);
    }
    {
        SCOPED_TRACE("quanta of 0 entries");
        CacheSettings settings;
        // Three entries shared among four quanta round down to a quantum of 0, so none of the
        // blocks can hold anything even though the capacity isn't 0.
        settings.capacity = 3;
        settings.num_of_quanta = 4;
        settings.blocks = {fifo(2), alru(1), lfu(1)};
        TessarinCache cache(settings, CacheForm::main);
        ASSERT_EQ(cache.get_quantum_size(), 0u);
        cache.insert_item(1, 2.0, 3);
        EXPECT_FALSE(cache.contains(1));
        EXPECT_EQ(cache.size(), 0u);
        EXPECT_FALSE(cache.should_evict());
        // The dropped insert is still one access, with a miss cost of 2.0 x 3.
        EXPECT_EQ(cache.get_timeframe_aggregated_cost(), 6.0);
    }
}

// Cost-aware blocks score with their cache's sketch, which every access feeds.
TEST(TessarinCache, CostAwareBlocksKeepFrequentlyUsedKeys) {
    // Each of the two keys takes its turn as the frequent one, so the outcome can't come from slot
    // order.
    for (std::uint64_t frequent : {1u, 2u}) {
        SCOPED_TRACE(frequent);
        TessarinCache cache = make_cache(2, {lfu(1)}, 2);
        cache.insert_item(1, 1.0, 1);
        cache.insert_item(2, 1.0, 1);
        // The frequent key now has four accesses, its insert and three lookups, and the other key
        // has one. Costs and sizes are equal, so only the counts can decide.
        for (int i = 0; i < 3; ++i) cache.get_item(frequent);

        cache.insert_item(3, 1.0, 1);

        EXPECT_TRUE(cache.contains(frequent));
        EXPECT_TRUE(cache.contains(3));
        ASSERT_TRUE(cache.should_evict());
        // Gives the other key of the pair: 2 when 1 is frequent, and 1 when 2 is. It ties with the
        // new key at one access each, and the new key wins the tie.
        EXPECT_EQ(cache.evict_item().key, 3 - frequent);
    }
}

// A cache told to skip the bookkeeping nothing reads serves exactly as one
// that keeps it; only chains of FIFO blocks (counting those with capacity)
// may skip it.
TEST(TessarinCache, SkippingUnreadBookkeepingChangesNoOutcome) {
    struct Case {
        std::vector<BlockSpec> blocks;
        // What skip_unread_bookkeeping must return for this chain, and also whether the sketch
        // stays at zero afterwards.
        bool skips;
    };
    const Case cases[] = {{{fifo(3)}, true},
                          {{fifo(2), fifo(1)}, true},
                          {{fifo(3), lfu(0), alru(0)}, true},
                          {{fifo(2), alru(1)}, false},
                          {{fifo(2), lfu(1)}, false}};
    // Stamps by the logical clock: wall-clock milliseconds would tick between
    // the two caches' requests and part their ALRU blocks' choices.
    const auto make = [](const std::vector<BlockSpec>& blocks) {
        CacheSettings settings;
        // Set to 0 first, because the loop adds to whatever the settings start with.
        settings.num_of_quanta = 0;
        for (const BlockSpec& block : blocks) settings.num_of_quanta += block.initial_quanta;
        settings.capacity = settings.num_of_quanta * 4;
        settings.aging_window_multiplier = 1000;
        settings.seed = 17;
        settings.sample_size = 4;
        settings.logical_clock = true;
        settings.blocks = blocks;
        return TessarinCache(settings, CacheForm::main);
    };
    for (const Case& c : cases) {
        TessarinCache keeping = make(c.blocks);
        TessarinCache skipping = make(c.blocks);
        // Called before the first request, so the two caches differ in nothing else. Where it
        // returns false the cache goes on counting, as the sketch check below confirms.
        ASSERT_EQ(skipping.skip_unread_bookkeeping(), c.skips);
        std::mt19937_64 random(5);
        for (int step = 0; step < 3000; ++step) {
            // Forty keys compete for 12 entries, so the run has both hits and misses.
            const std::uint64_t key = random() % 40;
            // Both caches get the same key, cost and size at each step. Comparing hits as they
            // happen names the first step where they part, which the final key lists couldn't do.
            const bool hit = serve_request(keeping, key, {1.5, 2});
            ASSERT_EQ(serve_request(skipping, key, {1.5, 2}), hit) << "step " << step;
        }
        EXPECT_EQ(skipping.keys(), keeping.keys());
        EXPECT_EQ(skipping.get_timeframe_aggregated_cost(), keeping.get_timeframe_aggregated_cost());
        EXPECT_EQ(skipping.get_sketch().estimate(7) == 0, c.skips) << "the sketch counts unless skipped";
        // A copy, constructed or assigned, skips as its source does.
        TessarinCache constructed(skipping);
        TessarinCache assigned;
        // The target was default constructed with no capacity, so the assignment has to bring over
        // the blocks and settings as well as the skipping.
        assigned = skipping;
        for (TessarinCache* copy : {&constructed, &assigned}) {
            // Key 1000 lies outside the 0 to 39 used above, so its count comes from these two
            // accesses alone.
            copy->insert_item(1000, 1.0, 1);
            copy->get_item(1000);
            EXPECT_EQ(copy->get_sketch().estimate(1000) == 0, c.skips) << "a copy's sketch counts unless skipped";
        }
    }
}

// One chain for the random test. Apart from the name, the fields are passed on to make_cache; the
// name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct ChainCase {
    const char* name;
    std::uint64_t quantum_size;
    std::vector<BlockSpec> blocks;
    std::uint64_t sample_size;
};

class TessarinCacheChains : public ::testing::TestWithParam<ChainCase> {};

// Long random runs of inserts (new and held keys), lookups, clears and timeframe
// resets, checked against a model of the values after every step.
TEST_P(TessarinCacheChains, IndexStaysExactThroughRandomOperations) {
    const ChainCase& c = GetParam();
    // The small aging multiplier makes the sketch age many times in a run, so cost-aware blocks
    // also choose by halved counts.
    TessarinCache cache = make_cache(c.quantum_size, c.blocks, c.sample_size, 2);
    std::mt19937_64 random(99);
    // Maps each held key to the value last given for it. It is updated from what the cache
    // reports, since which entry a sampling block gives up can't be foretold.
    std::map<std::uint64_t, Value> model;
    const double costs[] = {0.0, 0.5, 1.0, 2.5, 10.0};

    for (int step = 0; step < 4000; ++step) {
        // The chains hold between 6 and 18 entries, so 48 keys keep them under pressure while held
        // keys still come up often.
        const std::uint64_t key = 1 + random() % 48;
        const std::uint64_t op = random() % 100;
        if (op < 55) {
            // Braces fix the order of the two draws, cost before size, so the sequence is the same
            // with each compiler. Both can be 0.
            const Value value{costs[random() % 5], random() % 6};
            // Must be read before the insert, which may change the answer. A key that was held
            // can't be refused, while a new one can.
            const bool held = cache.contains(key);
            cache.insert_item(key, value.first, value.second);
            if (held) ASSERT_TRUE(cache.contains(key));
            // A new key may have been dropped by the whole chain, so it enters the model only if
            // the cache now holds it.
            if (cache.contains(key)) model[key] = value;
            // Collected after each insert, so at most one entry is ever waiting and a later clear
            // finds none left over.
            if (cache.should_evict()) {
                const EntryData evicted = cache.evict_item();
                ASSERT_FALSE(cache.should_evict()) << "one insert pushes out at most one entry";
                ASSERT_NE(evicted.key, key);
                ASSERT_FALSE(cache.contains(evicted.key));
                // Checked before the comparison below, because indexing the model with a missing
                // key would quietly add it.
                ASSERT_EQ(model.count(evicted.key), 1u);
                ASSERT_EQ(Value(evicted.cost, evicted.size), model[evicted.key]);
                model.erase(evicted.key);
            }
        } else if (op < 93) {
            EntryData* entry = cache.get_item(key);
            // Compares both ways: a held key must be found, and a key that was evicted, dropped or
            // cleared must not.
            ASSERT_EQ(entry != nullptr, model.count(key) == 1) << "key " << key;
            if (entry != nullptr) {
                ASSERT_EQ(entry->key, key);
                ASSERT_EQ(Value(entry->cost, entry->size), model[key]);
            }
        } else if (op < 99) {
            cache.reset_timeframe_stats();
        } else {
            cache.clear();
            model.clear();
        }
        // Without this wrapper a failure inside the helper would end only the helper, and the run
        // would go on with a broken cache.
        ASSERT_NO_FATAL_FAILURE(expect_index_exact(cache)) << "step " << step;
        ASSERT_EQ(cache.size(), model.size()) << "step " << step;
        ASSERT_LE(cache.size(), cache.capacity());
    }
}

// The chains cover plain FIFO, mixed kinds, a block without capacity in the middle, and a sample
// of a single entry. The function at the end turns each case's name into the test's suffix in
// place of a number.
INSTANTIATE_TEST_SUITE_P(
    Chains, TessarinCacheChains,
    ::testing::Values(ChainCase{"FifoOnly", 4, {fifo(3)}, 4}, ChainCase{"FifoThenFifo", 3, {fifo(2), fifo(1)}, 4},
                      ChainCase{"FifoAlruLfu", 3, {fifo(2), alru(2), lfu(2)}, 3},
                      ChainCase{"LfuFirstWithEmptyBlocks", 2, {lfu(1), fifo(0), alru(2), fifo(1)}, 2},
                      ChainCase{"SamplingOnlyWindowOfOne", 2, {alru(1), lfu(2), alru(1)}, 1},
                      // new entries can be refused by every block and dropped
                      ChainCase{"CostAwareOnly", 2, {lfu(1), lfu(2)}, 3}),
    [](const ::testing::TestParamInfo<ChainCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessarin
