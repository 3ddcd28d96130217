#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "small_controller.hpp"

namespace tessarin {
namespace {

using testing::small_cache;

// A loop of 40 keys over 32 entries: a FIFO or LRU block misses every
// request, while GDS keeps the costlier keys it holds (every key costs as
// much as the next, so whichever stays keeps hitting). The cache starts
// almost all FIFO; tracking each block alone finds GDS much cheaper and
// gives it every quantum in one decision, where quantum moves alone would
// need many.
TEST(SingleBlocks, TheCheapestBlockAloneTakesEveryQuantumInOneDecision) {
    DecisionRule rule;
    rule.against_shadow = true;
    rule.pivot_moves = true;
    rule.min_gain = 0.01;
    rule.track_single_blocks = true;
    AdaptiveTessarinCache cache =
        small_cache({{find_block_kind("fifo"), 7}, {find_block_kind("lru"), 0}, {find_block_kind("gds"), 1}}, rule, 8);
    ASSERT_EQ(cache.single_block_caches().size(), 3u);
    EXPECT_EQ(cache.single_block_caches()[2].wrapped().get_block_quanta(), (std::vector<std::uint64_t>{0, 0, 8}));
    for (int round = 0; round < 100 && cache.get_jumps() == 0; ++round)
        for (std::uint64_t key = 0; key < 40; ++key)
            if (cache.get_item(key) == nullptr) cache.insert_item(key, 1.0 + static_cast<double>(key % 3), 1);
    EXPECT_EQ(cache.get_jumps(), 1u);
    EXPECT_EQ(cache.main().get_block_quanta(), (std::vector<std::uint64_t>{0, 0, 8}));
    EXPECT_EQ(cache.shadow().wrapped().get_block_quanta(), cache.main().get_block_quanta());
    EXPECT_EQ(cache.main().check_invariants(), "");
}

// Without the setting, no cache is kept for each block alone.
TEST(SingleBlocks, OffByDefault) {
    AdaptiveTessarinCache cache = small_cache(testing::fifo_blocks({4, 4}), DecisionRule{}, 8);
    EXPECT_TRUE(cache.single_block_caches().empty());
}

}  // namespace
}  // namespace tessarin
