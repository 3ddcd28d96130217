#pragma once
// The adaptive cache: a main cache plus a hash-sampled shadow and one ghost per
// ordered pair of distinct blocks (or, with the pivot rule, per move into or
// out of the largest block), each ghost a copy of the shadow with one
// quantum moved. At the end of a decision window (once the main cache is
// full) the cheapest ghost's move is adopted when it beat the reference: by
// default the main cache, by any margin; the configuration's DecisionRule can
// make it the shadow, ask for a margin, average costs over windows, count the
// window in sampled accesses and let a repeated move take bigger steps.
//
// Invariants: the main cache and the shadow always hold the same quanta per
// block; ghost k stands for ghost_moves[k] and is inert while the shadow cannot
// make that move. After a move the ghosts are rebuilt over the next few
// requests, all of them before the shadow changes or anything reads them.
//
// Not thread-safe: the Python module calls it only with the interpreter lock held.
//
// Design note (what it owns, its two sets of operations, its invariants and
// why): docs/design/controller.md.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "cache/cache_proxy.hpp"
#include "cache/tessarin_cache.hpp"

namespace tessarin {

// Why an entry left the main cache, as the owner of its value is told.
enum class DepartureReason : std::uint8_t {
    evicted,   // the policy pushed it out (or a resize had no room for it)
    refused,   // the policy did not admit the new entry: it was never held
    expired,   // its deadline passed
    erased,    // the owner removed it
    replaced,  // a store of its key updated it: `entry` is what it held before
};

struct Departure {
    EntryData entry;
    DepartureReason reason;
};

// The departures of one call, in the order they happened; callers append to it.
using Departures = std::vector<Departure>;

// What the owner operations below count; reset_counters() starts them again.
struct Counters {
    std::uint64_t hits = 0, misses = 0, inserts = 0, evictions = 0, rejections = 0, expirations = 0;
    double miss_cost = 0.0;  // size x cost of every stored key the cache did not hold
};

// A deadline that never comes.
inline constexpr double kNoDeadline = std::numeric_limits<double>::infinity();

// The deadlines of the entries that have one, by key and in time order, so
// that expiring costs what expires: a look at the earliest deadline, then one
// step per entry that is due. Deadlines are finite or kNoDeadline, never NaN.
class Deadlines {
public:
    bool empty() const { return by_key.empty(); }
    // The deadline of `key`, kNoDeadline when it has none.
    double of(std::uint64_t key) const {
        if (by_key.empty()) return kNoDeadline;
        const auto it = by_key.find(key);
        return it == by_key.end() ? kNoDeadline : it->second;
    }
    // Sets the deadline of `key`; kNoDeadline forgets it.
    void set(std::uint64_t key, double deadline);
    void forget(std::uint64_t key);
    void clear();
    // The key whose deadline comes first, when that deadline is at or before `now`.
    std::optional<std::uint64_t> first_due(double now) const {
        if (by_time.empty() || by_time.begin()->first > now) return std::nullopt;
        return by_time.begin()->second;
    }

private:
    absl::flat_hash_map<std::uint64_t, double> by_key;
    std::set<std::pair<double, std::uint64_t>> by_time;
};

class AdaptiveTessarinCache {
public:
    // Reads the configuration file three times (main cache, sampled shadow,
    // controller); a configuration problem prints its message and exits with
    // status 1, invalid JSON throws the JSON library's parse error.
    explicit AdaptiveTessarinCache(const std::string& config_path);
    // Builds from settings that passed both readers' checks.
    AdaptiveTessarinCache(const CacheSettings& cache_settings, const ControllerSettings& controller_settings);

    // ---- An owner's operations: every entry that leaves is reported in `out`.
    // Times (`now`, deadlines) are seconds on the owner's clock, given by it.
    // An entry whose deadline is at or before `now` is expired: no operation
    // hands it out, and those given `out` remove it and report it first.

