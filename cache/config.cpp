#include "cache/config.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ios>
#include <iostream>
#include <limits>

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

nlohmann::json parse_config_text(const std::string& text) {
    // The callback sees each array or object open with the number of those
    // around it: refusing there stops the parser before it goes deeper.
    const json::parser_callback_t refuse_deep = [](int depth, json::parse_event_t event, json&) {
        const bool opens = event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
        if (opens && depth >= kMaxConfigDepth)
            throw ConfigError("the configuration nests arrays and objects more than " +
                              std::to_string(kMaxConfigDepth) + " levels deep");
        return true;
    };
    return json::parse(text, refuse_deep);  // strict: no comments, nothing after the value
}

nlohmann::json parse_config_file(const std::string& path) {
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
    return parse_config_text(text);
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
        return "ERROR: Failed to read config file: " + path + " (" + e.code().message() + ")";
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
