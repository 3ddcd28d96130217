#pragma once
// The JSON configuration file: its readers and their checks.
//
// The readers return settings or throw ConfigError carrying the one-line
// message (without newline) that the cache and controller constructors print
// before exiting with status 1. JSON syntax errors, and a top-level value
// that is neither an object nor null, leave the cache reader as the JSON
// library's own exceptions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "blocks/block_kinds.hpp"

namespace tessarin {

class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct BlockSpec {
    const BlockKind* kind = nullptr;  // a row of block_kinds(); never null in settings a reader returns
    std::uint64_t initial_quanta = 0;
    // Optional "min_quanta" (<= initial_quanta): the controller never moves
    // the block's quanta below it, so a first block with one keeps taking new entries.
    std::uint64_t min_quanta = 0;
};

// What the cache reader takes from the "cache", "count_min_sketch" and "blocks" sections.
struct CacheSettings {
    std::uint64_t capacity = 0;
    std::uint64_t num_of_quanta = 0;
    std::uint64_t sample_rate = 1;
    std::uint64_t aging_window_multiplier = 0;
    std::uint64_t seed = 0;
    std::uint64_t sample_size = 0;
    double error = 0.01;
    double probability = 0.99;
    // Optional "count_min_sketch"."counter_bits": 16 gives the sketches
    // counters of half the width, saturating at 65,535 (aging halves them
    // every aging window); 32 (default) as ever.
    unsigned counter_bits = 32;
    std::vector<BlockSpec> blocks;
    // Optional "cache"."clock": "logical" stamps entries with a count of the
    // cache's accesses instead of wall-clock milliseconds, so the approximate
    // LRU block still tells entries apart at millions of accesses per second.
    bool logical_clock = false;
    // Optional "admission": "strict": a cost-aware LFU or GreedyDual block
    // refuses an offered entry that scores no higher than its victim (as
    // TinyLFU admits only a more frequent key), so a loop over more keys than
    // the cache holds keeps a steady part of it; "ties" (default) admits an
    // entry that scores as much as its victim.
    bool strict_admission = false;
    // Optional "controller"."shadow_aging": "scaled" divides a sampled cache's
    // aging window by the sample rate, since it sees that share of the accesses.
    bool scale_sampled_aging = false;
    // Optional "controller"."shadow_sketch": "scaled" gives a sampled cache's
    // sketch 1/sample_rate of the counters per row (at least 64): it counts
    // that share of the keys, so each counter is shared by as many keys.
    bool scale_sampled_sketch = false;
    // Optional "prepare_source_only": a quantum move orders only its source
    // block, putting that block's lowest-ranked quantum first, instead of
    // ordering every block with its best quantum last.
    bool prepare_source_only = false;
    // Optional "move_entries_per_request": a whole number; above 0, the main
    // cache's quantum moves change the split at once but hand their capacity
    // over this many slots per later request, each slot taking along the
    // entry the source block's own eviction rule picks, if the source is then
    // over its capacity. No block is ordered for it, so the request that
    // adopts a move does not wait for one. 0 (default): a move completes at once.
    std::uint64_t move_entries_per_request = 0;
    // Optional "cache"."capacity_rule": "any" takes any capacity of at least
    // num_of_quanta entries: each quantum holds capacity / num_of_quanta
    // (rounded down) and the first block the slots left over, for good;
    // "power_of_two" (default) keeps the power-of-two check.
    bool any_capacity = false;
    // Not read from a file: an owner whose keys are HandledKeys (see
    // sketch/handled_key.hpp) sets it; the main cache's sketch then counts the
    // keys' hash parts, its index finds entries at their handles, and the
    // controller gives the shadow and the ghosts the hash parts alone.
    bool handled_keys = false;
};

// Optional "controller" object: how the controller decides. Without it (all
// defaults) a decision compares the main cache's window cost with each
// ghost's, any strict gain wins, and a move is one quantum.
struct DecisionRule {
    // "reference": "shadow" compares the ghosts with the shadow, which saw the
    // same sampled accesses; "main" (default) with the main cache.
    bool against_shadow = false;
    // "min_gain" in [0, 1): the best ghost must cost less than the reference
    // by at least this share.
    double min_gain = 0.0;
    // "memory" in [0, 1): each cost compared is an exponential average over
    // the windows since the ghosts were last rebuilt, the newest window
    // weighing 1 - memory.
    double memory = 0.0;
    // "sampled_window" > 0: a window ends after this many sampled accesses
    // rather than after the decision window of accesses.
    std::uint64_t sampled_window = 0;
    // "max_step" >= 1: the same move adopted again doubles its step, up to
    // this many quanta; another move starts again from one.
    std::uint64_t max_step = 1;
    // "moves": "pivot" keeps 2 (n - 1) ghosts for n blocks instead of one per
    // ordered pair, n (n - 1): each tries a quantum into or out of the pivot,
    // the block holding the most quanta (the first of those tied) when the
    // ghosts are rebuilt. Any split is still reached, a quantum between two
    // other blocks passing through the pivot. "all" (default): every pair.
    bool pivot_moves = false;
    // "moves": "window" keeps 2 ghosts whatever the number of blocks: a
    // quantum into and out of the first block (the window in front of the
    // others), against the largest of the other blocks. Which block that is
    // changes only by a jump (track_single_blocks), so the split is a window
    // in front of the block that pays best alone.
    bool window_moves = false;
    // "moves": "none" keeps no such ghost: the split changes only by jumps
    // (track_single_blocks).
    bool no_moves = false;
    // "admission": "adapt" keeps one more ghost, a copy of the shadow with the
    // other admission rule (strict or ties, see CacheSettings), and switches
    // the main cache and the shadow to that rule when it wins a decision as a
    // move would; "fixed" (default): the file's rule throughout.
    bool adapt_admission = false;
    // "max_margin" >= 1: a move that undoes the move adopted before it
    // doubles the gain later moves must save (min_gain times a factor, up to
    // this one), and any other adopted move halves that factor again, so a
    // split that wavers around its best settles instead of paying for the
    // moves. 1 (default): the margin is min_gain throughout.
    std::uint64_t max_margin = 1;
    // "single_blocks": "track" keeps one more sampled cache per block, with
    // every quantum it can take in that block (the others at their
    // "min_quanta"), fed every sampled access and never rebuilt; each
    // window's cost joins a long average of each. When the cheapest of them
    // costs less than the one of the pivot block (the block holding the most
    // quanta) by min_gain, the main cache and the shadow give that block every
    // quantum they can at once. Blocks of a chain pass entries on without
    // their history, so a split rarely beats its best single block by much:
    // the jump reaches the best single block in one decision, and the quantum
    // moves tune the split around it. "off" (default): no such caches.
    bool track_single_blocks = false;
};

// What the controller reads for itself.
struct ControllerSettings {
    std::uint64_t capacity = 0;
    std::uint64_t num_of_blocks = 0;
    std::uint64_t seed = 0;
    std::uint64_t decision_window = 0;
    std::uint64_t sample_rate = 1;
    // The cache's "admission" as the file gives it: where adapting it starts.
    bool strict_admission = false;
    DecisionRule rule;
};

// Everything one configuration sets: what the caches read and what the controller reads.
struct Settings {
    CacheSettings cache;
    ControllerSettings controller;
};

bool is_power_of_two(std::uint64_t x);

// The count-min `error` of a sampled cache built from `s`: s.error, or with
// scale_sampled_sketch the error of 1/sample_rate of its counters per row
// (no fewer than 64, and no more than s.error gives).
double sampled_sketch_error(const CacheSettings& s);

// The readers' bounds. A configuration file holds at most kMaxConfigBytes
// bytes: the reader stops there, so a device or a huge file never fills the
// memory. Arrays and objects nest at most kMaxConfigDepth deep (the
// configuration needs 3): deeper text is refused while it is parsed, before
// anything recurses over it. The package checks the same two numbers first.
inline constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;
inline constexpr int kMaxConfigDepth = 64;

// Parses a configuration text strictly; throws ConfigError when its arrays
// and objects nest more than kMaxConfigDepth deep, and the JSON library's
// parse error for invalid text.
nlohmann::json parse_config_text(const std::string& text);

// Parses a whole file strictly. Throws ConfigError("ERROR: Failed to open
// config file: <path>") when it cannot be opened, ConfigError("ERROR: Failed
// to read config file: <path> (larger than 1 MiB, ...)") past kMaxConfigBytes,
// std::ios_base::failure when it cannot be read (a directory), and otherwise
// what parse_config_text throws.
nlohmann::json parse_config_file(const std::string& path);

// The cache reader's steps, in order; the first failing check decides.
CacheSettings read_cache_settings(nlohmann::json& root);
// The controller reader's steps, run on a file the cache reader accepted.
ControllerSettings read_controller_settings(nlohmann::json& root);
// Both readers in the order the constructors run them: the cache's checks
// first, then the controller's. Throws ConfigError or the JSON library's error.
Settings read_settings(nlohmann::json& root);
// The same on a configuration text, parsed as parse_config_text does.
Settings read_settings_text(const std::string& text);

// Both readers on one file; "" when it is valid, else the message that
// building a cache from it would print (parse errors included). Never exits.
std::string check_config_file(const std::string& path);
// The same on a configuration text.
std::string check_config_text(const std::string& text);

// Prints `message` and a newline on stderr, flushes both streams, exits with status 1.
[[noreturn]] void exit_with_config_error(const std::string& message);

// A setting name no section of the configuration has (a TypeError to Python callers).
class UnknownSetting : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The bytes a full cache may hold: a checked configuration needing more is
// refused. No value: no limit.
using MemoryBudget = std::optional<double>;
inline constexpr double kDefaultMaxMemory = 2.0 * (1 << 30);

// One configuration, checked once: its document and the settings read from it.
//
// Invariants: document() passed the readers, the exact-number checks (no
// fraction the readers would truncate, nothing they would wrap modulo 2^64)
// and the memory budget; settings() are what the readers take from it. A
// configuration built from a profile keeps its recipe (the profile and the
// overrides), so with_capacity() sizes the new capacity as the profile does.
// Values are immutable; every operation returns a new one.
class Config {
public:
    // A document given as a value: checked, not altered. Throws ConfigError
    // with the first refusing check's message.
    static Config from_document(nlohmann::ordered_json document, MemoryBudget budget = kDefaultMaxMemory);
    // A JSON text, parsed as parse_config_text does; a member given twice in
    // one object is refused too (a parser would keep only the last).
    static Config from_json(const std::string& text, MemoryBudget budget = kDefaultMaxMemory);
    // A file, read as parse_config_file reads it.
    static Config from_file(const std::string& path, MemoryBudget budget = kDefaultMaxMemory);
    // A profile's defaults ("package" or "replay") with overrides (see
    // apply_overrides); throws std::out_of_range for an unknown profile.
    static Config defaults(const std::string& profile, const nlohmann::ordered_json& overrides = {},
                           MemoryBudget budget = kDefaultMaxMemory);

