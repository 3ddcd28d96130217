#include "replay/trace_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace tessarin {

namespace {

constexpr double kNoCost = std::numeric_limits<double>::quiet_NaN();

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view strip(std::string_view field) {
    while (!field.empty() && is_blank(field.front())) field.remove_prefix(1);
    while (!field.empty() && is_blank(field.back())) field.remove_suffix(1);
    return field;
}

// A decimal integer in 0 .. 2^64 - 1, digits only.
std::optional<std::uint64_t> whole_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// A finite cost of at least 0, or NaN for an empty field.
std::optional<double> cost_number(std::string_view text) {
    if (text.empty()) return kNoCost;
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (!(value >= 0.0) || std::isinf(value)) return std::nullopt;
    return value;
}

// Only the bytes a plain numeric trace needs: no quotes, no control bytes
// other than tab, nothing outside ASCII (the exact reader checks UTF-8 and
// strips more kinds of white space).
bool plain_bytes(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 || byte == '"' || (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r')) return false;
    }
    return true;
}

// Calls `row(line)` for each line of `text`, without its end of line
// ("\n" or "\r\n"); false as soon as a line is empty, holds another "\r",
// or `row` refuses it.
template <typename Row>
bool for_each_line(std::string_view text, Row row) {
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.find('\r') != std::string_view::npos || !row(line)) return false;
        at = end + 1;
    }
    return true;
}

}  // namespace

std::size_t count_lines(std::string_view text) {
    if (text.empty()) return 0;
    std::size_t lines = 0;
    for (const char c : text) lines += c == '\n';
    return lines + (text.back() != '\n');
}

bool read_key_lines(std::string_view text, std::uint64_t* keys) {
    std::size_t n = 0;  // every line fills one row, so all count_lines(text) are filled on success
    return plain_bytes(text) && for_each_line(text, [&](std::string_view line) {
               const auto key = whole_number(strip(line));
               if (!key) return false;
               keys[n++] = *key;
               return true;
           });
}

bool read_csv_rows(std::string_view text, const CsvLayout& layout, std::uint64_t* keys, std::uint64_t* sizes,
                   double* costs) {
    if (layout.width == 0 || layout.key_at >= layout.width || !plain_bytes(text)) return false;
    std::size_t n = 0;  // as above
    return for_each_line(text, [&](std::string_view line) {
        std::size_t field = 0;
        std::size_t at = 0;
        for (;;) {
            const std::size_t comma = std::min(line.find(',', at), line.size());
            const std::string_view value = strip(line.substr(at, comma - at));
            if (field == layout.key_at) {
                const auto key = whole_number(value);
                if (!key) return false;
                keys[n] = *key;
            } else if (static_cast<std::int64_t>(field) == layout.size_at) {
                const auto size = value.empty() ? std::optional<std::uint64_t>(1) : whole_number(value);
                if (!size) return false;
                sizes[n] = *size;
            } else if (static_cast<std::int64_t>(field) == layout.cost_at) {
                const auto cost = cost_number(value);
                if (!cost) return false;
                costs[n] = *cost;
            }
            ++field;
            if (comma == line.size()) break;
            at = comma + 1;
        }
        if (field != layout.width) return false;
        ++n;
        return true;
    });
}

}  // namespace tessarin
