#include "cache/config.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ios>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "cache/default_config_file.hpp"
#include "cache/memory_estimate.hpp"
#include "sketch/count_min_sketch.hpp"

// Every message thrown here is the line users have always seen for that
// problem, and scripts match on it: keep each word for word, including the
// odd ones ("cache_capacity is not a power of 2" for "capacity", the two
// wordings of the sample-rate check).

namespace tessarin {

namespace {

using json = nlohmann::json;

const std::string kReadFailure = "ERROR: Failed to read cache config: ";

// Any JSON number, truncated toward zero and taken modulo 2^64; anything
// else raises the library's type error.
std::uint64_t read_integer(json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    if (value.is_number_float()) {
        const double two_to_64 = 18446744073709551616.0;
        const double whole = std::fmod(std::trunc(value.get<double>()), two_to_64);  // (-2^64, 2^64)
        if (whole >= 0) return static_cast<std::uint64_t>(whole);
        if (whole >= -9223372036854775808.0) return static_cast<std::uint64_t>(static_cast<std::int64_t>(whole));
        return static_cast<std::uint64_t>(whole + two_to_64);  // exact: both are multiples of 2^11
    }
    return value.get<std::uint64_t>();  // throws type_error 302
}

double read_real(json& value) {
    return value.get<double>();
}

// A block definition must have both members before either is read; a missing
// one surfaces as the library's type error for a null value.
void require_block_members(json& definition) {
    if (!definition.is_object()) return;  // the lookups below raise the library's error
    if (!definition.contains("type")) definition["type"].get<std::string>();
    if (!definition.contains("initial_quanta")) read_integer(definition["initial_quanta"]);
}

std::uint64_t number_of_block_definitions(const json& blocks) {
    if (blocks.is_array() || blocks.is_object()) return blocks.size();
    if (blocks.is_null()) return 0;
    return 1;
}

void check_sketch(double error, double probability) {
    const double width = CountMinSketch::width_for(error);
    if (!std::isfinite(error) || !(error > 0) || !(width <= 4294967295.0))
        throw ConfigError(
            "count_min_sketch error must be a finite number above 0 giving at most 4294967295 counters per row");
    if (!std::isfinite(probability) || !(probability >= 0.0 && probability < 1.0))
        throw ConfigError("count_min_sketch probability must be a finite number in [0, 1)");
}

unsigned read_counter_bits(const json& sketch) {
    const auto it = sketch.find("counter_bits");
    if (it == sketch.end()) return 32;
    if (it->is_number_integer() && (*it == 16 || *it == 32)) return it->get<unsigned>();
    throw ConfigError("count_min_sketch counter_bits must be 16 or 32");
}

// The optional "controller" object, or null when absent; anything but an object is refused.
const json& controller_section(const json& root) {
    static const json absent;
    const auto it = root.find("controller");
    if (it == root.end() || it->is_null()) return absent;
    if (!it->is_object()) throw ConfigError("controller must be an object");
    return *it;
}

// One of two words for an optional string member; `fallback` when absent.
bool read_choice(const json& section, const char* key, const char* when_true, const char* when_false, bool fallback,
                 const std::string& where) {
    const auto it = section.find(key);
    if (it == section.end()) return fallback;
    if (it->is_string() && *it == when_true) return true;
    if (it->is_string() && *it == when_false) return false;
    throw ConfigError(where + key + " must be \"" + when_true + "\" or \"" + when_false + "\"");
}

double read_share(const json& section, const char* key) {
    const auto it = section.find(key);
    if (it == section.end()) return 0.0;
    if (!it->is_number() || !(it->get<double>() >= 0.0 && it->get<double>() < 1.0))
        throw ConfigError(std::string("controller.") + key + " must be a number in [0, 1)");
    return it->get<double>();
}

std::uint64_t read_count(const json& section, const char* key, std::uint64_t fallback, std::uint64_t least,
                         const char* where = "controller.") {
    const auto it = section.find(key);
    if (it == section.end()) return fallback;
    const bool whole = it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0);
    if (!whole || it->get<std::uint64_t>() < least)
        throw ConfigError(std::string(where) + key + " must be a whole number of at least " + std::to_string(least));
    return it->get<std::uint64_t>();
}

}  // namespace

bool is_power_of_two(std::uint64_t x) {
    return x != 0 && (x & (x - 1)) == 0;
}

double sampled_sketch_error(const CacheSettings& s) {
    if (!s.scale_sampled_sketch || s.sample_rate <= 1) return s.error;
    const double width = CountMinSketch::width_for(s.error);
    const double scaled = std::max(std::min(width, 64.0), std::ceil(width / static_cast<double>(s.sample_rate)));
    return 2.0 / scaled;  // exact for the powers of two the package's widths are
}