    // Stores the entry (an update when the key is held, reported as `replaced`),
    // due to expire at `deadline`; reports what the store pushed out, and the
    // new entry itself as `refused` when no block admitted it. Returns
    // whether the key is held afterwards.
    bool store(std::uint64_t key, Value value, double deadline, Departures& out);
    // The entry of a held, unexpired key after counting the access (a hit),
    // else nullptr; an expired entry is removed and reported first. Valid
    // until the next operation.
    const EntryData* lookup(std::uint64_t key, double now, Departures& out);
    // A lookup of a key the owner knows is absent.
    void count_miss() { ++counters.misses; }
    // The entry of a held, unexpired key, not counted as an access, else
    // nullptr; an expired entry is removed and reported. Valid until the next operation.
    const EntryData* peek(std::uint64_t key, double now, Departures& out);
    // Whether the key is held and unexpired at `now`; changes nothing.
    bool contains(std::uint64_t key, double now) const { return main_cache.contains(key) && deadlines.of(key) > now; }
    // Removes the entry the policy would evict next (the one the last block
    // holding entries gives up first) and reports it as `erased`; false when
    // the cache is empty. Not an access.
    bool pop_victim(Departures& out);
    // Removes the key's entry (not an access), reported as `erased`; false when absent.
    bool remove(std::uint64_t key, Departures& out);
    // Removes the key's entry as `expired`, whatever its deadline; false when absent.
    bool expire_one(std::uint64_t key, Departures& out);
    // Removes every entry whose deadline is at or before `now`; returns how many.
    std::uint64_t expire(double now, Departures& out);
    // Whether some held entry has a deadline (lookups then need the time).
    bool has_deadlines() const { return !deadlines.empty(); }
    // The entry's deadline, kNoDeadline when it has none.
    double deadline_of(std::uint64_t key) const { return deadlines.of(key); }
    // A cache of these settings holding this one's entries, stored again from
    // the least recently used (for_each_oldest_first), with their deadlines,
    // the counters and, when the blocks and quanta are the same, the current
    // split. What does not fit is reported `evicted`. This cache is unchanged,
    // so the owner swaps the two when nothing threw.
    std::unique_ptr<AdaptiveTessarinCache> resized(CacheSettings cache_settings,
                                                   const ControllerSettings& controller_settings,
                                                   Departures& out) const;
    // Calls f(entry, deadline) for every entry unexpired at `now`, least
    // recently used first (TessarinCache::for_each_oldest_first).
    template <typename F>
    void for_each_oldest_first(double now, F f) const {
        main_cache.for_each_oldest_first([&](const EntryData& entry) {
            const double deadline = deadlines.of(entry.key);
            if (deadline > now) f(entry, deadline);
        });
    }
    const Counters& get_counters() const { return counters; }
    void reset_counters() { counters = Counters{}; }

    // ---- The request operations of a cache, so that serve_request (the
    // replay, the benchmarks) drives the controller as it drives a cache.
    // They know no deadlines and count no Counters; an owner that keeps
    // deadlines uses the operations above.

    // A counted access of a held key: the main cache's entry, replayed on the
    // shadow and the ghosts when sampled; nullptr for an absent key, which
    // changes nothing. Valid until the next operation.
    const EntryData* get_item(std::uint64_t key);
    // A counted access that stores the entry (an update when the key is held);
    // what it pushes out waits in the evicted list. Only an insert ends a
    // decision window.
    void insert_item(std::uint64_t key, double cost, std::uint64_t size);
    bool should_evict() const { return main_cache.should_evict(); }
    // The newest entry in the evicted list, taken out. Precondition:
    // should_evict(). Evictions wait until taken: each holds 32 bytes.
    EntryData evict_item() { return main_cache.evict_item(); }
    // Empties the main cache, the shadow and every ghost, and forgets every
    // deadline. The evicted list is kept.
    void clear();

    bool contains(std::uint64_t key) const { return main_cache.contains(key); }
    std::uint64_t size() const { return main_cache.size(); }
    std::uint64_t capacity() const { return main_cache.capacity(); }
    std::vector<std::uint64_t> keys() const { return main_cache.keys(); }
    std::vector<Value> values() const { return main_cache.values(); }
    bool empty() const { return main_cache.empty(); }
    std::string get_current_config() const { return main_cache.get_current_config(); }
    std::vector<TessarinCache::BlockShare> split() const { return main_cache.split(); }

    // Introspection for tools and tests.
    const TessarinCache& main() const { return main_cache; }
    // The shadow and the ghosts as they stand (what a rebuild after a move
    // still has pending is done first).
    const TessarinCacheProxy& shadow() const {
        rebuild_pending_ghosts(kAll);
        return sampled_cache;
    }
    const std::vector<TessarinCacheProxy>& ghosts() const {
        rebuild_pending_ghosts(kAll);
        return ghost_caches;
    }
    // The ghost with the other admission rule (live only with rule.adapt_admission).
    const TessarinCacheProxy& admission_ghost() const {
        rebuild_pending_ghosts(kAll);
        return admission_ghost_;
    }
    // The caches of rule.track_single_blocks: block b's has every quantum it can take.
    const std::vector<TessarinCacheProxy>& single_block_caches() const { return single_blocks_; }
    // Decisions that gave one block every quantum it could take.
    std::uint64_t get_jumps() const { return jumps; }
    bool is_strict_admission() const { return strict_admission; }
    std::uint64_t get_admission_switches() const { return admission_switches; }
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& get_moves() const { return ghost_moves; }
    std::uint64_t get_access_count() const { return access_count; }
    std::uint64_t get_decision_window() const { return decision_window; }
    std::uint64_t get_decisions() const { return decisions_made; }
    std::uint64_t get_adopted_moves() const { return moves_adopted; }
    bool is_sampled(std::uint64_t key) const;

private:
    static constexpr std::uint64_t kAll = UINT64_MAX;
    // Ghosts rebuilt from the shadow: one per move, and the admission ghost.
    std::uint64_t ghost_count() const { return num_of_ghosts + (rule.adapt_admission ? 1 : 0); }
    void configure(const ControllerSettings& settings);
    // Moves what the main cache evicted to `out`.
    void drain_evictions(Departures& out);
    void forget_deadline(std::uint64_t key) {
        if (!deadlines.empty()) deadlines.forget(key);
    }
    void replay_sampled(std::uint64_t key, Value value);
    // get_item's work.
    const EntryData* access_held(std::uint64_t key);
    // The shadow's and the ghosts' part of replay_sampled, for a key (its handle
    // shifted out) that is sampled or meets ghosts awaiting their rebuild.
    [[gnu::noinline]] void replay(std::uint64_t key, Value value, bool sampled);
    void decide();
    // Starts the rebuild of every ghost from the shadow (after a move, and at the start).
    void rebuild_ghosts();
    // Rebuilds up to `count` of the ghosts still waiting since rebuild_ghosts;
    // after the last one, replays the sampled accesses deferred meanwhile.
    // Const: the rebuild was due when it started, and the result is the same
    // whenever it runs.
    void rebuild_pending_ghosts(std::uint64_t count) const;
    void adopt(std::uint64_t from, std::uint64_t to);
    // Window costs into the single-block caches' averages; then, when the
    // cheapest beats the pivot's by the margin, gives that block every
    // quantum it can take and returns true.
    bool jump_to_best_single_block();
    // The block whose policy the cache runs: the one holding the most quanta
    // (the first of those tied), the window left out under the window rule.
    std::uint64_t policy_block() const;
    bool window_ended() const {
        return rule.sampled_window != 0 ? sampled_accesses >= rule.sampled_window : access_count >= decision_window;
    }
    // Blends a window's cost into a running average; a window without accesses leaves it.
    double blend(double& average, double window_cost) const;

