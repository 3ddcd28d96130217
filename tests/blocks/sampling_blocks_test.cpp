#include "blocks/sampling_blocks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blocks/block.hpp"
#include "blocks/entry.hpp"
#include "sketch/count_min_sketch.hpp"

namespace tessarin {
namespace {

using Keys = std::vector<std::uint64_t>;
constexpr std::uint64_t kArrayCapacity = 16;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The start of a window: uniform over 0 .. m-1 from 32-bit engine outputs by
// multiply-and-reject (the standard distribution's method for such ranges).
std::uint64_t draw(std::mt19937& engine, std::uint64_t m) {
    const std::uint64_t threshold = ((std::uint64_t{1} << 32) - m) % m;
    for (;;) {
        const std::uint64_t product = std::uint64_t{engine()} * m;
        if ((product & 0xffffffffu) >= threshold) return product >> 32;
    }
}

// A seed whose engine draws `start` first over `size` positions.
std::uint64_t seed_drawing_first(std::uint64_t size, std::uint64_t start) {
    for (std::uint32_t seed = 1;; ++seed) {
        std::mt19937 engine(seed);
        if (draw(engine, size) == start) return seed;
    }
}

Keys keys_of(TessarinBlock& block) {
    Keys keys;
    for (std::uint64_t i = 0; i < block.size(); ++i) keys.push_back(block.get_entry(i).key);
    return keys;
}

// ------------------------------------------------------------------- ALRU

ALRUBlock alru(std::uint64_t capacity, std::uint64_t seed, std::uint64_t sample_size) {
    return ALRUBlock(kArrayCapacity, kArrayCapacity, capacity, 1, seed, sample_size);
}

// Keys 1, 2, ... with the given last_access times, at indices 0, 1, ...
void fill_by_time(TessarinBlock& block, const std::vector<std::uint64_t>& times) {
    for (std::uint64_t i = 0; i < times.size(); ++i) block.insert_item({i + 1, 1.0, 1, times[i]});
}

struct AlruCase {
    const char* name;
    std::vector<std::uint64_t> times;  // the full block's last_access times
    std::uint64_t start;               // the random window start
    std::uint64_t sample_size;
    std::uint64_t offered_time;
    bool inserted;
    std::uint64_t victim;  // when inserted
};

// GoogleTest would otherwise print the case's bytes, padding included.
void PrintTo(const AlruCase& c, std::ostream* os) {
    *os << c.name;
}

class ALRUWindow : public ::testing::TestWithParam<AlruCase> {};

TEST_P(ALRUWindow, ReplacesTheOldestEntryOfTheWindowUnlessTheOfferIsOlder) {
    const AlruCase& c = GetParam();
    ALRUBlock block = alru(c.times.size(), seed_drawing_first(c.times.size(), c.start), c.sample_size);
    fill_by_time(block, c.times);
    ASSERT_TRUE(block.is_full());
    const EntryData offered{99, 2.0, 3, c.offered_time};

    const InsertResult result = block.insert_item(offered);

    if (c.inserted) {
        EXPECT_TRUE(result.inserted);
        EXPECT_EQ(result.position, c.victim);
        ASSERT_TRUE(result.evicted.has_value());
        EXPECT_EQ(result.evicted->key, c.victim + 1);
        EXPECT_EQ(result.evicted->last_access, c.times[c.victim]);
        EXPECT_EQ(block.get_entry(c.victim).last_access, c.offered_time);
        Keys keys;
        for (std::uint64_t i = 0; i < c.times.size(); ++i) keys.push_back(i == c.victim ? 99 : i + 1);
        EXPECT_EQ(keys_of(block), keys);
    } else {
        EXPECT_FALSE(result.inserted);
        EXPECT_EQ(result.position, kNoPosition);
        EXPECT_FALSE(result.evicted.has_value());
        Keys keys;
        for (std::uint64_t i = 0; i < c.times.size(); ++i) keys.push_back(i + 1);
        EXPECT_EQ(keys_of(block), keys);
    }
    EXPECT_EQ(block.size(), c.times.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, ALRUWindow,
                         ::testing::Values(
                             // window 3, 0 wraps past the end; 10 at index 1 lies outside it
                             AlruCase{"WindowWrapsToIndexZero", {50, 10, 40, 20}, 3, 2, 100, true, 3},
                             AlruCase{"WindowFromIndexOne", {50, 10, 40, 20}, 1, 2, 100, true, 1},
                             AlruCase{"OlderThanTheWindowIsRefused", {50, 10, 40, 20}, 3, 2, 19, false, 0},
                             AlruCase{"AsOldAsTheWindowsOldestIsAccepted", {50, 10, 40, 20}, 3, 2, 20, true, 3},
                             AlruCase{"SampleSizeZeroTakesTheDrawnEntry", {50, 10, 40, 20}, 2, 0, 45, true, 2},
                             AlruCase{"SampleSizeZeroStillRefusesOlder", {50, 10, 40, 20}, 2, 0, 39, false, 0},
                             AlruCase{"SampleLargerThanTheBlockSeesEveryEntry", {50, 10, 40, 20}, 2, 9, 10, true, 1},
                             AlruCase{"FirstOfEqualTimesInWindowOrderWins", {50, 10, 40, 10}, 2, 4, 60, true, 3},
                             AlruCase{"FirstOfEqualTimesFromIndexZero", {50, 10, 40, 10}, 0, 4, 60, true, 1},
                             AlruCase{"SingleEntryBlock", {7}, 0, 3, 7, true, 0}),
                         [](const ::testing::TestParamInfo<AlruCase>& info) { return std::string(info.param.name); });

// With a window of one entry the positions of successive replacements are the
// engine's draws: appends draw nothing, only the low 32 bits of the seed
// count, and a copy carries on with the same sequence.
TEST(ALRUBlock, FullBlockDrawsItsStartsFromTheSeededEngine) {
    const std::uint64_t seed = 0xabcdef00'12345678u;
    ALRUBlock block = alru(6, seed, 1);
    fill_by_time(block, {1, 1, 1, 1, 1, 1});

    std::mt19937 engine(0x12345678u);
    for (int i = 0; i < 40; ++i) {
        const InsertResult result = block.insert_item({100u + i, 1.0, 1, 1});
        ASSERT_TRUE(result.inserted);
        ASSERT_EQ(result.position, draw(engine, 6)) << "insert " << i;
    }

    ALRUBlock copy(block);
    for (int i = 0; i < 20; ++i) {
        const EntryData offered{200u + i, 1.0, 1, 1};
        ASSERT_EQ(copy.insert_item(offered).position, block.insert_item(offered).position);
    }
    EXPECT_EQ(keys_of(copy), keys_of(block));
}

TEST(ALRUBlock, RefusalAdvancesTheEngine) {
    ALRUBlock refusing = alru(4, 3, 1);
    ALRUBlock fresh = alru(4, 3, 1);
    fill_by_time(refusing, {10, 10, 10, 10});
    fill_by_time(fresh, {10, 10, 10, 10});
    std::mt19937 engine(3);
    const std::uint64_t first = draw(engine, 4);
    std::mt19937 lookahead = engine;
    ASSERT_NE(draw(lookahead, 4), first) << "pick a seed whose first two draws differ";

    EXPECT_FALSE(refusing.insert_item({50, 1.0, 1, 5}).inserted);
    EXPECT_EQ(refusing.insert_item({51, 1.0, 1, 10}).position, draw(engine, 4));
    EXPECT_EQ(fresh.insert_item({51, 1.0, 1, 10}).position, first);
}

TEST(ALRUBlock, PrepareForCopyKeepsTheMostRecentQuantumAtTheBack) {
    const std::vector<std::uint64_t> times{70, 20, 80, 10, 60, 30, 50, 40};
    ALRUBlock block(kArrayCapacity, kArrayCapacity, 2, 4, 1, 2);  // 4 quanta of 2
    fill_by_time(block, times);

    block.prepare_for_copy();

    EXPECT_EQ(block.get_arr().head(), 0u);
    std::vector<std::uint64_t> after;
    for (std::uint64_t i = 0; i < block.size(); ++i) {
        const EntryData& e = block.get_entry(i);
        EXPECT_EQ(e.last_access, times[e.key - 1]) << "entries must move whole";
        after.push_back(e.last_access);
    }
    std::vector<std::uint64_t> back(after.end() - 2, after.end());
    std::sort(back.begin(), back.end());
    EXPECT_EQ(back, (std::vector<std::uint64_t>{70, 80}));
    EXPECT_LE(*std::max_element(after.begin(), after.end() - 2), 60u);
    std::sort(after.begin(), after.end());
    std::vector<std::uint64_t> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(after, sorted);

    // The next quantum move gives away two of the less recently used entries.
    FIFOBlock destination(kArrayCapacity, kArrayCapacity, 2, 0);
    const QuantumMoveResult result = block.move_quanta_to(destination);
    ASSERT_EQ(result.moved.size(), 2u);
    for (std::uint64_t i = 0; i < 2; ++i) EXPECT_LE(destination.get_entry(i).last_access, 60u);
    EXPECT_EQ(result.remaining.size(), 6u);
    EXPECT_EQ(block.capacity(), 6u);
    for (std::uint64_t i = 0; i < result.remaining.size(); ++i) {
        EXPECT_EQ(result.remaining[i].first, block.get_entry(i).key);
        EXPECT_EQ(result.remaining[i].second, i);
    }
}

// Blocks large enough that the threshold is bracketed by a sample first; the
// time distributions include heavy ties, a skew and a sorted run that a
// systematic sample sees badly.
TEST(ALRUBlock, LargeBlocksSplitExactlyAtTheQuantum) {
    constexpr std::uint64_t kQuantum = 5000, kQuanta = 9, kEntries = kQuantum * kQuanta;
    std::mt19937_64 engine(5);
    const struct {
        const char* name;
        std::function<std::uint64_t(std::uint64_t)> time;
    } cases[] = {
        {"uniform", [&](std::uint64_t) { return engine() % 1000000; }},
        {"few distinct", [&](std::uint64_t) { return engine() % 3; }},
        {"skewed", [&](std::uint64_t) { return (engine() % 100 == 0) ? 1000 + engine() % 10000 : engine() % 50; }},
        {"sorted with a hot tail", [&](std::uint64_t i) { return i < kEntries - kQuantum / 2 ? i : 2 * kEntries + i; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint64_t> times;
        for (std::uint64_t i = 0; i < kEntries; ++i) times.push_back(c.time(i));
        std::vector<std::uint64_t> sorted = times;
        std::sort(sorted.begin(), sorted.end());

        for (const bool best_last : {true, false}) {
            ALRUBlock block(kEntries, kEntries, kQuantum, kQuanta, 1, 2);
            fill_by_time(block, times);
            if (best_last) block.prepare_for_copy();
            else block.prepare_to_give_quantum();
            std::vector<std::uint64_t> after;
            for (std::uint64_t i = 0; i < kEntries; ++i) {
                const EntryData& e = block.get_entry(i);
                ASSERT_EQ(e.last_access, times[e.key - 1]) << "entries must move whole";
                after.push_back(e.last_access);
            }
            const std::uint64_t p = best_last ? kEntries - kQuantum : kQuantum - 1;
            EXPECT_EQ(after[p], sorted[p]);
            EXPECT_LE(*std::max_element(after.begin(), after.begin() + p), sorted[p]);
            EXPECT_GE(*std::min_element(after.begin() + p, after.end()), sorted[p]);
        }
    }
}

// Fewer entries than a quantum: they all lie in the first quantum anyway, and
// the block leaves them where they are.
TEST(ALRUBlock, PrepareForCopyWithLessThanAQuantumKeepsTheOrder) {
    ALRUBlock block(kArrayCapacity, kArrayCapacity, 4, 2, 1, 2);
    fill_by_time(block, {30, 10, 20});
    block.prepare_for_copy();
    EXPECT_EQ(keys_of(block), (Keys{1, 2, 3}));
}

// --------------------------------------------------------- cost-aware LFU

// A sketch in which each of keys 1 .. 200 has been seen exactly once, so an
// entry's score is its size x cost.
class CostAwareLFUTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (std::uint64_t key = 1; key <= 200; ++key) sketch.add(key);
        for (std::uint64_t key = 1; key <= 200; ++key) ASSERT_EQ(sketch.estimate(key), 1u) << key;
    }

    CostAwareLFUBlock lfu(std::uint64_t capacity, std::uint64_t seed, std::uint64_t sample_size) {
        return CostAwareLFUBlock(kArrayCapacity, kArrayCapacity, capacity, 1, sketch, seed, sample_size);
    }

    // Keys 1, 2, ... with size 1 and the given costs, at indices 0, 1, ...
    static void fill_by_weight(TessarinBlock& block, const std::vector<double>& weights) {
        for (std::uint64_t i = 0; i < weights.size(); ++i) block.insert_item({i + 1, weights[i], 1, 0});
    }

    CountMinSketch sketch{0.001, 0.999, 11};
};

TEST_F(CostAwareLFUTest, ScoreIsSizeTimesCostTimesEstimate) {
    CostAwareLFUBlock block = lfu(4, 1, 2);
    EXPECT_EQ(block.get_type(), "CostAwareLFU");
    EXPECT_EQ(block.score({1, 2.0, 3, 0}), 6.0);
    EXPECT_EQ(block.score({1, 2.0, 0, 0}), 0.0);
    // size is converted as an unsigned value
    EXPECT_EQ(block.score({1, 1.0, ~std::uint64_t{0}, 0}), 18446744073709551615.0);
    for (int i = 0; i < 4; ++i) sketch.add(2);
    EXPECT_EQ(block.score({2, 1.5, 2, 0}), 15.0);
    EXPECT_EQ(block.score({100000, 1.5, 2, 0}), 0.0);  // never seen
}

struct LfuCase {
    const char* name;
    std::vector<double> weights;  // size x cost of the full block's entries
    std::uint64_t start;
    std::uint64_t sample_size;
    double offered_weight;
    bool inserted;
    std::uint64_t victim;
};

void PrintTo(const LfuCase& c, std::ostream* os) {
    *os << c.name;
}

class CostAwareLFUWindow : public CostAwareLFUTest, public ::testing::WithParamInterface<LfuCase> {};

TEST_P(CostAwareLFUWindow, ReplacesTheLowestScoreOfTheWindowUnlessTheOfferScoresLower) {
    const LfuCase& c = GetParam();
    CostAwareLFUBlock block = lfu(c.weights.size(), seed_drawing_first(c.weights.size(), c.start), c.sample_size);
    fill_by_weight(block, c.weights);
    ASSERT_TRUE(block.is_full());

    const InsertResult result = block.insert_item({100, c.offered_weight, 1, 0});

    Keys keys;
    for (std::uint64_t i = 0; i < c.weights.size(); ++i) keys.push_back(c.inserted && i == c.victim ? 100 : i + 1);
    EXPECT_EQ(keys_of(block), keys);
    EXPECT_EQ(result.inserted, c.inserted);
    if (c.inserted) {
        EXPECT_EQ(result.position, c.victim);
        ASSERT_TRUE(result.evicted.has_value());
        EXPECT_EQ(result.evicted->key, c.victim + 1);
    } else {
        EXPECT_EQ(result.position, kNoPosition);
        EXPECT_FALSE(result.evicted.has_value());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CostAwareLFUWindow,
                         ::testing::Values(
                             // window 1, 2, 0
                             LfuCase{"LowestOfTheWindowIsReplaced", {6, 2, 9}, 1, 3, 5, true, 1},
                             LfuCase{"LowerScoringOfferIsRefused", {6, 2, 9}, 1, 3, 1, false, 0},
                             LfuCase{"EqualScoreIsAccepted", {6, 2, 9}, 1, 3, 2, true, 1},
                             // window 2, 0: the 2 at index 1 is not seen
                             LfuCase{"WindowWrapsToIndexZero", {6, 2, 9}, 2, 2, 7, true, 0},
                             LfuCase{"SampleSizeZeroTakesTheDrawnEntry", {6, 2, 9}, 2, 0, 9, true, 2},
                             LfuCase{"SampleSizeZeroStillRefusesLower", {6, 2, 9}, 2, 0, 8.5, false, 0},
                             LfuCase{"SampleLargerThanTheBlockSeesEveryEntry", {6, 2, 9}, 2, 7, 3, true, 1},
                             LfuCase{"ZeroScoreIsTheVictim", {6, 0, 9, 4}, 2, 4, 0, true, 1},
                             LfuCase{"FirstZeroInWindowOrderWins", {6, 0, 9, 0}, 2, 4, 1, true, 3},
                             LfuCase{"NaNNeverBecomesTheLowest", {4, kNaN, 9}, 0, 3, 1, false, 0},
                             LfuCase{"NaNAtTheStartIsNeverReplaced", {kNaN, 4, 9}, 0, 3, 1, true, 0},
                             LfuCase{"NaNOfferIsAccepted", {6, 2, 9}, 1, 3, kNaN, true, 1}),
                         [](const ::testing::TestParamInfo<LfuCase>& info) { return std::string(info.param.name); });

// With strict admission a tie with the victim is refused too (the entry that
// is already in stays), in both scoring blocks; a higher score still enters.
TEST_F(CostAwareLFUTest, StrictAdmissionRefusesAnOfferThatOnlyTiesTheVictim) {
    CostAwareLFUBlock lfu_block(kArrayCapacity, kArrayCapacity, 3, 1, sketch, 1, 3, true);
    GreedyDualBlock greedy_dual_block(kArrayCapacity, kArrayCapacity, 3, 1, sketch, 1, 3, 0, true);
    for (TessarinBlock* block :
         {static_cast<TessarinBlock*>(&lfu_block), static_cast<TessarinBlock*>(&greedy_dual_block)}) {
        fill_by_weight(*block, {6, 2, 9});
        EXPECT_FALSE(block->insert_item({100, 2.0, 1, 0}).inserted) << block->get_type();
        EXPECT_EQ(keys_of(*block), (Keys{1, 2, 3}));
        const InsertResult higher = block->insert_item({101, 2.5, 1, 0});
        ASSERT_TRUE(higher.inserted) << block->get_type();
        EXPECT_EQ(higher.evicted->key, 2u);
    }
    CostAwareLFUBlock copy(lfu_block, sketch);
    EXPECT_FALSE(copy.insert_item({102, 2.5, 1, 0}).inserted);
}

TEST_F(CostAwareLFUTest, FrequentKeysOutscoreRareOnesOfTheSameWeight) {
    CostAwareLFUBlock block = lfu(2, 5, 2);
    fill_by_weight(block, {1, 1});
    sketch.add(1);
    sketch.add(1);  // key 1 scores 3, key 2 scores 1

    const InsertResult kept_frequent = block.insert_item({3, 1.0, 1, 0});
    EXPECT_EQ(kept_frequent.evicted->key, 2u);
    EXPECT_FALSE(block.insert_item({4, 0.5, 1, 0}).inserted);  // 0.5 < min(3, 1)
    EXPECT_EQ(keys_of(block), (Keys{1, 3}));
}

TEST_F(CostAwareLFUTest, PrepareForCopyKeepsTheHighestScoringQuantumAtTheBack) {
    const std::vector<double> weights{5, 60, 1, 40, 20, 3};
    CostAwareLFUBlock block(kArrayCapacity, kArrayCapacity, 2, 3, sketch, 1, 2);
    fill_by_weight(block, weights);
    sketch.add(6);
    sketch.add(6);
    sketch.add(6);
    sketch.add(6);  // key 6 now scores 3 x 5 = 15, still below 20

    block.prepare_for_copy();

    std::vector<double> scores;
    for (std::uint64_t i = 0; i < block.size(); ++i) scores.push_back(block.score(block.get_entry(i)));
    std::vector<double> back(scores.end() - 2, scores.end());
    std::sort(back.begin(), back.end());
    EXPECT_EQ(back, (std::vector<double>{40, 60}));
    EXPECT_LE(*std::max_element(scores.begin(), scores.end() - 2), 20.0);
    std::vector<std::uint64_t> keys = keys_of(block);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (Keys{1, 2, 3, 4, 5, 6}));
}

// A copy keeps the random state but scores with the sketch it is given: here
// one in which key 2 has become frequent.
TEST_F(CostAwareLFUTest, CopyScoresWithItsOwnSketchAndContinuesTheDraws) {
    CostAwareLFUBlock block = lfu(3, 9, 3);
    fill_by_weight(block, {6, 2, 9});
    CountMinSketch other = sketch;
    for (int i = 0; i < 9; ++i) other.add(2);  // key 2 scores 20 there

    CostAwareLFUBlock copy(block, other);
    EXPECT_EQ(keys_of(copy), (Keys{1, 2, 3}));
    EXPECT_EQ(copy.get_sample_size(), 3u);
    EXPECT_EQ(block.insert_item({100, 7, 1, 0}).evicted->key, 2u);
    EXPECT_EQ(copy.insert_item({100, 7, 1, 0}).evicted->key, 1u);

    // Window of one, equal scores: positions are the engine's draws.
    CostAwareLFUBlock drawing = lfu(4, 21, 1);
    fill_by_weight(drawing, {1, 1, 1, 1});
    std::mt19937 engine(21);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(drawing.insert_item({1, 1, 1, 0}).position, draw(engine, 4));
    CostAwareLFUBlock continued(drawing, sketch);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(continued.insert_item({1, 1, 1, 0}).position, draw(engine, 4));
}

// ------------------------------------------------------------- GreedyDual

// Every key estimated once, epochs of one clock unit, windows over the whole block.
class GreedyDualTest : public CostAwareLFUTest {
protected:
    GreedyDualBlock greedy_dual(std::uint64_t capacity) {
        return GreedyDualBlock(kArrayCapacity, kArrayCapacity, capacity, 1, sketch, 3, capacity, 0);
    }
};

// Priorities: L when last accessed + size x cost x estimate. Whichever leaves,
// victim or refused offer, sets L; an entry keeps the L of its access time.
TEST_F(GreedyDualTest, EvictsTheLowestPriorityAndInflatesToIt) {
    GreedyDualBlock block = greedy_dual(2);
    EXPECT_EQ(block.get_type(), "GreedyDual");
    block.insert_item({1, 3.0, 1, 1});  // H 3
    block.insert_item({2, 5.0, 1, 2});  // H 5
    EXPECT_EQ(block.get_inflation(), 0.0);

    InsertResult taken = block.insert_item({3, 4.0, 1, 3});
    ASSERT_TRUE(taken.inserted);
    EXPECT_EQ(taken.evicted->key, 1u);
    EXPECT_EQ(block.get_inflation(), 3.0);
    EXPECT_EQ(block.score(block.get_entry(taken.position)), 7.0);  // accessed at L 3

    // Key 2 (H 0 + 5) is the window's lowest; the offer scores 3 + 1 and is refused.
    EXPECT_FALSE(block.insert_item({4, 1.0, 1, 4}).inserted);
    EXPECT_EQ(block.get_inflation(), 4.0);
    EXPECT_EQ(block.score(block.get_entry(0)), 7.0);  // key 3 still at the L of time 3
    EXPECT_EQ(block.inflation_at(2), 0.0);

    // Now an offer at L 4 with weight 2 outranks key 2.
    taken = block.insert_item({5, 2.0, 1, 5});
    ASSERT_TRUE(taken.inserted);
    EXPECT_EQ(taken.evicted->key, 2u);
    EXPECT_EQ(block.get_inflation(), 5.0);
    EXPECT_EQ(keys_of(block), (Keys{3, 5}));
}

TEST_F(GreedyDualTest, CopiesKeepTheInflationAndClearForgetsIt) {
    GreedyDualBlock block = greedy_dual(1);
    block.insert_item({1, 2.0, 1, 1});
    block.insert_item({2, 3.0, 1, 2});  // key 1 leaves: L 2
    CountMinSketch other = sketch;
    GreedyDualBlock copy(block, other);
    EXPECT_EQ(copy.get_inflation(), 2.0);
    EXPECT_EQ(copy.score(copy.get_entry(0)), block.score(block.get_entry(0)));
    GreedyDualBlock assigned = greedy_dual(1);
    assigned = block;
    EXPECT_EQ(assigned.inflation_at(1), 0.0);
    EXPECT_EQ(assigned.inflation_at(2), 2.0);

    block.clear();
    EXPECT_EQ(block.get_inflation(), 0.0);
    EXPECT_EQ(block.inflation_at(1), 0.0);
}

// An entry older than the history takes the oldest L kept.
TEST_F(GreedyDualTest, EntriesOlderThanTheHistoryTakeItsOldestInflation) {
    GreedyDualBlock block = greedy_dual(1);
    block.insert_item({1, 1.0, 1, 0});
    for (std::uint64_t t = 1; t <= GreedyDualBlock::kEpochs + 10; ++t) block.insert_item({t + 1, 1.0, 1, t});
    const std::uint64_t now = GreedyDualBlock::kEpochs + 10;
    EXPECT_EQ(block.inflation_at(0), block.inflation_at(now - GreedyDualBlock::kEpochs + 1));
    EXPECT_LT(block.inflation_at(0), block.inflation_at(now - 1));
}

}  // namespace
}  // namespace tessarin
