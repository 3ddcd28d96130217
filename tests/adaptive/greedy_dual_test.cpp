#include "adaptive/greedy_dual.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace tessarin {
namespace {

enum : std::uint64_t { A = 1, B, C, D, E };

struct Step {
    std::uint64_t key;
    double miss_cost;
    bool hit;
    double inflation;  // L after the request
};

void replay(GreedyDual& cache, const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cache.request(steps[i].key, steps[i].miss_cost), steps[i].hit);
        EXPECT_DOUBLE_EQ(cache.get_inflation(), steps[i].inflation);
    }
}

// Two entries. A's hit lifts it to L + 2 x 1 = 2 under GDSF but only to
// L + 1 = 1 under GDS; C and D then tie at H 4 (GDSF) and the older one goes.
TEST(GreedyDualTest, SizeFrequencyEvictsTheLowestPriorityAndRaisesInflationToIt) {
    GreedyDual cache(GreedyDual::Kind::size_frequency, 2);
    cache.keep_victims();
    replay(cache, {{A, 1, false, 0},   // H(A) = 1
                   {B, 3, false, 0},   // H(B) = 3
                   {A, 1, true, 0},    // f = 2: H(A) = 2
                   {C, 2, false, 2},   // A out, L = 2, H(C) = 4
                   {D, 1, false, 3},   // B out, L = 3, H(D) = 4
                   {E, 5, false, 4},   // C and D tie at 4: C, set first, goes
                   {D, 1, true, 4}});  // f = 2: H(D) = 4 + 2
    EXPECT_EQ(cache.victims(), (std::vector<std::uint64_t>{A, B, C}));
    EXPECT_DOUBLE_EQ(cache.priority_of(D), 6.0);
    EXPECT_DOUBLE_EQ(cache.priority_of(E), 9.0);
    EXPECT_EQ(cache.size(), 2u);
}

TEST(GreedyDualTest, SizeIgnoresFrequency) {
    GreedyDual cache(GreedyDual::Kind::size, 2);
    cache.keep_victims();
    replay(cache, {{A, 1, false, 0},    // H(A) = 1
                   {B, 3, false, 0},    // H(B) = 3
                   {A, 1, true, 0},     // H(A) = 0 + 1
                   {C, 2, false, 1},    // A out, L = 1, H(C) = 3
                   {D, 1, false, 3},    // B and C tie at 3: B goes, L = 3, H(D) = 4
                   {E, 5, false, 3}});  // C out (3), H(E) = 8
    EXPECT_EQ(cache.victims(), (std::vector<std::uint64_t>{A, B, C}));
    EXPECT_DOUBLE_EQ(cache.priority_of(E), 8.0);
}

// With unit costs GDS is LRU: a hit moves the key behind every other.
TEST(GreedyDualTest, SizeWithUnitCostsEvictsTheLeastRecentlyUsed) {
    GreedyDual cache(GreedyDual::Kind::size, 3);
    cache.keep_victims();
    for (std::uint64_t key : {A, B, C, A, D, B, E}) cache.request(key, 1.0);
    EXPECT_EQ(cache.victims(), (std::vector<std::uint64_t>{B, C, A}));
}

TEST(GreedyDualTest, RefusesZeroCapacity) {
    EXPECT_THROW(GreedyDual(GreedyDual::Kind::size, 0), std::invalid_argument);
}

}  // namespace
}  // namespace tessarin
