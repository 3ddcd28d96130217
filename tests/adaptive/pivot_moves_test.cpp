// The pivot rule ("controller"."moves": "pivot"): 2 (n - 1) ghosts, each a
// quantum into or out of the block holding the most quanta, chosen again
// whenever the ghosts are rebuilt.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "adaptive/adaptive_cache.hpp"
#include "cache/config.hpp"
#include "tests/adaptive/small_controller.hpp"

namespace tessarin {
namespace {

using json = nlohmann::json;
using Moves = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

json config_with(const json& controller) {
    json root = json::parse(R"({
      "cache": {"capacity": 64, "num_of_quanta": 8, "num_of_blocks": 2, "sample_rate": 2,
                "aging_window_multiplier": 4, "decision_window_multiplier": 1, "seed": 7, "sample_size": 4},
      "count_min_sketch": {"error": 0.01, "probability": 0.9},
      "blocks": [{"type": "fifo", "initial_quanta": 4}, {"type": "alru", "initial_quanta": 4}]
    })");
    root["controller"] = controller;
    return root;
}

TEST(PivotRule, ReadFromMovesAndRefusedOtherwise) {
    struct Case {
        json controller;
        bool pivot;
    };
    for (const Case& c :
         std::vector<Case>{{json::object(), false}, {{{"moves", "all"}}, false}, {{{"moves", "pivot"}}, true}}) {
        json root = config_with(c.controller);
        EXPECT_EQ(read_controller_settings(root).rule.pivot_moves, c.pivot) << c.controller.dump();
    }
    json window = config_with({{"moves", "window"}});
    EXPECT_TRUE(read_controller_settings(window).rule.window_moves);
    for (const json& bad : {json("ring"), json(true), json(2)}) {
        json root = config_with({{"moves", bad}});
        try {
            read_controller_settings(root);
            ADD_FAILURE() << bad.dump() << " was accepted";
        } catch (const ConfigError& e) {
            EXPECT_EQ(std::string(e.what()), "controller.moves must be \"pivot\", \"window\", \"none\" or \"all\"");
        }
    }
}

TEST(PivotRule, MovesGoIntoAndOutOfTheLargestBlock) {
    struct Case {
        std::vector<std::uint64_t> split;
        Moves moves;
    };
    const std::vector<Case> cases = {
        {{1, 15}, {{1, 0}, {0, 1}}},
        {{8, 8}, {{0, 1}, {1, 0}}},  // a tie: the first block is the pivot
        {{1, 5, 5, 5}, {{1, 0}, {0, 1}, {1, 2}, {2, 1}, {1, 3}, {3, 1}}},
        {{0, 0, 16}, {{2, 0}, {0, 2}, {2, 1}, {1, 2}}},
    };
    for (const Case& c : cases) {
        Moves moves(2 * (c.split.size() - 1));
        pivot_moves(c.split, moves);
        EXPECT_EQ(moves, c.moves);
    }
}

using testing::keys_where;

// Four FIFO blocks of 32 entries in 8 quanta, one key in 2 sampled.
AdaptiveTessarinCache build(std::vector<std::uint64_t> split, bool pivot) {
    DecisionRule rule;
    rule.pivot_moves = pivot;
    return testing::small_cache(testing::fifo_blocks(split), rule, 8);
}

// A window the main cache pays dearly for (unsampled keys of cost 10) and
// every live ghost cheaply: the first live ghost wins.
void costly_window(AdaptiveTessarinCache& cache, std::uint64_t from) {
    for (const std::uint64_t key : keys_where(true, 4, from)) cache.insert_item(key, 1.0, 1);
    for (const std::uint64_t key : keys_where(false, 28, from)) cache.insert_item(key, 10.0, 1);
}

// The first block and the last tie for the most quanta, so the first is the
// pivot and gives a quantum to block 1; the last is then the largest, and the
// ghosts are rebuilt around it.
TEST(PivotRule, TheGhostsFollowTheLargestBlockAfterAMove) {
    AdaptiveTessarinCache cache = build({4, 0, 0, 4}, true);
    EXPECT_EQ(cache.ghosts().size(), 6u);
    EXPECT_EQ(cache.get_moves(), (Moves{{0, 1}, {1, 0}, {0, 2}, {2, 0}, {0, 3}, {3, 0}}));
    costly_window(cache, 1);
    ASSERT_EQ(cache.get_adopted_moves(), 1u);
    EXPECT_EQ(cache.get_current_config(), "FIFO: 3, FIFO: 1, FIFO: 0, FIFO: 4\n");
    EXPECT_EQ(cache.get_moves(), (Moves{{3, 0}, {0, 3}, {3, 1}, {1, 3}, {3, 2}, {2, 3}}));
    EXPECT_EQ(cache.ghosts().size(), 6u);
    // (3,0) wins next: a block that is not the pivot still gets quanta, through it.
    costly_window(cache, 100000);
    EXPECT_EQ(cache.get_current_config(), "FIFO: 4, FIFO: 1, FIFO: 0, FIFO: 3\n");
    EXPECT_EQ(cache.get_moves(), (Moves{{0, 1}, {1, 0}, {0, 2}, {2, 0}, {0, 3}, {3, 0}}));
}

TEST(PivotRule, WithoutItEveryOrderedPairHasAGhost) {
    AdaptiveTessarinCache cache = build({4, 0, 0, 4}, false);
    EXPECT_EQ(cache.ghosts().size(), 12u);
    costly_window(cache, 1);
    EXPECT_EQ(cache.get_moves().front(), (std::pair<std::uint64_t, std::uint64_t>{0, 1}));
    EXPECT_EQ(cache.get_moves().size(), 12u);
}

}  // namespace
}  // namespace tessarin