namespace {

// A parser callback sees each array or object open with the number of those
// around it: refusing there stops the parser before it goes deeper.
void refuse_deeper_than_the_bound(int depth) {
    if (depth >= kMaxConfigDepth)
        throw ConfigError("the configuration nests arrays and objects more than " + std::to_string(kMaxConfigDepth) +
                          " levels deep");
}

// The text of a configuration file, read up to kMaxConfigBytes. Throws
// ConfigError when it cannot be opened or is larger, and
// std::ios_base::failure when it cannot be read (a directory).
std::string read_config_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) throw ConfigError("ERROR: Failed to open config file: " + path);
    // Read through the buffer itself, which throws std::ios_base::failure on a
    // read error (a directory) where the stream would only set a flag.
    std::string text;
    char block[1 << 16];
    while (text.size() <= kMaxConfigBytes) {
        const std::streamsize got = file.rdbuf()->sgetn(block, sizeof block);
        if (got <= 0) break;
        text.append(block, static_cast<std::size_t>(got));
    }
    if (text.size() > kMaxConfigBytes)
        throw ConfigError("ERROR: Failed to read config file: " + path +
                          " (larger than 1 MiB, the size limit of a configuration file)");
    return text;
}

std::string unreadable(const std::string& path, const std::ios_base::failure& e) {
    return "ERROR: Failed to read config file: " + path + " (" + e.code().message() + ")";
}

}  // namespace

nlohmann::json parse_config_text(const std::string& text) {
    const json::parser_callback_t refuse_deep = [](int depth, json::parse_event_t event, json&) {
        if (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start)
            refuse_deeper_than_the_bound(depth);
        return true;
    };
    return json::parse(text, refuse_deep);  // strict: no comments, nothing after the value
}

nlohmann::json parse_config_file(const std::string& path) {
    return parse_config_text(read_config_file(path));
}

CacheSettings read_cache_settings(json& root) {
    json& blocks = root["blocks"];  // a null root becomes an empty object; other non-objects throw
    const std::uint64_t count = number_of_block_definitions(blocks);
    CacheSettings s;
    try {
        json& cache = root["cache"];
        s.num_of_quanta = read_integer(cache["num_of_quanta"]);
        if (!is_power_of_two(s.num_of_quanta)) throw ConfigError("num_of_quanta is not a power of 2");
        s.capacity = read_integer(cache["capacity"]);
        s.any_capacity = read_choice(cache, "capacity_rule", "any", "power_of_two", false, "cache.");
        if (!s.any_capacity && !is_power_of_two(s.capacity)) throw ConfigError("cache_capacity is not a power of 2");
        if (s.any_capacity && s.capacity < s.num_of_quanta)
            throw ConfigError("cache capacity must be at least num_of_quanta with capacity_rule \"any\"");
        s.sample_rate = read_integer(cache["sample_rate"]);
        if (!is_power_of_two(s.sample_rate)) throw ConfigError("sample_rate is not a power of 2");
        s.aging_window_multiplier = read_integer(cache["aging_window_multiplier"]);
        s.seed = read_integer(cache["seed"]);
        s.sample_size = read_integer(cache["sample_size"]);
        if (cache.contains("prepare_source_only")) s.prepare_source_only = cache["prepare_source_only"].get<bool>();
        s.move_entries_per_request = read_count(cache, "move_entries_per_request", 0, 0, "cache.");
        json& sketch = root["count_min_sketch"];
        s.error = read_real(sketch["error"]);
        s.probability = read_real(sketch["probability"]);
        check_sketch(s.error, s.probability);
        s.counter_bits = read_counter_bits(sketch);
        s.logical_clock = read_choice(cache, "clock", "logical", "wall", false, "cache.");
        s.strict_admission = read_choice(cache, "admission", "strict", "ties", false, "cache.");
        s.scale_sampled_aging =
            read_choice(controller_section(root), "shadow_aging", "scaled", "main", false, "controller.");
        s.scale_sampled_sketch =
            read_choice(controller_section(root), "shadow_sketch", "scaled", "full", false, "controller.");

        for (std::uint64_t i = 0; i < count; ++i) {
            json& definition = blocks[i];
            require_block_members(definition);
            const std::string type = definition["type"].get<std::string>();
            const std::uint64_t quanta = read_integer(definition["initial_quanta"]);
            if (quanta > s.num_of_quanta)
                throw ConfigError("The initial quanta of " + std::to_string(i) + " is not valid");
            const BlockKind* kind = find_block_kind(type);
            if (kind == nullptr) throw ConfigError("ERROR: Unknown block type: " + type);
            const std::uint64_t least = read_count(definition, "min_quanta", 0, 0, "blocks[].");
            if (least > quanta)
                throw ConfigError("The min_quanta of " + std::to_string(i) + " is above its initial quanta");
            s.blocks.push_back({kind, quanta, least});
        }
    } catch (const json::exception& e) {
        throw ConfigError(kReadFailure + e.what());
    }
    return s;
}

