// The adaptive controller: its ghost moves, sampling, decision windows and
// decision rules, the evicted list and clear, and a replay of a random workload on a
// chain of FIFO blocks checked step by step against a model written here.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "adaptive/adaptive_cache.hpp"
#include "cache/config.hpp"

namespace tessarin {
namespace {

// Tests drive a controller built from a small Config with hand-picked or seeded random keys, then
// compare its counters, splits, costs and contents with expected values. Whether a key is sampled
// is worked out separately here, so a test can feed the main cache alone, or the shadow and ghosts
// as well. The last part models the controller on FIFO blocks: ChainModel is one cache,
// ControllerModel joins a main chain, a shadow chain and one ghost per possible move. The replay
// test sends the same requests to model and controller and compares them as it goes.
const BlockKind* const F = find_block_kind("fifo");
const BlockKind* const A = find_block_kind("alru");
const BlockKind* const L = find_block_kind("cost_aware_lfu");
// Largest finite double: the cost reported when nothing has been counted. A search that starts
// here and accepts only strictly lower costs can therefore never pick such a cache.
constexpr double kLargest = 1.7976931348623157e308;

// Defaults give a full cache at 32 entries, in 4 quanta of 8 entries each. The quanta listed in
// blocks add up to num_of_quanta in each test, so a test that changes one has to keep the other in
// step.
struct Config {
    std::uint64_t capacity = 32;
    std::uint64_t num_of_quanta = 4;
    std::uint64_t sample_rate = 1;
    std::uint64_t decision_window_multiplier = 1;
    std::uint64_t seed = 0x0123456789ABCDEFULL;  // the hash takes all 64 bits
    std::vector<BlockSpec> blocks = {{F, 2}, {F, 1}, {F, 1}};
};

// Capacity, seed and sample rate go into both settings structs from one Config, so cache and
// controller agree on them. The decision window is a number of accesses: 32 * 1 = 32 by default,
// and a multiplier of 0 gives a window of 0.
AdaptiveTessarinCache build(const Config& c) {
    CacheSettings cache;
    cache.capacity = c.capacity;
    cache.num_of_quanta = c.num_of_quanta;
    cache.sample_rate = c.sample_rate;
    cache.aging_window_multiplier = 10;
    cache.seed = c.seed;
    cache.sample_size = 4;
    cache.blocks = c.blocks;
    ControllerSettings controller;
    controller.capacity = c.capacity;
    controller.num_of_blocks = c.blocks.size();
    controller.seed = c.seed;
    controller.decision_window = c.capacity * c.decision_window_multiplier;
    controller.sample_rate = c.sample_rate;
    return AdaptiveTessarinCache(cache, controller);
}

// The sampling test, written out independently: XXH3 over the key's 8
// little-endian bytes with the whole seed, ANDed with rate - 1.
bool sampled(std::uint64_t key, std::uint64_t seed, std::uint64_t rate) {
    // Shifting the bytes out one by one fixes their order whatever the host's byte order, so the
    // expected hash is the same on every machine.
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(key >> (8 * i));
    // The mask works as a one-in-rate test only for a power of two. Rate 8 keeps hashes whose low
    // three bits are 0; rate 1 gives a mask of 0, which every key passes.
    return (XXH3_64bits_withSeed(bytes, sizeof bytes, seed) & (rate - 1)) == 0;
}

// The first `count` keys from `from` upwards whose sampling is `wanted`.
std::vector<std::uint64_t> keys_where(bool wanted, std::size_t count, const Config& c, std::uint64_t from = 1) {
    // Keys come out in ascending order and the same arguments always give the same list. Sampled
    // and unsampled lists for one Config never overlap, so tests can mix them freely. Asking for
    // unsampled keys needs a rate above 1, because at rate 1 there are none and the search would
    // not end.
    std::vector<std::uint64_t> keys;
    for (std::uint64_t key = from; keys.size() < count; ++key)
        if (sampled(key, c.seed, c.sample_rate) == wanted) keys.push_back(key);
    return keys;
}

// Drops the order, so contents can be compared without regard to block or slot.
std::set<std::uint64_t> key_set(const std::vector<std::uint64_t>& keys) {
    return {keys.begin(), keys.end()};
}

// The shadow has the main cache's split; ghost k is live with the shadow's
// split plus move k exactly when the shadow can make that move.
void expect_ghosts_match_split(const AdaptiveTessarinCache& cache) {
    // A reference into the main cache, valid as a picture of the split only while the cache is not
    // changed, as here. A failed ASSERT leaves just this helper; the calling test carries on.
    const std::vector<std::uint64_t>& split = cache.main().get_block_quanta();
    ASSERT_EQ(cache.shadow().wrapped().get_block_quanta(), split);
    ASSERT_EQ(cache.ghosts().size(), cache.get_moves().size());
    const std::uint64_t quanta = cache.main().get_num_of_quanta();
    for (std::size_t k = 0; k < cache.get_moves().size(); ++k) {
        const auto [from, to] = cache.get_moves()[k];
        // A move takes one quantum, so the source must have one and the target must not already
        // have them all. With split 0, 2, 2 the moves (0,1) and (0,2) fail on the source and the
        // other four are possible.
        const bool possible = split[from] > 0 && split[to] < quanta;
        EXPECT_EQ(cache.ghosts()[k].is_dummy(), !possible) << "ghost " << k;
        if (!possible) continue;
        // The expected split is built from the main cache's, one quantum over: 2, 1, 1 with move
        // (0,2) gives 1, 1, 2. The total stays the same.
        std::vector<std::uint64_t> moved = split;
        --moved[from];
        ++moved[to];
        EXPECT_EQ(cache.ghosts()[k].wrapped().get_block_quanta(), moved) << "ghost " << k;
    }
}

// ------------------------------------------------------------ ghost moves

TEST(GhostMoves, EveryOrderedPairFromOuterToInner) {
    using Moves = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    // The position of a pair matters as well as its presence: ghost k belongs to move k, and the
    // lowest index wins a tie between costs.
    Config two;
    two.blocks = {{F, 2}, {A, 2}};
    const AdaptiveTessarinCache with_two = build(two);
    EXPECT_EQ(with_two.get_moves(), (Moves{{0, 1}, {1, 0}}));
    EXPECT_EQ(with_two.ghosts().size(), 2u);

    const AdaptiveTessarinCache with_three = build(Config{});
    EXPECT_EQ(with_three.get_moves(), (Moves{{0, 1}, {0, 2}, {1, 0}, {1, 2}, {2, 0}, {2, 1}}));
    EXPECT_EQ(with_three.ghosts().size(), 6u);
    expect_ghosts_match_split(with_three);

    Config four;
    four.num_of_quanta = 8;
    four.blocks = {{F, 2}, {A, 2}, {L, 2}, {F, 2}};
    const AdaptiveTessarinCache with_four = build(four);
    // Four blocks give 4 * 3 = 12 ordered pairs. Checking the first and last pins both ends of the
    // order, (0,1) and (3,2).
    EXPECT_EQ(with_four.get_moves().size(), 12u);
    EXPECT_EQ(with_four.get_moves().front(), std::make_pair(std::uint64_t{0}, std::uint64_t{1}));
    EXPECT_EQ(with_four.get_moves().back(), std::make_pair(std::uint64_t{3}, std::uint64_t{2}));
}

TEST(GhostMoves, MovesTheShadowCannotMakeAreInert) {
    // Each split leaves at least one block empty. For 0, 4, 0 just (1,0) and (1,2) can be made,
    // while 1, 3, 0 rules out only the two moves out of block 2.
    for (const std::vector<std::uint64_t>& split :
         {std::vector<std::uint64_t>{0, 4, 0}, {4, 0, 0}, {0, 2, 2}, {1, 3, 0}}) {
        Config c;
        c.blocks = {{F, split[0]}, {A, split[1]}, {L, split[2]}};
        const AdaptiveTessarinCache cache = build(c);
        SCOPED_TRACE(cache.get_current_config());
        expect_ghosts_match_split(cache);
    }
}

// --------------------------------------------------------------- sampling

TEST(Sampling, RateOneReplaysEveryKey) {
    Config c;
    c.sample_rate = 1;
    AdaptiveTessarinCache cache = build(c);
    // Twenty keys stay below the 32 entries the shadow holds at rate 1, so a key missing later was
    // not replayed, rather than evicted. The cache is not full either, so no decision rebuilds the
    // ghosts in between.
    for (std::uint64_t key = 1; key <= 20; ++key) {
        EXPECT_TRUE(cache.is_sampled(key));
        cache.insert_item(key, 1.0, 1);
    }
    EXPECT_TRUE(cache.is_sampled(UINT64_MAX));
    for (std::uint64_t key = 1; key <= 20; ++key) {
        EXPECT_TRUE(cache.shadow().contains(key)) << key;
        for (const auto& ghost : cache.ghosts())
            if (!ghost.is_dummy()) EXPECT_TRUE(ghost.contains(key)) << key;
    }
}

TEST(Sampling, ShadowSeesExactlyTheSampledKeys) {
    Config c;
    c.capacity = 1024;
    c.num_of_quanta = 4;
    // At rate 8 a quantum shrinks from 256 entries to 32, so the shadow has room for 128. About
    // 600 / 8 = 75 keys should be sampled, which the two size checks below hold between 40 and
    // 128.
    c.sample_rate = 8;  // the shadow: 4 quanta of 32
    c.blocks = {{F, 2}, {F, 2}};
    AdaptiveTessarinCache cache = build(c);
    std::set<std::uint64_t> expected;
    for (std::uint64_t key = 1; key <= 600; ++key) {
        cache.insert_item(key, 1.0, 1);
        if (sampled(key, c.seed, c.sample_rate)) expected.insert(key);
    }
    ASSERT_GT(expected.size(), 40u);
    ASSERT_LT(expected.size(), 128u);  // all fit in the shadow
    EXPECT_EQ(key_set(cache.shadow().keys()), expected);
    // No check for inert ghosts is needed: with split 2, 2 both moves are possible, and 600
    // inserts do not fill 1024 entries, so the split cannot have changed.
    for (const auto& ghost : cache.ghosts()) EXPECT_EQ(key_set(ghost.keys()), expected);
    for (const std::uint64_t key :
         {std::uint64_t{0}, std::uint64_t{1} << 40, std::uint64_t{0xFFFFFFFF00000000}, UINT64_MAX})
        EXPECT_EQ(cache.is_sampled(key), sampled(key, c.seed, c.sample_rate)) << key;
}

// The sampling hash is XXH3's 8-byte path written out: it agrees with the
// library on keys from all over the 64 bits, for seeds that differ in either half.
TEST(Sampling, AgreesWithXxh3) {
    std::mt19937_64 draw(7);
    for (const std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{42}, std::uint64_t{0xFFFFFFFF00000000},
                                     std::uint64_t{0x0123456789ABCDEF}, UINT64_MAX}) {
        // These rates look at the lowest 1, 6 and 12 bits of the hash, so a mismatch confined to
        // the bits above would go unnoticed at the smaller ones.
        for (const std::uint64_t rate : {2u, 64u, 4096u}) {
            Config c;
            // Large enough for the highest rate: 65536 entries in 4 quanta leave 16384 each, and
            // 16384 / 4096 = 4 entries per quantum in the shadow.
            c.capacity = 1 << 16;
            c.sample_rate = rate;
            c.seed = seed;
            c.blocks = {{F, 2}, {F, 2}};
            const AdaptiveTessarinCache cache = build(c);
            for (std::uint64_t key : {std::uint64_t{0}, std::uint64_t{1}, UINT64_MAX, std::uint64_t{1} << 63})
                EXPECT_EQ(cache.is_sampled(key), sampled(key, seed, rate)) << key;
            for (int i = 0; i < 20000; ++i) {
                // A shift by 0 to 63 spreads the keys over all widths; unshifted draws would
                // almost never have a zero high half. The left operand of a shift is evaluated
                // first, so the two draws have a fixed order and the keys are repeatable.
                const std::uint64_t key = draw() >> (draw() % 64);  // small keys as well as wide ones
                ASSERT_EQ(cache.is_sampled(key), sampled(key, seed, rate)) << key << " seed " << seed;
            }
        }
    }
}

// ------------------------------------------------------- decision windows

TEST(DecisionWindow, ZeroDecidesOnEveryInsertOnceFull) {
    Config c;
    c.decision_window_multiplier = 0;
    AdaptiveTessarinCache cache = build(c);
    EXPECT_EQ(cache.get_decision_window(), 0u);
    // Stops one entry short of full: although a window of 0 is met at each insert, no decision may
    // come before the 32nd entry.
    for (std::uint64_t key = 1; key < 32; ++key) cache.insert_item(key, 1.0, 1);
    EXPECT_EQ(cache.get_decisions(), 0u);
    EXPECT_EQ(cache.get_access_count(), 31u);
    cache.insert_item(32, 1.0, 1);  // now full
    EXPECT_EQ(cache.get_decisions(), 1u);
    EXPECT_EQ(cache.get_access_count(), 0u);
    for (std::uint64_t key = 33; key < 40; ++key) {
        cache.insert_item(key, 1.0, 1);
        // Key 32 made the first decision and each later insert adds one, so key 33 gives 2 and key
        // 39 gives 8.
        EXPECT_EQ(cache.get_decisions(), key - 31);
        EXPECT_EQ(cache.get_access_count(), 0u);
    }
    cache.get_item(39);
    EXPECT_EQ(cache.get_decisions(), 8u);  // lookups never decide
    EXPECT_EQ(cache.get_access_count(), 1u);
}

TEST(DecisionWindow, CounterGrowsPastTheWindowUntilTheCacheIsFull) {
    AdaptiveTessarinCache cache = build(Config{});
    ASSERT_EQ(cache.get_decision_window(), 32u);
    cache.insert_item(1, 1.0, 1);
    // One insert and 40 hits already exceed the window of 32, but with a single entry held the
    // cache is far from full.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(cache.get_item(1));
    for (std::uint64_t key = 2; key < 32; ++key) cache.insert_item(key, 1.0, 1);
    // 1 insert, 40 lookups and 30 more inserts make 71. The 32nd distinct key fills the cache and
    // decides at once, since the window has long been passed, and the counter restarts from 0 with
    // nothing carried over.
    EXPECT_EQ(cache.get_access_count(), 71u);
    EXPECT_EQ(cache.get_decisions(), 0u);
    cache.insert_item(32, 1.0, 1);
    EXPECT_EQ(cache.get_decisions(), 1u);
    EXPECT_EQ(cache.get_access_count(), 0u);
    // From now on a decision every 32 accesses.
    for (std::uint64_t key = 33; key < 64; ++key) cache.insert_item(key, 1.0, 1);
    EXPECT_EQ(cache.get_decisions(), 1u);
    cache.insert_item(64, 1.0, 1);
    EXPECT_EQ(cache.get_decisions(), 2u);
}

TEST(DecisionWindow, LookupsAloneNeverDecide) {
    Config c;
    c.sample_rate = 2;
    AdaptiveTessarinCache cache = build(c);
    for (std::uint64_t key = 1; key <= 32; ++key) cache.insert_item(key, 1.0 + key, key);
    // The insert of key 32 filled the cache with 32 accesses counted, so a decision has been made
    // by now. Count and split are taken here as the baseline for the lookups.
    const std::uint64_t decisions = cache.get_decisions();
    const std::string split = cache.get_current_config();
    for (int round = 0; round < 20; ++round)
        for (std::uint64_t key = 1; key <= 32; ++key) ASSERT_TRUE(cache.get_item(key));
    EXPECT_EQ(cache.get_decisions(), decisions);
    EXPECT_EQ(cache.get_current_config(), split);
    // 20 rounds of 32 hits reach 640, twenty windows' worth, yet it takes the insert below to turn
    // them into a single decision.
    EXPECT_EQ(cache.get_access_count(), 640u);
    cache.insert_item(100, 1.0, 1);  // the next insert does
    EXPECT_EQ(cache.get_decisions(), decisions + 1);
    EXPECT_EQ(cache.get_access_count(), 0u);
}

// --------------------------------------------------------- decision rules

// Sample rate 1 and FIFO blocks: the shadow is the main cache's twin, and every
// ghost behaves as one FIFO of the same total size, so the best ghost's cost
// always equals the main cache's. Equal is not better: nothing moves.
TEST(DecisionRule, EqualCostMovesNothing) {
    Config c;
    c.sample_rate = 1;
    AdaptiveTessarinCache cache = build(c);
    std::mt19937_64 random(5);
    for (int i = 0; i < 3000; ++i) {
        // 80 possible keys against 32 entries keep misses and evictions coming, so costs are above
        // zero when compared. Lookups of absent keys do nothing.
        const std::uint64_t key = random() % 80;
        if (random() % 4 == 0) cache.get_item(key);
        else cache.insert_item(key, static_cast<double>(random() % 7) + 0.5, random() % 5 + 1);
    }
    // Shows that the rule was really applied many times; without decisions, zero adopted moves
    // would prove nothing.
    EXPECT_GT(cache.get_decisions(), 50u);
    EXPECT_EQ(cache.get_adopted_moves(), 0u);
    EXPECT_EQ(cache.get_current_config(), "FIFO: 2, FIFO: 1, FIFO: 1\n");
}

// Split 0, 2, 2: the ghosts of moves (0,1) and (0,2) are inert. The shadow sees
// four cheap sampled keys, every live ghost misses each of them once, so all
// four live ghosts cost exactly 1.0; the main cache also takes expensive
// unsampled keys. The lowest index among the tied live ghosts wins: (1,0).
TEST(DecisionRule, TieGoesToTheLowestLiveGhost) {
    Config c;
    c.sample_rate = 2;
    c.blocks = {{F, 0}, {F, 2}, {F, 2}};
    AdaptiveTessarinCache cache = build(c);
    ASSERT_TRUE(cache.ghosts()[0].is_dummy());
    ASSERT_TRUE(cache.ghosts()[1].is_dummy());
    for (const std::uint64_t key : keys_where(true, 4, c)) cache.insert_item(key, 1.0, 1);
    const std::vector<std::uint64_t> expensive = keys_where(false, 28, c);
    // The last expensive key is held back: 4 + 27 = 31 entries leave the cache one short of full,
    // so the ghosts' costs can be read before the decision resets them.
    for (std::size_t i = 0; i + 1 < expensive.size(); ++i) cache.insert_item(expensive[i], 10.0, 1);
    ASSERT_EQ(cache.get_decisions(), 0u);
    // Four misses of cost 1.0 and size 1 over four accesses give 4 / 4 = 1.0 for each live ghost.
    // The main cache will stand at (4 * 1 + 28 * 10) / 32 = 8.875, clearly above, so a move is due
    // and only the tie is left to settle.
    for (std::size_t k = 2; k < 6; ++k) EXPECT_EQ(cache.ghosts()[k].get_timeframe_aggregated_cost(), 1.0);
    cache.insert_item(expensive.back(), 10.0, 1);
    // That 32nd insert filled the cache and decided.
    EXPECT_EQ(cache.get_decisions(), 1u);
    EXPECT_EQ(cache.get_adopted_moves(), 1u);
    // Index 2 is move (1,0), which turns 0, 2, 2 into 1, 1, 2. Block 0 now has a quantum, so the
    // two formerly inert ghosts come alive.
    EXPECT_EQ(cache.get_current_config(), "FIFO: 1, FIFO: 1, FIFO: 2\n");
    expect_ghosts_match_split(cache);
    for (const auto& ghost : cache.ghosts())
        if (!ghost.is_dummy()) EXPECT_EQ(ghost.get_timeframe_aggregated_cost(), kLargest);  // rebuilt
}

// Ghosts that counted nothing report the largest finite cost and are never
// chosen, even when the main cache's cost is infinite.
TEST(DecisionRule, GhostsWithoutAccessesAreNeverChosen) {
    Config c;
    c.sample_rate = 1024;
    AdaptiveTessarinCache cache = build(c);
    // 4 * 1e308 overflows a double to +infinity, which is above even kLargest. Comparing main cost
    // with best cost alone would then allow a move; what prevents it is that a ghost at kLargest
    // is never accepted as best. The 96 inserts fill three windows of 32.
    for (const std::uint64_t key : keys_where(false, 96, c)) cache.insert_item(key, 1e308, 4);  // miss cost +inf
    EXPECT_EQ(cache.get_decisions(), 3u);
    EXPECT_EQ(cache.get_adopted_moves(), 0u);
    EXPECT_EQ(cache.get_current_config(), "FIFO: 2, FIFO: 1, FIFO: 1\n");
    EXPECT_EQ(cache.shadow().size(), 0u);
}

// A NaN cost in the main cache is never above the best ghost's.
TEST(DecisionRule, NanMainCostMovesNothing) {
    Config c;
    c.sample_rate = 2;
    AdaptiveTessarinCache cache = build(c);
    for (const std::uint64_t key : keys_where(true, 4, c)) cache.insert_item(key, 1.0, 1);
    const auto unsampled = keys_where(false, 28, c);
    // One NaN is enough: every sum it enters stays NaN, whatever is added later. The live ghosts,
    // which see just the four sampled keys, cost 1.0, and NaN > 1.0 is false. A test written as
    // "not below or equal" would move here.
    cache.insert_item(unsampled[0], std::nan(""), 1);
    for (std::size_t i = 1; i < unsampled.size(); ++i) cache.insert_item(unsampled[i], 10.0, 1);
    EXPECT_EQ(cache.get_decisions(), 1u);
    EXPECT_EQ(cache.get_adopted_moves(), 0u);
    EXPECT_EQ(cache.get_current_config(), "FIFO: 2, FIFO: 1, FIFO: 1\n");
}

// A workload on all three policies. Each deciding insert uses an unsampled key,
// so the ghosts' costs read just before it are the ones the decision compares:
// whenever a move is adopted it must be the cheapest ghost's (lowest index on
// a tie), and the ghosts are then rebuilt around the new split.
TEST(DecisionRule, AdoptedMovesAreTheCheapestGhosts) {
    Config c;
    c.capacity = 256;
    c.num_of_quanta = 8;
    c.sample_rate = 4;
    c.blocks = {{F, 3}, {A, 3}, {L, 2}};
    AdaptiveTessarinCache cache = build(c);
    // Starting at 1,000,000 keeps these keys clear of the workload's, which lie below 1500, so a
    // deciding insert always brings a new key. At most 40000 / 256, about 156, are used, well
    // within the 400.
    const std::vector<std::uint64_t> deciders = keys_where(false, 400, c, 1'000'000);
    std::size_t next_decider = 0;
    std::mt19937_64 random(11);
    std::set<std::string> splits = {cache.get_current_config()};
    std::uint64_t checked_adoptions = 0;

    for (int i = 0; i < 40000 && next_decider < deciders.size(); ++i) {
        // Predicts whether the next insert decides: the cache is full and this access would be
        // number 256 of the window. Lookups cannot decide, so the prediction concerns inserts
        // alone.
        const bool decides = cache.size() == cache.capacity() && cache.get_access_count() + 1 >= 256;
        if (!decides) {
            // Recent keys come back often; cost depends on the key.
            const std::uint64_t key = random() % 3 == 0 ? random() % 1500 : 1000 + random() % 200;
            // Deriving cost and size from the key gives a key the same value each time it returns.
            // Key 1007, for instance, costs 1 + 7 = 8 with size 2 + 1 = 3.
            const Value value{1.0 + static_cast<double>(key % 10), key % 3 + 1};
            // The held check comes first, so a lookup is always a hit and an absent key is
            // inserted instead.
            if (random() % 5 == 0 && cache.contains(key)) cache.get_item(key);
            else cache.insert_item(key, value.first, value.second);
            continue;
        }
        // Repeats the choice from outside: strictly lower costs win, so ties stay with the lowest
        // index, and best remains empty if no ghost has counted anything.
        std::optional<std::size_t> best;
        double best_cost = kLargest;
        for (std::size_t k = 0; k < cache.ghosts().size(); ++k) {
            const double cost = cache.ghosts()[k].get_timeframe_aggregated_cost();
            if (cost < best_cost) {
                best_cost = cost;
                best = k;
            }
        }
        // A copy, not a reference, since it must still show the split from before the insert. It
        // is changed only if a move was adopted, so the comparison further down also proves that a
        // decision without adoption left the split alone.
        std::vector<std::uint64_t> split = cache.main().get_block_quanta();
        const std::uint64_t decisions = cache.get_decisions();
        const std::uint64_t adopted = cache.get_adopted_moves();
        cache.insert_item(deciders[next_decider++], 5.0, 2);
        ASSERT_EQ(cache.get_decisions(), decisions + 1);
        if (cache.get_adopted_moves() != adopted) {
            ASSERT_EQ(cache.get_adopted_moves(), adopted + 1);
            ++checked_adoptions;
            ASSERT_TRUE(best.has_value());
            --split[cache.get_moves()[*best].first];
            ++split[cache.get_moves()[*best].second];
        }
        ASSERT_EQ(cache.main().get_block_quanta(), split);
        expect_ghosts_match_split(cache);
        splits.insert(cache.get_current_config());
    }
    // The checks on an adopted move run only when one happens; these bounds make sure the workload
    // led to several, with different splits.
    EXPECT_GE(checked_adoptions, 3u);
    EXPECT_GE(splits.size(), 3u);
}

// --------------------------------------------------------- ghost rebuilds

// The shadow's and every ghost's entries by block and slot, split and whether inert.
std::vector<std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>>> ghost_states(
    const AdaptiveTessarinCache& cache) {
    std::vector<std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>>> states;
    // Asking for the ghosts completes any rebuild still pending, so calling this function changes
    // how far a lazily rebuilding controller has got. The shadow is appended last.
    std::vector<TessarinCacheProxy> caches = cache.ghosts();
    caches.push_back(cache.shadow());
    for (const TessarinCacheProxy& ghost : caches) {
        // Blocks are walked on a copy, leaving the controller's caches untouched. Keys go in block
        // by block and slot by slot, so equal lists mean equal order too, provided the splits and
        // contents agree.
        TessarinCache copy = ghost.wrapped();
        std::vector<std::uint64_t> keys;
        for (std::uint64_t b = 0; b < copy.get_num_blocks(); ++b)
            for (std::uint64_t i = 0; i < copy.block(b).size(); ++i) keys.push_back(copy.block(b).get_entry(i).key);
        std::vector<std::uint64_t> split = copy.get_block_quanta();
        // The inert flag rides along as one more number, 0 or 1, after the quanta, so plain vector
        // equality covers it.
        split.push_back(ghost.is_dummy());
        states.emplace_back(std::move(keys), std::move(split));
    }
    return states;
}

// After a move the ghosts are rebuilt over the following requests, and the
// sampled accesses meanwhile wait for the last rebuild. That must not show:
// a controller whose ghosts are read after every request (which rebuilds them
// at once) decides, moves and ends like one never asked.
TEST(GhostRebuild, SpreadOverLaterRequestsIsUnobservable) {
    // Each row changes only how work is prepared or spread out. The lazy and eager controllers in
    // one round share the same settings, and results are not compared across rows.
    const struct {
        const char* name;
        bool source_only;
        std::uint64_t move_entries_per_request;
    } modes[] = {{"every block", false, 0}, {"source only", true, 0}, {"main cache's moves spread", true, 2}};
    for (const auto& [name, source_only, per_request] : modes) {
        SCOPED_TRACE(name);
        CacheSettings cache;
        cache.capacity = 64;
        cache.num_of_quanta = 8;
        cache.sample_rate = 4;
        cache.aging_window_multiplier = 10;
        cache.seed = 3;
        cache.sample_size = 4;
        cache.logical_clock = true;  // both controllers stamp alike
        cache.prepare_source_only = source_only;
        cache.move_entries_per_request = per_request;
        cache.blocks = {{F, 2}, {A, 4}, {L, 2}};
        ControllerSettings controller;
        controller.capacity = cache.capacity;
        controller.num_of_blocks = cache.blocks.size();
        controller.seed = cache.seed;
        controller.decision_window = cache.capacity;
        controller.sample_rate = cache.sample_rate;
        AdaptiveTessarinCache lazy(cache, controller), eager(cache, controller);

        std::mt19937_64 engine(5);
        for (int step = 0; step < 30000; ++step) {
            // A third of the requests go to 40 hot keys and the rest to 400 others, against a
            // capacity of 64, so windows fill steadily and ghosts differ in what they miss.
            const std::uint64_t key = engine() % 3 == 0 ? engine() % 40 : 40 + engine() % 400;
            const Value value{1.0 + static_cast<double>(key % 7), 1};
            for (AdaptiveTessarinCache* c : {&lazy, &eager}) {
                // Each controller answers for itself whether the key is held. Should the two drift
                // apart, one would hit where the other inserts, and their counters and contents
                // would show it.
                if (c->get_item(key)) continue;
                c->insert_item(key, value.first, value.second);
                while (c->should_evict()) c->evict_item();
            }
            // Called for its effect alone: it makes the eager controller finish its rebuild after
            // every request, before the next one arrives.
            static_cast<void>(eager.ghosts());
            // Comparing forces the lazy controller to catch up as well, so it is done rarely;
            // between two comparisons the rebuilds are left to spread over thousands of requests.
            if (step % 5000 == 0) ASSERT_EQ(ghost_states(lazy), ghost_states(eager)) << "step " << step;
        }
        // Without an adopted move no ghosts would be rebuilt around a new split, and the two
        // controllers would agree trivially.
        EXPECT_GT(eager.get_adopted_moves(), 0u);
        EXPECT_EQ(lazy.get_decisions(), eager.get_decisions());
        EXPECT_EQ(lazy.get_adopted_moves(), eager.get_adopted_moves());
        EXPECT_EQ(lazy.main().get_block_quanta(), eager.main().get_block_quanta());
        // Sorted because just the set of keys held by the main caches is compared here, not their
        // order.
        std::vector<std::uint64_t> lazy_keys = lazy.keys(), eager_keys = eager.keys();
        std::sort(lazy_keys.begin(), lazy_keys.end());
        std::sort(eager_keys.begin(), eager_keys.end());
        EXPECT_EQ(lazy_keys, eager_keys);
        EXPECT_EQ(ghost_states(lazy), ghost_states(eager));
    }
}

// ------------------------------------------------------------ the rest

// Two blocks, one quantum each: four cheap sampled keys and expensive unsampled
// ones make both ghosts cost 1.0, and the tie adopts ghost 0's move (0,1).
// Block 0 then holds nothing, so ghost 0 is inert around a copy of the shadow
// that holds those four entries; clear must leave that copy alone.
TEST(Clear, EmptiesEveryLiveCacheAndKeepsSplitModesAndCounter) {
    Config c;
    c.num_of_quanta = 2;
    c.sample_rate = 2;
    c.blocks = {{F, 1}, {F, 1}};
    AdaptiveTessarinCache cache = build(c);
    // Together 32 inserts fill the cache, and the last of them decides. The main cache costs 284 /
    // 32 = 8.875 against 1.0 for both ghosts.
    for (const std::uint64_t key : keys_where(true, 4, c)) cache.insert_item(key, 1.0, 1);
    for (const std::uint64_t key : keys_where(false, 28, c)) cache.insert_item(key, 10.0, 1);
    ASSERT_EQ(cache.get_adopted_moves(), 1u);
    ASSERT_EQ(cache.get_current_config(), "FIFO: 0, FIFO: 2\n");
    ASSERT_TRUE(cache.ghosts()[0].is_dummy());
    ASSERT_EQ(cache.ghosts()[0].wrapped().size(), 4u);
    // Three more sampled keys put something new into the shadow and bring the access counter to 3
    // after the decision reset it. The counter check after clear would otherwise compare 0 with 0.
    // Starting from 5000 picks new keys.
    for (const std::uint64_t key : keys_where(true, 3, c, 5000)) cache.insert_item(key, 1.0, 1);
    const std::string split = cache.get_current_config();
    const std::uint64_t accesses = cache.get_access_count();
    std::vector<bool> modes;
    // Holds sizes for inert ghosts only, in ghost order. The loop after clear walks the ghosts in
    // the same order and advances its own index just on inert ones, so the two stay aligned.
    std::vector<std::uint64_t> inert_sizes;
    for (const auto& ghost : cache.ghosts()) {
        modes.push_back(ghost.is_dummy());
        if (ghost.is_dummy()) inert_sizes.push_back(ghost.wrapped().size());
    }
    ASSERT_GT(cache.shadow().size(), 0u);

    cache.clear();
    EXPECT_TRUE(cache.empty());
    EXPECT_EQ(cache.shadow().size(), 0u);
    EXPECT_EQ(cache.get_current_config(), split);
    // Clear empties the caches but does not start a new window: accesses made before it still
    // count towards the next decision.
    EXPECT_EQ(cache.get_access_count(), accesses);
    std::size_t inert = 0;
    for (std::size_t k = 0; k < cache.ghosts().size(); ++k) {
        EXPECT_EQ(cache.ghosts()[k].is_dummy(), modes[k]);
        if (modes[k]) EXPECT_EQ(cache.ghosts()[k].wrapped().size(), inert_sizes[inert++]);  // untouched
        else EXPECT_EQ(cache.ghosts()[k].size(), 0u);
    }
    expect_ghosts_match_split(cache);
}

// What the main cache gave up waits in its evicted list, handed out newest
// first; taking it is no access. (The module's popitem adds its sentinel.)
TEST(EvictedList, NewestFirst) {
    Config c;
    c.capacity = 8;
    c.blocks = {{F, 2}, {F, 2}};
    AdaptiveTessarinCache cache = build(c);
    // Eight entries fit, so keys 9, 10 and 11 push out 1, 2 and 3 in that order; newest first then
    // means 3, 2, 1. Key 3 must come back with cost 1.5 and size 30, which shows that the values
    // travel with the key.
    for (std::uint64_t key = 1; key <= 11; ++key) cache.insert_item(key, 0.5 * static_cast<double>(key), key * 10);
    const std::uint64_t accesses = cache.get_access_count();
    for (std::uint64_t key : {3, 2, 1}) {
        ASSERT_TRUE(cache.should_evict());
        const EntryData popped = cache.evict_item();
        EXPECT_EQ(popped.key, key);
        EXPECT_EQ((Value{popped.cost, popped.size}), (Value{0.5 * static_cast<double>(key), key * 10}));
    }
    EXPECT_FALSE(cache.should_evict());
    EXPECT_EQ(cache.size(), 8u);
    EXPECT_EQ(cache.get_access_count(), accesses);
}

TEST(Lookup, AbsentKeysChangeNothing) {
    Config c;
    c.sample_rate = 1;  // any replay would reach the shadow and the ghosts
    AdaptiveTessarinCache cache = build(c);
    for (std::uint64_t key = 1; key <= 10; ++key) cache.insert_item(key, 2.0, 3);
    cache.get_item(4);
    const std::uint64_t accesses = cache.get_access_count();
    const double main_cost = cache.main().get_timeframe_aggregated_cost();
    // The estimate is compared with itself before and after, not with zero, because a sketch may
    // count other keys into the same places.
    const std::uint32_t estimate = cache.main().get_sketch().estimate(99);
    std::vector<double> ghost_costs;
    for (const auto& ghost : cache.ghosts()) ghost_costs.push_back(ghost.get_timeframe_aggregated_cost());

    EXPECT_EQ(cache.get_item(99), nullptr);

    EXPECT_EQ(cache.get_access_count(), accesses);
    EXPECT_EQ(cache.main().get_timeframe_aggregated_cost(), main_cost);
    EXPECT_EQ(cache.main().get_sketch().estimate(99), estimate);
    EXPECT_FALSE(cache.contains(99));
    EXPECT_FALSE(cache.shadow().contains(99));
    for (std::size_t k = 0; k < cache.ghosts().size(); ++k) {
        EXPECT_EQ(cache.ghosts()[k].get_timeframe_aggregated_cost(), ghost_costs[k]);
        EXPECT_FALSE(cache.ghosts()[k].contains(99));
    }
    ASSERT_NE(cache.get_item(4), nullptr);
    EXPECT_EQ((Value{cache.get_item(4)->cost, cache.get_item(4)->size}), (Value{2.0, 3}));
    // The three successful lookups of key 4 just above, one in the first check and two in the
    // second, are counted. The failed lookup of 99 is not.
    EXPECT_EQ(cache.get_access_count(), accesses + 3);
}

// ---------------------------------------------------- model of a FIFO chain

// A chain of FIFO blocks, block by block: what the controller's caches must do
// when every block is FIFO. Slots are positions in each block's deque.
struct ChainModel {
    struct Entry {
        std::uint64_t key;
        double cost;
        std::uint64_t size;
    };

