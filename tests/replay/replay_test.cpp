// The replay loop on small traces held in memory, without Python.

#include "replay/replay.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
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

// 64 entries in 8 quanta, a FIFO block in front of a cost-aware LFU block,
// every key sampled and a decision every 64 requests: small enough that a
// trace of a few thousand requests sees moves adopted.
Settings small_settings() {
    return read_settings_text(R"({
        "cache": {"capacity": 64, "num_of_quanta": 8, "num_of_blocks": 2, "sample_rate": 1,
                  "aging_window_multiplier": 10, "decision_window_multiplier": 1, "seed": 7, "sample_size": 8},
        "count_min_sketch": {"error": 0.01, "probability": 0.99},
        "blocks": [{"type": "fifo", "initial_quanta": 4}, {"type": "cost_aware_lfu", "initial_quanta": 4}]})");
}

// A request stream: keys with a cost and size each.
struct Trace {
    std::vector<std::uint64_t> keys;
    std::vector<double> costs;
    std::vector<std::uint64_t> sizes;

    void add(std::uint64_t key, double cost, std::uint64_t size) {
        keys.push_back(key);
        costs.push_back(cost);
        sizes.push_back(size);
    }
    std::uint64_t size() const { return keys.size(); }
};

// Feeds `trace` in chunks of `chunk` requests (the last one shorter).
void feed(Replay& replay, const Trace& trace, std::uint64_t chunk) {
    for (std::uint64_t at = 0; at < trace.size(); at += chunk) {
        const std::uint64_t n = std::min(chunk, trace.size() - at);
        replay.feed(trace.keys.data() + at, trace.costs.data() + at, trace.sizes.data() + at, n);
    }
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

// Every cache the replay builds holds a key set smaller than its capacity
// whole: only the first request for each key misses, whatever the policy.
TEST(ReplayTest, AKeySetThatFitsMissesOnlyOnItsFirstRequests) {
    const Settings settings = small_settings();
    Trace trace;
    for (int round = 0; round < 20; ++round)
        for (std::uint64_t key = 0; key < 48; ++key) trace.add(key * 7919, 0.5, 3);
    std::vector<std::unique_ptr<Replay>> replays;
    replays.push_back(std::make_unique<Replay>(settings, std::nullopt));
    replays.push_back(std::make_unique<Replay>(settings, std::vector<std::uint64_t>{8, 0}));
    replays.push_back(std::make_unique<Replay>(settings, GreedyDual::Kind::size));
    replays.push_back(std::make_unique<Replay>(settings, GreedyDual::Kind::size_frequency));
    for (const auto& replay : replays) {
        feed(*replay, trace, 100);
        EXPECT_EQ(replay->get_requests(), trace.size());
        EXPECT_EQ(replay->get_requests() - replay->get_hits(), 48u);
        EXPECT_DOUBLE_EQ(replay->get_miss_cost(), 48 * 1.5);
        const std::vector<double> windows = replay->get_window_miss_costs();
        EXPECT_EQ(windows.size(), (trace.size() + 63) / 64);
        EXPECT_DOUBLE_EQ(std::accumulate(windows.begin(), windows.end(), 0.0), replay->get_miss_cost());
    }
}

// A loop one key longer than the cache: a FIFO-only split misses every
// request and keeps its split; a split that does not fit the settings is refused.
TEST(ReplayTest, AFixedSplitIsKeptAndChecked) {
    const Settings settings = small_settings();
    Trace trace;
    for (int round = 0; round < 10; ++round)
        for (std::uint64_t key = 0; key < 65; ++key) trace.add(key, 1.0, 1);
    Replay fifo(settings, std::vector<std::uint64_t>{8, 0});
    feed(fifo, trace, trace.size());
    EXPECT_EQ(fifo.get_hits(), 0u);
    EXPECT_EQ(fifo.get_split(), (std::vector<std::uint64_t>{8, 0}));
    EXPECT_EQ(fifo.get_adopted_moves(), 0u);
    EXPECT_FALSE(fifo.is_adaptive());

    EXPECT_THROW(Replay(settings, std::vector<std::uint64_t>{4, 3}), std::invalid_argument);
    EXPECT_THROW(Replay(settings, std::vector<std::uint64_t>{8}), std::invalid_argument);
}

// A trace whose best split changes: a hot set under a scan (the cost-aware
// block keeps the hot keys), then a loop that fits (any split does). The
// adaptive cache adopts moves, and feeding the trace in chunks of any length
// gives the same replay, move for move.
TEST(ReplayTest, TheAdaptiveReplayDoesNotDependOnChunkBoundaries) {
    const Settings settings = small_settings();
    Trace trace;
    std::uint64_t scan = 1000;
    for (int i = 0; i < 4000; ++i) {
        if (i % 2 == 0) trace.add(i / 2 % 24, 4.0, 1);
        else trace.add(scan++, 1.0, 1);
    }
    for (int i = 0; i < 2000; ++i) trace.add(5000 + i % 60, 1.0, 2);

    Replay whole(settings, std::nullopt);
    feed(whole, trace, trace.size());
    ASSERT_TRUE(whole.is_adaptive());
    ASSERT_GT(whole.get_adopted_moves(), 0u);
    ASSERT_EQ(whole.get_moves().size(), whole.get_adopted_moves());
    EXPECT_LE(whole.get_decisions(), trace.size() / whole.get_window());

    for (const std::uint64_t chunk : {1u, 7u, 64u, 1000u}) {
        SCOPED_TRACE("chunks of " + std::to_string(chunk));
        Replay pieces(settings, std::nullopt);
        feed(pieces, trace, chunk);
        EXPECT_EQ(pieces.get_hits(), whole.get_hits());
        EXPECT_EQ(pieces.get_miss_cost(), whole.get_miss_cost());
        EXPECT_EQ(pieces.get_window_miss_costs(), whole.get_window_miss_costs());
        EXPECT_EQ(pieces.get_split(), whole.get_split());
        ASSERT_EQ(pieces.get_moves().size(), whole.get_moves().size());
        for (std::size_t m = 0; m < whole.get_moves().size(); ++m) {
            EXPECT_EQ(pieces.get_moves()[m].request, whole.get_moves()[m].request);
            EXPECT_EQ(pieces.get_moves()[m].split, whole.get_moves()[m].split);
        }
    }
}

}  // namespace
}  // namespace tessarin
