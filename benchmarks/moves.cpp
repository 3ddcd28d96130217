// Adopted moves over a long workload, and the request latencies around them.
//
//   tessarin_moves LOG2_CAPACITY WINDOWS [SOURCE_ONLY [MOVE_ENTRIES_PER_REQUEST]]
//
// The controller (the workload's chain, sample_rate 16, a decision window of
// 1 x capacity) serves a stream whose character changes every two windows, so
// that moves keep being adopted: a Zipf(0.99) phase over 10 x capacity keys,
// then a phase where a scan of one-off cheap keys runs through a hot set of
// capacity / 2 costly keys. Each request is "lookup if present, else insert"
// and is timed on its own. SOURCE_ONLY 1 sets prepare_source_only;
// MOVE_ENTRIES_PER_REQUEST above 0 spreads the main cache's moves over the
// requests that follow. After the cache is full, WINDOWS decision windows are
// served and timed; prints one JSON object: the time of every insert that
// adopted a move (wall clock and the thread's CPU time, p50, p99, max), the
// wall-clock latency distribution of all timed requests, and that of the
// requests served while a spread move was under way.

#include <time.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "benchmarks/harness.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Latencies in buckets of 1/32 of a power of two (about 2% wide), 1 ns to 2^40 ns.
class LatencyHistogram {
public:
    void add(std::uint64_t ns) {
        ++counts_[bucket(ns)];
        ++total_;
        max_ = std::max(max_, ns);
    }
    // The upper edge of the bucket that holds quantile q.
    double quantile(double q) const {
        const auto rank = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(total_)));
        std::uint64_t seen = 0;
        for (std::size_t b = 0; b < counts_.size(); ++b) {
            seen += counts_[b];
            if (seen >= rank && seen > 0) return std::min(upper_edge(b), static_cast<double>(max_));
        }
        return static_cast<double>(max_);
    }
    std::uint64_t max() const { return max_; }
    std::uint64_t total() const { return total_; }

private:
    static constexpr int kSteps = 32;
    static std::size_t bucket(std::uint64_t ns) {
        if (ns < 1) ns = 1;
        const double b = std::log2(static_cast<double>(ns)) * kSteps;
        return std::min<std::size_t>(static_cast<std::size_t>(b), kBuckets - 1);
    }
    static double upper_edge(std::size_t b) { return std::exp2(static_cast<double>(b + 1) / kSteps); }
    static constexpr std::size_t kBuckets = 40 * kSteps;

    std::vector<std::uint64_t> counts_ = std::vector<std::uint64_t>(kBuckets, 0);
    std::uint64_t total_ = 0;
    std::uint64_t max_ = 0;
};

// Zipf phases alternate with scan-through-a-hot-set phases.
class ShiftingStream {
public:
    ShiftingStream(std::uint64_t capacity, std::uint64_t phase_length)
        : zipf_(capacity), hot_keys_(capacity / 2), phase_length_(phase_length), engine_(99) {}

    bench::Request next() {
        const bool zipf_phase = (served_++ / phase_length_) % 2 == 0;
        if (zipf_phase) return zipf_.next();
        if (engine_() & 1) {
            const std::uint64_t rank = engine_() % hot_keys_;
            return {bench::mix64(rank ^ 0x40000000000ULL), 8.0, 4};
        }
        return {bench::mix64(next_scan_key_++ ^ 0x80000000000ULL), 0.5, 1};
    }

private:
    bench::RequestStream zipf_;
    std::uint64_t hot_keys_;
    std::uint64_t phase_length_;
    std::mt19937_64 engine_;
    std::uint64_t served_ = 0;
    std::uint64_t next_scan_key_ = 0;
};