    // Block i holds at most quanta[i] * quantum_size entries. The front of each deque is the
    // oldest entry, so slot 0 leaves first.
    std::uint64_t quantum_size = 0;
    std::vector<std::uint64_t> quanta;
    std::vector<std::deque<Entry>> blocks;
    // Must name exactly the keys in the deques: membership and size are read from here, not from
    // the blocks.
    std::map<std::uint64_t, std::size_t> block_of;  // key -> block
    // Newest eviction at the back, so taking from the back gives the order in which the controller
    // hands them out.
    std::vector<Entry> evicted;
    std::uint64_t accesses = 0;
    double total_cost = 0;

    ChainModel(std::uint64_t quantum, std::vector<std::uint64_t> split)
        : quantum_size(quantum), quanta(std::move(split)), blocks(quanta.size()) {}

    bool contains(std::uint64_t key) const { return block_of.contains(key); }
    std::uint64_t size() const { return block_of.size(); }

    // The key must be held, since at() throws for an absent one. The pointer is good only until
    // the deque changes.
    Entry* find(std::uint64_t key) {
        for (Entry& e : blocks[block_of.at(key)])
            if (e.key == key) return &e;
        return nullptr;
    }

    // A hit counts as an access and moves nothing, because FIFO order depends on insertion alone.
    // It lowers the mean cost by raising the divisor.
    void get(std::uint64_t) { ++accesses; }

