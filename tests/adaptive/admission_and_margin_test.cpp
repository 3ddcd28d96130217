// Two optional controller rules: "admission": "adapt" (one more ghost, with
// the other admission rule, that competes as a move would) and "max_margin"
// (a move that undoes the one before raises the gain later moves must save).

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "adaptive/adaptive_cache.hpp"
#include "blocks/sampling_blocks.hpp"
#include "cache/config.hpp"
#include "tests/adaptive/small_controller.hpp"

namespace tessarin {
namespace {

using json = nlohmann::json;

TEST(ChainRules, ReadAndRefused) {
    json root = json::parse(R"({
      "cache": {"capacity": 64, "num_of_quanta": 8, "num_of_blocks": 2, "sample_rate": 2,
                "aging_window_multiplier": 4, "decision_window_multiplier": 1, "seed": 7, "sample_size": 4},
      "count_min_sketch": {"error": 0.01, "probability": 0.9},
      "blocks": [{"type": "fifo", "initial_quanta": 4}, {"type": "cost_aware_lfu", "initial_quanta": 4}]
    })");
    ControllerSettings plain = read_controller_settings(root);
    EXPECT_FALSE(plain.rule.adapt_admission);
    EXPECT_EQ(plain.rule.max_margin, 1u);
    EXPECT_FALSE(plain.rule.track_single_blocks);
    EXPECT_FALSE(plain.strict_admission);

    root["cache"]["admission"] = "strict";
    root["controller"] = {{"admission", "adapt"}, {"max_margin", 8}, {"single_blocks", "track"}};
    const ControllerSettings set = read_controller_settings(root);
    EXPECT_TRUE(set.rule.track_single_blocks);
    EXPECT_TRUE(set.rule.adapt_admission);
    EXPECT_EQ(set.rule.max_margin, 8u);
    EXPECT_TRUE(set.strict_admission);  // where adapting starts

    struct Case {
        const char* key;
        json value;
        const char* message;
    };
    for (const Case& c : std::vector<Case>{
             {"admission", "strict", "controller.admission must be \"adapt\" or \"fixed\""},
             {"max_margin", 0, "controller.max_margin must be a whole number of at least 1"},
             {"max_margin", 1.5, "controller.max_margin must be a whole number of at least 1"},
             {"single_blocks", true, "controller.single_blocks must be \"track\" or \"off\""},
         }) {
        json bad = root;
        bad["controller"] = {{c.key, c.value}};
        try {
            read_controller_settings(bad);
            ADD_FAILURE() << c.key << " = " << c.value.dump() << " was accepted";
        } catch (const ConfigError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// A full cost-aware LFU block of one entry, offered an entry of the same
// weight: ties admit it, strict admission refuses it; the ALRU block admits
// it whatever it is told.
TEST(ChainRules, BlocksSwitchTheirAdmission) {
    CountMinSketch sketch(0.01, 0.9, 1);
    CostAwareLFUBlock lfu(1, 1, 1, 1, sketch, 1, 1);
    ALRUBlock alru(1, 1, 1, 1, 1, 1);
    for (TessarinBlock* block : {static_cast<TessarinBlock*>(&lfu), static_cast<TessarinBlock*>(&alru)}) {
        block->insert_item({1, 1.0, 1, 0});
        EXPECT_TRUE(block->insert_item({2, 1.0, 1, 0}).inserted);
        block->set_strict_admission(true);
        EXPECT_EQ(block->insert_item({3, 1.0, 1, 0}).inserted, block == &alru) << block->get_type();
        block->set_strict_admission(false);
        EXPECT_TRUE(block->insert_item({4, 1.0, 1, 0}).inserted);
    }
    EXPECT_FALSE(lfu.is_strict_admission());
}

using testing::costly_window;
using testing::keys_where;

// A cache of 32 entries in 8 quanta over `blocks`, one key in 2 sampled.
AdaptiveTessarinCache build(std::vector<BlockSpec> blocks, const DecisionRule& rule) {
    return testing::small_cache(std::move(blocks), rule, 8);
}

// No move is possible (the first block keeps its 8 quanta, the second has
// none to give), so only the admission ghost is live: it wins, the rule
// switches, and it is rebuilt with the rule the cache now leaves.
TEST(ChainRules, TheAdmissionGhostSwitchesTheRuleWhenItWins) {
    const BlockKind* fifo = find_block_kind("fifo");
    DecisionRule rule;
    rule.adapt_admission = true;
    AdaptiveTessarinCache cache = build({{fifo, 8, 8}, {fifo, 0, 0}}, rule);
    EXPECT_FALSE(cache.is_strict_admission());
    EXPECT_FALSE(cache.admission_ghost().is_dummy());
    costly_window(cache, 1);
    EXPECT_EQ(cache.get_admission_switches(), 1u);
    EXPECT_TRUE(cache.is_strict_admission());
    EXPECT_EQ(cache.get_adopted_moves(), 0u);
    costly_window(cache, 100000);
    EXPECT_EQ(cache.get_admission_switches(), 2u);
    EXPECT_FALSE(cache.is_strict_admission());

    AdaptiveTessarinCache fixed = build({{fifo, 8, 8}, {fifo, 0, 0}}, DecisionRule{});
    costly_window(fixed, 1);
    EXPECT_EQ(fixed.get_admission_switches(), 0u);
    EXPECT_EQ(fixed.get_decisions(), 1u);
}

// Window 1 moves a quantum 1 -> 0 (the only live ghost); window 2 undoes it
// with 0 -> 1 (the first ghost). A gain of 45% passes once (8.875 x 0.55 >
// 1.0) but not twice over (8.875 x 0.1 < 1.0): with max_margin 2, window 3
// moves nothing.
TEST(ChainRules, AMoveThatUndoesTheOneBeforeRaisesTheMargin) {
    const BlockKind* fifo = find_block_kind("fifo");
    for (const auto& [max_margin, moves] : {std::pair{1u, 3u}, std::pair{2u, 2u}}) {
        DecisionRule rule;
        rule.min_gain = 0.45;
        rule.max_margin = max_margin;
        AdaptiveTessarinCache cache = build({{fifo, 0, 0}, {fifo, 8, 0}}, rule);
        std::vector<std::string> splits;
        for (std::uint64_t window = 0; window < 3; ++window) {
            costly_window(cache, 1 + window * 100000);
            splits.push_back(cache.get_current_config());
        }
        EXPECT_EQ(cache.get_adopted_moves(), moves) << max_margin;
        EXPECT_EQ(splits[0], "FIFO: 1, FIFO: 7\n");
        EXPECT_EQ(splits[1], "FIFO: 0, FIFO: 8\n");
    }
}

}  // namespace
}  // namespace tessarin
