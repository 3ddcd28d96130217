// Quantum moves, can_adapt, prepare_for_copy and copying of TessarinCache:
// entries survive moves with an exact key index, copies are exact and start a
// new life, and a copy's cost-aware blocks read the copy's own sketch.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cache/config.hpp"
#include "cache/tessarin_cache.hpp"

namespace tessarin {
namespace {

const BlockKind* const F = find_block_kind("fifo");
const BlockKind* const A = find_block_kind("alru");
const BlockKind* const L = find_block_kind("cost_aware_lfu");
const BlockKind* const R = find_block_kind("lru");
const BlockKind* const G = find_block_kind("gdsf");
const BlockKind* const S = find_block_kind("s3fifo");

CacheSettings settings(std::uint64_t capacity, std::uint64_t num_of_quanta, std::vector<BlockSpec> blocks,
                       std::uint64_t sample_size = 4) {
    CacheSettings s;
    s.capacity = capacity;
    s.num_of_quanta = num_of_quanta;
    s.sample_rate = 1;
    s.aging_window_multiplier = 100;  // no aging while a test runs
    s.seed = 7;
    s.sample_size = sample_size;
    s.blocks = std::move(blocks);
    return s;
}

// 64 entries in 8 quanta of 8.
TessarinCache three_blocks(const BlockKind* a, const BlockKind* b, const BlockKind* c,
                           std::vector<std::uint64_t> quanta = {3, 3, 2}) {
    return TessarinCache(settings(64, 8, {{a, quanta[0]}, {b, quanta[1]}, {c, quanta[2]}}), CacheForm::main);
}

double cost_of(std::uint64_t key) {
    return 0.25 * static_cast<double>(key % 13) + 1.0;
}
std::uint64_t size_of(std::uint64_t key) {
    return key % 5 + 1;
}

void insert_keys(TessarinCache& cache, std::uint64_t first, std::uint64_t count) {
    for (std::uint64_t key = first; key < first + count; ++key) cache.insert_item(key, cost_of(key), size_of(key));
}

void drain(TessarinCache& cache) {
    while (cache.should_evict()) cache.evict_item();
}

using Contents = std::map<std::uint64_t, Value>;

Contents contents(const TessarinCache& cache) {
    const auto keys = cache.keys();
    const auto values = cache.values();
    EXPECT_EQ(keys.size(), values.size());
    Contents result;
    for (std::size_t i = 0; i < keys.size() && i < values.size(); ++i) result.emplace(keys[i], values[i]);
    EXPECT_EQ(result.size(), keys.size()) << "a key listed twice";
    return result;
}

// Every entry a block holds is indexed at its exact block and slot, and the
// index holds nothing else.
void expect_exact_index(TessarinCache& cache) {
    EXPECT_EQ(cache.check_invariants(), "");
    EXPECT_EQ(cache.keys().size(), cache.size());
}

// Everything a copy must reproduce, block by block and slot by slot. Access
// times are compared only where both caches got them from the same copy.
void expect_same_cache(TessarinCache& a, TessarinCache& b, bool compare_access_times = true) {
    EXPECT_EQ(a.capacity(), b.capacity());
    EXPECT_EQ(a.size(), b.size());
    EXPECT_EQ(a.get_quantum_size(), b.get_quantum_size());
    EXPECT_EQ(a.get_num_of_quanta(), b.get_num_of_quanta());
    EXPECT_EQ(a.get_aging_window(), b.get_aging_window());
    EXPECT_EQ(a.get_block_quanta(), b.get_block_quanta());
    EXPECT_EQ(a.get_current_config(), b.get_current_config());
    EXPECT_EQ(contents(a), contents(b));
    ASSERT_EQ(a.get_num_blocks(), b.get_num_blocks());
    for (std::uint64_t i = 0; i < a.get_num_blocks(); ++i) {
        TessarinBlock& x = a.block(i);
        TessarinBlock& y = b.block(i);
        EXPECT_EQ(x.get_type(), y.get_type());
        EXPECT_EQ(x.capacity(), y.capacity());
        ASSERT_EQ(x.size(), y.size()) << "block " << i;
        for (std::uint64_t s = 0; s < x.size(); ++s) {
            const EntryData& e = x.get_entry(s);
            const EntryData& f = y.get_entry(s);
            EXPECT_EQ(e.key, f.key) << "block " << i << " slot " << s;
            EXPECT_EQ(e.cost, f.cost);
            EXPECT_EQ(e.size, f.size);
            if (compare_access_times) EXPECT_EQ(e.last_access, f.last_access);
            const auto p = a.position_of(e.key);
            const auto q = b.position_of(e.key);
            ASSERT_TRUE(p && q);
            EXPECT_EQ(p->block, q->block);
            EXPECT_EQ(p->slot, q->slot);
        }
    }
    EXPECT_EQ(a.get_sketch().get_width(), b.get_sketch().get_width());
    EXPECT_EQ(a.get_sketch().get_depth(), b.get_sketch().get_depth());
    for (const std::uint64_t key : a.keys()) EXPECT_EQ(a.get_sketch().estimate(key), b.get_sketch().estimate(key));
}

// ------------------------------------------------------------------- moves

TEST(MoveQuantum, DestinationOutOfRangeThrowsTheRangeCheckText) {
    TessarinCache cache = three_blocks(F, A, L);
    insert_keys(cache, 1, 100);
    const Contents before = contents(cache);
    const struct {
        std::uint64_t from, to;
        const char* message;
    } cases[] = {
        {0, 3, "vector::_M_range_check: __n (which is 3) >= this->size() (which is 3)"},
        {1, 7, "vector::_M_range_check: __n (which is 7) >= this->size() (which is 3)"},
    };
    for (const auto& c : cases) {
        try {
            cache.move_quantum(c.from, c.to);
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_EQ(cache.get_block_quanta(), (std::vector<std::uint64_t>{3, 3, 2}));
    EXPECT_EQ(contents(cache), before);
    expect_exact_index(cache);

    TessarinCache no_blocks;
    try {
        no_blocks.move_quantum(0, 0);
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "vector::_M_range_check: __n (which is 0) >= this->size() (which is 0)");
    }
}

struct Chain {
    const char* name;
    const BlockKind *a, *b, *c;
};

void PrintTo(const Chain& chain, std::ostream* os) {
    *os << chain.name;
}

class MovesOnFullCache : public ::testing::TestWithParam<std::tuple<Chain, bool>> {};

// A walk over every ordered pair, on a full cache whose rings have wrapped,
// with every block prepared for each move and with the source alone.
TEST_P(MovesOnFullCache, KeepEveryEntryWithAnExactIndex) {
    const auto& [chain, source_only] = GetParam();
    CacheSettings s = settings(64, 8, {{chain.a, 3}, {chain.b, 3}, {chain.c, 2}});
    s.prepare_source_only = source_only;
    TessarinCache cache(s, CacheForm::main);
    insert_keys(cache, 1, 300);
    drain(cache);
    ASSERT_EQ(cache.size(), 64u);
    expect_exact_index(cache);
    const Contents before = contents(cache);

    std::vector<std::uint64_t> quanta = {3, 3, 2};
    const std::pair<std::uint64_t, std::uint64_t> moves[] = {{0, 1}, {0, 2}, {1, 0}, {2, 1}, {1, 2}, {2, 0},
                                                             {0, 1}, {0, 1}, {0, 2}, {1, 0}, {2, 0}, {2, 0}};
    for (const auto& [from, to] : moves) {
        SCOPED_TRACE(testing::Message() << "move " << from << " -> " << to);
        ASSERT_TRUE(cache.can_adapt(from, MoveEnd::source) && cache.can_adapt(to, MoveEnd::destination));
        cache.move_quantum(from, to);
        --quanta[from];
        ++quanta[to];
        EXPECT_EQ(cache.get_block_quanta(), quanta);
        for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(cache.block(i).capacity(), quanta[i] * 8);
        EXPECT_EQ(cache.size(), 64u);
        EXPECT_FALSE(cache.should_evict());
        EXPECT_EQ(contents(cache), before);
        expect_exact_index(cache);
    }

    // The cache goes on working from the new split.
    insert_keys(cache, 1000, 150);
    EXPECT_EQ(cache.size(), 64u);
    expect_exact_index(cache);
    while (cache.should_evict()) EXPECT_FALSE(cache.contains(cache.evict_item().key));
}

INSTANTIATE_TEST_SUITE_P(Chains, MovesOnFullCache,
                         ::testing::Combine(::testing::Values(Chain{"Fifo", F, F, F}, Chain{"Alru", A, A, A},
                                                              Chain{"Lfu", L, L, L}, Chain{"FifoAlruLfu", F, A, L},
                                                              Chain{"LfuAlruFifo", L, A, F}, Chain{"Lru", R, R, R},
                                                              Chain{"Gdsf", G, G, G}, Chain{"FifoLruGdsf", F, R, G},
                                                              Chain{"GdsfLruFifo", G, R, F}, Chain{"S3fifo", S, S, S},
                                                              Chain{"LruS3fifoGds", R, S, G}),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Chain, bool>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "SourceOnly" : "EveryBlock");
                         });

std::vector<std::uint64_t> keys_by_slot(TessarinCache& cache, std::uint64_t block) {
    std::vector<std::uint64_t> keys;
    for (std::uint64_t s = 0; s < cache.block(block).size(); ++s) keys.push_back(cache.block(block).get_entry(s).key);
    return keys;
}

// Three cost-aware blocks whose sampling window covers a whole block, so each
// victim is its block's lowest-scoring entry. The first block holds keys
// 1 .. 24 (cost = key, size 1) in shuffled slots; the other two hold 40
// cheap filler keys.
TessarinCache scored_chain(bool source_only) {
    CacheSettings s = settings(64, 8, {{L, 3}, {L, 3}, {L, 2}}, 64);
    s.prepare_source_only = source_only;
    TessarinCache cache(s, CacheForm::main);
    for (std::uint64_t key = 101; key <= 140; ++key) cache.insert_item(key, 0.01, 1);
    for (std::uint64_t i = 0; i < 24; ++i) {
        const std::uint64_t key = 1 + (i * 7) % 24;
        cache.insert_item(key, static_cast<double>(key), 1);
    }
    return cache;
}

// The keys of the first block, lowest score first.
std::vector<std::uint64_t> ranked_front_keys(TessarinCache& cache) {
    auto keys = keys_by_slot(cache, 0);
    const auto score = [&](std::uint64_t key) {
        return static_cast<double>(key) * static_cast<double>(cache.get_sketch().estimate(key));
    };
    std::stable_sort(keys.begin(), keys.end(), [&](std::uint64_t a, std::uint64_t b) { return score(a) < score(b); });
    return keys;
}

std::vector<std::uint64_t> sorted(std::vector<std::uint64_t> keys) {
    std::sort(keys.begin(), keys.end());
    return keys;
}

TEST(MoveQuantum, SourceOnlyGivesTheLowestQuantumAndLeavesTheOtherBlocksAlone) {
    TessarinCache cache = scored_chain(true);
    const auto front = keys_by_slot(cache, 0);
    ASSERT_EQ(sorted(front),
              sorted({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}));
    const auto ranked = ranked_front_keys(cache);
    const auto middle = keys_by_slot(cache, 1);
    const auto last = keys_by_slot(cache, 2);
    cache.prepare_for_copy();
    EXPECT_EQ(keys_by_slot(cache, 0), front) << "preparing for a copy orders nothing";

    cache.move_quantum(0, 1);
    auto arrived = keys_by_slot(cache, 1);
    ASSERT_EQ(arrived.size(), 32u);
    EXPECT_EQ(std::vector<std::uint64_t>(arrived.begin(), arrived.begin() + 24), middle);
    EXPECT_EQ(sorted({arrived.begin() + 24, arrived.end()}), sorted({ranked.begin(), ranked.begin() + 8}));
    EXPECT_EQ(keys_by_slot(cache, 2), last);
    expect_exact_index(cache);
}

// By default a move first orders every block with its best quantum last and
// then gives away the source's first quantum: never one of its best 8.
TEST(MoveQuantum, EveryBlockPreparedKeepsTheSourcesBestQuantum) {
    TessarinCache cache = scored_chain(false);
    const auto ranked = ranked_front_keys(cache);
    cache.move_quantum(0, 1);
    const auto kept = keys_by_slot(cache, 0);
    EXPECT_EQ(sorted({kept.end() - 8, kept.end()}), sorted({ranked.end() - 8, ranked.end()}));
    expect_exact_index(cache);
}

TEST(MoveQuantum, FifoSourceGivesItsOldestQuantumToTheDestinationsEnd) {
    TessarinCache cache = three_blocks(F, F, F);
    insert_keys(cache, 1, 70);  // block 0 holds 47 .. 70, block 1 holds 23 .. 46
    drain(cache);
    cache.move_quantum(0, 1);
    for (std::uint64_t key = 47; key < 55; ++key) {
        const auto p = cache.position_of(key);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->block, 1u);
        EXPECT_EQ(p->slot, 24 + (key - 47));
    }
    EXPECT_EQ(cache.position_of(55)->block, 0u);
    EXPECT_EQ(cache.position_of(55)->slot, 0u);
    expect_exact_index(cache);
}

// A source holding less than one quantum of entries hands over what it holds.
TEST(MoveQuantum, SourceWithFewerEntriesThanAQuantum) {
    for (const BlockKind* kind : {F, A, L}) {
        SCOPED_TRACE(std::string(kind->block_name));
        TessarinCache cache = three_blocks(kind, kind, kind);
        insert_keys(cache, 1, 5);  // all in block 0, which owns 3 quanta
        const Contents before = contents(cache);
        cache.move_quantum(0, 2);
        EXPECT_EQ(cache.block(0).size(), 0u);
        EXPECT_EQ(cache.block(2).size(), 5u);
        EXPECT_EQ(contents(cache), before);
        expect_exact_index(cache);
        cache.move_quantum(2, 1);  // out of a block holding 5 of a quantum's 8
        EXPECT_EQ(cache.block(1).size(), 5u);
        EXPECT_EQ(contents(cache), before);
        expect_exact_index(cache);
        insert_keys(cache, 100, 40);
        expect_exact_index(cache);
    }
}

TEST(PrepareForCopy, SamplingBlocksBelowAQuantumKeepTheirOrder) {
    for (const BlockKind* kind : {A, L}) {
        SCOPED_TRACE(std::string(kind->block_name));
        TessarinCache cache(settings(64, 8, {{kind, 8}}), CacheForm::main);
        insert_keys(cache, 1, 7);
        for (std::uint64_t key : {5, 5, 5, 2}) cache.get_item(key);  // scores and recency differ
        std::vector<std::uint64_t> order;
        for (std::uint64_t s = 0; s < 7; ++s) order.push_back(cache.block(0).get_entry(s).key);
        cache.prepare_for_copy();
        for (std::uint64_t s = 0; s < 7; ++s) EXPECT_EQ(cache.block(0).get_entry(s).key, order[s]);
        expect_exact_index(cache);
    }
}

TEST(PrepareForCopy, ReordersFullSamplingBlocksWithAnExactIndex) {
    TessarinCache cache = three_blocks(L, A, L);
    insert_keys(cache, 1, 200);
    for (std::uint64_t key = 150; key < 200; key += 3)
        if (cache.contains(key)) cache.get_item(key);
    const Contents before = contents(cache);
    cache.prepare_for_copy();
    EXPECT_EQ(contents(cache), before);
    expect_exact_index(cache);
}

TEST(CanAdapt, CountsQuantaOnly) {
    struct Case {
        std::vector<std::uint64_t> quanta;
        std::vector<bool> as_source, as_destination;
    };
    const Case cases[] = {
        {{3, 3, 2}, {true, true, true}, {true, true, true}},
        {{0, 5, 3}, {false, true, true}, {true, true, true}},
        {{8, 0, 0}, {true, false, false}, {false, true, true}},
        {{0, 8, 0}, {false, true, false}, {true, false, true}},
    };
    for (const Case& c : cases) {
        TessarinCache cache = three_blocks(F, A, L, c.quanta);
        insert_keys(cache, 1, 3);  // entries play no part
        for (std::uint64_t b = 0; b < 3; ++b) {
            EXPECT_EQ(cache.can_adapt(b, MoveEnd::source), c.as_source[b])
                << "block " << b << " of " << cache.get_current_config();
            EXPECT_EQ(cache.can_adapt(b, MoveEnd::destination), c.as_destination[b])
                << "block " << b << " of " << cache.get_current_config();
        }
    }
    TessarinCache cache = three_blocks(F, F, F, {0, 7, 1});
    cache.move_quantum(2, 1);
    EXPECT_FALSE(cache.can_adapt(1, MoveEnd::destination));
    EXPECT_FALSE(cache.can_adapt(2, MoveEnd::source));
    EXPECT_TRUE(cache.can_adapt(2, MoveEnd::destination));
}

// ----------------------------------------------------------- spread moves

// A main cache whose moves hand over `per_request` slots per later request.
TessarinCache spread_chain(const BlockKind* a, const BlockKind* b, const BlockKind* c, std::uint64_t per_request,
                           std::uint64_t sample_size = 4) {
    CacheSettings s = settings(64, 8, {{a, 3}, {b, 3}, {c, 2}}, sample_size);
    s.move_entries_per_request = per_request;
    s.logical_clock = true;  // copies and their sources then choose alike
    return TessarinCache(s, CacheForm::main);
}

// Each block's capacity is its quanta's, give or take what a pending move still owes.
void expect_capacities(TessarinCache& cache) {
    const auto& pending = cache.pending_move();
    for (std::uint64_t b = 0; b < cache.get_num_blocks(); ++b) {
        std::uint64_t expected = cache.get_block_quanta()[b] * cache.get_quantum_size();
        if (b == pending.from) expected += pending.left;
        if (b == pending.to) expected -= pending.left;
        EXPECT_EQ(cache.block(b).capacity(), expected) << "block " << b;
        EXPECT_LE(cache.block(b).size(), cache.block(b).capacity()) << "block " << b;
    }
}

class SpreadMoves : public ::testing::TestWithParam<Chain> {};

// Lookups alone carry every move out: the split changes at once, capacity
// follows three slots per request, and no entry is lost or indexed wrongly
// on the way; inserts meanwhile evict only what leaves the cache.
TEST_P(SpreadMoves, HandOverCapacityDuringLaterRequests) {
    const Chain& chain = GetParam();
    TessarinCache cache = spread_chain(chain.a, chain.b, chain.c, 3);
    insert_keys(cache, 1, 300);
    drain(cache);
    const Contents before = contents(cache);
    const std::uint64_t some_key = before.begin()->first;

    std::vector<std::uint64_t> quanta = {3, 3, 2};
    const std::pair<std::uint64_t, std::uint64_t> moves[] = {{0, 1}, {0, 2}, {1, 0}, {2, 1}, {1, 2}, {2, 0}, {0, 1}};
    for (const auto& [from, to] : moves) {
        SCOPED_TRACE(testing::Message() << "move " << from << " -> " << to);
        cache.move_quantum(from, to);
        --quanta[from];
        ++quanta[to];
        EXPECT_EQ(cache.get_block_quanta(), quanta);
        EXPECT_EQ(cache.pending_move().left, 8u);
        for (int request = 0; request < 3; ++request) {
            expect_capacities(cache);
            expect_exact_index(cache);
            cache.get_item(some_key);
        }
        EXPECT_EQ(cache.pending_move().left, 0u);
        expect_capacities(cache);
        expect_exact_index(cache);
        EXPECT_EQ(contents(cache), before);
        EXPECT_FALSE(cache.should_evict());
    }

    for (std::uint64_t key = 1000; key < 1060; key += 6) {
        cache.move_quantum(1, 0);
        cache.move_quantum(0, 1);  // completes the first at once
        insert_keys(cache, key, 6);
        expect_capacities(cache);
        expect_exact_index(cache);
        EXPECT_EQ(cache.size(), 64u);
        while (cache.should_evict()) EXPECT_FALSE(cache.contains(cache.evict_item().key));
    }
}

INSTANTIATE_TEST_SUITE_P(Chains, SpreadMoves,
                         ::testing::Values(Chain{"Fifo", F, F, F}, Chain{"Alru", A, A, A}, Chain{"Lfu", L, L, L},
                                           Chain{"FifoAlruLfu", F, A, L}, Chain{"LfuAlruFifo", L, A, F}),
                         [](const ::testing::TestParamInfo<Chain>& info) { return std::string(info.param.name); });

TEST(SpreadMove, FifoSourceSendsItsOldestFirst) {
    TessarinCache cache = spread_chain(F, F, F, 1);
    insert_keys(cache, 1, 70);  // block 0 holds 47 .. 70, block 1 holds 23 .. 46
    drain(cache);
    cache.move_quantum(0, 1);
    for (std::uint64_t step = 0; step < 8; ++step) {
        EXPECT_EQ(cache.position_of(47 + step)->block, 0u);
        cache.get_item(60);
        const auto p = cache.position_of(47 + step);
        EXPECT_EQ(p->block, 1u);
        EXPECT_EQ(p->slot, 24 + step);
    }
    EXPECT_EQ(cache.position_of(55)->block, 0u);
    EXPECT_EQ(cache.position_of(55)->slot, 0u);
    expect_exact_index(cache);
}

// With a window as large as the block, each slot takes the source's
// lowest-scoring entry: the quantum that arrives is the one an ordered move
// of the source gives.
TEST(SpreadMove, CostAwareSourceShedsItsLowestScoredEntries) {
    CacheSettings s = settings(64, 8, {{L, 3}, {L, 3}, {L, 2}}, 64);
    s.move_entries_per_request = 2;
    TessarinCache cache(s, CacheForm::main);
    for (std::uint64_t key = 101; key <= 140; ++key) cache.insert_item(key, 0.01, 1);
    for (std::uint64_t i = 0; i < 24; ++i)
        cache.insert_item(1 + (i * 7) % 24, static_cast<double>(1 + (i * 7) % 24), 1);
    const auto ranked = ranked_front_keys(cache);
    const auto middle = keys_by_slot(cache, 1);
    cache.move_quantum(0, 1);
    for (int request = 0; request < 4; ++request) cache.get_item(140);  // a key of the last block
    const auto arrived = keys_by_slot(cache, 1);
    ASSERT_EQ(arrived.size(), 32u);
    EXPECT_EQ(std::vector<std::uint64_t>(arrived.begin(), arrived.begin() + 24), middle);
    EXPECT_EQ(sorted({arrived.begin() + 24, arrived.end()}), sorted({ranked.begin(), ranked.begin() + 8}));
    expect_exact_index(cache);
}

// A source with room left gives capacity alone; clear() hands over what remains.
TEST(SpreadMove, CapacityWithoutEntriesAndClear) {
    TessarinCache cache = spread_chain(F, A, L, 2);
    insert_keys(cache, 1, 5);  // all in block 0, which owns 24 slots
    cache.move_quantum(0, 2);
    for (int request = 0; request < 4; ++request) cache.get_item(1);
    EXPECT_EQ(cache.pending_move().left, 0u);
    EXPECT_EQ(cache.block(0).size(), 5u);
    expect_capacities(cache);
    cache.move_quantum(2, 1);
    cache.clear();
    EXPECT_EQ(cache.pending_move().left, 0u);
    expect_capacities(cache);
    EXPECT_EQ(cache.size(), 0u);
}

// The shadow and ghosts (the sampled form) move at once whatever the setting.
TEST(SpreadMove, SampledFormMovesAtOnce) {
    CacheSettings s = settings(64, 8, {{F, 3}, {A, 3}, {L, 2}});
    s.move_entries_per_request = 1;
    TessarinCache sampled(s, CacheForm::sampled);
    insert_keys(sampled, 1, 100);
    sampled.move_quantum(0, 1);
    EXPECT_EQ(sampled.pending_move().left, 0u);
    expect_capacities(sampled);
    expect_exact_index(sampled);
}

// A copy taken halfway through a move finishes it as its source does.
TEST(SpreadMove, CopyContinuesAPendingMove) {
    TessarinCache source = spread_chain(F, A, L, 1);
    insert_keys(source, 1, 150);
    drain(source);
    source.move_quantum(2, 0);
    source.get_item(140);
    TessarinCache copy(source);
    TessarinCache assigned = three_blocks(L, L, L);
    assigned = source;
    EXPECT_EQ(copy.pending_move().left, 7u);
    for (TessarinCache* cache : {&source, &copy, &assigned}) {
        insert_keys(*cache, 400, 10);
        for (std::uint64_t key = 130; key < 150; ++key)
            if (cache->contains(key)) cache->get_item(key);
        expect_capacities(*cache);
        expect_exact_index(*cache);
    }
    expect_same_cache(copy, source, false);
    expect_same_cache(assigned, source, false);
}

// ----------------------------------------------------------------- copying

// A prepared cache with evictions waiting and statistics counted.
class Copying : public ::testing::Test {
protected:
    void SetUp() override {
        insert_keys(source, 1, 150);
        for (std::uint64_t key = 100; key < 150; key += 2)
            if (source.contains(key)) source.get_item(key);
        source.prepare_for_copy();
        ASSERT_TRUE(source.should_evict());
        source_cost = source.get_timeframe_aggregated_cost();
        ASSERT_NE(source_cost, kNoCost);
    }