    void insert(std::uint64_t key, double cost, std::uint64_t size) {
        ++accesses;
        if (contains(key)) {  // the main cache updates a held key in place
            Entry* e = find(key);
            e->cost = cost;
            e->size = size;
            return;
        }
        // Only a miss adds cost, weighted by size. An update of a held key has returned by now,
        // having raised just the access count.
        total_cost = static_cast<double>(size) * cost + total_cost;
        // The new entry enters the first usable block, and each full block passes its oldest on to
        // the next. With two blocks of one entry, [a] and [b], inserting c leaves [c] and [a], and
        // b is carried out of the end.
        Entry carried{key, cost, size};
        bool carrying = true;
        for (std::size_t i = 0; i < blocks.size() && carrying; ++i) {
            // A block without quanta is passed over, so the entry goes straight on to the next one
            // that can hold anything.
            if (quanta[i] * quantum_size == 0) continue;
            block_of[carried.key] = i;
            if (blocks[i].size() < quanta[i] * quantum_size) {
                blocks[i].push_back(carried);
                carrying = false;
            } else {
                const Entry oldest = blocks[i].front();
                blocks[i].pop_front();
                blocks[i].push_back(carried);
                carried = oldest;
            }
        }
        // Something still carried after the last block is evicted, except the new key itself: that
        // happens only if no block has room at all, and then the key was never entered in
        // block_of.
        if (carrying && carried.key != key) {
            block_of.erase(carried.key);
            evicted.push_back(carried);
        }
    }