    // A configuration saved with to_json() that was made from `profile` with
    // `overrides` (or was resized since): it keeps that recipe. An empty
    // profile: from_json().
    static Config restore(const std::string& text, MemoryBudget budget, const std::string& profile,
                          const nlohmann::ordered_json& overrides);

    // The same configuration at `capacity` entries, sized as its profile sizes
    // one, or with one quantum per entry when fewer entries than quanta.
    Config with_capacity(std::uint64_t capacity) const;
    // What the package's mapping runs: the logical clock unless one is named,
    // and one quantum per entry when fewer entries than quanta.
    Config for_mapping() const;

    const nlohmann::ordered_json& document() const { return document_; }
    const Settings& settings() const { return settings_; }
    MemoryBudget budget() const { return budget_; }
    // The recipe: the profile ("" when the configuration was given whole) and its overrides.
    const std::string& profile() const { return profile_; }
    const nlohmann::ordered_json& overrides() const { return overrides_; }
    std::string to_json() const { return document_.dump(); }

private:
    Config(nlohmann::ordered_json document, Settings settings, MemoryBudget budget)
        : document_(std::move(document)), settings_(std::move(settings)), budget_(budget) {}

    nlohmann::ordered_json document_;
    Settings settings_;
    MemoryBudget budget_;
    std::string profile_;
    nlohmann::ordered_json overrides_;
};

// A copy of `document` with named settings changed. Every member of "cache"
// and of "count_min_sketch" is named alone ("capacity", "error", ...);
// "controller" replaces that object; "blocks" replaces the block list and,
// unless also given, sets num_of_blocks and num_of_quanta from it. Values are
// not checked here. Throws UnknownSetting for a name no section has.
nlohmann::ordered_json apply_overrides(nlohmann::ordered_json document, const nlohmann::ordered_json& overrides);

// A profile's default document with overrides, sized to its capacity.
nlohmann::ordered_json default_document(const std::string& profile, const nlohmann::ordered_json& overrides = {});

// A profile's rules, for documentation: its changes to the default file and
// how the sample rate and the sketch follow capacity.
nlohmann::ordered_json profile_rules(const std::string& profile);
// The profiles' names, in order.
std::vector<std::string> profile_names();

}  // namespace tessarin
