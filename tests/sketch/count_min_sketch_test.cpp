#include "sketch/count_min_sketch.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessarin {
namespace {

constexpr std::uint32_t kNoEstimate = 0xffffffffu;

std::uint32_t column(const CountMinSketch& sketch, std::uint64_t key, std::uint32_t row) {
    return sketch.hash(key, row) % sketch.get_width();
}

struct DimensionCase {
    double error, probability;
    std::uint32_t width, depth;
};

void PrintTo(const DimensionCase& c, std::ostream* os) {
    *os << "error " << c.error << ", probability " << c.probability;
}

class CountMinSketchDimensions : public ::testing::TestWithParam<DimensionCase> {};

TEST_P(CountMinSketchDimensions, FollowErrorAndProbability) {
    const DimensionCase& c = GetParam();
    const CountMinSketch sketch(c.error, c.probability, 1);
    EXPECT_EQ(sketch.get_width(), c.width);
    EXPECT_EQ(sketch.get_depth(), c.depth);
    EXPECT_EQ(sketch.get_seeds().size(), c.depth);
}

// width = ceil(2 / error), depth = ceil(log2(1 / (1 - probability)))
INSTANTIATE_TEST_SUITE_P(Examples, CountMinSketchDimensions,
                         ::testing::Values(DimensionCase{0.01, 0.99, 200, 7}, DimensionCase{0.001, 0.999, 2000, 10},
                                           DimensionCase{0.3, 0.9, 7, 4}, DimensionCase{2.0, 0.5, 1, 1},
                                           DimensionCase{0.01, 0.0, 200, 0}, DimensionCase{0.5, 0.75, 4, 2}),
                         [](const ::testing::TestParamInfo<DimensionCase>& info) {
                             return "Width" + std::to_string(info.param.width) + "Depth" +
                                    std::to_string(info.param.depth);
                         });

// Row seeds are drawn uniformly from 1 .. 2^32 - 2 with the standard library's
// distribution over an MT19937 engine seeded with the low 32 bits of the seed.
TEST(CountMinSketch, RowSeedsComeFromTheSeededEngine) {
    const std::uint64_t seed = 0x0000000900c0ffeeu;
    const CountMinSketch sketch(0.01, 0.999, seed);

    std::mt19937 engine(0x00c0ffeeu);
    std::uniform_int_distribution<std::uint32_t> draw(1, 0xfffffffeu);
    std::vector<std::uint32_t> expected;
    while (expected.size() < 10) expected.push_back(draw(engine));
    EXPECT_EQ(sketch.get_seeds(), expected);

    const CountMinSketch same(0.01, 0.999, 0x00c0ffeeu);
    EXPECT_EQ(same.get_seeds(), sketch.get_seeds());
    EXPECT_EQ(same.get_width(), sketch.get_width());
    EXPECT_EQ(same.get_depth(), sketch.get_depth());
    EXPECT_NE(CountMinSketch(0.01, 0.999, 12345).get_seeds(), sketch.get_seeds());
}

TEST(CountMinSketch, CountsEachKeyOnItsOwn) {
    CountMinSketch sketch(0.001, 0.999, 3);
    for (std::uint64_t key : {0ull, 1ull, 42ull, ~0ull}) EXPECT_EQ(sketch.estimate(key), 0u);
    for (int i = 0; i < 3; ++i) sketch.add(42);
    sketch.add(7);
    EXPECT_EQ(sketch.estimate(42), 3u);
    EXPECT_EQ(sketch.estimate(7), 1u);
    EXPECT_EQ(sketch.estimate(43), 0u);
}

// Conservative update: an add raises only the counters that hold the key's
// minimum. `probe` reads the counter that it shares with `key` in row 0,
// because `raiser` has lifted its row-1 counter out of the way.
TEST(CountMinSketch, ConservativeUpdateRaisesOnlyTheLowestCounters) {
    CountMinSketch sketch(0.01, 0.7, 5);  // 2 rows of 200 counters
    ASSERT_EQ(sketch.get_depth(), 2u);
    auto same = [&](std::uint64_t a, std::uint64_t b, std::uint32_t row) {
        return column(sketch, a, row) == column(sketch, b, row);
    };
    const std::uint64_t probe = 1;
    std::uint64_t raiser = 2;
    while (!same(raiser, probe, 1) || same(raiser, probe, 0)) ++raiser;
    std::uint64_t key = 2;
    while (!same(key, probe, 0) || same(key, probe, 1)) ++key;

    for (int i = 0; i < 3; ++i) sketch.add(probe);
    for (int i = 0; i < 7; ++i) sketch.add(raiser);
    ASSERT_EQ(sketch.estimate(raiser), 7u);
    ASSERT_EQ(sketch.estimate(probe), 3u);
    ASSERT_EQ(sketch.estimate(key), 0u);

    for (std::uint32_t n = 1; n <= 3; ++n) {
        sketch.add(key);
        EXPECT_EQ(sketch.estimate(key), n);
        EXPECT_EQ(sketch.estimate(probe), 3u) << "the shared counter must stay while above the key's minimum";
    }
    sketch.add(key);  // both counters of `key` are 3 now, and both rise
    EXPECT_EQ(sketch.estimate(key), 4u);
    EXPECT_EQ(sketch.estimate(probe), 4u);
}

// Whatever the width, a key's counter is the one at hash % width: a key that
// shares it with a counted key reads its count, the others read 0.
TEST(CountMinSketch, CounterSitsAtHashModuloWidth) {
    for (const double error : {2.0, 2.0 / 3, 0.01, 2.0 / ((1 << 20) + 7)}) {
        CountMinSketch sketch(error, 0.5, 11);  // one row
        ASSERT_EQ(sketch.get_depth(), 1u);
        const std::uint64_t counted = 12345;
        for (int i = 0; i < 3; ++i) sketch.add(counted);
        std::uint64_t sharer = counted + 1;
        while (column(sketch, sharer, 0) != column(sketch, counted, 0)) ++sharer;
        EXPECT_EQ(sketch.estimate(sharer), 3u) << "width " << sketch.get_width();
        sketch.set_counter(counted, 0, 9);
        EXPECT_EQ(sketch.get_counter(sharer, 0), 9u);
        sketch.set_counter(counted, 0, 3);
        for (std::uint64_t key = 0; key < 1000; ++key) {
            sketch.prefetch(key);  // changes nothing
            const bool shared = column(sketch, key, 0) == column(sketch, counted, 0);
            ASSERT_EQ(sketch.estimate(key), shared ? 3u : 0u) << "width " << sketch.get_width() << ", key " << key;
        }
    }
}

// Aging halves every counter (dropping the low bit).
TEST(CountMinSketch, ReduceHalvesEveryCounter) {
    CountMinSketch sketch(0.01, 0.99, 8);
    for (int i = 0; i < 3; ++i) sketch.add(1);
    for (int i = 0; i < 8; ++i) sketch.add(2);
    sketch.add(3);

    sketch.reduce();
    EXPECT_EQ(sketch.estimate(1), 1u);
    EXPECT_EQ(sketch.estimate(2), 4u);
    EXPECT_EQ(sketch.estimate(3), 0u);

    sketch.reduce();
    EXPECT_EQ(sketch.estimate(2), 2u);
    sketch.add(2);
    EXPECT_EQ(sketch.estimate(2), 3u);
}

// A hot key's counters stop at the top instead of wrapping round to zero.
TEST(CountMinSketch, CountersSaturate) {
    CountMinSketch sketch(0.01, 0.99, 8);
    constexpr std::uint32_t kTop = 0xFFFFFFFFu;
    for (std::uint32_t row = 0; row < sketch.get_depth(); ++row) sketch.set_counter(5, row, kTop - 1);
    sketch.add(5);
    EXPECT_EQ(sketch.estimate(5), kTop);
    sketch.add(5);
    EXPECT_EQ(sketch.estimate(5), kTop);
    sketch.reduce();
    EXPECT_EQ(sketch.estimate(5), kTop >> 1);
}

// 16-bit counters count exactly as 32-bit ones (same columns, conservative
// update, halving) until a counter reaches 65,535, where it stays; copies keep
// the width.
TEST(CountMinSketch, NarrowCountersAgreeUntilTheySaturate) {
    CountMinSketch wide(2.0 / 64, 0.75, 21);  // 2 rows of 64: plenty of shared counters
    CountMinSketch narrow(2.0 / 64, 0.75, 21, 16);
    ASSERT_EQ(narrow.get_counter_bits(), 16u);
    std::mt19937_64 draw(3);
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t key = draw() % 500;
        wide.add(key);
        narrow.add(key);
        if (i % 5000 == 4999) {
            wide.reduce();
            narrow.reduce();
        }
    }
    std::vector<std::uint64_t> keys(600);
    for (std::uint64_t k = 0; k < keys.size(); ++k) keys[k] = k;
    std::vector<std::uint32_t> many(keys.size());
    narrow.estimate_many(keys.data(), keys.size(), many.data());
    for (const std::uint64_t key : keys) {
        ASSERT_EQ(narrow.estimate(key), wide.estimate(key)) << key;
        ASSERT_EQ(many[key], wide.estimate(key)) << key;
    }

