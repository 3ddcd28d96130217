// The pieces one request is made of, timed alone, to read the workload
// figures against: the clock read that stamps last_access, the sketch's add
// and estimate at the example configuration's size (200 x 7 counters) and
// the sampling hash. (The key index's lookup is in alternatives_bench.cpp.)

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "benchmarks/harness.hpp"
#include "sketch/count_min_sketch.hpp"

namespace {

std::vector<std::uint64_t> zipf_keys(std::uint64_t capacity, std::uint64_t count) {
    bench::RequestStream stream(capacity);
    std::vector<std::uint64_t> keys;
    keys.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) keys.push_back(stream.next().key);
    return keys;
}

void BM_SystemClockNow(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(std::chrono::system_clock::now());
}

void BM_SketchAdd(benchmark::State& state) {
    tessarin::CountMinSketch sketch(0.01, 0.99, 42);
    const auto keys = zipf_keys(1 << 20, 1 << 16);
    std::size_t i = 0;
    for (auto _ : state) {
        sketch.add(keys[i]);
        i = (i + 1) & 0xffff;
    }
}

void BM_SketchEstimate(benchmark::State& state) {
    tessarin::CountMinSketch sketch(0.01, 0.99, 42);
    const auto keys = zipf_keys(1 << 20, 1 << 16);
    for (std::uint64_t k : keys) sketch.add(k);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sketch.estimate(keys[i]));
        i = (i + 1) & 0xffff;
    }
}

void BM_SamplingHash(benchmark::State& state) {
    std::uint64_t key = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(XXH3_64bits_withSeed(&key, sizeof key, 42));
        ++key;
    }
}

}  // namespace

BENCHMARK(BM_SystemClockNow)->Name("Parts/SystemClockNow");
BENCHMARK(BM_SketchAdd)->Name("Parts/SketchAdd");
BENCHMARK(BM_SketchEstimate)->Name("Parts/SketchEstimate");
BENCHMARK(BM_SamplingHash)->Name("Parts/SamplingHash");
