#include "cache/memory_estimate.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tessarin {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = 1024.0 * kMiB;

struct Shape {
    std::uint64_t capacity = 1024;
    std::uint64_t blocks = 3;
    std::uint64_t sample_rate = 8;
    double error = 0.01;
};

double estimate(const Shape& shape) {
    CacheSettings cache;
    cache.capacity = shape.capacity;
    cache.num_of_quanta = 16;
    cache.sample_rate = shape.sample_rate;
    cache.error = shape.error;
    cache.probability = 0.99;
    cache.blocks.assign(shape.blocks, BlockSpec{});  // the estimate does not depend on the kinds
    ControllerSettings controller;
    controller.capacity = shape.capacity;
    controller.num_of_blocks = shape.blocks;
    controller.sample_rate = shape.sample_rate;
    return estimate_memory(cache, controller).total();
}

// The magnitudes measured on built caches: the package default stays small;
// many blocks grow with the cube of their number (every ghost has every
// block, each sampling block with its random engine); a tiny sketch error
// costs a sketch per cache.
TEST(MemoryEstimate, FollowsWhatBuildingTakes) {
    EXPECT_LT(estimate({}), 1 * kMiB);
    const double hundred_blocks = estimate({.blocks = 100});
    EXPECT_GT(hundred_blocks, 3 * kGiB);
    EXPECT_LT(hundred_blocks, 12 * kGiB);
    // 20 ALRU blocks on 64 entries took 40 MiB once built: engines, not entries.
    EXPECT_GT(estimate({.capacity = 64, .blocks = 20}), 38 * kMiB);
    EXPECT_LT(estimate({.capacity = 64, .blocks = 20}), 60 * kMiB);
    EXPECT_NEAR(estimate({.blocks = 20}) / estimate({.blocks = 10}), 8.0, 1.0);
    EXPECT_GT(estimate({.error = 1e-7}), 4 * kGiB);
    EXPECT_GT(estimate({.error = 1e-8}), 40 * kGiB);
    EXPECT_GT(estimate({.capacity = std::uint64_t{1} << 30}), 100 * kGiB);
}

TEST(MemoryEstimate, CountsTheGhostCopiesApart) {
    CacheSettings cache;
    cache.capacity = 1024;
    cache.num_of_quanta = 16;
    cache.sample_rate = 8;
    cache.blocks.assign(4, BlockSpec{});
    ControllerSettings controller;
    controller.num_of_blocks = 4;
    const MemoryEstimate estimate = estimate_memory(cache, controller);
    EXPECT_EQ(estimate.ghosts, 12u);
    EXPECT_EQ(estimate.total(), estimate.main + estimate.copies);
    EXPECT_GT(estimate.main, 1024 * 32.0);            // the blocks' rings hold the whole cache between them
    EXPECT_GT(estimate.copies, 13 * 4 * 128 * 32.0);  // the shadow and 12 ghosts, each an eighth of the entries

    // The pivot rule keeps 2 (n - 1) ghosts; adapted admission one more.
    controller.rule.pivot_moves = true;
    EXPECT_EQ(estimate_memory(cache, controller).ghosts, 6u);
    controller.rule.adapt_admission = true;
    const MemoryEstimate fewer = estimate_memory(cache, controller);
    EXPECT_EQ(fewer.ghosts, 7u);
    EXPECT_NEAR(fewer.copies / estimate.copies, 8.0 / 13.0, 1e-9);
}

// Each block counts its own object: a GreedyDual block's history of its
// inflation (256 doubles) on top of what a cost-aware LFU block holds, in the
// main cache, the shadow and every ghost.
TEST(MemoryEstimate, CountsEachKindsOwnState) {
    const auto with_blocks = [](std::string_view type) {
        CacheSettings cache;
        cache.capacity = 1024;
        cache.num_of_quanta = 16;
        cache.sample_rate = 8;
        cache.blocks.assign(3, BlockSpec{find_block_kind(type), 1});
        ControllerSettings controller;
        controller.num_of_blocks = 3;
        return estimate_memory(cache, controller);
    };
    const MemoryEstimate lfu = with_blocks("cost_aware_lfu"), greedy_dual = with_blocks("greedy_dual");
    const double caches = 2.0 + static_cast<double>(lfu.ghosts);
    EXPECT_GE(greedy_dual.total() - lfu.total(), caches * 3 * 2048.0);
    EXPECT_GE(lfu.main, with_blocks("fifo").main);
}

TEST(MemoryEstimate, NeverOverflows) {
    const double huge =
        estimate({.capacity = std::uint64_t{1} << 63, .blocks = 65536, .sample_rate = 1, .error = 1e-300});
    EXPECT_TRUE(huge > 1e30) << huge;
    EXPECT_GT(estimate({.capacity = 1, .blocks = 2, .sample_rate = 1}), 0.0);
}

}  // namespace
}  // namespace tessarin