    void move(std::uint64_t from, std::uint64_t to) {
        // Moves the oldest entries, up to one quantum's worth: with quanta of 8, a block of 10
        // gives up 8 and keeps 2, and a block of 5 gives up all 5. What stays fits the reduced
        // block, and the extra quantum makes room in the target.
        const std::size_t n = std::min<std::size_t>(quantum_size, blocks[from].size());
        for (std::size_t i = 0; i < n; ++i) {
            block_of[blocks[from].front().key] = to;
            // The moved entries keep their order among themselves and join behind the target's
            // own, so they leave after everything already there.
            blocks[to].push_back(blocks[from].front());
            blocks[from].pop_front();
        }
        // Unsigned, so the caller must make sure the source has a quantum; at 0 this would wrap to
        // a huge number.
        --quanta[from];
        ++quanta[to];
    }

    // Mean miss cost per access since the last reset. Two misses of cost 3 and size 1 with two
    // hits give 6 / 4 = 1.5.
    double cost() const { return accesses == 0 ? kLargest : total_cost / static_cast<double>(accesses); }
    void reset() {
        accesses = 0;
        total_cost = 0;
    }
    // Keeps entries and split but starts with clean statistics, so a ghost is judged only on what
    // it sees after the rebuild.
    ChainModel fresh_copy() const {
        ChainModel copy = *this;
        copy.evicted.clear();
        copy.reset();
        return copy;
    }
};

struct ControllerModel {
    ChainModel main, shadow;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> moves;
    // Runs parallel to moves: index k in one belongs to index k in the other.
    std::vector<std::optional<ChainModel>> ghosts;  // nullopt: inert
    std::uint64_t capacity, num_of_quanta, window, seed, rate;
    std::uint64_t access_count = 0, decisions = 0, adopted = 0;

