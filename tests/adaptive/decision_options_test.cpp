// The optional settings: the "controller" object (decision rule, shadow aging)
// and the cache's logical clock. A file without them reads as the defaults,
// which the controller's own tests pin down.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "adaptive/adaptive_cache.hpp"
#include "cache/config.hpp"
#include "tests/adaptive/small_controller.hpp"

namespace tessarin {
namespace {

using json = nlohmann::json;
const BlockKind* const F = find_block_kind("fifo");
const BlockKind* const A = find_block_kind("alru");

// A complete, valid file with no "controller" object and no "clock" key, returned by value so that
// a test can edit its own copy. Its numbers are relied on further down: 64 entries with an aging
// multiplier of 4 give the aging window of 256, and a sample rate of 2 halves what is scaled.
json base_config() {
    return json::parse(R"({
      "cache": {"capacity": 64, "num_of_quanta": 8, "num_of_blocks": 2, "sample_rate": 2,
                "aging_window_multiplier": 4, "decision_window_multiplier": 1, "seed": 7, "sample_size": 4},
      "count_min_sketch": {"error": 0.01, "probability": 0.9},
      "blocks": [{"type": "fifo", "initial_quanta": 4}, {"type": "alru", "initial_quanta": 4}]
    })");
}

// Both halves are kept together because some keys of the "controller" object end up in the cache
// settings, so a test of one key may have to look at either half.
struct Read {
    CacheSettings cache;
    ControllerSettings controller;
};

// Takes its own copy of the file and runs both readers over it. A ConfigError from either passes
// through, so callers need not know which reader rejects a key.
Read read_both(json root) {
    Read r;
    r.cache = read_cache_settings(root);
    r.controller = read_controller_settings(root);
    return r;
}

// ------------------------------------------------------------- reading

TEST(OptionalSettings, AbsentOrNullMeansTheDefaults) {
    json with_null = base_config();
    with_null["controller"] = nullptr;
    // An explicit null must read exactly as a missing object does, so both forms go through the
    // same checks.
    for (const json& root : {base_config(), with_null}) {
        const Read r = read_both(root);
        EXPECT_FALSE(r.cache.logical_clock);
        EXPECT_FALSE(r.cache.scale_sampled_aging);
        EXPECT_FALSE(r.controller.rule.against_shadow);
        EXPECT_EQ(r.controller.rule.min_gain, 0.0);
        EXPECT_EQ(r.controller.rule.memory, 0.0);
        EXPECT_EQ(r.controller.rule.sampled_window, 0u);
        // A step limit of 1 means that repeated moves do not grow: a move shifts one quantum.
        EXPECT_EQ(r.controller.rule.max_step, 1u);
    }
}

// The values differ from the defaults checked above, so a key that was skipped by its reader would
// show up here.
TEST(OptionalSettings, EveryKeyIsRead) {
    json root = base_config();
    root["cache"]["clock"] = "logical";
    root["controller"] = {{"reference", "shadow"},    {"min_gain", 0.02}, {"memory", 0.5},
                          {"sampled_window", 300},    {"max_step", 4},    {"shadow_aging", "scaled"},
                          {"shadow_sketch", "scaled"}};
    const Read r = read_both(root);
    EXPECT_TRUE(r.cache.logical_clock);
    // shadow_aging and shadow_sketch are written under "controller" but stored with the cache
    // settings, since it is the cache that sizes its aging window and sketch from them.
    EXPECT_TRUE(r.cache.scale_sampled_aging);
    EXPECT_TRUE(r.cache.scale_sampled_sketch);
    EXPECT_TRUE(r.controller.rule.against_shadow);
    EXPECT_EQ(r.controller.rule.min_gain, 0.02);
    EXPECT_EQ(r.controller.rule.memory, 0.5);
    EXPECT_EQ(r.controller.rule.sampled_window, 300u);
    EXPECT_EQ(r.controller.rule.max_step, 4u);

    root["cache"]["clock"] = "wall";
    // This assignment replaces the whole object, so the numeric keys set above are gone too.
    // "wall" and "main" spell out the defaults and must switch the flags back off.
    root["controller"] = {{"reference", "main"}, {"shadow_aging", "main"}};
    const Read back = read_both(root);
    EXPECT_FALSE(back.cache.logical_clock);
    EXPECT_FALSE(back.cache.scale_sampled_aging);
    EXPECT_FALSE(back.controller.rule.against_shadow);
}

// Each case spoils one key of an otherwise valid file, so the message can only come from that key.
// The exact text is compared because it tells the user which key to mend and what it accepts.
TEST(OptionalSettings, BadValuesAreConfigurationErrors) {
    struct Case {
        const char* section;
        const char* key;
        json value;
        const char* message;
    };
    // Wrong types and values out of range share one message per key: the string "0.5" is refused
    // just as a number outside [0, 1) is. The upper bound 1.0 is itself excluded, while 0 is
    // allowed for sampled_window but not for max_step.
    const std::vector<Case> cases = {
        {"cache", "clock", "ticks", "cache.clock must be \"logical\" or \"wall\""},
        {"cache", "clock", 1, "cache.clock must be \"logical\" or \"wall\""},
        {"controller", "reference", "ghosts", "controller.reference must be \"shadow\" or \"main\""},
        {"controller", "shadow_aging", true, "controller.shadow_aging must be \"scaled\" or \"main\""},
        {"controller", "shadow_sketch", "half", "controller.shadow_sketch must be \"scaled\" or \"full\""},
        {"controller", "min_gain", 1.0, "controller.min_gain must be a number in [0, 1)"},
        {"controller", "min_gain", -0.1, "controller.min_gain must be a number in [0, 1)"},
        {"controller", "memory", "0.5", "controller.memory must be a number in [0, 1)"},
        {"controller", "sampled_window", -3, "controller.sampled_window must be a whole number of at least 0"},
        {"controller", "sampled_window", 2.5, "controller.sampled_window must be a whole number of at least 0"},
        {"controller", "max_step", 0, "controller.max_step must be a whole number of at least 1"},
    };
    for (const Case& c : cases) {
        json root = base_config();
        // The base file has no "controller" object; indexing with operator[] creates it, so the
        // same line serves both sections.
        root[c.section][c.key] = c.value;
        try {
            read_both(root);
            // Reached only if nothing was thrown. An exception of another type is not caught here
            // and fails the test through the framework.
            ADD_FAILURE() << c.key << " = " << c.value.dump() << " was accepted";
        } catch (const ConfigError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // An empty array holds no keys to complain about, but it is neither absent, null nor an
    // object, so it must be refused rather than read as the defaults.
    json root = base_config();
    root["controller"] = json::array();
    EXPECT_THROW(read_both(root), ConfigError);
}

// ------------------------------------------------ clock and shadow aging

TEST(LogicalClock, StampsCountAccessesAndCopiesCarryOn) {
    // With the logical clock each access takes the next number. The two inserts take 1 and 2, so
    // the lookup of key 10 is stamped 3; the update of key 11 takes 4 and its lookup 5. The copy
    // goes on from there with 6 instead of starting again, which would make new accesses look
    // older than the entries it already holds.
    json root = base_config();
    root["cache"]["clock"] = "logical";
    TessarinCache cache(read_cache_settings(root), CacheForm::main);
    cache.insert_item(10, 1.0, 1);
    cache.insert_item(11, 1.0, 1);
    EXPECT_EQ(cache.get_item(10)->last_access, 3u);
    cache.insert_item(11, 2.0, 1);  // an update is an access too
    EXPECT_EQ(cache.get_item(11)->last_access, 5u);
    TessarinCache copy(cache);
    EXPECT_EQ(copy.get_item(10)->last_access, 6u);
}

// An ALRU block that looks at every entry evicts exactly the least recently used.
TEST(LogicalClock, ApproximateLruSeesRecencyAtAnyRequestRate) {
    json root = base_config();
    root["cache"]["clock"] = "logical";
    // The sample is as large as the cache, which takes chance out of the choice of victim.
    root["cache"]["sample_size"] = 64;
    // The file still declares two blocks, so a FIFO block without quanta stands in as the second
    // and all 64 entries live in the ALRU block.
    root["blocks"] = {{{"type", "alru"}, {"initial_quanta", 8}}, {{"type", "fifo"}, {"initial_quanta", 0}}};
    TessarinCache cache(read_cache_settings(root), CacheForm::main);
    for (std::uint64_t key = 0; key < 64; ++key) cache.insert_item(key, 1.0, 1);
    // Key 17 keeps the stamp of its insertion, 18, while the others are stamped again from 65 on.
    // It is therefore the single oldest entry when key 1000 needs a place.
    for (std::uint64_t key = 0; key < 64; ++key)
        if (key != 17) ASSERT_NE(cache.get_item(key), nullptr);
    cache.insert_item(1000, 1.0, 1);
    EXPECT_FALSE(cache.contains(17));
    EXPECT_EQ(cache.size(), 64u);
}

// The window is capacity times multiplier, 64 x 4 = 256, and scaling divides it by the sample
// rate: 256 / 2 = 128. The main cache must keep 256 under the same settings.
TEST(ShadowAging, ScaledDividesOnlyTheSampledCachesWindow) {
    json root = base_config();
    root["controller"] = {{"shadow_aging", "scaled"}};
    const CacheSettings settings = read_cache_settings(root);
    EXPECT_EQ(TessarinCache(settings, CacheForm::main).get_aging_window(), 256u);
    EXPECT_EQ(TessarinCache(settings, CacheForm::sampled).get_aging_window(), 128u);
    // Without the key the sampled cache uses the full window, so the division is seen to come from
    // the setting and not from the sampled form.
    root["controller"] = json::object();
    EXPECT_EQ(TessarinCache(read_cache_settings(root), CacheForm::sampled).get_aging_window(), 256u);
}

TEST(ShadowSketch, ScaledNarrowsOnlyTheSampledCachesRows) {
    json root = base_config();
    // The sketch's width follows from 2 / error, so this asks for 4096 counters in a row.
    root["count_min_sketch"]["error"] = 2.0 / 4096;
    root["controller"] = {{"shadow_sketch", "scaled"}};
    CacheSettings settings = read_cache_settings(root);
    const std::uint64_t rate = settings.sample_rate;
    // At a rate of 1 the scaled and full widths would be equal and the checks below would prove
    // nothing.
    ASSERT_GT(rate, 1u);
    EXPECT_EQ(TessarinCache(settings, CacheForm::main).get_sketch().get_width(), 4096u);
    EXPECT_EQ(TessarinCache(settings, CacheForm::sampled).get_sketch().get_width(), 4096u / rate);
    // A width of 100 divided by 2 would be 50, which the lower limit lifts to 64. At 2 / 32 the
    // full width is already below that limit, so it stays 32: the limit must not make the scaled
    // sketch wider than the full one.
    settings.error = 2.0 / 100;  // no wider than unscaled, no narrower than 64 otherwise
    EXPECT_EQ(TessarinCache(settings, CacheForm::sampled).get_sketch().get_width(), 64u);
    settings.error = 2.0 / 32;
    EXPECT_EQ(TessarinCache(settings, CacheForm::sampled).get_sketch().get_width(), 32u);
    root["controller"] = json::object();
    EXPECT_EQ(TessarinCache(read_cache_settings(root), CacheForm::sampled).get_sketch().get_width(), 4096u);
}

// ------------------------------------------------------- decision rule

using testing::costly_window;
using testing::keys_where;

// FIFO blocks of 32 entries in 4 quanta (unless given); `split` gives the quanta.
AdaptiveTessarinCache build(const DecisionRule& rule, std::vector<std::uint64_t> split,
                            std::uint64_t num_of_quanta = 4) {
    return testing::small_cache(testing::fifo_blocks(split), rule, num_of_quanta);
}

// The same traffic is judged against two references. The shadow and the ghosts cost 1.0 each, so
// measured against the shadow there is nothing to save, and a tie is not enough for a move.
TEST(DecisionOptions, AgainstTheShadowEqualGhostsMoveNothing) {
    DecisionRule against_main;
    AdaptiveTessarinCache moved = build(against_main, {2, 2});
    costly_window(moved, 1);
    ASSERT_EQ(moved.get_decisions(), 1u);
    EXPECT_EQ(moved.get_adopted_moves(), 1u);  // the ghosts' 1.0 beat the main cache's 8.875

    DecisionRule against_shadow;
    against_shadow.against_shadow = true;
    AdaptiveTessarinCache kept = build(against_shadow, {2, 2});
    costly_window(kept, 1);
    // Asserted first, because zero moves would also be the result if no decision had been taken.
    ASSERT_EQ(kept.get_decisions(), 1u);
    EXPECT_EQ(kept.get_adopted_moves(), 0u);  // the ghosts cost what the shadow cost
    EXPECT_EQ(kept.get_current_config(), "FIFO: 2, FIFO: 2\n");
}

TEST(DecisionOptions, MinGainIsTheShareABestGhostMustSave) {
    // The two shares lie on either side of the break-even point, 1 - 1.0 / 8.875, or about 0.887.
    for (const auto& [gain, moves] : {std::pair{0.8, 1u}, std::pair{0.9, 0u}}) {
        DecisionRule rule;
        rule.min_gain = gain;  // 8.875 x (1 - 0.8) = 1.775 > 1.0; 8.875 x (1 - 0.9) = 0.8875 < 1.0
        AdaptiveTessarinCache cache = build(rule, {2, 2});
        costly_window(cache, 1);
        ASSERT_EQ(cache.get_decisions(), 1u);
        EXPECT_EQ(cache.get_adopted_moves(), moves) << gain;
    }
}

// With memory, a window's costs are averaged with earlier windows'. Window 1
// misses the 0.9 margin (ghosts 1.0 against 8.875). In window 2 the shadow's
// keys come back (hits: the ghosts cost 0) and the main cache pays for one
// cheap miss (1/32): alone that passes the margin, but averaged with window 1
// (0.8875 + 0.0031 against 0.5) it does not.
TEST(DecisionOptions, MemoryAveragesWindowsSinceTheLastRebuild) {
    for (const auto& [memory, moves] : {std::pair{0.0, 1u}, std::pair{0.5, 0u}}) {
        DecisionRule rule;
        rule.min_gain = 0.9;
        rule.memory = memory;
        AdaptiveTessarinCache cache = build(rule, {2, 2});
        costly_window(cache, 1);
        // A move here would change the split and rebuild the ghosts, and window 2 would then have
        // no earlier costs to average with.
        ASSERT_EQ(cache.get_adopted_moves(), 0u);
        for (const std::uint64_t key : keys_where(true, 4, 1)) ASSERT_TRUE(cache.get_item(key));
        // The 4 sampled hits, these 27 and the insert below make 32 accesses, which closes window
        // 2 exactly on the miss. With memory 0 the main cache's 1/32 x 0.1 is still above the
        // ghosts' 0, so the move goes through.
        for (int i = 0; i < 27; ++i) ASSERT_TRUE(cache.get_item(keys_where(false, 1, 1)[0]));
        cache.insert_item(keys_where(false, 1, 100000)[0], 1.0, 1);
        ASSERT_EQ(cache.get_decisions(), 2u);
        EXPECT_EQ(cache.get_adopted_moves(), moves) << memory;
    }
}

// Unsampled traffic tells the ghosts nothing, so it must not bring a decision nearer when this
// option is set.
TEST(DecisionOptions, SampledWindowCountsOnlySampledAccesses) {
    DecisionRule rule;
    rule.sampled_window = 6;
    AdaptiveTessarinCache cache = build(rule, {2, 2});
    for (const std::uint64_t key : keys_where(false, 32, 1)) cache.insert_item(key, 1.0, 1);
    EXPECT_EQ(cache.get_decisions(), 0u);  // full, far past 32 accesses, but nothing sampled
    const std::vector<std::uint64_t> sampled_keys = keys_where(true, 12, 1);
    // Stopping one short of 6 pins the exact access on which the decision falls. The second batch
    // of 6 shows that the count starts again after it.
    for (std::size_t i = 0; i < 5; ++i) cache.insert_item(sampled_keys[i], 1.0, 1);
    EXPECT_EQ(cache.get_decisions(), 0u);
    cache.insert_item(sampled_keys[5], 1.0, 1);
    EXPECT_EQ(cache.get_decisions(), 1u);
    for (std::size_t i = 6; i < 12; ++i) cache.insert_item(sampled_keys[i], 1.0, 1);
    EXPECT_EQ(cache.get_decisions(), 2u);
}

// Block 1 starts empty, so (0,1) is the only live ghost at first, and the
// lowest-index one among equals later: it wins every costly window, with steps
// of 1, 2 and 4 quanta, the last one cut short by what is left.
TEST(DecisionOptions, RepeatedMovesDoubleTheirStepUpToTheLimit) {
    DecisionRule rule;
    rule.max_step = 4;
    AdaptiveTessarinCache cache = build(rule, {8, 0}, 8);
    std::vector<std::string> splits;
    for (std::uint64_t window = 0; window < 4; ++window) {
        // Each window begins at a key range of its own, so its misses do not turn into hits on
        // what an earlier window left behind.
        costly_window(cache, 1 + window * 1000);
        splits.push_back(cache.get_current_config());
    }
    // The first block goes 8, 7, 5, 1, 0. The fourth step would be 4 again, held there by
    // max_step, but one quantum is left to give.
    EXPECT_EQ(splits, (std::vector<std::string>{"FIFO: 7, FIFO: 1\n", "FIFO: 5, FIFO: 3\n", "FIFO: 1, FIFO: 7\n",
                                                "FIFO: 0, FIFO: 8\n"}));
    // Moves are counted, not quanta: steps of 1, 2, 4 and 1 shift 8 quanta in 4 moves.
    EXPECT_EQ(cache.get_adopted_moves(), 4u);
}

}  // namespace
}  // namespace tessarin
