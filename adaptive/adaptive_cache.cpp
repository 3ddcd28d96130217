#include "adaptive/adaptive_cache.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "sketch/handled_key.hpp"

namespace tessarin {

ControllerSettings read_controller_file(const std::string& config_path) {
    std::ifstream file(config_path);
    // Kept word for word, naming config.json whatever the path: it is the text users know.
    if (!file.is_open()) throw ConfigError("Warning: config.json not found");
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(file);
    } catch (const nlohmann::json::exception& e) {
        throw ConfigError(std::string("ERROR: Failed to read cache config: ") + e.what());
    }
    return read_controller_settings(root);
}

namespace {

// XXH3_64bits_withSeed of a key's 8 little-endian bytes is its 4-to-8-byte
// path: the key, halves swapped, XORed with a value of the seed alone
// (sampling_bitflip), then one fixed finaliser. Making that value once per
// cache leaves each access the finaliser.
std::uint64_t sampling_bitflip(std::uint64_t seed) {
    seed ^= std::uint64_t{XXH_swap32(static_cast<xxh_u32>(seed))} << 32;
    return (XXH_readLE64(XXH3_kSecret + 8) ^ XXH_readLE64(XXH3_kSecret + 16)) - seed;
}

inline std::uint64_t sampling_hash(std::uint64_t key, std::uint64_t bitflip) {
    std::uint64_t h = std::rotl(key, 32) ^ bitflip;  // XXH3_len_4to8_64b's input64: low half above high half
    h ^= std::rotl(h, 49) ^ std::rotl(h, 24);        // XXH3_rrmxmx(h, 8)
    h *= 0x9FB21C651E98DF25ULL;
    h ^= (h >> 35) + 8;
    h *= 0x9FB21C651E98DF25ULL;
    return h ^ (h >> 28);
}

}  // namespace

AdaptiveTessarinCache::AdaptiveTessarinCache(const std::string& config_path)
    : main_cache(config_path), sampled_cache(config_path) {
    try {
        configure(read_controller_file(config_path));
    } catch (const ConfigError& e) {
        exit_with_config_error(e.what());
    }
}

AdaptiveTessarinCache::AdaptiveTessarinCache(const CacheSettings& cache_settings,
                                             const ControllerSettings& controller_settings)
    : main_cache(cache_settings, CacheForm::main), sampled_cache(TessarinCache(cache_settings, CacheForm::sampled)) {
    handled_keys = cache_settings.handled_keys;
    configure(controller_settings);
}

void AdaptiveTessarinCache::configure(const ControllerSettings& s) {
    const std::uint64_t n = s.num_of_blocks;
    if (s.rule.no_moves) {
        num_of_ghosts = 0;
    } else if (s.rule.window_moves) {
        num_of_ghosts = n > 1 ? 2 : 0;
        ghost_moves.resize(num_of_ghosts);  // set by rebuild_ghosts, from the split
    } else if (s.rule.pivot_moves) {
        num_of_ghosts = 2 * (n - 1);
        ghost_moves.resize(num_of_ghosts);  // set by rebuild_ghosts, from the split
    } else {
        num_of_ghosts = n * (n - 1);
        for (std::uint64_t from = 0; from < n; ++from)
            for (std::uint64_t to = 0; to < n; ++to)
                if (to != from) ghost_moves.emplace_back(from, to);
    }
    hash_seed = s.seed;
    sampling_bitflip_ = sampling_bitflip(hash_seed);
    decision_window = s.decision_window;
    sample_mask = s.sample_rate - 1;
    rule = s.rule;
    strict_admission = s.strict_admission;
    ghost_averages.assign(num_of_ghosts, kNoCost);
    ghost_caches.resize(num_of_ghosts);
    if (rule.track_single_blocks) {
        for (std::uint64_t b = 0; b < n; ++b) {
            TessarinCacheProxy& single = single_blocks_.emplace_back(sampled_cache);
            give_every_quantum(single, b);
        }
        single_block_averages.assign(n, kNoCost);
    }
    rebuild_ghosts();
}

void give_every_quantum(TessarinCacheProxy& cache, std::uint64_t to) {
    const std::uint64_t blocks = cache.wrapped().get_num_blocks();
    for (std::uint64_t from = 0; from < blocks; ++from) {
        if (from == to) continue;
        while (cache.can_adapt(from, MoveEnd::source) && cache.can_adapt(to, MoveEnd::destination))
            cache.move_quantum(from, to);
    }
}