    constexpr std::uint32_t kTop = 0xFFFFu;
    for (std::uint32_t row = 0; row < narrow.get_depth(); ++row) narrow.set_counter(5, row, kTop - 1);
    narrow.add(5);
    EXPECT_EQ(narrow.estimate(5), kTop);
    narrow.add(5);
    EXPECT_EQ(narrow.estimate(5), kTop) << "a saturated counter must not wrap to 0";
    CountMinSketch copy = narrow;
    narrow.reduce();
    EXPECT_EQ(narrow.estimate(5), kTop >> 1);
    EXPECT_EQ(copy.get_counter_bits(), 16u);
    EXPECT_EQ(copy.estimate(5), kTop);
}

TEST(CountMinSketch, WithoutRowsCountsNothing) {
    CountMinSketch empty;
    CountMinSketch rowless(0.01, 0.0, 1);
    for (CountMinSketch* sketch : {&empty, &rowless}) {
        SCOPED_TRACE(sketch == &empty ? "default-constructed" : "probability 0");
        EXPECT_EQ(sketch->get_depth(), 0u);
        EXPECT_EQ(sketch->estimate(5), kNoEstimate);
        sketch->add(5);
        sketch->reduce();
        EXPECT_EQ(sketch->estimate(5), kNoEstimate);
        EXPECT_EQ(sketch->estimate(6), kNoEstimate);
    }
    EXPECT_EQ(empty.get_width(), 0u);
    EXPECT_EQ(rowless.get_width(), 200u);
}