    // The copy has its own life: nothing waiting, nothing counted.
    static void expect_fresh(const TessarinCache& copy) {
        EXPECT_FALSE(copy.should_evict());
        EXPECT_EQ(copy.get_timeframe_aggregated_cost(), 1.7976931348623157e308);
    }

    void expect_source_untouched() {
        EXPECT_TRUE(source.should_evict());
        EXPECT_EQ(source.get_timeframe_aggregated_cost(), source_cost);
    }

    TessarinCache source = three_blocks(F, A, L);
    double source_cost = 0;
};

TEST_F(Copying, CopyConstructorIsExactAndFresh) {
    TessarinCache copy(source);
    expect_same_cache(copy, source);
    expect_exact_index(copy);
    expect_fresh(copy);
    expect_source_untouched();
}

TEST_F(Copying, AssignmentIntoADefaultCacheEqualsTheCopyConstructor) {
    TessarinCache constructed(source);
    TessarinCache assigned;
    assigned = source;
    expect_same_cache(assigned, constructed);
    EXPECT_EQ(assigned.get_aging_window(), 6400u);
    expect_exact_index(assigned);
    expect_fresh(assigned);
    expect_source_untouched();
}

TEST_F(Copying, AssignmentOverAnotherShapeEqualsTheCopyConstructor) {
    TessarinCache constructed(source);
    TessarinCache target(settings(128, 16, {{A, 4}, {F, 4}, {L, 4}, {F, 4}}, 2), CacheForm::main);
    insert_keys(target, 5000, 200);
    target.get_item(5199);
    ASSERT_TRUE(target.should_evict());
    target = source;
    expect_same_cache(target, constructed);
    expect_exact_index(target);
    expect_fresh(target);
}

// The rebuild of a ghost from the shadow: the target already has the source's
// shape and takes its state into its own blocks.
TEST_F(Copying, AssignmentOverTheSameShapeEqualsTheCopyConstructor) {
    TessarinCache constructed(source);
    TessarinCache target = three_blocks(F, A, L, {1, 4, 3});
    insert_keys(target, 5000, 300);
    target.move_quantum(2, 0);
    ASSERT_TRUE(target.should_evict());
    target = source;
    expect_same_cache(target, constructed);
    expect_exact_index(target);
    expect_fresh(target);
    insert_keys(target, 7000, 100);
    expect_exact_index(target);
    expect_source_untouched();
}

// Equal random state, sketch and layout: source and copy go on in step. (No
// ALRU block here: its choices depend on the clock, which the caches read at
// different moments.)
TEST(CopyContinues, AsTheSourceWould) {
    TessarinCache source = three_blocks(F, L, L);
    insert_keys(source, 1, 150);
    source.prepare_for_copy();
    TessarinCache copy(source);
    TessarinCache assigned;
    assigned = source;
    for (TessarinCache* cache : {&source, &copy, &assigned}) {
        insert_keys(*cache, 400, 90);
        for (std::uint64_t key = 400; key < 490; key += 5)
            if (cache->contains(key)) cache->get_item(key);
        insert_keys(*cache, 600, 30);
    }
    expect_same_cache(copy, source, false);
    expect_same_cache(assigned, source, false);
    expect_exact_index(copy);
    expect_exact_index(assigned);
}

TEST_F(Copying, SelfAssignmentKeepsEntriesAndStartsAfresh) {
    std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> positions;
    for (const std::uint64_t key : source.keys()) {
        const auto p = source.position_of(key);
        positions[key] = {p->block, p->slot};
    }
    const Contents before = contents(source);
    const std::string report = source.get_current_config();

    TessarinCache& alias = source;
    source = alias;

    EXPECT_EQ(contents(source), before);
    EXPECT_EQ(source.get_current_config(), report);
    EXPECT_EQ(source.get_block_quanta(), (std::vector<std::uint64_t>{3, 3, 2}));
    for (const auto& [key, where] : positions) {
        const auto p = source.position_of(key);
        ASSERT_TRUE(p);
        EXPECT_EQ(std::make_pair(p->block, p->slot), where) << "key " << key;
    }
    expect_exact_index(source);
    expect_fresh(source);
}

TEST_F(Copying, InsertingIntoACopyLeavesTheSourceAlone) {
    const Contents before = contents(source);
    std::map<std::uint64_t, std::uint32_t> estimates;
    for (std::uint64_t key = 1; key < 200; ++key) estimates[key] = source.get_sketch().estimate(key);

    TessarinCache copy(source);
    insert_keys(copy, 150, 40);
    for (std::uint64_t key = 150; key < 190; ++key)
        if (copy.contains(key)) copy.get_item(key);

    EXPECT_EQ(contents(source), before);
    for (const auto& [key, estimate] : estimates) EXPECT_EQ(source.get_sketch().estimate(key), estimate) << key;
    expect_exact_index(source);
    expect_exact_index(copy);
}

// One cost-aware block of 4 entries whose sampling window covers it all, so the
// victim is the lowest-scoring entry. The source's sketch counts keys 1 .. 4
// once; the copy then counts 1 .. 3 three times more and 5 once. Scored with
// the copy's sketch, key 5 (1) ties the lowest entry, key 4 (1), and replaces
// it; scored with the source's sketch it would score 0 and be refused.
TEST(CopiedCostAwareBlock, ScoresWithTheCopysOwnSketch) {
    enum class Made { by_constructor, by_assignment, by_assignment_over_same_shape };
    for (const Made how : {Made::by_constructor, Made::by_assignment, Made::by_assignment_over_same_shape}) {
        SCOPED_TRACE(static_cast<int>(how));
        auto source = std::make_unique<TessarinCache>(settings(4, 1, {{L, 1}}, 4), CacheForm::main);
        for (std::uint64_t key = 1; key <= 4; ++key) source->insert_item(key, 1.0, 1);
        source->prepare_for_copy();
        for (std::uint64_t key = 1; key <= 4; ++key) ASSERT_EQ(source->get_sketch().estimate(key), 1u);
        ASSERT_EQ(source->get_sketch().estimate(5), 0u);

        std::unique_ptr<TessarinCache> made;
        if (how == Made::by_constructor) {
            made = std::make_unique<TessarinCache>(*source);
        } else {
            made = how == Made::by_assignment
                       ? std::make_unique<TessarinCache>()
                       : std::make_unique<TessarinCache>(settings(4, 1, {{L, 1}}, 4), CacheForm::main);
            *made = *source;
        }
        TessarinCache& copy = *made;
        for (int round = 0; round < 3; ++round)
            for (std::uint64_t key = 1; key <= 3; ++key) copy.get_item(key);
        copy.insert_item(5, 1.0, 1);

        EXPECT_TRUE(copy.contains(5));
        EXPECT_FALSE(copy.contains(4));
        ASSERT_TRUE(copy.should_evict());
        EXPECT_EQ(copy.evict_item().key, 4u);
        expect_exact_index(copy);

        for (std::uint64_t key = 1; key <= 4; ++key) EXPECT_EQ(source->get_sketch().estimate(key), 1u);
        EXPECT_EQ(source->get_sketch().estimate(5), 0u);
        EXPECT_EQ(contents(*source).size(), 4u);

        // The copy outlives its source: it must not reach into it.
        source.reset();
        copy.insert_item(6, 100.0, 1);
        EXPECT_TRUE(copy.contains(6));
        expect_exact_index(copy);
    }
}

}  // namespace
}  // namespace tessarin