    // A shadow quantum is a main quantum divided by the rate, for example 256 / 8 / 4 = 8 entries,
    // while the split in quanta is the same for both. The rebuild comes last since it needs the
    // moves and the shadow.
    explicit ControllerModel(const Config& c)
        : main(c.capacity / c.num_of_quanta, split_of(c)),
          shadow(c.capacity / c.num_of_quanta / c.sample_rate, split_of(c)),
          capacity(c.capacity),
          num_of_quanta(c.num_of_quanta),
          window(c.capacity * c.decision_window_multiplier),
          seed(c.seed),
          rate(c.sample_rate) {
        for (std::uint64_t from = 0; from < c.blocks.size(); ++from)
            for (std::uint64_t to = 0; to < c.blocks.size(); ++to)
                if (from != to) moves.emplace_back(from, to);
        rebuild();
    }

    static std::vector<std::uint64_t> split_of(const Config& c) {
        std::vector<std::uint64_t> split;
        for (const BlockSpec& b : c.blocks) split.push_back(b.initial_quanta);
        return split;
    }

    void rebuild() {
        // Discards every old ghost first, so one whose move is no longer possible ends up inert
        // instead of keeping its former contents.
        ghosts.assign(moves.size(), std::nullopt);
        for (std::size_t k = 0; k < moves.size(); ++k) {
            const auto [from, to] = moves[k];
            if (shadow.quanta[from] == 0 || shadow.quanta[to] >= num_of_quanta) continue;
            ghosts[k] = shadow.fresh_copy();
            ghosts[k]->move(from, to);
        }
    }