bool AdaptiveTessarinCache::is_sampled(std::uint64_t key) const {
    return (sampling_hash(key, sampling_bitflip_) & sample_mask) == 0;
}

// Every sampled access is one request on the shadow and on each ghost. An
// inert ghost, which ignores inserts anyway, answers get_item with its shared
// empty entry, so it costs one call. While ghosts await their rebuild, each
// request rebuilds one, and sampled accesses wait for the last.
inline void AdaptiveTessarinCache::replay_sampled(std::uint64_t key, Value value) {
    // The shadow and the ghosts know a key by the bits above its handle: a key
    // stored again under another handle is the same key to them.
    if (handled_keys) key = HandledKey::counted_part(key);
    const bool sampled = (sampling_hash(key, sampling_bitflip_) & sample_mask) == 0;  // is_sampled(key), inlined
    // Most accesses are not sampled: they return here, without a call.
    if (sampled || ghosts_rebuilt < ghost_count()) [[unlikely]]
        replay(key, value, sampled);
}

void AdaptiveTessarinCache::replay(std::uint64_t key, Value value, bool sampled) {
    if (sampled) {
        ++sampled_accesses;
        for (TessarinCacheProxy& single : single_blocks_) serve_request(single, key, value);
    }
    if (ghosts_rebuilt < ghost_count()) [[unlikely]] {
        if (sampled) deferred_accesses.emplace_back(key, value);
        rebuild_pending_ghosts(1);
        return;
    }
    if (!sampled) return;
    serve_request(sampled_cache, key, value);
    for (TessarinCacheProxy& ghost : ghost_caches) serve_request(ghost, key, value);
    if (rule.adapt_admission) serve_request(admission_ghost_, key, value);
}

void AdaptiveTessarinCache::insert_item(std::uint64_t key, double cost, std::uint64_t size) {
    ++access_count;
    main_cache.insert_item(key, cost, size);
    replay_sampled(key, {cost, size});
    if (window_ended() && main_cache.size() == main_cache.capacity()) decide();
}

// Inlined into lookup, which an owner makes on every hit.
[[gnu::always_inline]] inline const EntryData* AdaptiveTessarinCache::access_held(std::uint64_t key) {
    const EntryData* entry = main_cache.get_item(key);
    if (entry == nullptr) return nullptr;
    ++access_count;
    replay_sampled(key, {entry->cost, entry->size});  // the shadow and ghosts are other caches: `entry` stays valid
    return entry;
}

const EntryData* AdaptiveTessarinCache::get_item(std::uint64_t key) {
    return access_held(key);
}

void AdaptiveTessarinCache::clear() {
    rebuild_pending_ghosts(kAll);
    deadlines.clear();
    main_cache.clear();
    sampled_cache.clear();
    for (TessarinCacheProxy& ghost : ghost_caches) ghost.clear();
    for (TessarinCacheProxy& single : single_blocks_) single.clear();
    admission_ghost_.clear();
}

// ------------------------------------------------------------ owner operations

void AdaptiveTessarinCache::drain_evictions(Departures& out) {
    while (main_cache.should_evict()) {
        const EntryData entry = main_cache.evict_item();
        forget_deadline(entry.key);
        ++counters.evictions;
        out.push_back({entry, DepartureReason::evicted});
    }
}

bool AdaptiveTessarinCache::store(std::uint64_t key, Value value, double deadline, Departures& out) {
    const EntryData* held = main_cache.peek_entry(key);
    if (held != nullptr) {
        out.push_back({*held, DepartureReason::replaced});
    } else {
        counters.miss_cost += static_cast<double>(value.second) * value.first;
    }
    ++counters.inserts;
    insert_item(key, value.first, value.second);
    drain_evictions(out);
    if (!main_cache.contains(key)) {
        forget_deadline(key);
        ++counters.rejections;
        out.push_back({EntryData{key, value.first, value.second, 0}, DepartureReason::refused});
        return false;
    }
    if (deadline != kNoDeadline) deadlines.set(key, deadline);
    else forget_deadline(key);
    return true;
}

const EntryData* AdaptiveTessarinCache::lookup(std::uint64_t key, double now, Departures& out) {
    if (deadlines.of(key) <= now) {
        expire_one(key, out);
        ++counters.misses;
        return nullptr;
    }
    const EntryData* entry = access_held(key);
    ++(entry != nullptr ? counters.hits : counters.misses);
    return entry;
}

