// TessarinCacheProxy: live, it behaves exactly like the cache it wraps; inert,
// it answers false, zero, empty or the largest finite cost and leaves the
// wrapped cache as it was.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "cache/cache_proxy.hpp"
#include "cache/config.hpp"
#include "cache/tessarin_cache.hpp"

namespace tessarin {
namespace {

// The kinds are looked up by name once, before main runs, and the settings below refer to them by
// pointer.
const BlockKind* const F = find_block_kind("fifo");
const BlockKind* const L = find_block_kind("cost_aware_lfu");

// 32 entries in 4 quanta of 8, split 2, 1, 1.
CacheSettings small_settings(const BlockKind* a, const BlockKind* b, const BlockKind* c) {
    // The shares add up to num_of_quanta, 2 + 1 + 1 = 4, so the three blocks hold 16, 8 and 8
    // entries and a full cache holds 32.
    CacheSettings s;
    s.capacity = 32;
    s.num_of_quanta = 4;
    s.sample_rate = 2;
    s.aging_window_multiplier = 100;
    s.seed = 11;
    s.sample_size = 4;
    s.blocks = {{a, 2}, {b, 1}, {c, 1}};
    return s;
}

// Keys 1 .. 40 inserted, a few looked up: full, with evictions waiting (for a
// FIFO chain: keys 1 .. 8, newest last).
template <typename Cache>
void make_busy(Cache& cache) {
    // Forty inserts into 32 places push eight keys out. Cost and size vary with the key (key 1
    // gives 2.0 and 2, key 3 gives 1.0 and 4), so values attached to the wrong key show up when
    // contents are compared.
    for (std::uint64_t key = 1; key <= 40; ++key)
        cache.insert_item(key, 1.0 + static_cast<double>(key % 3), key % 4 + 1);
    // The six lookups give the sketch and the timeframe statistics something to hold, so a later
    // reset or a stray access can be noticed.
    for (std::uint64_t key = 35; key <= 40; ++key) cache.get_item(key);
}

TessarinCache busy_cache(const BlockKind* a = F, const BlockKind* b = F, const BlockKind* c = F) {
    TessarinCache cache(small_settings(a, b, c), CacheForm::main);
    make_busy(cache);
    return cache;
}

// The wrapped cache is taken by copy, which starts a new life; the work is
// then done through the proxy so that evictions and statistics are there.
TessarinCacheProxy fifo_proxy() {
    return TessarinCacheProxy{TessarinCache(small_settings(F, F, F), CacheForm::main)};
}

// Pairs keys and values by position, which relies on both lists coming in the same order. The map
// makes comparisons independent of that order, but a key listed twice would collapse into its
// first value. An inert proxy lists nothing, so callers pass wrapped() to see what it really
// holds.
template <typename Cache>
std::map<std::uint64_t, Value> contents(const Cache& cache) {
    std::map<std::uint64_t, Value> result;
    const auto keys = cache.keys();
    const auto values = cache.values();
    for (std::size_t i = 0; i < keys.size(); ++i) result.emplace(keys[i], values[i]);
    return result;
}

// What an inert proxy must leave alone, taken from its wrapped cache.
struct Snapshot {
    // The member contents hides the free function of the same name, hence the qualified call.
    explicit Snapshot(const TessarinCache& cache)
        : contents(tessarin::contents(cache)),
          quanta(cache.get_block_quanta()),
          cost(cache.get_timeframe_aggregated_cost()),
          waiting(cache.should_evict()),
          estimate_of_new_key(cache.get_sketch().estimate(kNewKey)),
          estimate_of_held_key(cache.get_sketch().estimate(kHeldKey)) {}
    // Compares member by member, the cost included, with no tolerance: a snapshot is equal only if
    // nothing it records has moved.
    bool operator==(const Snapshot&) const = default;

    // Outside the keys 1 to 40 of make_busy, so a rise in its estimate reveals an insert that was
    // counted although the proxy was inert.
    static constexpr std::uint64_t kNewKey = 1000;
    // The last key inserted and looked up by make_busy, used to detect a counted lookup.
    static constexpr std::uint64_t kHeldKey = 40;

    std::map<std::uint64_t, Value> contents;
    std::vector<std::uint64_t> quanta;
    double cost;
    // Tells whether evictions wait, not how many or which, so a test that must prove the queue
    // untouched also evicts once afterwards.
    bool waiting;
    std::uint32_t estimate_of_new_key;
    std::uint32_t estimate_of_held_key;
};

TEST(LiveProxy, EveryConstructorGivesALiveProxy) {
    TessarinCacheProxy empty;
    EXPECT_FALSE(empty.is_dummy());
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.capacity(), 0u);
    EXPECT_EQ(empty.get_timeframe_aggregated_cost(), kNoCost);

    // The wrapped cache is filled after wrapping, because the copy taken by the constructor would
    // start without waiting evictions.
    TessarinCacheProxy wrapping = fifo_proxy();
    make_busy(wrapping);
    EXPECT_FALSE(wrapping.is_dummy());
    EXPECT_EQ(wrapping.size(), 32u);
    EXPECT_EQ(wrapping.capacity(), 32u);
    EXPECT_TRUE(wrapping.contains(40));
    EXPECT_TRUE(wrapping.should_evict());