ControllerSettings read_controller_settings(json& root) {
    ControllerSettings s;
    try {
        json& cache = root["cache"];
        s.capacity = read_integer(cache["capacity"]);
        s.num_of_blocks = read_integer(cache["num_of_blocks"]);
        if (s.num_of_blocks < 2) throw ConfigError("num_of_blocks must be 2 or higher");
        json& blocks = root["blocks"];
        if (!(blocks.is_array() || blocks.is_object()) || blocks.size() != s.num_of_blocks)
            throw ConfigError("mismatch between the number of blocks and their definitions");
        std::uint64_t total_quanta = 0;
        for (json& definition : blocks) {
            require_block_members(definition);
            total_quanta += read_integer(definition["initial_quanta"]);
        }
        if (total_quanta != read_integer(cache["num_of_quanta"]))
            throw ConfigError("the total quanta isn't the same as the num_of_quanta");
        s.seed = read_integer(cache["seed"]);
        s.decision_window = s.capacity * read_integer(cache["decision_window_multiplier"]);
        s.sample_rate = read_integer(cache["sample_rate"]);
        if (!is_power_of_two(s.sample_rate)) throw ConfigError("the sample_rate must be a power of two");
        const json& controller = controller_section(root);
        s.rule.against_shadow = read_choice(controller, "reference", "shadow", "main", false, "controller.");
        s.rule.min_gain = read_share(controller, "min_gain");
        s.rule.memory = read_share(controller, "memory");
        s.rule.sampled_window = read_count(controller, "sampled_window", 0, 0);
        s.rule.max_step = read_count(controller, "max_step", 1, 1);
        if (const auto moves = controller.find("moves"); moves != controller.end()) {
            if (!moves->is_string() || (*moves != "pivot" && *moves != "all" && *moves != "window" && *moves != "none"))
                throw ConfigError("controller.moves must be \"pivot\", \"window\", \"none\" or \"all\"");
            s.rule.pivot_moves = *moves == "pivot";
            s.rule.window_moves = *moves == "window";
            s.rule.no_moves = *moves == "none";
        }
        s.strict_admission = read_choice(cache, "admission", "strict", "ties", false, "cache.");
        s.rule.max_margin = read_count(controller, "max_margin", 1, 1);
        s.rule.adapt_admission = read_choice(controller, "admission", "adapt", "fixed", false, "controller.");
        s.rule.track_single_blocks = read_choice(controller, "single_blocks", "track", "off", false, "controller.");
    } catch (const json::exception& e) {
        throw ConfigError(kReadFailure + e.what());
    }
    return s;
}

Settings read_settings(json& root) {
    Settings s;
    s.cache = read_cache_settings(root);
    s.controller = read_controller_settings(root);
    return s;
}

Settings read_settings_text(const std::string& text) {
    json root = parse_config_text(text);
    return read_settings(root);
}

std::string check_config_text(const std::string& text) {
    try {
        json root = parse_config_text(text);
        read_settings(root);
    } catch (const ConfigError& e) {
        return e.what();
    } catch (const json::exception& e) {
        return e.what();
    }
    return "";
}

std::string check_config_file(const std::string& path) {
    try {
        json root = parse_config_file(path);
        read_settings(root);
    } catch (const ConfigError& e) {
        return e.what();
    } catch (const json::exception& e) {
        return e.what();
    } catch (const std::ios_base::failure& e) {  // opened, but not readable: a directory, an I/O error
        return unreadable(path, e);
    }
    return "";
}

void exit_with_config_error(const std::string& message) {
    std::cout.flush();
    std::cerr << message << '\n';
    std::cerr.flush();
    std::fflush(nullptr);
    std::exit(1);
}

}  // namespace tessarin

// ---- Config: one checked configuration, and the profiles' sizing rules ----

