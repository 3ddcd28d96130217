/*
 * Replays a trace through one of four policies and totals its hits and miss costs. The
 * constructors set up an adaptive cache, a cache with a fixed split, a GreedyDual reference or an
 * outside policy, and feed sends each chunk to whichever one exists. Each path ends every request
 * through end_request, which advances the request index and the cost windows. Those counters carry
 * over between calls, so a window may span several chunks.
 */
#include "replay/replay.hpp"

#include <stdexcept>
#include <type_traits>
#include <utility>

#include "cache/cache_interface.hpp"

namespace tessarin {

namespace {

// A window counted in sampled requests lasts about sampled_window x sample_rate requests.
std::uint64_t window_of(const Settings& s) {
    // A sampled window takes precedence over decision_window: sampled_window 500 at sample_rate 8
    // gives windows of 4000 requests.
    if (s.controller.rule.sampled_window != 0) return s.controller.rule.sampled_window * s.controller.sample_rate;
    return s.controller.decision_window != 0 ? s.controller.decision_window : s.cache.capacity;
}

}  // namespace

Replay::Replay(const Settings& settings, const std::optional<std::vector<std::uint64_t>>& split)
    : capacity_(settings.cache.capacity), window_(window_of(settings)) {
    if (!split) {
        adaptive_ = std::make_unique<AdaptiveTessarinCache>(settings.cache, settings.controller);
        return;
    }
    CacheSettings fixed = settings.cache;
    // Checked before the loop, which uses the split's indices on fixed.blocks.
    if (split->size() != fixed.blocks.size())
        throw std::invalid_argument("the split names " + std::to_string(split->size()) +
                                    " blocks, the configuration has " + std::to_string(fixed.blocks.size()));
    std::uint64_t total = 0;  // never above num_of_quanta while `fits`, so it cannot wrap
    bool fits = true;
    for (std::size_t i = 0; i < split->size(); ++i) {
        const std::uint64_t quanta = (*split)[i];
        fixed.blocks[i].initial_quanta = quanta;
        // Comparing with what is left avoids a wrapping sum: with 100 quanta, a split of 60 and 50
        // fails because 50 > 40.
        fits = fits && quanta <= fixed.num_of_quanta - total;
        if (fits) total += quanta;
    }
    if (!fits || total != fixed.num_of_quanta)
        throw std::invalid_argument("the split does not add up to num_of_quanta (" +
                                    std::to_string(fixed.num_of_quanta) + ")");
    fixed_ = std::make_unique<TessarinCache>(fixed, CacheForm::main);
    // The split never changes and the replay reads only hits and the report.
    fixed_->skip_unread_bookkeeping();
}

Replay::Replay(const Settings& settings, GreedyDual::Kind kind)
    : greedy_dual_(std::make_unique<GreedyDual>(kind, settings.cache.capacity)),
      capacity_(settings.cache.capacity),
      window_(window_of(settings)) {}

Replay::Replay(const Settings& settings, std::unique_ptr<ReplayPolicy> policy)
    : outside_(std::move(policy)), capacity_(settings.cache.capacity), window_(window_of(settings)) {
    // Tests the member because policy is null once moved from.
    if (!outside_) throw std::invalid_argument("Replay needs a policy");
}

void Replay::feed(const std::uint64_t* keys, const double* costs, const std::uint64_t* sizes, std::uint64_t n,
                  const std::int64_t* next_access) {
    if (outside_) {
        // Entries kept from the previous chunk are not cleared, so the policy has to write all n
        // answers.
        hits_of_chunk_.resize(n);
        outside_->serve(keys, next_access, n, hits_of_chunk_.data());
        for (std::uint64_t i = 0; i < n; ++i) {
            if (hits_of_chunk_[i]) {
                ++hits_;
                end_request(0.0);
            } else {
                const double cost = static_cast<double>(sizes[i]) * costs[i];
                miss_cost_ += cost;
                end_request(cost);
            }
        }
        return;
    }
    if (greedy_dual_) {
        for (std::uint64_t i = 0; i < n; ++i) {
            // Computed ahead of the lookup because the policy takes the cost with the request; run
            // needs it on a miss only.
            const double cost = static_cast<double>(sizes[i]) * costs[i];
            if (greedy_dual_->request(keys[i], cost)) {
                ++hits_;
                end_request(0.0);
            } else {
                miss_cost_ += cost;
                end_request(cost);
            }
        }
        return;
    }
    if (adaptive_) run(*adaptive_, keys, costs, sizes, n);
    else run(*fixed_, keys, costs, sizes, n);
}

template <typename Cache>
void Replay::run(Cache& cache, const std::uint64_t* keys, const double* costs, const std::uint64_t* sizes,
                 std::uint64_t n) {
    // The plain cache's instantiation discards the move tracking below, so that type needs none of
    // the calls made there.
    constexpr bool adapts = std::is_same_v<Cache, AdaptiveTessarinCache>;
    std::uint64_t moves = get_adopted_moves();
    for (std::uint64_t i = 0; i < n; ++i) {
        if (serve_request(cache, keys[i], {costs[i], sizes[i]})) {
            ++hits_;
            end_request(0.0);
            continue;
        }
        const double cost = static_cast<double>(sizes[i]) * costs[i];
        miss_cost_ += cost;
        if constexpr (adapts) {
            if (cache.get_adopted_moves() != moves) {
                moves = cache.get_adopted_moves();
                // Recorded before end_request raises requests_, so the entry holds this request's
                // own index, counted from 0 over all chunks.
                moves_.push_back({requests_, cache.main().get_block_quanta()});
            }
        }
        end_request(cost);
    }
}

// Has to run exactly once per request, hits included at cost 0. With a window of 3, costs 0, 5, 2,
// 4 store one window of 7 and leave 4 in the open one.
void Replay::end_request(double cost) {
    window_cost_ += cost;
    if (++in_window_ == window_) {
        window_costs_.push_back(window_cost_);
        window_cost_ = 0.0;
        in_window_ = 0;
    }
    ++requests_;
}

std::vector<std::uint64_t> Replay::get_split() const {
    // Neither of these policies sets adaptive_ or fixed_, so going on would dereference a null
    // pointer.
    if (greedy_dual_ || outside_) return {};
    return adaptive_ ? adaptive_->main().get_block_quanta() : fixed_->get_block_quanta();
}

std::string Replay::get_report() const {
    if (greedy_dual_ || outside_) return {};
    return adaptive_ ? adaptive_->get_current_config() : fixed_->get_current_config();
}

std::vector<double> Replay::get_window_miss_costs() const {
    std::vector<double> windows = window_costs_;
    // The open window is added to the copy only, so later chunks can still complete it.
    if (in_window_ != 0) windows.push_back(window_cost_);
    return windows;
}

}  // namespace tessarin