const EntryData* AdaptiveTessarinCache::peek(std::uint64_t key, double now, Departures& out) {
    if (deadlines.of(key) <= now) {
        expire_one(key, out);
        return nullptr;
    }
    return main_cache.peek_entry(key);
}

bool AdaptiveTessarinCache::pop_victim(Departures& out) {
    const std::optional<EntryData> gone = main_cache.pop_victim();
    if (!gone) return false;
    forget_deadline(gone->key);
    out.push_back({*gone, DepartureReason::erased});
    return true;
}

bool AdaptiveTessarinCache::remove(std::uint64_t key, Departures& out) {
    const std::optional<EntryData> gone = main_cache.erase(key);
    if (!gone) return false;
    forget_deadline(key);
    out.push_back({*gone, DepartureReason::erased});
    return true;
}

bool AdaptiveTessarinCache::expire_one(std::uint64_t key, Departures& out) {
    forget_deadline(key);
    const std::optional<EntryData> gone = main_cache.erase(key);
    if (!gone) return false;
    ++counters.expirations;
    out.push_back({*gone, DepartureReason::expired});
    return true;
}

// Earliest deadline first, each step one entry that is due.
std::uint64_t AdaptiveTessarinCache::expire(double now, Departures& out) {
    std::uint64_t removed = 0;
    while (const std::optional<std::uint64_t> key = deadlines.first_due(now)) removed += expire_one(*key, out);
    return removed;
}

void Deadlines::set(std::uint64_t key, double deadline) {
    forget(key);
    if (deadline == kNoDeadline) return;
    by_key.emplace(key, deadline);
    by_time.emplace(deadline, key);
}

void Deadlines::forget(std::uint64_t key) {
    const auto it = by_key.find(key);
    if (it == by_key.end()) return;
    by_time.erase({it->second, key});
    by_key.erase(it);
}

void Deadlines::clear() {
    by_key.clear();
    by_time.clear();
}

std::unique_ptr<AdaptiveTessarinCache> AdaptiveTessarinCache::resized(CacheSettings cache_settings,
                                                                      const ControllerSettings& controller_settings,
                                                                      Departures& out) const {
    // The split adapted so far carries over when the chain is the same and it keeps every minimum.
    const std::vector<std::uint64_t>& split = main_cache.get_block_quanta();
    bool same_chain =
        cache_settings.num_of_quanta == main_cache.get_num_of_quanta() && cache_settings.blocks.size() == split.size();
    for (std::size_t b = 0; same_chain && b < split.size(); ++b)
        same_chain = split[b] >= cache_settings.blocks[b].min_quanta;
    if (same_chain)
        for (std::size_t b = 0; b < split.size(); ++b) cache_settings.blocks[b].initial_quanta = split[b];
    auto fresh = std::make_unique<AdaptiveTessarinCache>(cache_settings, controller_settings);
    const std::size_t first_departure = out.size();
    main_cache.for_each_oldest_first([&](const EntryData& entry) {
        fresh->main_cache.insert_item(entry.key, entry.cost, entry.size);
        fresh->drain_evictions(out);
        if (!fresh->main_cache.contains(entry.key)) {
            out.push_back({entry, DepartureReason::evicted});
        } else if (const double deadline = deadline_of(entry.key); deadline != kNoDeadline) {
            fresh->deadlines.set(entry.key, deadline);
        }
    });
    // Restoring the entries was no workload: the new cache's windows start now.
    fresh->main_cache.reset_timeframe_stats();
    fresh->counters = counters;
    fresh->counters.evictions += out.size() - first_departure;
    return fresh;
}

double AdaptiveTessarinCache::blend(double& average, double window_cost) const {
    if (rule.memory == 0.0) return average = window_cost;
    if (window_cost == kNoCost) return average;
    average = average == kNoCost ? window_cost : rule.memory * average + (1.0 - rule.memory) * window_cost;
    return average;
}