namespace tessarin {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Parses `text` strictly, refusing deep nesting as parse_config_text does;
// the first member name given twice in one object goes to `duplicate`.
ojson parse_ordered(const std::string& text, std::string& duplicate) {
    std::vector<std::vector<std::string>> names;  // the member names of each object being parsed
    const ojson::parser_callback_t callback = [&](int depth, ojson::parse_event_t event, ojson& parsed) {
        switch (event) {
            case ojson::parse_event_t::object_start:
            case ojson::parse_event_t::array_start:
                refuse_deeper_than_the_bound(depth);
                if (event == ojson::parse_event_t::object_start) names.emplace_back();
                break;
            case ojson::parse_event_t::key: {
                const std::string& name = parsed.get_ref<const std::string&>();
                auto& seen = names.back();
                if (duplicate.empty() && std::find(seen.begin(), seen.end(), name) != seen.end()) duplicate = name;
                seen.push_back(name);
                break;
            }
            case ojson::parse_event_t::object_end:
                names.pop_back();
                break;
            default:
                break;
        }
        return true;
    };
    return ojson::parse(text, callback);
}

constexpr double kTwoTo64 = 18446744073709551616.0;

// The number the readers take from `value` when they take it exactly; none
// when they would truncate a fraction or wrap modulo 2^64.
std::optional<std::uint64_t> exact_whole(const ojson& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const std::int64_t v = value.get<std::int64_t>();
        if (v >= 0) return static_cast<std::uint64_t>(v);
        return std::nullopt;
    }
    if (value.is_number_float()) {
        const double v = value.get<double>();
        if (std::isfinite(v) && v == std::trunc(v) && v >= 0 && v < kTwoTo64) return static_cast<std::uint64_t>(v);
    }
    return std::nullopt;
}

// A value as Python's repr shows it in a message: a whole number too large
// for 64 bits was an integer in the text or the mapping, so it shows whole.
std::string shown(const ojson& value) {
    if (value.is_number_float()) {
        const double v = value.get<double>();
        if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) >= 9007199254740992.0) {
            char digits[400];
            std::snprintf(digits, sizeof digits, "%.0f", v);
            return digits;
        }
    }
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    if (value.is_null()) return "None";
    if (value.is_string()) {
        const std::string& s = value.get_ref<const std::string&>();
        return s.find('\'') == std::string::npos ? "'" + s + "'" : value.dump();
    }
    return value.dump();
}

std::string decimal(unsigned __int128 n) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
        n /= 10;
    } while (n != 0);
    return digits;
}

const char* const kWholeNumbers[] = {"capacity",
                                     "num_of_quanta",
                                     "num_of_blocks",
                                     "sample_rate",
                                     "aging_window_multiplier",
                                     "decision_window_multiplier",
                                     "seed",
                                     "sample_size"};

// Whole numbers the readers would truncate or wrap, and sums and products
// that must not wrap either; "" when there are none. Runs on a document the
// readers accepted, so every member named here is present.
std::string inexact_number(const ojson& document) {
    const ojson& cache = document.at("cache");
    for (const char* name : kWholeNumbers)
        if (!exact_whole(cache.at(name)))
            return std::string(name) + " must be a whole number from 0 to 2^64 - 1, not " + shown(cache.at(name));
    unsigned __int128 total = 0;
    std::size_t index = 0;
    for (const ojson& block : document.at("blocks")) {
        const auto quanta = exact_whole(block.at("initial_quanta"));
        if (!quanta)
            return "initial_quanta of block " + std::to_string(index) +
                   " must be a whole number from 0 to 2^64 - 1, not " + shown(block.at("initial_quanta"));
        total += *quanta;
        ++index;
    }
    if (total != *exact_whole(cache.at("num_of_quanta")))  // the reader adds modulo 2^64
        return "the total quanta isn't the same as the num_of_quanta";
    if (*exact_whole(cache.at("aging_window_multiplier")) == 0)
        // An aging window of 0 accesses: a pass over every counter of the
        // sketch on each access, which stalls a cache of any size.
        return "aging_window_multiplier must be at least 1: with 0 the sketch ages on every access";
    const unsigned __int128 capacity = *exact_whole(cache.at("capacity"));
    for (const char* name : {"decision_window_multiplier", "aging_window_multiplier"}) {
        const unsigned __int128 product = capacity * *exact_whole(cache.at(name));
        if (product >> 64 != 0) return std::string(name) + " x capacity must be below 2^64, not " + decimal(product);
    }
    return "";
}

// `n` with a thousands separator and `decimals` digits after the point.
std::string grouped(double n, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, n);
    std::string s = text;
    const std::size_t point = std::min(s.find('.'), s.size());
    for (std::size_t i = point; i > 3; i -= 3) s.insert(i - 3, ",");
    return s;
}

std::string size_text(double n) {
    const std::pair<const char*, double> units[] = {
        {"TiB", 1099511627776.0}, {"GiB", 1073741824.0}, {"MiB", 1048576.0}, {"KiB", 1024.0}};
    for (const auto& [unit, scale] : units)
        if (n >= scale) return grouped(n / scale, 1) + " " + unit;
    return grouped(n, 0) + " bytes";
}

