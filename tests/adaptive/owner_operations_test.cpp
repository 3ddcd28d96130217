// The operations an owner of the cache uses (the Python mapping among them):
// erase, departures with their reasons, deadlines on the owner's clock,
// resizing, iteration oldest first, counters; and the optional settings they
// rest on (any capacity, a block's minimum quanta, handle bits).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "adaptive/adaptive_cache.hpp"
#include "cache/config.hpp"

namespace tessarin {
namespace {

// These are looked up before main runs, so find_block_kind has to work during static
// initialisation. The default blocks of Chain below depend on them.
const BlockKind* const F = find_block_kind("fifo");
const BlockKind* const A = find_block_kind("alru");
const BlockKind* const L = find_block_kind("cost_aware_lfu");

// The few settings these tests vary. By default 16 entries are split into 4 quanta of 4, giving
// two FIFO blocks of 8 entries each.
struct Chain {
    std::uint64_t capacity = 16;
    std::uint64_t num_of_quanta = 4;
    std::vector<BlockSpec> blocks = {{F, 2}, {F, 2}};
    bool any_capacity = false;
    bool handled_keys = false;
};

// Fills both halves of the settings directly, without the file reader. Capacity and sample rate
// appear in both halves and must agree, and the number of blocks must match the list, so change
// them here together.
Settings settings_of(const Chain& c) {
    Settings s;
    s.cache.capacity = c.capacity;
    s.cache.num_of_quanta = c.num_of_quanta;
    // At a rate of 1 no key is left out of the sample.
    s.cache.sample_rate = 1;
    s.cache.aging_window_multiplier = 10;
    s.cache.sample_size = 4;
    s.cache.blocks = c.blocks;
    // Counting accesses instead of reading a wall clock gives successive accesses distinct stamps,
    // which the tests of recency order need.
    s.cache.logical_clock = true;
    s.cache.any_capacity = c.any_capacity;
    s.cache.handled_keys = c.handled_keys;
    s.controller.capacity = c.capacity;
    s.controller.num_of_blocks = c.blocks.size();
    s.controller.decision_window = c.capacity;
    s.controller.sample_rate = 1;
    return s;
}

std::unique_ptr<AdaptiveTessarinCache> build(const Chain& c) {
    const Settings s = settings_of(c);
    return std::make_unique<AdaptiveTessarinCache>(s.cache, s.controller);
}

// Keeps the order in which the departures were reported, so comparing with a vector checks the
// order as well as the keys.
std::vector<std::uint64_t> keys_of(const Departures& out, DepartureReason reason) {
    std::vector<std::uint64_t> keys;
    for (const Departure& d : out)
        if (d.reason == reason) keys.push_back(d.entry.key);
    return keys;
}

std::vector<std::uint64_t> oldest_first(const AdaptiveTessarinCache& cache) {
    std::vector<std::uint64_t> keys;
    // The time 0.0 comes before the deadlines used by the callers, so no entry is left out as due.
    cache.for_each_oldest_first(0.0, [&](const EntryData& e, double) { keys.push_back(e.key); });
    return keys;
}

// One list collects the departures of successive calls, which add to it; the test clears it
// whenever it wants to see a single call's effect.
TEST(OwnerOperations, StoresReportWhatLeavesAndEveryReason) {
    auto cache = build({});
    Departures out;
    // Exactly fills the cache, so nothing may leave yet.
    for (std::uint64_t key = 1; key <= 16; ++key) EXPECT_TRUE(cache->store(key, {1.0, 1}, kNoDeadline, out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(cache->store(17, {2.0, 3}, kNoDeadline, out));  // the two FIFOs give up key 1
    EXPECT_EQ(keys_of(out, DepartureReason::evicted), (std::vector<std::uint64_t>{1}));
    out.clear();
    EXPECT_TRUE(cache->store(17, {4.0, 1}, kNoDeadline, out));  // an update reports what the entry held
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].reason, DepartureReason::replaced);
    EXPECT_EQ(out[0].entry.cost, 2.0);
    out.clear();
    EXPECT_TRUE(cache->remove(9, out));
    // The second removal finds nothing and must not report a departure, which is why the list
    // below holds key 9 once.
    EXPECT_FALSE(cache->remove(9, out));
    EXPECT_EQ(keys_of(out, DepartureReason::erased), (std::vector<std::uint64_t>{9}));
    EXPECT_EQ(cache->main().check_invariants(), "");
    const Counters& c = cache->get_counters();
    // The 18 inserts are 16 to fill, one for key 17 and one for its update. The miss cost is 16
    // entries at 1.0 x 1 plus key 17 at 2.0 x 3 = 6; the update's 4.0 is not added.
    EXPECT_EQ(c.inserts, 18u);
    EXPECT_EQ(c.evictions, 1u);
    EXPECT_EQ(c.miss_cost, 16.0 + 6.0);  // updates are no misses
    cache->reset_counters();
    EXPECT_EQ(cache->get_counters().inserts, 0u);
}

TEST(OwnerOperations, ARefusedEntryIsReportedAndNotHeld) {
    Chain chain;
    // The FIFO block starts without quanta, so the entries depend on the cost-aware block, which
    // can turn a newcomer away.
    chain.blocks = {{F, 0}, {L, 4}};
    auto cache = build(chain);
    Departures out;
    for (std::uint64_t key = 1; key <= 16; ++key) cache->store(key, {100.0, 1}, kNoDeadline, out);
    // Repeated hits raise the residents' frequency on top of their cost of 100, which puts their
    // scores far above that of key 99.
    for (int round = 0; round < 3; ++round)
        for (std::uint64_t key = 1; key <= 16; ++key) cache->lookup(key, 0.0, out);
    EXPECT_FALSE(cache->store(99, {0.001, 1}, kNoDeadline, out));  // scores below every resident
    // A refused entry is reported although it was never held, so an owner that keeps values beside
    // the cache can drop the value it has just stored. It counts as a rejection, not as an
    // eviction.
    EXPECT_EQ(keys_of(out, DepartureReason::refused), (std::vector<std::uint64_t>{99}));
    EXPECT_FALSE(cache->contains(99));
    EXPECT_EQ(cache->get_counters().rejections, 1u);
}

// Erasing from either side of a FIFO block's middle, from a sampling block and
// from a block in the middle of a move keeps every index element exact and the
// first-in order of what stays.
TEST(OwnerOperations, EraseKeepsTheIndexAndTheFifoOrder) {
    // With keys 1 to 8 in one FIFO block, these victims lie near the oldest end, near the newest
    // end and on both ends themselves.
    for (const std::uint64_t victim : {2u, 3u, 7u, 8u, 1u}) {
        Chain chain;
        chain.capacity = 8;
        chain.num_of_quanta = 1;
        chain.blocks = {{F, 1}, {F, 0}};
        auto cache = build(chain);
        Departures out;
        for (std::uint64_t key = 1; key <= 8; ++key) cache->store(key, {1.0, 1}, kNoDeadline, out);
        ASSERT_TRUE(cache->remove(victim, out));
        EXPECT_EQ(cache->main().check_invariants(), "") << victim;
        cache->store(100, {1.0, 1}, kNoDeadline, out);  // fills the gap: nothing leaves
        EXPECT_TRUE(keys_of(out, DepartureReason::evicted).empty());
        // The cache is full again, so this store must push out the oldest survivor: key 1, or key
        // 2 when key 1 was the one erased. A gap closed from the wrong side would show here as
        // another key.
        cache->store(101, {1.0, 1}, kNoDeadline, out);  // the oldest left is first out
        EXPECT_EQ(keys_of(out, DepartureReason::evicted), (std::vector<std::uint64_t>{victim == 1 ? 2u : 1u}));
        EXPECT_EQ(cache->main().check_invariants(), "") << victim;
    }
    Chain mixed;
    mixed.blocks = {{F, 1}, {A, 2}, {L, 1}};
    auto cache = build(mixed);
    Departures out;
    // The fixed seed makes a failing step repeatable. With 40 keys for 16 places the run mixes
    // evictions, updates and removals of keys that are not held.
    std::mt19937 random(7);
    std::set<std::uint64_t> present;
    for (int step = 0; step < 4000; ++step) {
        const std::uint64_t key = random() % 40;
        if (random() % 3 == 0) {
            // The set is a plain model of what the cache should hold. Both sides must agree on
            // whether the key was there.
            EXPECT_EQ(cache->remove(key, out), present.erase(key) == 1);
        } else {
            // A replaced entry's key is still held with new values, so it stays in the model; the
            // keys of other departures leave it.
            if (cache->store(key, {1.0 + key % 3, 1}, kNoDeadline, out)) present.insert(key);
            for (const Departure& d : out)
                if (d.reason != DepartureReason::replaced) present.erase(d.entry.key);
        }
        // Without this, an old eviction would be applied again at a later step and would erase a
        // key that has since come back.
        out.clear();
        ASSERT_EQ(cache->main().check_invariants(), "") << step;
        ASSERT_EQ(cache->size(), present.size());
    }
}

TEST(OwnerOperations, DeadlinesExpireOnTheOwnersClock) {
    auto cache = build({});
    Departures out;
    cache->store(1, {1.0, 1}, 10.0, out);
    cache->store(2, {1.0, 1}, 20.0, out);
    cache->store(3, {1.0, 1}, kNoDeadline, out);
    EXPECT_TRUE(cache->has_deadlines());
    EXPECT_NE(cache->lookup(1, 9.5, out), nullptr);
    // An entry is due as soon as the clock equals its deadline: 9.5 still finds key 1, 10.0 does
    // not.
    EXPECT_EQ(cache->lookup(1, 10.0, out), nullptr);  // due: removed and reported
    EXPECT_EQ(keys_of(out, DepartureReason::expired), (std::vector<std::uint64_t>{1}));
    out.clear();
    EXPECT_EQ(cache->expire(25.0, out), 1u);
    EXPECT_EQ(keys_of(out, DepartureReason::expired), (std::vector<std::uint64_t>{2}));
    // Key 3 is still held, but it has no deadline, so none are left to watch.
    EXPECT_FALSE(cache->has_deadlines());
    cache->store(3, {1.0, 1}, 30.0, out);  // an update may give a deadline, and take it away
    EXPECT_EQ(cache->deadline_of(3), 30.0);
    cache->store(3, {1.0, 1}, kNoDeadline, out);
    EXPECT_EQ(cache->deadline_of(3), kNoDeadline);
    // One expiry came from the lookup of key 1 and one from expire(). Taking a deadline away from
    // key 3 is not an expiry.
    EXPECT_EQ(cache->get_counters().expirations, 2u);
}

// Every way of reading an entry knows its deadline: peek removes a due entry
// as lookup does but counts nothing, contains and iteration leave it, and
// expire() removes what is due, earliest deadline first, and nothing else.
TEST(OwnerOperations, PeekContainsIterationAndExpireSeeDeadlines) {
    Chain chain;
    // Room for far more than five entries, so whatever leaves does so because of its deadline.
    chain.capacity = 64;
    auto cache = build(chain);
    Departures out;
    // Indexed by key and deliberately not in ascending order, so that expiry by deadline can be
    // told apart from expiry by age or by key.
    const double deadlines[] = {30.0, 10.0, kNoDeadline, 20.0, 40.0};
    for (std::uint64_t key = 0; key < 5; ++key) cache->store(key, {1.0, 1}, deadlines[key], out);
    // A copy, so that it keeps the old numbers while the cache's counters may go on.
    const Counters before = cache->get_counters();

    EXPECT_TRUE(cache->contains(1, 9.0));
    EXPECT_FALSE(cache->contains(1, 10.0));
    EXPECT_TRUE(cache->contains(1, -kNoDeadline));
    std::vector<std::uint64_t> live;
    cache->for_each_oldest_first(25.0, [&](const EntryData& e, double deadline) {
        live.push_back(e.key);
        EXPECT_EQ(deadline, deadlines[e.key]);
    });
    // At time 25 keys 1 and 3, due at 10 and 20, are passed over. Key 0 is due at 30, key 4 at 40
    // and key 2 has no deadline.
    EXPECT_EQ(live, (std::vector<std::uint64_t>{0, 2, 4}));
    EXPECT_EQ(cache->size(), 5u) << "contains and iteration remove nothing";

    ASSERT_NE(cache->peek(3, 19.0, out), nullptr);
    EXPECT_EQ(cache->peek(3, 19.0, out)->key, 3u);
    EXPECT_EQ(cache->peek(3, 20.0, out), nullptr);
    EXPECT_EQ(keys_of(out, DepartureReason::expired), (std::vector<std::uint64_t>{3}));
    // Peeking found key 3 twice and then missed it, yet neither count may change: it is not a
    // request.
    EXPECT_EQ(cache->get_counters().hits, before.hits);
    EXPECT_EQ(cache->get_counters().misses, before.misses);
    out.clear();

    EXPECT_EQ(cache->expire(9.0, out), 0u);
    EXPECT_EQ(cache->expire(35.0, out), 2u);
    // Key 1 was due at 10 and key 0 at 30, so key 1 comes first although key 0 is older. Key 3 is
    // gone already, and 40 is still to come.
    EXPECT_EQ(keys_of(out, DepartureReason::expired), (std::vector<std::uint64_t>{1, 0}));
    EXPECT_EQ(cache->deadline_of(4), 40.0);
    EXPECT_EQ(cache->size(), 2u);
    EXPECT_EQ(cache->main().check_invariants(), "");
}

// pop_victim takes what the policy would evict next: for a chain of FIFO
// blocks, the oldest entry of the last block holding entries.
TEST(OwnerOperations, PopVictimFollowsThePolicy) {
    auto cache = build({});  // two FIFO blocks of 8
    Departures out;
    // Each new entry goes into the first block, whose overflow moves on to the second. Key 5 is
    // given a deadline to see that popping clears that as well.
    for (std::uint64_t key = 1; key <= 12; ++key) cache->store(key, {1.0, 1}, key == 5 ? 50.0 : kNoDeadline, out);
    // The first block holds 5 .. 12, the second 1 .. 4.
    std::vector<std::uint64_t> popped;
    while (cache->pop_victim(out)) popped.push_back(out.back().entry.key);
    // The second block is emptied first, 1 to 4, and then the first block, which joins up to plain
    // insertion order.
    EXPECT_EQ(popped, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(keys_of(out, DepartureReason::erased).size(), 12u);
    // Key 5 held the only deadline. A record left behind would refer to an entry that no longer
    // exists.
    EXPECT_FALSE(cache->has_deadlines());
    EXPECT_TRUE(cache->empty());
    EXPECT_FALSE(cache->should_evict()) << "a popped victim is handed back, not evicted";
    EXPECT_EQ(cache->main().check_invariants(), "");
}

TEST(OwnerOperations, ResizeReportsWhatLeavesAndKeepsTheRecencyOrder) {
    Chain chain;
    chain.blocks = {{F, 1}, {A, 3}};
    auto cache = build(chain);
    Departures out;
    for (std::uint64_t key = 1; key <= 16; ++key) cache->store(key, {1.0, 1}, key == 5 ? 50.0 : kNoDeadline, out);
    // Lookups renew the stamps of these three keys, so they end up newest in an order that differs
    // from both insertion order and key order.
    for (std::uint64_t key : {3u, 1u, 2u}) cache->lookup(key, 0.0, out);  // the most recently used, in this order
    const std::vector<std::uint64_t> before = oldest_first(*cache);
    EXPECT_EQ(std::vector<std::uint64_t>(before.end() - 3, before.end()), (std::vector<std::uint64_t>{3, 1, 2}));

    Chain smaller = chain;
    smaller.capacity = 8;
    // Both halves are derived again from the smaller chain, so the controller's capacity and
    // decision window shrink along with the cache.
    const Settings s = settings_of(smaller);
    std::unique_ptr<AdaptiveTessarinCache> resized = cache->resized(s.cache, s.controller, out);
    EXPECT_EQ(resized->capacity(), 8u);
    EXPECT_EQ(resized->size(), 8u);
    EXPECT_EQ(resized->main().check_invariants(), "");
    EXPECT_EQ(cache->size(), 16u);  // the original is untouched until the owner swaps
    const std::vector<std::uint64_t> gone = keys_of(out, DepartureReason::evicted);
    EXPECT_EQ(gone.size(), 8u);
    std::set<std::uint64_t> all(gone.begin(), gone.end());
    for (std::uint64_t key : oldest_first(*resized)) all.insert(key);
    // Eight entries are held and eight reported. Sixteen different keys in the union mean that
    // none was lost and none was both kept and reported.
    EXPECT_EQ(all.size(), 16u);  // every entry is either held or reported
    for (std::uint64_t key : {3u, 1u, 2u}) EXPECT_TRUE(resized->contains(key)) << key;
    const std::vector<std::uint64_t> after = oldest_first(*resized);
    EXPECT_EQ(std::vector<std::uint64_t>(after.end() - 3, after.end()), (std::vector<std::uint64_t>{3, 1, 2}));
    // Whether key 5 survives is left open; if it does, its deadline must have come along.
    if (resized->contains(5)) EXPECT_EQ(resized->deadline_of(5), 50.0);
    EXPECT_EQ(resized->get_counters().evictions, 8u);
}

// A quantum is 100 / 16 = 6 entries, rounded down. The 96 entries in quanta leave 4 over, so the
// first block has room for 6 + 4 = 10 and the second for 15 x 6 = 90.
TEST(OwnerOperations, AnyCapacityGivesTheFirstBlockWhatTheQuantaLeave) {
    Chain chain;
    chain.capacity = 100;
    chain.num_of_quanta = 16;
    chain.blocks = {{F, 1}, {L, 15}};
    chain.any_capacity = true;
    auto cache = build(chain);
    EXPECT_EQ(cache->main().get_quantum_size(), 6u);
    EXPECT_EQ(cache->main().get_extra_slots(), 4u);
    Departures out;
    for (std::uint64_t key = 1; key <= 300; ++key) cache->store(key, {1.0, 1}, kNoDeadline, out);
    // Exactly 100, not 96: the extra slots are really used, and not exceeded.
    EXPECT_EQ(cache->size(), 100u);
    EXPECT_EQ(cache->main().check_invariants(), "");
}

TEST(OwnerOperations, TheControllerLeavesABlockItsMinimumQuanta) {
    Chain chain;
    chain.blocks = {{F, 2}, {F, 2}};
    // The minimum equals what block 0 starts with, so it has nothing to give from the outset,
    // while block 1 has no such floor.
    chain.blocks[0].min_quanta = 2;
    auto cache = build(chain);
    EXPECT_FALSE(cache->main().can_adapt(0, MoveEnd::source));
    EXPECT_TRUE(cache->main().can_adapt(1, MoveEnd::source));
    // The ghost of the move out of block 0 stays inert: the shadow cannot make it.
    const auto& moves = cache->get_moves();
    // The first element of a move is the block that gives the quantum. The ghosts of moves out of
    // block 0 must be dummies and the others live.
    for (std::size_t k = 0; k < moves.size(); ++k) EXPECT_EQ(cache->ghosts()[k].is_dummy(), moves[k].first == 0) << k;
}

TEST(OwnerOperations, HandledKeysTellEntriesApartButCountFrequencyByTheirHash) {
    Chain chain;
    chain.handled_keys = true;
    auto cache = build(chain);
    Departures out;
    // A handled key joins part of a hash with a handle. The same part with handles 1 and 2 stands
    // for two entries that count as one key in the sketch.
    const std::uint32_t part = HandledKey::hash_part(7);
    cache->store(HandledKey::make(part, 1), {1.0, 1}, kNoDeadline, out);
    cache->store(HandledKey::make(part, 2), {1.0, 1}, kNoDeadline, out);  // another entry, the same key's frequency
    EXPECT_TRUE(cache->contains(HandledKey::make(part, 1)) && cache->contains(HandledKey::make(part, 2)));
    // Handle 99 was never stored, yet its estimate is 2, because the sketch looks at the hash part
    // and both stores were counted there.
    EXPECT_EQ(cache->main().get_sketch().estimate(HandledKey::make(part, 99)), 2u);
    // Hashes that a fold of their halves would pair (1 and 2^32) are two keys.
    EXPECT_NE(HandledKey::hash_part(1), HandledKey::hash_part(std::uint64_t{1} << 32));
}

TEST(ConfigReader, AnyCapacityAndMinimumQuantaAreOptionalKeys) {
    // EXTRA and MIN mark where optional keys go. With both replaced by nothing, this is a file
    // that uses neither setting.
    const std::string base =
        R"({"cache": {"capacity": 100, "num_of_quanta": 4, "num_of_blocks": 2, "sample_rate": 1,
            "aging_window_multiplier": 10, "decision_window_multiplier": 4, "seed": 1, "sample_size": 4 EXTRA},
            "count_min_sketch": {"error": 0.01, "probability": 0.9},
            "blocks": [{"type": "fifo", "initial_quanta": 2 MIN}, {"type": "alru", "initial_quanta": 2}]})";
    // Works on a copy of the base text, so calls do not affect each other. EXTRA is filled in
    // first, so the text put there must not contain MIN in capitals, or the second search would
    // find the wrong place.
    auto text = [&](const std::string& extra, const std::string& min) {
        std::string t = base;
        t.replace(t.find("EXTRA"), 5, extra);
        t.replace(t.find("MIN"), 3, min);
        return t;
    };
    // An empty result means that the text was accepted. A capacity of 100 passes only once the
    // rule is "any"; without the key a power of two is required.
    EXPECT_EQ(check_config_text(text("", "")), "cache_capacity is not a power of 2");
    EXPECT_EQ(check_config_text(text(R"(, "capacity_rule": "any")", "")), "");
    EXPECT_EQ(check_config_text(text(R"(, "capacity_rule": "some")", "")),
              R"(cache.capacity_rule must be "any" or "power_of_two")");
    // The block starts with 2 quanta, so a minimum of 1 fits and a minimum of 3 does not. The 0 in
    // the message is the block's position in the list.
    EXPECT_EQ(check_config_text(text(R"(, "capacity_rule": "any")", R"(, "min_quanta": 1)")), "");
    EXPECT_EQ(check_config_text(text(R"(, "capacity_rule": "any")", R"(, "min_quanta": 3)")),
              "The min_quanta of 0 is above its initial quanta");
    // Passing the check does not show that the values were stored, so the same text is read once
    // more and the fields are looked at.
    const Settings s = read_settings_text(text(R"(, "capacity_rule": "any")", R"(, "min_quanta": 1)"));
    EXPECT_TRUE(s.cache.any_capacity);
    EXPECT_EQ(s.cache.blocks[0].min_quanta, 1u);
}

}  // namespace
}  // namespace tessarin
