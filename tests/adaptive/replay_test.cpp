#include "adaptive/replay.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace tessarin {
namespace {

// An outside policy that hits odd keys and records what it was given.
class OddKeysHit final : public ReplayPolicy {
public:
    explicit OddKeysHit(std::vector<std::int64_t>& seen) : seen_(seen) {}
    void serve(const std::uint64_t* keys, const std::int64_t* next_access, std::uint64_t n,
               std::uint8_t* hits) override {
        for (std::uint64_t i = 0; i < n; ++i) {
            hits[i] = keys[i] % 2;
            seen_.push_back(next_access ? next_access[i] : -7);
        }
    }

private:
    std::vector<std::int64_t>& seen_;
};

Settings example_settings() {
    std::ifstream file(TESSARIN_EXAMPLE_CONFIG);
    std::stringstream text;
    text << file.rdbuf();
    return read_settings_text(text.str());
}

// Misses cost size x cost, counted in the same windows as the caches here,
// across chunk boundaries; next_access reaches the policy only when given.
TEST(ReplayTest, AnOutsidePolicyIsCountedInTheSettingsWindows) {
    const Settings settings = example_settings();
    std::vector<std::int64_t> seen;
    Replay replay(settings, std::make_unique<OddKeysHit>(seen));
    const std::uint64_t window = replay.get_window();
    ASSERT_GE(window, 2u);

    // One window and one request of keys 0, 1, 2, ...: the even ones miss, each costing 2 x 1.5.
    const std::uint64_t n = window + 1;
    std::vector<std::uint64_t> keys(n), sizes(n, 2);
    std::vector<double> costs(n, 1.5);
    std::vector<std::int64_t> next(n, 42);
    for (std::uint64_t i = 0; i < n; ++i) keys[i] = i;
    const std::uint64_t first = n / 2;
    replay.feed(keys.data(), costs.data(), sizes.data(), first);
    replay.feed(keys.data() + first, costs.data() + first, sizes.data() + first, n - first, next.data() + first);

    const std::uint64_t misses = (n + 1) / 2;
    EXPECT_EQ(replay.get_requests(), n);
    EXPECT_EQ(replay.get_hits(), n - misses);
    EXPECT_DOUBLE_EQ(replay.get_miss_cost(), 3.0 * static_cast<double>(misses));
    EXPECT_EQ(replay.get_window_miss_costs(),
              (std::vector<double>{3.0 * static_cast<double>((window + 1) / 2), n % 2 == 1 ? 3.0 : 0.0}));
    EXPECT_TRUE(replay.get_split().empty());
    ASSERT_EQ(seen.size(), n);
    EXPECT_EQ(seen.front(), -7);
    EXPECT_EQ(seen.back(), 42);
}

}  // namespace
}  // namespace tessarin