std::string over_budget(const Settings& settings, MemoryBudget budget) {
    if (!budget) return "";
    const MemoryEstimate estimate = estimate_memory(settings.cache, settings.controller);
    if (estimate.total() <= *budget) return "";
    return "the configuration needs about " + size_text(estimate.total()) + " of memory (" + size_text(estimate.main) +
           " for the main cache, " + size_text(estimate.copies) + " for the shadow and its " +
           grouped(static_cast<double>(estimate.ghosts), 0) + " ghost copies), above the budget of " +
           size_text(*budget) + "; give max_memory (bytes) to allow it";
}

// The readers' message for `document`, or "" with `settings` read.
std::string reader_refusal(const ojson& document, Settings& settings) {
    try {
        json root(document);  // the readers add members they look up: a copy of their own
        settings = read_settings(root);
    } catch (const ConfigError& e) {
        return e.what();
    } catch (const json::exception& e) {
        return e.what();
    }
    return "";
}

// The message of the first check that refuses `document`, or "" with
// `settings` read: the readers, a member the text named twice, inexact
// numbers, the memory budget.
std::string first_refusal(const ojson& document, const std::string& duplicate, MemoryBudget budget,
                          Settings& settings) {
    std::string message = reader_refusal(document, settings);
    if (message.empty() && !duplicate.empty())
        message = "the configuration gives the member " + ojson(duplicate).dump() + " twice in one object";
    if (message.empty()) message = inexact_number(document);
    if (message.empty()) message = over_budget(settings, budget);
    return message;
}

// The package's profiles: changes to the default file, and how the sample
// rate and the sketch follow capacity.
struct Profile {
    const char* name;
    ojson changes;
    std::uint64_t min_sample_rate;  // the sample rate is lowered down to this when a quantum is too small for it
    std::uint64_t shadow_entries;   // raise the sample rate so the shadow keeps about this many entries
    std::uint64_t sketch_counters_per_entry;  // per row, for each entry of capacity, at least min_sketch_counters
    std::uint64_t min_sketch_counters;
    std::uint64_t first_block_min_quanta;  // the first block's min_quanta when it starts with quanta
};

constexpr std::uint64_t kMaxSketchCounters = std::uint64_t{1} << 26;  // per row: 256 MiB in 2 rows

const ojson& base_document() {
    static const ojson base = ojson::parse(kDefaultConfigFile);
    return base;
}

const std::vector<Profile>& profiles() {
    static const std::vector<Profile> all = [] {
        // The one default chain (docs/evaluation.md, the ceiling table): a
        // FIFO window of 1 quantum in front of the cost-aware LFU block (12),
        // the sampled GreedyDual block (3), and the exact GreedyDual-Size and
        // GreedyDual-Size-Frequency blocks (empty at first). GDS and GDSF
        // alone are their classics exactly, so the chain's best split is never
        // above the best of LRU, GDS and GDSF.
        const ojson chain = ojson::array({
            {{"type", "fifo"}, {"initial_quanta", 1}},
            {{"type", "cost_aware_lfu"}, {"initial_quanta", 12}},
            {{"type", "greedy_dual"}, {"initial_quanta", 3}},
            {{"type", "gds"}, {"initial_quanta", 0}},
            {{"type", "gdsf"}, {"initial_quanta", 0}},
        });
        // Ghosts compared with the shadow on the same sampled requests; a move
        // must save 1% of the cost averaged over the windows since the last
        // move (each window weighing half); a window of 512 sampled requests
        // whatever the capacity; a move that wins again doubles its step, up
        // to 8 quanta; the shadow's sketch ages as often, in its own requests,
        // as the main cache's. With the chain: ghosts only for moves into and
        // out of the largest block, one ghost for the other admission rule,
        // and a margin that doubles, up to 8 x min_gain, each time a move
        // undoes the one before.
        ojson controller = {{"reference", "shadow"}, {"min_gain", 0.01},     {"memory", 0.5},
                            {"sampled_window", 512}, {"max_step", 8},        {"shadow_aging", "scaled"},
                            {"moves", "pivot"},      {"admission", "adapt"}, {"max_margin", 8}};
        ojson package_controller = controller;
        package_controller["shadow_sketch"] = "scaled";
        return std::vector<Profile>{
            // The package's: the default file's sizes with the chain, the
            // logical clock, moves that order only their source block and hand
            // their capacity over 4 slots per later access, a shadow of about
            // 1024 entries (one key in 8 at least), a sketch of 2 rows of 16-bit
            // counters sized to the capacity (the shadow's and ghosts' rows
            // 1/sample_rate as wide), aging every 100 x capacity accesses.
            {"package",
             {{"blocks", chain},
              {"aging_window_multiplier", 100},
              {"clock", "logical"},
              {"prepare_source_only", true},
              {"move_entries_per_request", 4},
              {"controller", package_controller},
              {"probability", 0.75},
              {"counter_bits", 16},
              {"capacity_rule", "any"}},
             8,
             1024,
             8,
             4096,
             1},
            // The replay tool's: the same chain and controller on 4096 entries,
            // starting with strict admission, a shadow of about 512 entries
            // (every key sampled up to 512 entries), and sketches of full width
            // in the shadow and the ghosts.
            {"replay",
             {{"capacity", 4096},
              {"blocks", chain},
              {"sample_rate", 1},
              {"sample_size", 8},
              {"aging_window_multiplier", 100},
              {"probability", 0.75},
              {"counter_bits", 16},
              {"clock", "logical"},
              {"prepare_source_only", true},
              {"move_entries_per_request", 4},
              {"admission", "strict"},
              {"controller", controller},
              {"capacity_rule", "any"}},
             1,
             512,
             8,
             4096,
             0},
        };
    }();
    return all;
}