void AdaptiveTessarinCache::decide() {
    rebuild_pending_ghosts(kAll);
    ++decisions_made;
    access_count = 0;
    sampled_accesses = 0;
    double reference = main_cache.get_timeframe_aggregated_cost();
    main_cache.reset_timeframe_stats();
    if (rule.against_shadow) {
        // The ghosts saw exactly the shadow's accesses: the workload's own swings cancel out.
        reference = sampled_cache.get_timeframe_aggregated_cost();
        sampled_cache.reset_timeframe_stats();
    }
    reference = blend(reference_average, reference);
    if (rule.track_single_blocks && jump_to_best_single_block()) return;
    double best_cost = kNoCost;
    std::optional<std::uint64_t> best;
    for (std::uint64_t k = 0; k < num_of_ghosts; ++k) {
        const double cost = blend(ghost_averages[k], ghost_caches[k].get_timeframe_aggregated_cost());
        ghost_caches[k].reset_timeframe_stats();
        if (cost < best_cost) {
            best_cost = cost;
            best = k;
        }
    }
    const double gain = rule.min_gain * static_cast<double>(margin);
    if (rule.adapt_admission) {
        // The other admission rule competes as one more move, under the same margin.
        const double cost = blend(admission_average, admission_ghost_.get_timeframe_aggregated_cost());
        admission_ghost_.reset_timeframe_stats();
        if (cost < best_cost && reference * (1.0 - gain) > cost) {
            strict_admission = !strict_admission;
            main_cache.set_strict_admission(strict_admission);
            sampled_cache.set_strict_admission(strict_admission);
            ++admission_switches;
            last_move.reset();
            rebuild_ghosts();
            return;
        }
    }
    if (!best || !(reference * (1.0 - gain) > best_cost)) return;
    const auto [from, to] = ghost_moves[*best];
    adopt(from, to);
    rebuild_ghosts();
}

std::uint64_t AdaptiveTessarinCache::policy_block() const {
    const std::vector<std::uint64_t>& split = main_cache.get_block_quanta();
    const auto first = split.begin() + ((rule.window_moves || rule.no_moves) && split.size() > 1 ? 1 : 0);
    return static_cast<std::uint64_t>(std::max_element(first, split.end()) - split.begin());
}

// The averages remember about 20 windows, and a jump waits 8 windows after
// the one before: a jump follows a lasting difference, not a phase's luck.
bool AdaptiveTessarinCache::jump_to_best_single_block() {
    constexpr double kMemory = 0.95;
    constexpr std::uint64_t kWarmUpWindows = 4;
    constexpr std::uint64_t kSettleWindows = 8;  // after a jump, before the next
    constexpr double kJumpGain = 3.0;
    std::uint64_t best = 0;
    for (std::uint64_t b = 0; b < single_blocks_.size(); ++b) {
        const double cost = single_blocks_[b].get_timeframe_aggregated_cost();
        single_blocks_[b].reset_timeframe_stats();
        double& average = single_block_averages[b];
        if (cost != kNoCost) average = average == kNoCost ? cost : kMemory * average + (1.0 - kMemory) * cost;
        if (average < single_block_averages[best]) best = b;
    }
    // Until the single-block caches have filled and run a few windows, their costs say little.
    if (++single_block_windows < kWarmUpWindows || single_block_windows < last_jump_window + kSettleWindows)
        return false;
    // A jump hands entries to a block that treats them as new: it must pay
    // for that, so it asks kJumpGain x min_gain, and more after a jump back.
    const std::uint64_t policy = policy_block();
    const double gain = kJumpGain * rule.min_gain * static_cast<double>(jump_margin);
    if (best == policy || !(single_block_averages[policy] * (1.0 - gain) > single_block_averages[best])) return false;
    const bool undoes = last_jump_from == best;
    jump_margin = undoes ? std::min(2 * jump_margin, rule.max_margin) : std::max<std::uint64_t>(1, jump_margin / 2);
    last_jump_from = policy;
    last_jump_window = single_block_windows;
    main_cache.finish_pending_move();
    const std::vector<std::uint64_t>& split = main_cache.get_block_quanta();
    // Under the window rule a window in front of the policy block keeps its size.
    const bool keep_window = (rule.window_moves || rule.no_moves) && best != 0 && split[0] < split[policy];
    for (std::uint64_t from = 0; from < split.size(); ++from) {
        if (from == best || (from == 0 && keep_window)) continue;
        while (sampled_cache.can_adapt(from, MoveEnd::source) && sampled_cache.can_adapt(best, MoveEnd::destination)) {
            main_cache.move_quantum(from, best);
            sampled_cache.move_quantum(from, best);
        }
    }
    last_move.reset();
    step = 1;
    ++jumps;
    ++moves_adopted;
    rebuild_ghosts();
    return true;
}