    static void replay(ChainModel& cache, std::uint64_t key, Value value) {
        // A held key counts as a plain access here and keeps its old cost and size, whereas the
        // main cache updates them. The ghosts' costs do not suffer, because a stored cost is never
        // added again.
        if (cache.contains(key)) {
            cache.get(key);
            return;
        }
        cache.insert(key, value.first, value.second);
        // An insert evicts at most one entry, so a single removal keeps the list empty. Nobody
        // collects evictions from the shadow or the ghosts.
        if (!cache.evicted.empty()) cache.evicted.pop_back();
    }

    void replay_sampled(std::uint64_t key, Value value) {
        if (!sampled(key, seed, rate)) return;
        replay(shadow, key, value);
        for (auto& ghost : ghosts)
            if (ghost) replay(*ghost, key, value);
    }

    void insert(std::uint64_t key, Value value) {
        ++access_count;
        // The order matters: the sampled copies are replayed before the decision, so the ghosts
        // have counted this very access when their costs are compared. Both conditions are needed,
        // a finished window and a full main cache.
        main.insert(key, value.first, value.second);
        replay_sampled(key, value);
        if (access_count >= window && main.size() == capacity) decide();
    }

    std::optional<Value> lookup(std::uint64_t key) {
        // An absent key returns before anything is counted, so neither the window nor any cost
        // notices it.
        if (!main.contains(key)) return std::nullopt;
        ++access_count;
        main.get(key);
        const ChainModel::Entry* e = main.find(key);
        const Value value{e->cost, e->size};
        replay_sampled(key, value);
        return value;
    }

