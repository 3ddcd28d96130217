// The mixed workload: Zipf(0.99) over 10 x capacity keys, each request
// "lookup if present, else insert", served by the whole adaptive controller,
// by its main cache alone, and by two LRU caches written here.
//
// Every cache is warmed until full and then for a further 4 x capacity
// requests (one decision window) before timing. The timed requests continue
// the same stream; they are generated in chunks of 2^20 with the timer
// paused, so no request is served twice in a row of the stream and a long
// run does not turn into a replay of a short, cache-resident loop.
//
// The controller keeps adapting while it serves, so its cost per request
// depends on how far into the stream it is. Each of its repetitions
// therefore warms a controller of its own and times the same fixed number of
// requests after the warm-up: repetitions measure the same work, and the
// figure does not depend on how many iterations earlier runs took. The other
// caches do not adapt and share one warmed cache across their runs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "benchmarks/harness.hpp"
#include "benchmarks/lru_baselines.hpp"

namespace {

using bench::Request;
using bench::RequestStream;

constexpr std::uint64_t kChunk = 1 << 20;

template <typename Cache>
struct Warmed {
    explicit Warmed(std::uint64_t capacity) : stream(capacity) {}
    RequestStream stream;
    std::unique_ptr<Cache> cache;
    std::vector<Request> timed;
    std::size_t next = 0;
};

template <typename Cache>
std::unique_ptr<Cache> make_cache(std::uint64_t capacity);

template <>
std::unique_ptr<tessarin::AdaptiveTessarinCache> make_cache(std::uint64_t capacity) {
    return std::make_unique<tessarin::AdaptiveTessarinCache>(bench::cache_settings(capacity),
                                                             bench::controller_settings(capacity));
}
template <>
std::unique_ptr<tessarin::TessarinCache> make_cache(std::uint64_t capacity) {
    return std::make_unique<tessarin::TessarinCache>(bench::cache_settings(capacity), tessarin::CacheForm::main);
}
template <>
std::unique_ptr<bench::StdLru> make_cache(std::uint64_t capacity) {
    return std::make_unique<bench::StdLru>(capacity);
}
template <>
std::unique_ptr<bench::FlatLru> make_cache(std::uint64_t capacity) {
    return std::make_unique<bench::FlatLru>(capacity);
}

template <typename Cache>
Warmed<Cache> warm(std::uint64_t capacity) {
    Warmed<Cache> w(capacity);
    w.cache = make_cache<Cache>(capacity);
    bench::warm_up(*w.cache, w.stream, capacity, 4 * capacity);
    w.timed = w.stream.take(kChunk);
    return w;
}

constexpr bool kAdapts = true;
constexpr std::int64_t kControllerRequests = std::int64_t{1} << 21;

template <typename Cache, bool adapts = false>
void BM_Workload(benchmark::State& state) {
    const auto capacity = static_cast<std::uint64_t>(state.range(0));
    const std::string key = std::string(__PRETTY_FUNCTION__) + std::to_string(capacity);
    std::optional<Warmed<Cache>> own;
    if constexpr (adapts) own.emplace(warm<Cache>(capacity));
    auto& w = adapts ? *own : bench::shared_state<Warmed<Cache>>(key, [&] { return warm<Cache>(capacity); });
    Cache& cache = *w.cache;
    const std::size_t n = w.timed.size();
    std::size_t i = w.next;
    std::uint64_t hits = 0;
    double miss_cost = 0.0;
    for (auto _ : state) {
        const Request& r = w.timed[i];
        if (bench::serve(cache, r)) ++hits;
        else miss_cost += r.cost * static_cast<double>(r.size);
        if (++i == n) {
            state.PauseTiming();
            w.timed = w.stream.take(kChunk);
            i = 0;
            state.ResumeTiming();
        }
    }
    w.next = i;
    state.SetItemsProcessed(state.iterations());
    const auto requests = static_cast<double>(state.iterations());
    state.counters["hit_ratio"] = static_cast<double>(hits) / requests;
    state.counters["miss_cost"] = miss_cost / requests;  // size x cost of the misses, per request
    if constexpr (std::is_same_v<Cache, tessarin::AdaptiveTessarinCache>) {
        state.counters["decisions"] = static_cast<double>(cache.get_decisions());
        state.counters["adopted"] = static_cast<double>(cache.get_adopted_moves());
    }
}

void capacities(benchmark::internal::Benchmark* b) {
    for (int log2 : {12, 16, 20, 22}) b->Arg(std::int64_t{1} << log2);
}

}  // namespace

BENCHMARK(BM_Workload<tessarin::AdaptiveTessarinCache, kAdapts>)
    ->Name("Workload/Controller")
    ->Apply(capacities)
    ->Iterations(kControllerRequests);
BENCHMARK(BM_Workload<tessarin::TessarinCache>)->Name("Workload/MainCache")->Apply(capacities);
BENCHMARK(BM_Workload<bench::StdLru>)->Name("Workload/StdLru")->Apply(capacities);
BENCHMARK(BM_Workload<bench::FlatLru>)->Name("Workload/FlatLru")->Apply(capacities);
