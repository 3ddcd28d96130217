// Config, the checked configuration value: the profiles' sizing rules, a
// capacity changed as the profile sizes one, and the checks beyond the readers'.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "cache/config.hpp"

namespace tessarin {
namespace {

using ojson = nlohmann::ordered_json;

std::uint64_t sample_rate(const Config& c) {
    return c.settings().cache.sample_rate;
}

std::uint64_t quanta(const Config& c) {
    return c.settings().cache.num_of_quanta;
}

// The expected counters fit eight per entry with a floor of 4096: 1024 entries give 8192, while
// 100 entries would give only 800 and so get 4096. The quanta stay at 16 until the capacity falls
// below that; 5 entries get 4.
TEST(ConfigValue, ProfilesSizeTheSampleRateTheSketchAndSmallCapacities) {
    struct Case {
        const char* profile;
        std::uint64_t capacity, sample_rate, quanta, sketch_counters;
    };
    for (const Case& c :
         {Case{"package", 1024, 8, 16, 8192}, Case{"package", 1 << 16, 64, 16, 1 << 19}, Case{"package", 3, 8, 2, 4096},
          Case{"replay", 4096, 8, 16, 1 << 15}, Case{"replay", 100, 1, 16, 4096}, Case{"replay", 5, 1, 4, 4096}}) {
        SCOPED_TRACE(std::string(c.profile) + " " + std::to_string(c.capacity));
        const Config config = Config::defaults(c.profile, {{"capacity", c.capacity}});
        EXPECT_EQ(sample_rate(config), c.sample_rate);
        EXPECT_EQ(quanta(config), c.quanta);
        // The counter counts are powers of two, so the quotient is exact in binary and the doubles
        // can be compared without a tolerance: 8192 counters mean an error of 2^-12.
        EXPECT_EQ(config.settings().cache.error, 2.0 / static_cast<double>(c.sketch_counters));
        // The first block of the package's chain keeps a quantum, whatever the capacity.
        if (std::string(c.profile) == "package") EXPECT_EQ(config.settings().cache.blocks[0].min_quanta, 1u);
    }
}

TEST(ConfigValue, WithCapacitySizesAsTheProfileAndKeepsTheRecipe) {
    const Config small = Config::defaults("package", {{"capacity", 1024}, {"seed", 7}});
    const Config large = small.with_capacity(1 << 16);
    // Comparing whole documents shows both that seed 7 survives and that derived values are sized
    // anew: the sample rate goes from 8 to 64, as in the package rows above.
    EXPECT_EQ(large.document(), Config::defaults("package", {{"capacity", 1 << 16}, {"seed", 7}}).document());
    EXPECT_EQ(large.with_capacity(1024).document(), small.document());
    EXPECT_EQ(small.settings().cache.capacity, 1024u);  // a value: the original is unchanged

    // A configuration given whole changes its capacity alone, one quantum per
    // entry when fewer entries than quanta.
    const Config given = Config::from_document(small.document());
    EXPECT_EQ(given.profile(), "");
    EXPECT_EQ(given.with_capacity(2048).settings().cache.sample_rate, sample_rate(small));
    EXPECT_EQ(quanta(given.with_capacity(5)), 4u);

    // The profile and the overrides are passed beside the JSON so that the restored value can size
    // as the profile again: going back to 1024 entries must bring the sample rate from 64 to 8.
    const Config restored = Config::restore(large.to_json(), kDefaultMaxMemory, "package", large.overrides());
    EXPECT_EQ(restored.with_capacity(1024).document(), small.document());
}

TEST(ConfigValue, ChecksBeyondTheReadersComeAfterThem) {
    const std::string text = Config::defaults("package").to_json();
    auto refused = [](const std::string& text, MemoryBudget budget = kDefaultMaxMemory) {
        try {
            // Only a ConfigError becomes a message; an exception of an unrelated type escapes the
            // lambda and fails the test.
            Config::from_json(text, budget);
        } catch (const ConfigError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    // The searched text must occur exactly as to_json writes it, spacing and default value
    // included: if find returns npos, replace throws std::out_of_range.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string changed = text;
        changed.replace(changed.find(from), from.size(), to);
        return changed;
    };
    EXPECT_EQ(refused(text), "");
    EXPECT_EQ(refused(replaced("\"seed\":42", "\"seed\":42,\"seed\":7")),
              "the configuration gives the member \"seed\" twice in one object");
    EXPECT_EQ(refused(replaced("\"seed\":42", "\"seed\":4.5")),
              "seed must be a whole number from 0 to 2^64 - 1, not 4.5");
    // This number is 2^66 + 16384, so cut to 64 bits it would pass as a capacity of 16384; it must
    // be refused with its digits intact.
    EXPECT_EQ(refused(replaced("\"capacity\":1024", "\"capacity\":73786976294838222848")),
              "capacity must be a whole number from 0 to 2^64 - 1, not 73786976294838222848");
    EXPECT_EQ(refused(replaced("\"aging_window_multiplier\":100", "\"aging_window_multiplier\":0")),
              "aging_window_multiplier must be at least 1: with 0 the sketch ages on every access");
    // The readers' own message first: a duplicate in a file they refuse is theirs to report.
    EXPECT_EQ(refused(replaced("\"type\":\"fifo\"", "\"type\":\"mru\",\"type\":\"mru\"")).rfind("ERROR", 0), 0u);
    // The same text passed above under the default budget, so the 1024 bytes given here are what
    // gets it refused.
    EXPECT_NE(refused(text, 1024.0).find("above the budget of 1.0 KiB; give max_memory (bytes) to allow it"),
              std::string::npos);
    EXPECT_THROW(apply_overrides(ojson::object(), {{"colour", "blue"}}), UnknownSetting);
    EXPECT_THROW(Config::defaults("nope"), std::out_of_range);
}

}  // namespace
}  // namespace tessarin