double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double percentile(std::vector<double> values, double q) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
    return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s LOG2_CAPACITY WINDOWS [SOURCE_ONLY [MOVE_ENTRIES_PER_REQUEST]]\n", argv[0]);
        return 2;
    }
    const std::uint64_t capacity = std::uint64_t{1} << std::strtoull(argv[1], nullptr, 10);
    const std::uint64_t windows = std::strtoull(argv[2], nullptr, 10);
    const bool source_only = argc > 3 && std::strtoull(argv[3], nullptr, 10) != 0;
    const std::uint64_t per_request = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 0;

    tessarin::CacheSettings cache_settings = bench::cache_settings(capacity);
    cache_settings.prepare_source_only = source_only;
    cache_settings.move_entries_per_request = per_request;
    tessarin::ControllerSettings controller_settings = bench::controller_settings(capacity);
    controller_settings.decision_window = capacity;
    tessarin::AdaptiveTessarinCache cache(cache_settings, controller_settings);
    ShiftingStream stream(capacity, 2 * capacity);

    while (!bench::is_full(cache)) bench::serve(cache, stream.next());

    LatencyHistogram latencies, during_moves;
    std::vector<double> adopting_ms, adopting_cpu_ms;
    const std::uint64_t decisions_before = cache.get_decisions();
    const std::uint64_t requests = windows * capacity;
    Clock::time_point start = Clock::now();
    for (std::uint64_t i = 0; i < requests; ++i) {
        const std::uint64_t adopted = cache.get_adopted_moves();
        const bench::Request request = stream.next();
        // Only an insert at the end of a window can move; its CPU time is read too.
        const bool may_decide = cache.get_access_count() + 1 >= cache.get_decision_window();
        const bool moving = cache.main().pending_move().left != 0;
        const double cpu_before = may_decide ? thread_cpu_ms() : 0.0;
        bench::serve(cache, request);
        const Clock::time_point end = Clock::now();
        const auto ns =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
        latencies.add(ns);
        if (moving) during_moves.add(ns);
        if (cache.get_adopted_moves() != adopted) {
            adopting_ms.push_back(static_cast<double>(ns) / 1e6);
            adopting_cpu_ms.push_back(thread_cpu_ms() - cpu_before);
        }
        start = Clock::now();
    }

    std::printf(
        "{\"capacity\": %llu, \"source_only\": %s, \"move_entries_per_request\": %llu, \"requests\": %llu, "
        "\"decisions\": %llu, \"adopted\": %zu, "
        "\"move_ms_p50\": %.3f, \"move_ms_p99\": %.3f, \"move_ms_max\": %.3f, "
        "\"move_cpu_ms_p50\": %.3f, \"move_cpu_ms_p99\": %.3f, \"move_cpu_ms_max\": %.3f, "
        "\"request_ns_p50\": %.0f, \"request_ns_p99\": %.0f, \"request_ns_p999\": %.0f, "
        "\"request_ns_max\": %llu, \"moving_requests\": %llu, \"moving_ns_p99\": %.0f, \"moving_ns_p999\": %.0f, "
        "\"moving_ns_max\": %llu}\n",
        static_cast<unsigned long long>(capacity), source_only ? "true" : "false",
        static_cast<unsigned long long>(per_request), static_cast<unsigned long long>(requests),
        static_cast<unsigned long long>(cache.get_decisions() - decisions_before), adopting_ms.size(),
        percentile(adopting_ms, 0.5), percentile(adopting_ms, 0.99),
        adopting_ms.empty() ? 0.0 : *std::max_element(adopting_ms.begin(), adopting_ms.end()),
        percentile(adopting_cpu_ms, 0.5), percentile(adopting_cpu_ms, 0.99),
        adopting_cpu_ms.empty() ? 0.0 : *std::max_element(adopting_cpu_ms.begin(), adopting_cpu_ms.end()),
        latencies.quantile(0.5), latencies.quantile(0.99), latencies.quantile(0.999),
        static_cast<unsigned long long>(latencies.max()), static_cast<unsigned long long>(during_moves.total()),
        during_moves.quantile(0.99), during_moves.quantile(0.999), static_cast<unsigned long long>(during_moves.max()));
    return 0;
}
