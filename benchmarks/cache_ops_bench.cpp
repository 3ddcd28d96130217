// TessarinCache operations one at a time, on a cache warmed with the Zipf
// stream until full and then for a further 4 x capacity requests:
//   Insert  insert_item of a key the cache does not hold (a full cache, so the
//           entry cascades down the chain and one entry leaves it);
//   Get     get_item of a key the cache holds.
// Chains: FIFO 2 / ALRU 8 / cost-aware LFU 6 of 16 quanta, and FIFO 16 alone.
//
// The keys are the warm-up stream's continuation: for Insert the distinct
// keys it would miss (Zipf's tail, each once), for Get the requests it
// would hit (Zipf's head, with repeats).

#include <benchmark/benchmark.h>

#include <memory>
#include <unordered_set>

#include "benchmarks/workload.hpp"

namespace {

using bench::Chain;
using bench::Request;

struct WarmCache {
    std::unique_ptr<tessarin::TessarinCache> cache;
    std::vector<Request> keys;
    std::size_t next = 0;
};

enum class Op { insert, get };

WarmCache warm(std::uint64_t capacity, Chain chain, Op op) {
    WarmCache w;
    bench::RequestStream stream(capacity);
    w.cache = std::make_unique<tessarin::TessarinCache>(bench::cache_settings(capacity, chain), false);
    bench::warm_up(*w.cache, stream, capacity, 4 * capacity);
    const std::uint64_t wanted = std::clamp<std::uint64_t>(2 * capacity, 1 << 16, 1 << 21);
    std::unordered_set<std::uint64_t> seen;
    w.keys.reserve(wanted);
    // 40 x capacity draws cover every key of the 10 x capacity universe but the rarest.
    for (std::uint64_t draws = 0; w.keys.size() < wanted && draws < 40 * capacity; ++draws) {
        const Request r = stream.next();
        if (op == Op::get) {
            if (w.cache->contains(r.key)) w.keys.push_back(r);
        } else if (!w.cache->contains(r.key) && seen.insert(r.key).second) {
            w.keys.push_back(r);
        }
    }
    return w;
}

template <Chain chain>
void BM_Insert(benchmark::State& state) {
    const auto capacity = static_cast<std::uint64_t>(state.range(0));
    const std::string key = std::string(__PRETTY_FUNCTION__) + std::to_string(capacity);
    auto& w = bench::shared_state<WarmCache>(key, [&] { return warm(capacity, chain, Op::insert); });
    tessarin::TessarinCache& cache = *w.cache;
    const std::size_t n = w.keys.size();
    std::size_t i = w.next;
    for (auto _ : state) {
        const Request& r = w.keys[i];
        cache.insert_item(r.key, r.cost, r.size);
        if (cache.should_evict()) cache.evict_item();
        if (++i == n) i = 0;
    }
    w.next = i;
    state.SetItemsProcessed(state.iterations());
    state.counters["distinct_keys"] = static_cast<double>(n);
}

template <Chain chain>
void BM_Get(benchmark::State& state) {
    const auto capacity = static_cast<std::uint64_t>(state.range(0));
    const std::string key = std::string(__PRETTY_FUNCTION__) + std::to_string(capacity);
    auto& w = bench::shared_state<WarmCache>(key, [&] { return warm(capacity, chain, Op::get); });
    tessarin::TessarinCache& cache = *w.cache;
    const std::size_t n = w.keys.size();
    std::size_t i = w.next;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache.get_item(w.keys[i].key));
        if (++i == n) i = 0;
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