TEST(CountMinSketch, CopiesAndAssignmentsAreIndependent) {
    CountMinSketch source(0.01, 0.99, 4);
    for (int i = 0; i < 5; ++i) source.add(10);
    source.add(11);

    CountMinSketch copy(source);
    CountMinSketch assigned;  // as the cache's default-constructed member
    assigned = source;
    CountMinSketch overwritten(0.5, 0.5, 99);
    overwritten.add(10);
    overwritten = source;

    for (CountMinSketch* sketch : {&copy, &assigned, &overwritten}) {
        EXPECT_EQ(sketch->get_width(), source.get_width());
        EXPECT_EQ(sketch->get_depth(), source.get_depth());
        EXPECT_EQ(sketch->get_seeds(), source.get_seeds());
        EXPECT_EQ(sketch->estimate(10), 5u);
        EXPECT_EQ(sketch->estimate(11), 1u);
        sketch->add(11);
    }
    EXPECT_EQ(source.estimate(11), 1u);
    source.add(10);
    EXPECT_EQ(copy.estimate(10), 5u);

    CountMinSketch& alias = source;
    source = alias;
    EXPECT_EQ(source.estimate(10), 6u);

    overwritten = CountMinSketch();
    EXPECT_EQ(overwritten.get_depth(), 0u);
    EXPECT_EQ(overwritten.estimate(10), kNoEstimate);
}

