// Reading plain numeric traces without a Python call per line.
//
// The readers here take the common shape of a trace only: ASCII lines of
// decimal keys (and, in CSV, decimal sizes and plain costs), no quoting, no
// empty lines. Whatever else they meet, they answer None, and the package
// reads that trace with its exact Python reader, which hashes non-numeric
// keys and names the line of any error. So for every input they accept, they
// give what the Python reader gives.

#include "python/trace_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include <pybind11/numpy.h>

namespace py = pybind11;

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
// other than tab, nothing outside ASCII (the Python reader checks UTF-8 and
// strips more kinds of white space).
bool plain_bytes(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 || byte == '"' || (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r')) return false;
    }
    return true;
}

// Calls `row(line)` for each line from `start`, without its end of line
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

std::size_t count_lines(std::string_view text) {
    if (text.empty()) return 0;
    std::size_t lines = 0;
    for (const char c : text) lines += c == '\n';
    return lines + (text.back() != '\n');
}

// Text: one key per line.
py::object read_key_lines(const py::bytes& data, std::size_t start) {
    std::string_view text(data);
    text.remove_prefix(std::min(start, text.size()));
    const std::size_t lines = count_lines(text);
    py::array_t<std::uint64_t> keys(static_cast<py::ssize_t>(lines));
    std::uint64_t* out = keys.mutable_data();
    std::size_t n = 0;  // every line fills one row, so all `lines` are filled on success
    bool plain;
    {
        py::gil_scoped_release unlocked;
        plain = plain_bytes(text) && for_each_line(text, [&](std::string_view line) {
                    const auto key = whole_number(strip(line));
                    if (!key) return false;
                    out[n++] = *key;
                    return true;
                });
    }
    if (!plain) return py::none();
    return std::move(keys);
}

// CSV body lines of `width` fields: the key field, and the size and cost
// fields when their column exists (index below 0 when not).
py::object read_csv_rows(const py::bytes& data, std::size_t start, std::size_t width, std::size_t key_at,
                         std::int64_t size_at, std::int64_t cost_at) {
    std::string_view text(data);
    text.remove_prefix(std::min(start, text.size()));
    const std::size_t lines = count_lines(text);
    const auto length = static_cast<py::ssize_t>(lines);
    py::array_t<std::uint64_t> keys(length), sizes(size_at >= 0 ? length : 0);
    py::array_t<double> costs(cost_at >= 0 ? length : 0);
    std::uint64_t* key_out = keys.mutable_data();
    std::uint64_t* size_out = sizes.mutable_data();
    double* cost_out = costs.mutable_data();
    std::size_t n = 0;  // as above
    bool plain;
    {
        py::gil_scoped_release unlocked;
        plain = width > 0 && key_at < width && plain_bytes(text) && for_each_line(text, [&](std::string_view line) {
                    std::size_t field = 0;
                    std::size_t at = 0;
                    for (;;) {
                        const std::size_t comma = std::min(line.find(',', at), line.size());
                        const std::string_view value = strip(line.substr(at, comma - at));
                        if (field == key_at) {
                            const auto key = whole_number(value);
                            if (!key) return false;
                            key_out[n] = *key;
                        } else if (static_cast<std::int64_t>(field) == size_at) {
                            const auto size = value.empty() ? std::optional<std::uint64_t>(1) : whole_number(value);
                            if (!size) return false;
                            size_out[n] = *size;
                        } else if (static_cast<std::int64_t>(field) == cost_at) {
                            const auto cost = cost_number(value);
                            if (!cost) return false;
                            cost_out[n] = *cost;
                        }
                        ++field;
                        if (comma == line.size()) break;
                        at = comma + 1;
                    }
                    if (field != width) return false;
                    ++n;
                    return true;
                });
    }
    if (!plain) return py::none();
    return py::make_tuple(keys, size_at >= 0 ? py::object(sizes) : py::none(),
                          cost_at >= 0 ? py::object(costs) : py::none());
}

}  // namespace

void register_trace_reader(py::module_& m) {
    m.def("read_key_lines", &read_key_lines, py::arg("data"), py::arg("start") = 0,
          "The keys of a text trace from byte `start` (uint64 array), or None unless every line is a plain "
          "decimal key.");
    m.def("read_csv_rows", &read_csv_rows, py::arg("data"), py::arg("start"), py::arg("width"), py::arg("key_at"),
          py::arg("size_at"), py::arg("cost_at"),
          "(keys, sizes or None, costs or None) of CSV rows from byte `start` (after the header), or None unless "
          "every row is plain: `width` unquoted ASCII fields, a decimal key and size, a plain finite cost >= 0.");
}