const Profile& find_profile(const std::string& name) {
    for (const Profile& p : profiles())
        if (name == p.name) return p;
    std::string names;
    for (const Profile& p : profiles()) names += (names.empty() ? "" : ", ") + std::string(p.name);
    throw std::out_of_range("unknown profile '" + name + "'; the profiles are " + names);
}

// A JSON value as the whole number Python code would take it for (an int), or none.
std::optional<std::uint64_t> whole_int(const ojson* value) {
    if (value == nullptr || !value->is_number_integer()) return std::nullopt;
    if (value->is_number_unsigned() || value->get<std::int64_t>() >= 0) return value->get<std::uint64_t>();
    return std::nullopt;
}

const ojson* member(const ojson& object, const char* name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

std::uint64_t bit_floor(std::uint64_t x) {
    return std::uint64_t{1} << (63 - __builtin_clzll(x));
}

// The number of quanta a cache of `capacity` entries gets: `quanta`, or when
// a quantum would hold no entry, one quantum per entry (the largest power of
// two up to capacity with any capacity).
std::uint64_t quanta_for(std::uint64_t capacity, std::uint64_t quanta, bool any_capacity) {
    if (!(0 < capacity && capacity < quanta)) return quanta;
    if (any_capacity) return bit_floor(capacity);
    return is_power_of_two(capacity) ? capacity : quanta;
}

std::uint64_t initial_quanta(const ojson& block) {
    const ojson* q = member(block, "initial_quanta");
    return q != nullptr && q->is_number() ? q->get<std::uint64_t>() : 0;
}

// The blocks with their initial quanta scaled from `quanta` down to `fewer`
// in all, each share rounded down but at least one while there are enough (a
// FIFO window of one entry still lets new keys in); what is left over or
// short goes to the block with the most quanta.
ojson scaled_blocks(const ojson& blocks, std::uint64_t quanta, std::uint64_t fewer) {
    ojson scaled = blocks;
    std::uint64_t owners = 0;
    for (const ojson& b : scaled) owners += initial_quanta(b) > 0;
    std::vector<std::uint64_t> shares;
    std::size_t largest = 0;
    for (std::size_t i = 0; i < scaled.size(); ++i) {
        const std::uint64_t q = initial_quanta(scaled[i]);
        const auto share = static_cast<std::uint64_t>(static_cast<unsigned __int128>(q) * fewer / quanta);
        shares.push_back(std::max<std::uint64_t>(q > 0 && owners <= fewer, share));
        if (q > initial_quanta(scaled[largest])) largest = i;
    }
    if (!shares.empty()) {
        std::uint64_t sum = 0;
        for (std::uint64_t share : shares) sum += share;
        shares[largest] += fewer - sum;
    }
    for (std::size_t i = 0; i < scaled.size(); ++i) scaled[i]["initial_quanta"] = shares[i];
    return scaled;
}

// Gives the first block min_quanta = `least` (unless it names one), taking the
// quanta from the largest block when scaling down to few quanta left it short.
void keep_first_block(ojson& blocks, std::uint64_t least) {
    if (least == 0 || !blocks.is_array() || blocks.empty() || member(blocks[0], "min_quanta") != nullptr) return;
    std::vector<std::uint64_t> quanta;
    for (const ojson& b : blocks) {
        const auto q = whole_int(member(b, "initial_quanta"));
        if (!b.is_object() || !q) return;
        quanta.push_back(*q);
    }
    unsigned __int128 sum = 0;
    for (std::uint64_t q : quanta) sum += q;
    if (sum < least) return;
    const std::size_t largest =
        static_cast<std::size_t>(std::max_element(quanta.begin(), quanta.end()) - quanta.begin());
    if (quanta[0] < least && largest != 0 && quanta[largest] >= least - quanta[0]) {
        const std::uint64_t short_by = least - quanta[0];
        blocks[largest]["initial_quanta"] = quanta[largest] - short_by;
        blocks[0]["initial_quanta"] = quanta[0] + short_by;
    }
    if (blocks[0]["initial_quanta"].get<std::uint64_t>() >= least) blocks[0]["min_quanta"] = least;
}

// One quantum per entry when the capacity is below the number of quanta (each
// block's share scaled down): a quantum of no entry would refuse every key.
ojson with_quanta_for_capacity(ojson document) {
    ojson& cache = document["cache"];
    const auto capacity = whole_int(member(cache, "capacity"));
    const auto quanta = whole_int(member(cache, "num_of_quanta"));
    if (!capacity || !quanta) return document;
    const ojson* rule = member(cache, "capacity_rule");
    const std::uint64_t fewer = quanta_for(*capacity, *quanta, rule != nullptr && *rule == "any");
    if (fewer != *quanta) {
        document["blocks"] = scaled_blocks(document["blocks"], *quanta, fewer);
        cache["num_of_quanta"] = fewer;
    }
    return document;
}

bool has(const ojson& overrides, const char* name) {
    return overrides.is_object() && overrides.contains(name);
}

}  // namespace