    void decide() {
        ++decisions;
        access_count = 0;
        // Read before the reset on the next line, which would turn it into kLargest.
        const double main_cost = main.cost();
        main.reset();
        double best_cost = kLargest;
        std::optional<std::size_t> best;
        for (std::size_t k = 0; k < ghosts.size(); ++k) {
            const double cost = ghosts[k] ? ghosts[k]->cost() : kLargest;
            // Ghosts are reset at every decision, adopted or not, so each window is judged by its
            // own costs. The shadow's own cost takes no part in the choice.
            if (ghosts[k]) ghosts[k]->reset();
            if (cost < best_cost) {
                best_cost = cost;
                best = k;
            }
        }
        // Negating "greater" rather than writing "less or equal" makes a NaN main cost end here
        // too. Equal costs also stop, so a move must promise a real gain.
        if (!best || !(main_cost > best_cost)) return;
        ++adopted;
        // Main and shadow make the same move to keep their splits equal, and the shadow goes
        // before the rebuild because every ghost is copied from it.
        main.move(moves[*best].first, moves[*best].second);
        shadow.move(moves[*best].first, moves[*best].second);
        rebuild();
    }
};

// Every entry of the model sits at the same block and slot in the cache.
void expect_same_layout(const TessarinCache& cache, const ChainModel& model, const char* which) {
    SCOPED_TRACE(which);
    ASSERT_EQ(cache.get_block_quanta(), model.quanta);
    // With equal sizes, finding each model entry at its own place below also rules out extra
    // entries in the cache.
    ASSERT_EQ(cache.size(), model.size());
    for (std::size_t b = 0; b < model.blocks.size(); ++b) {
        for (std::size_t s = 0; s < model.blocks[b].size(); ++s) {
            const auto position = cache.position_of(model.blocks[b][s].key);
            ASSERT_TRUE(position.has_value()) << "key " << model.blocks[b][s].key;
            ASSERT_EQ(position->block, b) << "key " << model.blocks[b][s].key;
            ASSERT_EQ(position->slot, s) << "key " << model.blocks[b][s].key;
        }
    }
}

void expect_same_state(const AdaptiveTessarinCache& cache, const ControllerModel& model) {
    ASSERT_EQ(cache.get_access_count(), model.access_count);
    ASSERT_EQ(cache.get_decisions(), model.decisions);
    ASSERT_EQ(cache.get_adopted_moves(), model.adopted);
    expect_same_layout(cache.main(), model.main, "main");
    expect_same_layout(cache.shadow().wrapped(), model.shadow, "shadow");
    for (std::size_t k = 0; k < model.ghosts.size(); ++k) {
        SCOPED_TRACE(testing::Message() << "ghost " << k);
        // A ghost that is inert on both sides is not looked into further, as the model keeps no
        // contents for it.
        ASSERT_EQ(cache.ghosts()[k].is_dummy(), !model.ghosts[k].has_value());
        if (!model.ghosts[k]) continue;
        expect_same_layout(cache.ghosts()[k].wrapped(), *model.ghosts[k], "live ghost");
        // Exact equality is possible because the replay's costs are multiples of 0.5 and its sizes
        // small integers: their products and sums have no rounding error, and both sides then do
        // the same division.
        ASSERT_EQ(cache.ghosts()[k].get_timeframe_aggregated_cost(), model.ghosts[k]->cost());
    }
}

void expect_same_evictions(AdaptiveTessarinCache& cache, ControllerModel& model) {
    // Evictions pile up between calls, so emptying both lists together checks their order as well
    // as their contents. Anything left in the cache's list afterwards is an eviction the model did
    // not predict.
    while (!model.main.evicted.empty()) {
        const ChainModel::Entry e = model.main.evicted.back();
        model.main.evicted.pop_back();
        ASSERT_TRUE(cache.should_evict());
        const EntryData evicted = cache.evict_item();
        ASSERT_EQ(evicted.key, e.key);
        ASSERT_EQ((Value{evicted.cost, evicted.size}), (Value{e.cost, e.size}));
    }
    ASSERT_FALSE(cache.should_evict()) << "an eviction the model did not make";
}

TEST(FifoChainReplay, MatchesTheModelStepByStep) {
    Config c;
    c.capacity = 256;
    c.num_of_quanta = 8;  // quanta of 32; 8 in the shadow
    c.sample_rate = 4;
    c.decision_window_multiplier = 1;
    c.seed = 0x9E3779B97F4A7C15ULL;
    c.blocks = {{F, 3}, {F, 3}, {F, 2}};
    AdaptiveTessarinCache cache = build(c);
    // Built from the same Config and given the same requests, the model should never differ; the
    // check that follows covers the empty state before the first one.
    ControllerModel model(c);
    expect_same_state(cache, model);

    std::mt19937_64 random(20240601);
    std::set<std::vector<std::uint64_t>> splits;
    for (int step = 0; step < 30000; ++step) {
        SCOPED_TRACE(testing::Message() << "step " << step);
        // Three quarters of the keys come from 400 values and the rest from 3000, against 256
        // entries: enough repeats for hits and enough strangers for evictions.
        const std::uint64_t key = random() % 4 == 0 ? random() % 3000 : random() % 400;
        // Noted before the request, so that a decision made by it triggers the full comparison
        // straight away.
        const std::uint64_t decisions = model.decisions;
        if (random() % 5 == 0) {
            const EntryData* entry = cache.get_item(key);
            // The lookup in the model is a step of the replay too, not just an expected value: it
            // counts the access and replays a sampled key. A miss must be a miss on both sides.
            ASSERT_EQ(entry ? std::optional<Value>(Value{entry->cost, entry->size}) : std::nullopt, model.lookup(key));
        } else {
            const Value value{0.5 * static_cast<double>(random() % 9 + 1), random() % 6 + 1};
            cache.insert_item(key, value.first, value.second);
            model.insert(key, value);
        }
        ASSERT_EQ(cache.size(), model.main.size());
        ASSERT_EQ(cache.get_access_count(), model.access_count);
        ASSERT_EQ(cache.get_decisions(), model.decisions);
        if (model.decisions != decisions || step % 97 == 0) {
            // A fatal failure inside a helper returns from the helper only. The wrapper ends the
            // test there, instead of letting thousands of later steps fail in its wake.
            ASSERT_NO_FATAL_FAILURE(expect_same_state(cache, model));
            splits.insert(model.main.quanta);
        }
        if (step % 50 == 0) ASSERT_NO_FATAL_FAILURE(expect_same_evictions(cache, model));
    }
    ASSERT_NO_FATAL_FAILURE(expect_same_evictions(cache, model));
    // The workload must have exercised the decision both ways.
    EXPECT_GT(model.decisions, 50u);
    // Moves must have been adopted, but not at every decision, so both outcomes were compared with
    // the controller.
    EXPECT_GE(model.adopted, 5u);
    EXPECT_LT(model.adopted, model.decisions);
    EXPECT_GE(splits.size(), 3u);
}

}  // namespace
}  // namespace tessarin
