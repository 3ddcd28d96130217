#include "blocks/exact_blocks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <list>
#include <random>
#include <unordered_map>
#include <vector>

#include "adaptive/greedy_dual.hpp"
#include "blocks/block_kinds.hpp"
#include "cache/tessarin_cache.hpp"

namespace tessarin {
namespace {

CacheSettings one_block(const char* type, std::uint64_t capacity, std::uint64_t move_entries_per_request = 0) {
    CacheSettings s;
    s.capacity = capacity;
    s.num_of_quanta = 8;
    s.sample_rate = 1;
    s.aging_window_multiplier = 100;
    s.seed = 3;
    s.sample_size = 8;
    s.logical_clock = true;
    s.move_entries_per_request = move_entries_per_request;
    s.blocks = {{find_block_kind(type), 8}};
    return s;
}

// A skewed stream over `keys` keys; each key has one miss cost for the whole
// stream, from a heavy-tailed draw or 1 (then every H ties but for recency).
struct Request {
    std::uint64_t key;
    double cost;
};
std::vector<Request> stream(std::uint64_t keys, std::size_t length, bool unit_costs, unsigned seed) {
    std::mt19937_64 random(seed);
    std::lognormal_distribution<double> lognormal(0.0, 1.0);
    std::vector<double> cost(keys);
    for (double& c : cost) c = unit_costs ? 1.0 : std::round(lognormal(random) * 8.0) / 8.0;  // some ties
    std::vector<Request> out;
    for (std::size_t i = 0; i < length; ++i) {
        // Squaring a uniform draw favours small keys.
        const double u = std::uniform_real_distribution<double>(0.0, 1.0)(random);
        const auto key = static_cast<std::uint64_t>(u * u * static_cast<double>(keys));
        out.push_back({key + 1, cost[key]});
    }
    return out;
}

// Misses of the cache on `requests`, served as the replay does: a lookup,
// then an insert on a miss.
std::vector<std::size_t> misses_of(TessarinCache& cache, const std::vector<Request>& requests) {
    std::vector<std::size_t> misses;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (cache.get_item(requests[i].key) != nullptr) continue;
        misses.push_back(i);
        cache.insert_item(requests[i].key, requests[i].cost, 1);
        while (cache.should_evict()) cache.evict_item();
    }
    return misses;
}

struct GreedyDualCase {
    const char* type;
    GreedyDual::Kind kind;
    bool unit_costs;
};

class GreedyDualHoldingEveryQuantum : public ::testing::TestWithParam<GreedyDualCase> {};

TEST_P(GreedyDualHoldingEveryQuantum, MissesWhereTheClassicMisses) {
    const GreedyDualCase c = GetParam();
    const std::vector<Request> requests = stream(400, 20000, c.unit_costs, 11);
    TessarinCache cache(one_block(c.type, 64), CacheForm::main);
    GreedyDual classic(c.kind, 64);
    std::vector<std::size_t> classic_misses;
    for (std::size_t i = 0; i < requests.size(); ++i)
        if (!classic.request(requests[i].key, requests[i].cost)) classic_misses.push_back(i);
    EXPECT_EQ(misses_of(cache, requests), classic_misses);
    EXPECT_EQ(cache.check_invariants(), "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, GreedyDualHoldingEveryQuantum,
                         ::testing::Values(GreedyDualCase{"gds", GreedyDual::Kind::size, false},
                                           GreedyDualCase{"gds", GreedyDual::Kind::size, true},
                                           GreedyDualCase{"gdsf", GreedyDual::Kind::size_frequency, false},
                                           GreedyDualCase{"gdsf", GreedyDual::Kind::size_frequency, true}),
                         [](const ::testing::TestParamInfo<GreedyDualCase>& info) {
                             return std::string(info.param.type) + (info.param.unit_costs ? "Unit" : "Weighted");
                         });

TEST(LRUHoldingEveryQuantum, MissesWhereTheClassicMisses) {
    const std::vector<Request> requests = stream(300, 20000, true, 5);
    TessarinCache cache(one_block("lru", 64), CacheForm::main);
    std::list<std::uint64_t> order;  // most recent first
    std::unordered_map<std::uint64_t, std::list<std::uint64_t>::iterator> where;
    std::vector<std::size_t> classic_misses;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const std::uint64_t key = requests[i].key;
        if (const auto found = where.find(key); found != where.end()) {
            order.splice(order.begin(), order, found->second);
            continue;
        }
        classic_misses.push_back(i);
        if (order.size() == 64) {
            where.erase(order.back());
            order.pop_back();
        }
        order.push_front(key);
        where[key] = order.begin();
    }
    EXPECT_EQ(misses_of(cache, requests), classic_misses);
}

// Hits, removals, updates in place and capacity handed over slot by slot
// between exact blocks and a FIFO: the index stays exact after every step,
// and every key the cache gives up is one it no longer holds.
TEST(ExactBlocksInAChain, KeepAnExactIndexThroughHitsRemovalsAndMoves) {
    CacheSettings s = one_block("lru", 64, 3);
    s.num_of_quanta = 10;
    s.capacity = 80;
    s.blocks = {{find_block_kind("fifo"), 2}, {find_block_kind("lru"), 3}, {find_block_kind("s3fifo"), 2},
                {find_block_kind("gdsf"), 3}};
    TessarinCache cache(s, CacheForm::main);
    std::mt19937_64 random(9);
    const std::pair<std::uint64_t, std::uint64_t> moves[] = {{1, 2}, {2, 3}, {3, 0}, {0, 1}, {1, 0}, {2, 1}, {3, 2}};
    std::size_t step = 0;
    for (const Request& r : stream(200, 6000, false, 2)) {
        ++step;
        switch (random() % 8) {
            case 0: cache.erase(r.key); break;
            case 1: cache.insert_item(r.key, r.cost * 2, 1); break;  // an update in place when held
            default:
                if (cache.get_item(r.key) == nullptr) cache.insert_item(r.key, r.cost, 1);
        }
        if (step % 500 == 0) {
            const auto [from, to] = moves[(step / 500) % std::size(moves)];
            if (cache.can_adapt(from, MoveEnd::source)) cache.move_quantum(from, to);
        }
        while (cache.should_evict()) ASSERT_FALSE(cache.contains(cache.evict_item().key));
        ASSERT_EQ(cache.check_invariants(), "") << "step " << step;
    }
    EXPECT_EQ(cache.size(), 80u);
}

// A copy ranks as the original does: both evict the same keys from then on.
TEST(ExactBlocksInAChain, ACopyEvictsWhatTheOriginalEvicts) {
    CacheSettings s = one_block("lru", 64);
    s.blocks = {{find_block_kind("lru"), 3}, {find_block_kind("s3fifo"), 3}, {find_block_kind("gds"), 2}};
    TessarinCache original(s, CacheForm::main);
    const std::vector<Request> requests = stream(300, 8000, false, 4);
    misses_of(original, std::vector<Request>(requests.begin(), requests.begin() + 4000));
    TessarinCache copy(original);
    const std::vector<Request> rest(requests.begin() + 4000, requests.end());
    EXPECT_EQ(misses_of(copy, rest), misses_of(original, rest));
}

}  // namespace
}  // namespace tessarin
