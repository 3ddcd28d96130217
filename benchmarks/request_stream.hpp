#pragma once
// The request stream every C++ benchmark serves: Zipf(0.99) ranks over
// 10 x capacity keys, each key with a fixed cost and size from a seeded hash.

#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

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
        for (std::uint64_t i = n; i >= 1; --i)
            sum += 1.0 / std::pow(static_cast<double>(i), theta);  // small terms first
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
    explicit RequestStream(std::uint64_t capacity, std::uint64_t seed = 2024) : zipf_(10 * capacity, 0.99, seed) {}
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

}  // namespace bench
