#pragma once
// The benchmark workload shared by the Google Benchmark executable and the
// memory program: a Zipf-like key stream, per-key cost and size from a fixed
// seed, the cache configurations under test and a plain LRU baseline.

#include <cmath>
#include <cstdint>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "adaptive/adaptive_cache.hpp"
#include "cache/config.hpp"
#include "cache/tessarin_cache.hpp"

namespace bench {

inline std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

// Zipf ranks 0 .. n-1 with exponent theta < 1 (Gray et al., "Quickly generating
// billion-record synthetic databases", as used by YCSB). O(n) set-up, O(1) per draw.
class ZipfGenerator {
public:
    ZipfGenerator(std::uint64_t n, double theta, std::uint64_t seed)
        : n_(n), theta_(theta), engine_(seed), uniform_(0.0, 1.0) {
        zetan_ = cached_zeta(n, theta);
        const double zeta2 = zeta(2, theta);
        alpha_ = 1.0 / (1.0 - theta);
        eta_ = (1.0 - std::pow(2.0 / static_cast<double>(n), 1.0 - theta)) / (1.0 - zeta2 / zetan_);
        half_pow_theta_ = 1.0 + std::pow(0.5, theta);
    }

    std::uint64_t next_rank() {
        const double u = uniform_(engine_);
        const double uz = u * zetan_;
        if (uz < 1.0) return 0;
        if (uz < half_pow_theta_) return 1;
        const auto r = static_cast<std::uint64_t>(static_cast<double>(n_) * std::pow(eta_ * u - eta_ + 1.0, alpha_));
        return r < n_ ? r : n_ - 1;
    }

private:
    // zeta(n) of 40 million terms takes a second; every benchmark of one capacity shares it.
    static double cached_zeta(std::uint64_t n, double theta) {
        static std::map<std::pair<std::uint64_t, double>, double> known;
        const auto [it, fresh] = known.try_emplace({n, theta}, 0.0);
        if (fresh) it->second = zeta(n, theta);
        return it->second;
    }
    static double zeta(std::uint64_t n, double theta) {
        double sum = 0.0;
        for (std::uint64_t i = n; i >= 1; --i) sum += 1.0 / std::pow(static_cast<double>(i), theta);  // small terms first
        return sum;
    }

    std::uint64_t n_;
    double theta_;
    double zetan_ = 0, alpha_ = 0, eta_ = 0, half_pow_theta_ = 0;
    std::mt19937_64 engine_;
    std::uniform_real_distribution<double> uniform_;
};

// One request of the stream. Cost and size are fixed per key (an object keeps
// its size and its cost of recomputation): cost in [0.5, 10.5), size 1 .. 8191,
// roughly log-uniform, both from a seeded hash of the key.
struct Request {
    std::uint64_t key;
    double cost;
    std::uint64_t size;
};

inline constexpr std::uint64_t kValueSeed = 0x5eed5eed5eedULL;

inline Request make_request(std::uint64_t rank) {
    const std::uint64_t key = mix64(rank + 0x9e3779b97f4a7c15ULL);  // scattered, never 0 for small ranks
    const std::uint64_t h = mix64(key ^ kValueSeed);
    const double cost = 0.5 + static_cast<double>(h & 0xffff) / 65536.0 * 10.0;
    const std::uint64_t size = std::uint64_t{1} << ((h >> 16) % 13);
    return {key, cost, size + ((h >> 32) & (size - 1))};
}

// Zipf(0.99) over 10 x capacity distinct keys, generated on the fly (no memory).
class RequestStream {
public:
    explicit RequestStream(std::uint64_t capacity, std::uint64_t seed = 2024)
        : zipf_(10 * capacity, 0.99, seed) {}
    Request next() { return make_request(zipf_.next_rank()); }
    std::vector<Request> take(std::uint64_t count) {
        std::vector<Request> out;
        out.reserve(count);
        for (std::uint64_t i = 0; i < count; ++i) out.push_back(next());
        return out;
    }

private:
    ZipfGenerator zipf_;
};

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

// ----------------------------------------------------------- LRU baselines

struct LruValue {
    double cost;
    std::uint64_t size;
};

// The textbook LRU: std::unordered_map from key to a node of a std::list, most
// recent at the front.
class StdLru {
public:
    explicit StdLru(std::uint64_t capacity) : capacity_(capacity) { index_.reserve(capacity); }

    const LruValue* get(std::uint64_t key) {
        const auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        order_.splice(order_.begin(), order_, it->second);
        return &it->second->second;
    }
    void put(std::uint64_t key, LruValue value) {
        if (index_.size() == capacity_) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
        order_.emplace_front(key, value);
        index_.emplace(key, order_.begin());
    }
    std::uint64_t size() const { return index_.size(); }
    std::uint64_t capacity() const { return capacity_; }

private:
    std::uint64_t capacity_;
    std::list<std::pair<std::uint64_t, LruValue>> order_;
    std::unordered_map<std::uint64_t, std::list<std::pair<std::uint64_t, LruValue>>::iterator> index_;
};

// A tuned LRU on the same hash map as the cache: absl::flat_hash_map from key
// to a slot of a preallocated node array, intrusive doubly linked list by index.
class FlatLru {
public:
    explicit FlatLru(std::uint64_t capacity) : capacity_(capacity) {
        nodes_.reserve(capacity);
        index_.reserve(capacity);
    }

    const LruValue* get(std::uint64_t key) {
        const auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        const std::uint32_t n = it->second;
        unlink(n);
        push_front(n);
        return &nodes_[n].value;
    }
    void put(std::uint64_t key, LruValue value) {
        std::uint32_t n;
        if (nodes_.size() < capacity_) {
            n = static_cast<std::uint32_t>(nodes_.size());
            nodes_.push_back({});
        } else {
            n = tail_;
            unlink(n);
            index_.erase(nodes_[n].key);
        }
        nodes_[n].key = key;
        nodes_[n].value = value;
        push_front(n);
        index_.emplace(key, n);
    }
    std::uint64_t size() const { return index_.size(); }
    std::uint64_t capacity() const { return capacity_; }

private:
    static constexpr std::uint32_t kNil = 0xffffffffu;
    struct Node {
        std::uint64_t key = 0;
        LruValue value{};
        std::uint32_t prev = kNil, next = kNil;
    };
    void unlink(std::uint32_t n) {
        Node& node = nodes_[n];
        if (node.prev != kNil) nodes_[node.prev].next = node.next; else head_ = node.next;
        if (node.next != kNil) nodes_[node.next].prev = node.prev; else tail_ = node.prev;
    }
    void push_front(std::uint32_t n) {
        nodes_[n].prev = kNil;
        nodes_[n].next = head_;
        if (head_ != kNil) nodes_[head_].prev = n;
        head_ = n;
        if (tail_ == kNil) tail_ = n;
    }

    std::uint64_t capacity_;
    std::vector<Node> nodes_;
    absl::flat_hash_map<std::uint64_t, std::uint32_t> index_;
    std::uint32_t head_ = kNil, tail_ = kNil;
};

template <typename Lru>
inline bool serve(Lru& cache, const Request& r) {
    if (cache.get(r.key) != nullptr) return true;
    cache.put(r.key, {r.cost, r.size});
    return false;
}

inline bool is_full(const tessarin::AdaptiveTessarinCache& c) { return c.size() == c.capacity(); }
inline bool is_full(const tessarin::TessarinCache& c) { return c.size() == c.capacity(); }
template <typename Lru>
inline bool is_full(const Lru& c) { return c.size() == c.capacity(); }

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

}  // namespace bench

namespace bench {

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