Config Config::from_document(ojson document, MemoryBudget budget) {
    Settings settings;
    const std::string message = first_refusal(document, "", budget, settings);
    if (!message.empty()) throw ConfigError(message);
    return Config(std::move(document), std::move(settings), budget);
}

Config Config::from_json(const std::string& text, MemoryBudget budget) {
    std::string duplicate;
    ojson document;
    try {
        document = parse_ordered(text, duplicate);
    } catch (const json::exception& e) {
        throw ConfigError(e.what());
    }
    Settings settings;
    const std::string message = first_refusal(document, duplicate, budget, settings);
    if (!message.empty()) throw ConfigError(message);
    return Config(std::move(document), std::move(settings), budget);
}

Config Config::from_file(const std::string& path, MemoryBudget budget) {
    std::string text;
    try {
        text = read_config_file(path);
    } catch (const std::ios_base::failure& e) {  // opened, but not readable: a directory, an I/O error
        throw ConfigError(unreadable(path, e));
    }
    return from_json(text, budget);
}

Config Config::defaults(const std::string& profile, const ojson& overrides, MemoryBudget budget) {
    Config config = from_document(default_document(profile, overrides), budget);
    config.profile_ = profile;
    config.overrides_ = overrides.is_object() ? overrides : ojson::object();
    return config;
}

Config Config::restore(const std::string& text, MemoryBudget budget, const std::string& profile,
                       const ojson& overrides) {
    Config config = from_json(text, budget);
    if (profile.empty()) return config;
    find_profile(profile);
    config.profile_ = profile;
    config.overrides_ = overrides.is_object() ? overrides : ojson::object();
    return config;
}

Config Config::with_capacity(std::uint64_t capacity) const {
    if (profile_.empty()) {
        ojson changed = apply_overrides(document_, {{"capacity", capacity}});
        Config config = from_document(with_quanta_for_capacity(std::move(changed)), budget_);
        return config;
    }
    // The defaults again at the new capacity; a block list given keeps its
    // shares, scaled down when the new capacity has fewer entries than quanta,
    // and its number of quanta follows it.
    ojson kept = ojson::object();
    for (const auto& [name, value] : overrides_.items()) {
        if (name == "capacity" || (name == "num_of_quanta" && has(overrides_, "blocks"))) continue;
        kept[name] = value;
    }
    if (kept.contains("blocks") && kept["blocks"].is_array()) {
        std::uint64_t quanta = 0;
        for (const ojson& block : kept["blocks"]) quanta += initial_quanta(block);
        const ojson sized = default_document(profile_, kept);
        const ojson* rule = member(sized["cache"], "capacity_rule");
        const std::uint64_t fewer = quanta_for(capacity, quanta, rule != nullptr && *rule == "any");
        if (fewer != quanta) kept["blocks"] = scaled_blocks(kept["blocks"], quanta, fewer);
    }
    kept["capacity"] = capacity;
    Config config = from_document(default_document(profile_, kept), budget_);
    config.profile_ = profile_;
    config.overrides_ = overrides_;
    return config;
}

Config Config::for_mapping() const {
    ojson document = document_;
    if (document["cache"].is_object() && !document["cache"].contains("clock")) document["cache"]["clock"] = "logical";
    if (profile_.empty()) document = with_quanta_for_capacity(std::move(document));
    if (document == document_) return *this;
    Config config = from_document(std::move(document), budget_);
    config.profile_ = profile_;
    config.overrides_ = overrides_;
    return config;
}

