#pragma once
// Reading plain numeric traces at the speed of a scan of their bytes.
//
// The readers take the common shape of a trace only: ASCII lines of decimal
// keys (and, in CSV, decimal sizes and plain costs), no quoting, no empty
// lines, each ended by "\n" or "\r\n" (the last one may have no end). On
// anything else they answer false, and the caller reads that trace with an
// exact reader that hashes non-numeric keys and names the line of any error;
// so for every input they accept, they give what that reader gives.
//
// Each reader fills one row per line into arrays the caller sized with
// count_lines(text); what a refused text left in them means nothing.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessarin {

// The rows a reader fills from `text`: its lines, the last one counted
// whether or not a line end follows it.
std::size_t count_lines(std::string_view text);

// A text trace: one key per line, blanks and tabs around it allowed.
// Precondition: `keys` holds count_lines(text) elements.
bool read_key_lines(std::string_view text, std::uint64_t* keys);

// Where the fields of a CSV trace's body lines are: every line has `width`
// fields; the size and cost columns are absent when their index is below 0.
struct CsvLayout {
    std::size_t width = 0;
    std::size_t key_at = 0;
    std::int64_t size_at = -1;
    std::int64_t cost_at = -1;
};

// CSV body lines (the header left out) laid out as `layout` says: a decimal
// key; a decimal size, 1 when the field is empty; a finite cost of at least
// 0, NaN when the field is empty. Precondition: `keys`, and `sizes` and
// `costs` where their column exists, hold count_lines(text) elements (they
// are not touched otherwise, and may then be null).
bool read_csv_rows(std::string_view text, const CsvLayout& layout, std::uint64_t* keys, std::uint64_t* sizes,
                   double* costs);

}  // namespace tessarin
