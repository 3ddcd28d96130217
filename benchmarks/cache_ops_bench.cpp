// TessarinCache operations one at a time, on a cache warmed with the Zipf
// stream until full and then for a further 4 x capacity requests:
//   Insert  insert_item of a key the cache does not hold (a full cache, so the
//           entry cascades down the chain and one entry leaves it);
//   Get     get_item of a key the cache holds.
// Chains: FIFO 2 / ALRU 8 / cost-aware LFU 6 of 16 quanta, and FIFO 16 alone.
//
// The keys are the warm-up stream's continuation: for Insert the distinct
// keys of it that the cache does not hold (mostly Zipf's tail), for Get the
// requests that the cache holds (Zipf's head, with repeats). They come in
// chunks drawn with the timer paused; an Insert chunk is drawn against the
// cache as it is when the previous chunk is used up.

#include <benchmark/benchmark.h>

#include <memory>
#include <unordered_set>

#include "benchmarks/harness.hpp"

namespace {

using bench::Chain;
using bench::Request;

enum class Op { insert, get };

struct WarmCache {
    WarmCache(std::uint64_t capacity, Op op) : stream(capacity), op(op) {}

    // The next chunk of keys for `op`. An Insert chunk holds each key once and
    // none that the cache holds when the chunk starts, so every insert in it
    // is of an absent key; it has `capacity` keys, a ninth of the absent ones.
    void refill() {
        const std::uint64_t wanted =
            op == Op::get ? std::uint64_t{1} << 20 : std::min<std::uint64_t>(cache->capacity(), 1 << 20);
        std::unordered_set<std::uint64_t> seen;
        keys.clear();
        while (keys.size() < wanted) {
            const Request r = stream.next();
            if (op == Op::get ? cache->contains(r.key) : !cache->contains(r.key) && seen.insert(r.key).second)
                keys.push_back(r);
        }
    }

    bench::RequestStream stream;
    Op op;
    std::unique_ptr<tessarin::TessarinCache> cache;
    std::vector<Request> keys;
    std::size_t next = 0;
};

WarmCache warm(std::uint64_t capacity, Chain chain, Op op) {
    WarmCache w(capacity, op);
    w.cache =
        std::make_unique<tessarin::TessarinCache>(bench::cache_settings(capacity, chain), tessarin::CacheForm::main);
    bench::warm_up(*w.cache, w.stream, capacity, 4 * capacity);
    w.refill();
    return w;
}

// Ends a chunk: draws the next one with the timer paused.
void next_chunk(benchmark::State& state, WarmCache& w, std::size_t& i) {
    state.PauseTiming();
    w.refill();
    i = 0;
    state.ResumeTiming();
}

template <Chain chain>
void BM_Insert(benchmark::State& state) {
    const auto capacity = static_cast<std::uint64_t>(state.range(0));
    const std::string key = std::string(__PRETTY_FUNCTION__) + std::to_string(capacity);
    auto& w = bench::shared_state<WarmCache>(key, [&] { return warm(capacity, chain, Op::insert); });
    tessarin::TessarinCache& cache = *w.cache;
    std::size_t i = w.next;
    for (auto _ : state) {
        const Request& r = w.keys[i];
        cache.insert_item(r.key, r.cost, r.size);
        if (cache.should_evict()) cache.evict_item();
        if (++i == w.keys.size()) next_chunk(state, w, i);
    }
    w.next = i;
    state.SetItemsProcessed(state.iterations());
}

template <Chain chain>
void BM_Get(benchmark::State& state) {
    const auto capacity = static_cast<std::uint64_t>(state.range(0));
    const std::string key = std::string(__PRETTY_FUNCTION__) + std::to_string(capacity);
    auto& w = bench::shared_state<WarmCache>(key, [&] { return warm(capacity, chain, Op::get); });
    tessarin::TessarinCache& cache = *w.cache;
    std::size_t i = w.next;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache.get_item(w.keys[i].key));
        if (++i == w.keys.size()) next_chunk(state, w, i);
    }
    w.next = i;
    state.SetItemsProcessed(state.iterations());
}

void capacities(benchmark::internal::Benchmark* b) {
    for (int log2 : {10, 16, 20}) b->Arg(std::int64_t{1} << log2);
}

}  // namespace

BENCHMARK(BM_Insert<Chain::fifo_alru_lfu>)->Name("CacheOps/Insert/FifoAlruLfu")->Apply(capacities);
BENCHMARK(BM_Insert<Chain::fifo_only>)->Name("CacheOps/Insert/Fifo")->Apply(capacities);
BENCHMARK(BM_Get<Chain::fifo_alru_lfu>)->Name("CacheOps/Get/FifoAlruLfu")->Apply(capacities);
BENCHMARK(BM_Get<Chain::fifo_only>)->Name("CacheOps/Get/Fifo")->Apply(capacities);