ojson apply_overrides(ojson document, const ojson& overrides) {
    static const std::vector<std::string> optional_cache = {"prepare_source_only", "move_entries_per_request",
                                                            "admission", "capacity_rule", "clock"};
    const ojson& base = base_document();
    for (const auto& [name, value] : overrides.items()) {
        const char* section = nullptr;
        if (base["cache"].contains(name) ||
            std::find(optional_cache.begin(), optional_cache.end(), name) != optional_cache.end())
            section = "cache";
        else if (base["count_min_sketch"].contains(name) || name == "counter_bits") section = "count_min_sketch";
        else if (name == "blocks" || name == "controller") continue;
        else throw UnknownSetting("unknown configuration setting '" + name + "'");
        if (!document.contains(section)) document[section] = ojson::object();
        ojson& target = document[section];
        if (!target.is_object()) throw UnknownSetting("cannot set '" + name + "': '" + section + "' is not an object");
        target[name] = value;
    }
    if (has(overrides, "controller")) document["controller"] = overrides["controller"];
    if (has(overrides, "blocks")) {
        const ojson& blocks = overrides["blocks"];
        document["blocks"] = blocks;
        if (!document.contains("cache")) document["cache"] = ojson::object();
        ojson& cache = document["cache"];
        if (!cache.is_object()) throw UnknownSetting("cannot set 'blocks': 'cache' is not an object");
        if (!has(overrides, "num_of_blocks")) cache["num_of_blocks"] = blocks.size();
        if (!has(overrides, "num_of_quanta")) {
            bool whole = true;
            std::uint64_t sum = 0;
            for (const ojson& block : blocks) {
                const ojson* q = member(block, "initial_quanta");
                whole = whole && q != nullptr && q->is_number_integer();
                if (whole) sum += q->get<std::uint64_t>();
            }
            if (whole) cache["num_of_quanta"] = sum;
        }
    }
    return document;
}

ojson default_document(const std::string& profile_name, const ojson& overrides) {
    const Profile& profile = find_profile(profile_name);
    ojson config = apply_overrides(apply_overrides(base_document(), profile.changes), overrides);
    ojson& cache = config["cache"];
    const auto capacity = whole_int(member(cache, "capacity"));
    auto quanta = whole_int(member(cache, "num_of_quanta"));
    const ojson& blocks = config["blocks"];
    const ojson* first_quanta = blocks.is_array() && !blocks.empty() ? member(blocks[0], "initial_quanta") : nullptr;
    const bool first_has_quanta = blocks.is_array() && !blocks.empty() && blocks[0].is_object() &&
                                  !(first_quanta != nullptr && exact_whole(*first_quanta) == std::uint64_t{0});
    // Quanta given (num_of_quanta, or the blocks' own) stand: more than the capacity is refused, not rescaled.
    if (!has(overrides, "num_of_quanta") && !has(overrides, "blocks") && capacity && quanta) {
        const ojson* rule = member(cache, "capacity_rule");
        const std::uint64_t fewer = quanta_for(*capacity, *quanta, rule != nullptr && *rule == "any");
        if (fewer != *quanta) {
            config["blocks"] = scaled_blocks(config["blocks"], *quanta, fewer);
            cache["num_of_quanta"] = fewer;
            quanta = fewer;
        }
    }
    if (first_has_quanta) keep_first_block(config["blocks"], profile.first_block_min_quanta);
    if (!has(overrides, "sample_rate") && capacity && quanta && *quanta > 0) {
        if (const auto given = whole_int(member(cache, "sample_rate"))) {
            std::uint64_t rate = std::max(*given, *capacity / profile.shadow_entries);
            while (rate > profile.min_sample_rate && *capacity / *quanta < rate)
                rate /= 2;  // a shadow quantum >= 1 entry
            if (is_power_of_two(rate)) cache["sample_rate"] = rate;
        }
    }
    if (!has(overrides, "error") && capacity) {
        const std::uint64_t counters =
            *capacity >= kMaxSketchCounters / profile.sketch_counters_per_entry
                ? kMaxSketchCounters
                : std::max(profile.sketch_counters_per_entry * *capacity, profile.min_sketch_counters);
        config["count_min_sketch"]["error"] = 2.0 / static_cast<double>(counters);  // ceil(2 / error) counters per row
    }
    return config;
}

ojson profile_rules(const std::string& name) {
    const Profile& p = find_profile(name);
    return {{"changes", p.changes},
            {"min_sample_rate", p.min_sample_rate},
            {"shadow_entries", p.shadow_entries},
            {"sketch_counters_per_entry", p.sketch_counters_per_entry},
            {"min_sketch_counters", p.min_sketch_counters},
            {"first_block_min_quanta", p.first_block_min_quanta}};
}

std::vector<std::string> profile_names() {
    std::vector<std::string> names;
    for (const Profile& p : profiles()) names.emplace_back(p.name);
    return names;
}

}  // namespace tessarin