    TessarinCacheProxy copied(wrapping);
    EXPECT_FALSE(copied.is_dummy());
    EXPECT_EQ(contents(copied.wrapped()), contents(wrapping.wrapped()));

    // The process id keeps test processes running side by side from sharing one file.
    const std::string path = ::testing::TempDir() + "tessarin_proxy_" + std::to_string(::getpid()) + ".json";
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // closed before the proxy reads the file.
    std::ofstream(path) << R"({"cache": {"capacity": 64, "num_of_quanta": 4, "num_of_blocks": 2, "sample_rate": 4,
        "aging_window_multiplier": 1, "decision_window_multiplier": 1, "seed": 3, "sample_size": 2},
        "count_min_sketch": {"error": 0.1, "probability": 0.9},
        "blocks": [{"type": "fifo", "initial_quanta": 3}, {"type": "alru", "initial_quanta": 1}]})";
    TessarinCacheProxy from_file(path);
    std::remove(path.c_str());
    EXPECT_FALSE(from_file.is_dummy());
    EXPECT_EQ(from_file.capacity(), 64u);
    EXPECT_EQ(from_file.wrapped().get_quantum_size(), 4u);  // the sampled form: 64 / 4 quanta / rate 4
    // The proxy takes each key it is given. Four quanta of 4 entries hold 16, so 20 inserts fill
    // it even though capacity() reports 64.
    for (std::uint64_t key = 1; key <= 20; ++key) from_file.insert_item(key, 1.0, 1);
    EXPECT_EQ(from_file.size(), 16u);
    EXPECT_TRUE(from_file.contains(20));
}

// The same operations on a live proxy and on a cache equal to its wrapped one
// give the same answers all the way. (No ALRU block: its choices follow the
// clock, which the two read at different moments.)
TEST(LiveProxy, ForwardsEveryOperationUnchanged) {
    TessarinCache source = busy_cache(F, L, F);
    // Both the plain cache and the proxy are copied from this one prepared source, so they start
    // equal. From here each operation must be applied to both, in the same order, or the
    // comparison loses its meaning.
    source.prepare_for_copy();
    TessarinCache cache(source);
    TessarinCacheProxy proxy{source};

    // Compares the observable state of both sides after a step; the trace names the step in a
    // failure.
    auto expect_same = [&](const char* step) {
        SCOPED_TRACE(step);
        EXPECT_EQ(proxy.size(), cache.size());
        EXPECT_EQ(proxy.capacity(), cache.capacity());
        EXPECT_EQ(proxy.empty(), cache.empty());
        EXPECT_EQ(proxy.should_evict(), cache.should_evict());
        EXPECT_EQ(proxy.get_timeframe_aggregated_cost(), cache.get_timeframe_aggregated_cost());
        EXPECT_EQ(contents(proxy), contents(cache));
        for (std::uint64_t b = 0; b < 3; ++b) {
            EXPECT_EQ(proxy.can_adapt(b, MoveEnd::source), cache.can_adapt(b, MoveEnd::source));
            EXPECT_EQ(proxy.can_adapt(b, MoveEnd::destination), cache.can_adapt(b, MoveEnd::destination));
        }
        EXPECT_EQ(proxy.wrapped().get_current_config(), cache.get_current_config());
    };

    expect_same("start");
    for (std::uint64_t key = 100; key < 120; ++key) {
        proxy.insert_item(key, 2.0, 3);
        cache.insert_item(key, 2.0, 3);
    }
    expect_same("inserts");
    for (std::uint64_t key = 110; key < 120; ++key) {
        // The two caches own separate entries, so the pointers differ even when the answers agree.
        // Nullness is compared first, which also makes reading b->key valid whenever a is set.
        const EntryData* a = proxy.get_item(key);
        const EntryData* b = cache.get_item(key);
        ASSERT_EQ(a == nullptr, b == nullptr);
        if (a) EXPECT_EQ(a->key, b->key);
    }
    // A live miss is a null pointer, unlike the shared entry an inert proxy returns.
    EXPECT_EQ(proxy.get_item(5), nullptr);
    EXPECT_EQ(cache.get_item(5), nullptr);
    expect_same("lookups");
    // The loop follows the plain cache and stops the test if the proxy runs out first. The
    // comparison after it catches a proxy with evictions left over.
    while (cache.should_evict()) {
        ASSERT_TRUE(proxy.should_evict());
        EXPECT_EQ(proxy.evict_item().key, cache.evict_item().key);
    }
    expect_same("evictions");
    // The source comes first: block 0 shrinks from 16 to 8 entries and block 2 grows from 8 to 16.
    proxy.move_quantum(0, 2);
    cache.move_quantum(0, 2);
    expect_same("move");
    proxy.reset_timeframe_stats();
    cache.reset_timeframe_stats();
    expect_same("reset");
    proxy.clear();
    cache.clear();
    expect_same("clear");
}

