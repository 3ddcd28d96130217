#pragma once
// Trace replay: one cache, either the adaptive cache, a plain cache whose
// split of quanta never changes, a GreedyDual reference policy or a policy
// defined outside this library, fed requests in chunks. Every request is
// one serve_request: a hit when its key is present (a lookup), else a miss
// that inserts the request's cost and size and costs size x cost.
//
// Invariants: hits <= requests; the window costs cover every request except
// those of the current, unfinished window.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adaptive/adaptive_cache.hpp"
#include "adaptive/greedy_dual.hpp"
#include "cache/config.hpp"
#include "cache/tessarin_cache.hpp"

namespace tessarin {

// An adopted move: the index of the request that ended its window, and the split after it.
struct ReplayMove {
    std::uint64_t request = 0;
    std::vector<std::uint64_t> split;
};

// A policy defined outside the cache (libCacheSim's: libcachesim_peer.hpp),
// replayed in the same windows as the caches here. It sees keys only: every
// object counts 1 toward its capacity.
class ReplayPolicy {
public:
    virtual ~ReplayPolicy() = default;
    // Serves `n` requests in order and sets hits[i] to 1 on a hit, 0 on a miss.
    // next_access[i] is the index of the key's next request (INT64_MAX: none),
    // for offline policies; nullptr when unknown. Called by one thread at a time.
    virtual void serve(const std::uint64_t* keys, const std::int64_t* next_access, std::uint64_t n,
                       std::uint8_t* hits) = 0;
};

class Replay {
public:
    // `split` absent: the adaptive cache. Otherwise a plain cache holding this
    // split (one count per block, adding up to num_of_quanta) throughout.
    // Precondition: `settings` passed both readers' checks. Throws
    // std::invalid_argument for a split that does not fit them.
    Replay(const Settings& settings, const std::optional<std::vector<std::uint64_t>>& split);
    // A GreedyDual reference policy at the settings' capacity, counted in the same windows.
    Replay(const Settings& settings, GreedyDual::Kind kind);
    // An outside policy (precondition: not null), counted in the settings' windows.
    Replay(const Settings& settings, std::unique_ptr<ReplayPolicy> policy);

    // Replays the next `n` requests; each array holds `n` elements. `next_access`
    // (see ReplayPolicy::serve) is read by an outside policy only, and may be nullptr.
    void feed(const std::uint64_t* keys, const double* costs, const std::uint64_t* sizes, std::uint64_t n,
              const std::int64_t* next_access = nullptr);

    bool is_adaptive() const { return adaptive_ != nullptr; }
    std::uint64_t get_requests() const { return requests_; }
    std::uint64_t get_hits() const { return hits_; }
    double get_miss_cost() const { return miss_cost_; }
    std::uint64_t capacity() const { return capacity_; }
    // Requests per window: the decision window, or the capacity when that is 0;
    // with a window of sampled requests, sampled_window x sample_rate.
    std::uint64_t get_window() const { return window_; }
    std::uint64_t get_decisions() const { return adaptive_ ? adaptive_->get_decisions() : 0; }
    std::uint64_t get_adopted_moves() const { return adaptive_ ? adaptive_->get_adopted_moves() : 0; }
    // The split of quanta (empty for a reference or outside policy).
    std::vector<std::uint64_t> get_split() const;
    // The configuration report of the replayed cache.
    std::string get_report() const;
    // The miss cost of every window of get_window() requests; the last one may be partial.
    std::vector<double> get_window_miss_costs() const;
    const std::vector<ReplayMove>& get_moves() const { return moves_; }

private:
    template <typename Cache>
    void run(Cache& cache, const std::uint64_t* keys, const double* costs, const std::uint64_t* sizes, std::uint64_t n);
    void end_request(double cost);

    std::unique_ptr<AdaptiveTessarinCache> adaptive_;
    std::unique_ptr<TessarinCache> fixed_;
    std::unique_ptr<GreedyDual> greedy_dual_;
    std::unique_ptr<ReplayPolicy> outside_;
    std::vector<std::uint8_t> hits_of_chunk_;  // the outside policy's answers, reused chunk after chunk
    std::uint64_t capacity_ = 0;
    std::uint64_t window_ = 1;
    std::uint64_t requests_ = 0;
    std::uint64_t hits_ = 0;
    double miss_cost_ = 0.0;
    std::uint64_t in_window_ = 0;
    double window_cost_ = 0.0;
    std::vector<double> window_costs_;
    std::vector<ReplayMove> moves_;
};

}  // namespace tessarin
