#pragma once
// What the C++ benchmarks share besides the request stream: the cache
// configurations under test, serving a request through the library's request
// step, warming a cache up, and state that outlives one benchmark call.

#include <cstdint>
#include <memory>
#include <string>

#include "adaptive/adaptive_cache.hpp"
#include "benchmarks/request_stream.hpp"
#include "blocks/block_kinds.hpp"
#include "cache/cache_interface.hpp"
#include "cache/config.hpp"
#include "cache/tessarin_cache.hpp"

namespace bench {

// ------------------------------------------------------------ configurations

enum class Chain { fifo_alru_lfu, fifo_only };

// The example configuration's values: 16 quanta, sample size 8, aging window
// 10 x capacity, sketch error 0.01 / probability 0.99, seed 42.
inline tessarin::CacheSettings cache_settings(std::uint64_t capacity, Chain chain = Chain::fifo_alru_lfu,
                                              std::uint64_t sample_rate = 16) {
    tessarin::CacheSettings s;
    s.capacity = capacity;
    s.num_of_quanta = 16;
    s.sample_rate = sample_rate;
    s.aging_window_multiplier = 10;
    s.seed = 42;
    s.sample_size = 8;
    s.error = 0.01;
    s.probability = 0.99;
    if (chain == Chain::fifo_alru_lfu) {
        s.blocks = {{tessarin::find_block_kind("fifo"), 2},
                    {tessarin::find_block_kind("alru"), 8},
                    {tessarin::find_block_kind("cost_aware_lfu"), 6}};
    } else {
        s.blocks = {{tessarin::find_block_kind("fifo"), 16}};
    }
    return s;
}

inline tessarin::ControllerSettings controller_settings(std::uint64_t capacity, std::uint64_t sample_rate = 16) {
    tessarin::ControllerSettings s;
    s.capacity = capacity;
    s.num_of_blocks = 3;
    s.seed = 42;
    s.decision_window = 4 * capacity;
    s.sample_rate = sample_rate;
    return s;
}

// ------------------------------------------------- "lookup if present, else insert"

// The library's request step (a miss inserts, and an entry the insert pushed
// out is taken off the evicted list), on the controller or a plain cache.
// Each returns whether the request was a hit.
inline bool serve(tessarin::AdaptiveTessarinCache& cache, const Request& r) {
    return tessarin::serve_request(cache, r.key, {r.cost, r.size});
}

inline bool serve(tessarin::TessarinCache& cache, const Request& r) {
    return tessarin::serve_request(cache, r.key, {r.cost, r.size});
}

inline bool is_full(const tessarin::AdaptiveTessarinCache& c) {
    return c.size() == c.capacity();
}
inline bool is_full(const tessarin::TessarinCache& c) {
    return c.size() == c.capacity();
}

// Serves the stream until the cache is full, then `after_full` more requests.
// Returns the number of requests served.
template <typename Cache>
std::uint64_t warm_up(Cache& cache, RequestStream& stream, std::uint64_t capacity, std::uint64_t after_full) {
    std::uint64_t served = 0;
    while (!is_full(cache) && served < 64 * capacity) {
        serve(cache, stream.next());
        ++served;
    }
    for (std::uint64_t i = 0; i < after_full; ++i) serve(cache, stream.next());
    return served + after_full;
}

// Benchmark state that is expensive to build (a warmed cache of millions of
// entries) and shared by the calls Google Benchmark makes for one benchmark
// (iteration-count probing, repetitions). One state lives at a time: asking
// for another key frees the previous one first.
struct StateSlot {
    std::string key;
    std::shared_ptr<void> state;
};
inline StateSlot& state_slot() {
    static StateSlot slot;
    return slot;
}

template <typename T, typename Make>
T& shared_state(const std::string& key, Make make) {
    auto& [current_key, current] = state_slot();
    if (current_key != key || !current) {
        current.reset();
        current_key.clear();
        current = std::make_shared<T>(make());
        current_key = key;
    }
    return *static_cast<T*>(current.get());
}

}  // namespace bench