class InertProxy : public ::testing::Test {
protected:
    void SetUp() override {
        make_busy(proxy);
        ASSERT_TRUE(proxy.should_evict());
        // Taken while the proxy is still live but already busy, so it is the state that inert
        // calls must preserve.
        before = Snapshot(proxy.wrapped());
        proxy.make_dummy();
        ASSERT_TRUE(proxy.is_dummy());
    }

    TessarinCacheProxy proxy = fifo_proxy();
    // Snapshot has no default constructor, so it needs a value here, which SetUp replaces. It must
    // be declared after proxy, since its initialiser reads it.
    Snapshot before{proxy.wrapped()};
};

TEST_F(InertProxy, AnswersFalseZeroEmptyAndTheLargestCost) {
    EXPECT_EQ(proxy.size(), 0u);
    EXPECT_EQ(proxy.capacity(), 0u);
    // An inert proxy answers false here too, although its size is 0, so empty() and size() == 0
    // are not interchangeable.
    EXPECT_FALSE(proxy.empty());
    for (std::uint64_t key : {1, 9, 40, 1000}) EXPECT_FALSE(proxy.contains(key)) << key;
    EXPECT_FALSE(proxy.should_evict());
    // Indexes 3 and 4 lie past the three blocks and are answered like the others.
    for (std::uint64_t b = 0; b < 5; ++b) {
        EXPECT_FALSE(proxy.can_adapt(b, MoveEnd::source));
        EXPECT_FALSE(proxy.can_adapt(b, MoveEnd::destination));
    }
    EXPECT_TRUE(proxy.keys().empty());
    EXPECT_TRUE(proxy.values().empty());
    EXPECT_EQ(proxy.get_timeframe_aggregated_cost(), 1.7976931348623157e308);
}

TEST_F(InertProxy, ChangesNothingInTheWrappedCache) {
    proxy.insert_item(Snapshot::kNewKey, 5.0, 5);
    proxy.get_item(Snapshot::kHeldKey);
    const EntryData evicted = proxy.evict_item();
    proxy.move_quantum(0, 1);
    proxy.move_quantum(7, 9);  // no range check when inert
    proxy.reset_timeframe_stats();
    proxy.prepare_for_copy();
    proxy.clear();

    EXPECT_EQ(evicted.key, 0u);
    EXPECT_EQ(evicted.cost, 0.0);
    EXPECT_EQ(evicted.size, 0u);
    EXPECT_EQ(evicted.last_access, 0u);
    // Read through wrapped(), because the proxy's own getters would give the inert answers.
    EXPECT_EQ(Snapshot(proxy.wrapped()), before);

    // Back in live mode the same cache answers again. Evicting key 8 shows that the inert
    // evict_item took nothing from the queue, which the waiting flag alone could not prove.
    proxy.make_non_dummy();
    EXPECT_FALSE(proxy.contains(Snapshot::kNewKey));
    EXPECT_TRUE(proxy.contains(Snapshot::kHeldKey));
    EXPECT_EQ(proxy.size(), 32u);
    ASSERT_TRUE(proxy.should_evict());
    EXPECT_EQ(proxy.evict_item().key, 8u);  // the newest of the waiting evictions
}

// An inert lookup returns a non-null pointer, so a null test reads it as a hit. Different proxies
// and keys give the same object, so it must be treated as read-only.
TEST_F(InertProxy, LookupsShareOneEmptyEntry) {
    TessarinCacheProxy other;
    other.make_dummy();
    EntryData* first = proxy.get_item(Snapshot::kHeldKey);
    EntryData* second = other.get_item(123);
    EntryData* third = proxy.get_item(77);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, third);
    EXPECT_EQ(first->key, 0u);
    EXPECT_EQ(first->cost, 0.0);
    EXPECT_EQ(first->size, 0u);
    EXPECT_EQ(first->last_access, 0u);
    EXPECT_EQ(Snapshot(proxy.wrapped()), before);  // no access counted
}

TEST_F(InertProxy, CopiesAndAssignmentsAreLive) {
    TessarinCacheProxy copied(proxy);
    EXPECT_FALSE(copied.is_dummy());
    EXPECT_EQ(copied.size(), 32u);
    EXPECT_EQ(contents(copied.wrapped()), before.contents);
    EXPECT_FALSE(copied.should_evict());  // a copy starts without waiting evictions

    TessarinCacheProxy assigned;
    assigned = proxy;
    EXPECT_FALSE(assigned.is_dummy());
    EXPECT_EQ(contents(assigned.wrapped()), before.contents);

    // Assigning a live proxy over an inert one replaces both mode and contents: the 32 entries are
    // gone and the target is live.
    TessarinCacheProxy target = fifo_proxy();
    make_busy(target);
    target.make_dummy();
    target = TessarinCacheProxy{};
    EXPECT_FALSE(target.is_dummy());
    EXPECT_EQ(target.size(), 0u);

    EXPECT_TRUE(proxy.is_dummy());  // the source keeps its mode
}

}  // namespace
}  // namespace tessarin