TEST(CountMinSketch, RowsHashKeysDifferently) {
    const CountMinSketch sketch(0.01, 0.99, 6);
    int same_column = 0;
    for (std::uint64_t key = 0; key < 2000; ++key) same_column += column(sketch, key, 0) == column(sketch, key, 1);
    EXPECT_LT(same_column, 50);  // about 10 expected from independent rows
}

// Counters sit at hash % width whatever the width, and a batch of estimates
// (deeper sketches than the batch handles included) equals one at a time.
// A table of counters kept by hand next to the sketch must agree with it.
TEST(CountMinSketch, CountersSitAtHashModuloWidthAndBatchesAgree) {
    const struct {
        double error, probability;
    } cases[] = {{2.0, 0.5}, {2.0 / 2.5, 0.9}, {2.0 / 6.5, 0.99}, {2.0 / 1000.5, 0.75}, {2.0 / 65536.5, 0.99999}};
    for (const auto& c : cases) {
        CountMinSketch sketch(c.error, c.probability, 17);
        const std::uint32_t width = sketch.get_width(), depth = sketch.get_depth();
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(depth));
        std::vector<std::vector<std::uint32_t>> table(depth, std::vector<std::uint32_t>(width, 0));
        std::mt19937_64 random(3);
        std::vector<std::uint64_t> keys;
        for (int i = 0; i < 3000; ++i)
            keys.push_back(i % 3 == 0 && !keys.empty() ? keys[random() % keys.size()] : random());
        for (std::uint64_t key : keys) {
            sketch.add(key);
            std::uint32_t minimum = kNoEstimate;
            for (std::uint32_t r = 0; r < depth; ++r) minimum = std::min(minimum, table[r][column(sketch, key, r)]);
            for (std::uint32_t r = 0; r < depth; ++r)
                if (table[r][column(sketch, key, r)] == minimum) ++table[r][column(sketch, key, r)];
        }
        std::vector<std::uint32_t> batch(keys.size());
        sketch.estimate_many(keys.data(), keys.size(), batch.data());
        for (std::size_t i = 0; i < keys.size(); ++i) {
            std::uint32_t expected = kNoEstimate;
            for (std::uint32_t r = 0; r < depth; ++r)
                expected = std::min(expected, table[r][column(sketch, keys[i], r)]);
            ASSERT_EQ(sketch.estimate(keys[i]), expected) << i;
            ASSERT_EQ(batch[i], expected) << i;
        }
    }
}

// Never below the true count, and within error x total for almost every key,
// also for keys that differ only in their high bits.
TEST(CountMinSketch, EstimatesBoundTrueCountsFromAbove) {
    CountMinSketch sketch(0.01, 0.99, 2024);
    std::mt19937_64 random(1);
    std::map<std::uint64_t, std::uint32_t> truth;
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < 600; ++i) {
        const std::uint64_t key = (i << 40) | 0x5555;
        const std::uint32_t times = 1 + static_cast<std::uint32_t>(random() % (i < 20 ? 200 : 5));
        for (std::uint32_t n = 0; n < times; ++n) sketch.add(key);
        truth[key] = times;
        total += times;
    }
    const double bound = 0.01 * static_cast<double>(total);
    int within = 0;
    for (const auto& [key, count] : truth) {
        const std::uint32_t estimate = sketch.estimate(key);
        ASSERT_GE(estimate, count) << key;
        within += estimate - count <= bound;
    }
    EXPECT_GE(within, 594);  // 99 % of the keys
}

}  // namespace
}  // namespace tessarin