    TessarinCache main_cache;
    mutable TessarinCacheProxy sampled_cache;
    mutable std::vector<TessarinCacheProxy> ghost_caches;
    mutable TessarinCacheProxy admission_ghost_;  // the shadow with the other admission rule
    mutable std::uint64_t ghosts_rebuilt = 0;     // ghosts [ghosts_rebuilt, ghost_count()) await their rebuild
    // Sampled accesses made while ghosts await their rebuild: the shadow and
    // the ghosts serve them, in order, once the last ghost is rebuilt.
    mutable std::vector<std::pair<std::uint64_t, Value>> deferred_accesses;
    std::uint64_t access_count = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ghost_moves;
    std::uint64_t num_of_ghosts = 0;
    std::uint64_t hash_seed = 0;
    std::uint64_t sampling_bitflip_ = 0;  // what the sampling hash takes of hash_seed (see is_sampled)
    std::uint64_t decision_window = 0;
    std::uint64_t sample_mask = 0;
    std::uint64_t decisions_made = 0;
    std::uint64_t moves_adopted = 0;
    DecisionRule rule;
    std::uint64_t sampled_accesses = 0;  // in the current window
    double reference_average = kNoCost;  // averages since the last rebuild (rule.memory > 0)
    std::vector<double> ghost_averages;
    double admission_average = kNoCost;
    std::vector<TessarinCacheProxy> single_blocks_;  // rule.track_single_blocks
    std::vector<double> single_block_averages;       // over every window, never reset
    std::uint64_t single_block_windows = 0;          // decisions since they started
    std::uint64_t jumps = 0;
    std::uint64_t jump_margin = 1;       // as `margin`, for jumps
    std::uint64_t last_jump_window = 0;  // single_block_windows at the last jump
    std::optional<std::uint64_t> last_jump_from;
    bool strict_admission = false;  // the main cache's and the shadow's admission rule
    std::uint64_t admission_switches = 0;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> last_move;
    std::uint64_t step = 1;
    std::uint64_t margin = 1;   // min_gain is asked this many times over (rule.max_margin)
    bool handled_keys = false;  // keys are HandledKeys: the sampling reads their hash parts
    Counters counters;
    Deadlines deadlines;  // only entries that have one
};

// Moves every quantum that can move (each other block keeping its minimum) into block `to`.
void give_every_quantum(TessarinCacheProxy& cache, std::uint64_t to);
// The moves of the pivot rule for this split, into `moves` (2 (n - 1) long
// for n blocks): for each other block b in order, (pivot, b) then (b, pivot),
// the pivot being the block with the most quanta, the first of those tied.
void pivot_moves(const std::vector<std::uint64_t>& split, std::vector<std::pair<std::uint64_t, std::uint64_t>>& moves);

// `ghost` becomes a copy of `shadow` that has made `move`, or an inert copy
// when the shadow cannot make that move. Precondition: the shadow is prepared
// for copying (prepare_for_copy).
void rebuild_ghost(const TessarinCacheProxy& shadow, TessarinCacheProxy& ghost,
                   std::pair<std::uint64_t, std::uint64_t> move);
// After an adopted move (and at the start): every ghost k rebuilt with
// moves[k], after preparing the shadow. Precondition: ghosts and moves have
// the same length.
void rebuild_ghosts(TessarinCacheProxy& shadow, std::vector<TessarinCacheProxy>& ghosts,
                    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& moves);

// The controller's own reading of a file the cache reader accepted: an
// unopenable file gives "Warning: config.json not found" (word for word,
// whatever the path: users match on that text), JSON errors the
// "ERROR: Failed to read cache config: " line. Throws ConfigError.
ControllerSettings read_controller_file(const std::string& config_path);

}  // namespace tessarin