// Moves one quantum, or more when the same move wins again and the rule allows bigger steps.
void AdaptiveTessarinCache::adopt(std::uint64_t from, std::uint64_t to) {
    const std::pair<std::uint64_t, std::uint64_t> move{from, to};
    const bool undoes = last_move == std::pair{to, from};
    margin = undoes ? std::min(2 * margin, rule.max_margin) : std::max<std::uint64_t>(1, margin / 2);
    step = last_move == move ? std::min(2 * step, rule.max_step) : 1;
    last_move = move;
    main_cache.move_quantum(from, to);
    sampled_cache.move_quantum(from, to);
    for (std::uint64_t extra = 1; extra < step; ++extra) {
        if (!sampled_cache.can_adapt(from, MoveEnd::source) || !sampled_cache.can_adapt(to, MoveEnd::destination))
            break;
        main_cache.move_quantum(from, to);
        sampled_cache.move_quantum(from, to);
    }
    ++moves_adopted;
}

// The ghosts are rebuilt from the shadow as it stands now, one per later
// request; the sampled accesses meanwhile wait, so that the shadow stays as
// the rebuild needs it, and the shadow and every ghost serve them in order
// after the last rebuild. Anything that reads the shadow or the ghosts, or
// decides, first completes the rest. Every ghost and the shadow end exactly
// as an immediate rebuild would leave them, and no request waits for all six
// rebuilds.
void AdaptiveTessarinCache::rebuild_ghosts() {
    if (rule.pivot_moves) pivot_moves(main_cache.get_block_quanta(), ghost_moves);
    if (rule.window_moves && num_of_ghosts == 2) {
        const std::uint64_t policy = policy_block();
        ghost_moves[0] = {policy, 0};
        ghost_moves[1] = {0, policy};
    }
    reference_average = kNoCost;
    ghost_averages.assign(num_of_ghosts, kNoCost);
    admission_average = kNoCost;
    sampled_cache.prepare_for_copy();
    ghosts_rebuilt = 0;
}

void AdaptiveTessarinCache::rebuild_pending_ghosts(std::uint64_t count) const {
    const std::uint64_t total = ghost_count();
    for (; ghosts_rebuilt < total && count != 0; ++ghosts_rebuilt, --count) {
        if (ghosts_rebuilt < num_of_ghosts) {
            rebuild_ghost(sampled_cache, ghost_caches[ghosts_rebuilt], ghost_moves[ghosts_rebuilt]);
        } else {
            admission_ghost_ = sampled_cache;
            admission_ghost_.set_strict_admission(!strict_admission);
        }
    }
    if (ghosts_rebuilt < total || deferred_accesses.empty()) return;
    for (const auto& [key, value] : deferred_accesses) {
        serve_request(sampled_cache, key, value);
        for (TessarinCacheProxy& ghost : ghost_caches) serve_request(ghost, key, value);
        if (rule.adapt_admission) serve_request(admission_ghost_, key, value);
    }
    deferred_accesses.clear();
}

void pivot_moves(const std::vector<std::uint64_t>& split, std::vector<std::pair<std::uint64_t, std::uint64_t>>& moves) {
    const std::uint64_t pivot =
        static_cast<std::uint64_t>(std::max_element(split.begin(), split.end()) - split.begin());
    std::size_t k = 0;
    for (std::uint64_t b = 0; b < split.size(); ++b) {
        if (b == pivot) continue;
        moves[k++] = {pivot, b};
        moves[k++] = {b, pivot};
    }
}

void rebuild_ghost(const TessarinCacheProxy& shadow, TessarinCacheProxy& ghost,
                   std::pair<std::uint64_t, std::uint64_t> move) {
    const auto [from, to] = move;
    ghost = shadow;
    if (shadow.can_adapt(from, MoveEnd::source) && shadow.can_adapt(to, MoveEnd::destination)) {
        ghost.move_quantum(from, to);
    } else {
        ghost.make_dummy();
    }
}

void rebuild_ghosts(TessarinCacheProxy& shadow, std::vector<TessarinCacheProxy>& ghosts,
                    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& moves) {
    shadow.prepare_for_copy();
    for (std::size_t k = 0; k < ghosts.size(); ++k) rebuild_ghost(shadow, ghosts[k], moves[k]);
}

}  // namespace tessarin
