#include "replay/trace_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace tessarin {
namespace {

struct KeyLinesCase {
    std::string text;
    std::vector<std::uint64_t> keys;  // empty: refused (or an empty text)
    bool plain;
};

// A plain text trace is read key for key; anything the exact reader would
// treat otherwise (hash it, or name an error) is refused.
TEST(TraceReaderTest, KeyLinesTakeOnlyPlainDecimalKeys) {
    const std::vector<KeyLinesCase> cases = {
        {"", {}, true},
        {"1\n2\n3\n", {1, 2, 3}, true},
        {"1\r\n 2\t\r\n3", {1, 2, 3}, true},  // CRLF, blanks around, no final line end
        {"18446744073709551615\n", {18446744073709551615ULL}, true},
        {"18446744073709551616\n", {}, false},  // beyond 2^64 - 1
        {"1\n\n2\n", {}, false},                // an empty line
        {"1\r2\n", {}, false},                  // a lone carriage return
        {"-1\n", {}, false},
        {"0x10\n", {}, false},
        {"\"7\"\n", {}, false},
        {"1 2\n", {}, false},
        {"7\xc2\xa0\n", {}, false},  // a no-break space: not ASCII
    };
    for (const KeyLinesCase& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::uint64_t> keys(count_lines(c.text));
        ASSERT_EQ(read_key_lines(c.text, keys.data()), c.plain);
        if (c.plain) EXPECT_EQ(keys, c.keys);
    }
}

// Fields found by their column, whatever the order; an empty size is 1 and an
// empty cost NaN (to be completed by the cost model); a row of another width,
// a negative or infinite cost, a key out of range are refused.
TEST(TraceReaderTest, CsvRowsFollowTheirLayout) {
    const CsvLayout cost_key_size{3, 1, 2, 0};
    const std::string text = "2.5,10,3\n,11,\r\n0,12,7";
    const std::size_t rows = count_lines(text);
    ASSERT_EQ(rows, 3u);
    std::vector<std::uint64_t> keys(rows), sizes(rows);
    std::vector<double> costs(rows);
    ASSERT_TRUE(read_csv_rows(text, cost_key_size, keys.data(), sizes.data(), costs.data()));
    EXPECT_EQ(keys, (std::vector<std::uint64_t>{10, 11, 12}));
    EXPECT_EQ(sizes, (std::vector<std::uint64_t>{3, 1, 7}));
    EXPECT_EQ(costs[0], 2.5);
    EXPECT_TRUE(std::isnan(costs[1]));
    EXPECT_EQ(costs[2], 0.0);

    // Only the key column: the other arrays are not touched.
    const CsvLayout keys_only{2, 0, -1, -1};
    std::vector<std::uint64_t> two(2);
    EXPECT_TRUE(read_csv_rows("5,x\n6,y\n", keys_only, two.data(), nullptr, nullptr));
    EXPECT_EQ(two, (std::vector<std::uint64_t>{5, 6}));

    for (const std::string refused : {"1,2,3\n4,5\n", "-1,1,1\n", "inf,1,1\n", "1,99999999999999999999,1\n",
                                      "1,2,3,4\n", "1,\"2\",3\n", "nan,1,1\n"}) {
        SCOPED_TRACE(refused);
        std::vector<std::uint64_t> k(count_lines(refused)), s(k.size());
        std::vector<double> c(k.size());
        EXPECT_FALSE(read_csv_rows(refused, cost_key_size, k.data(), s.data(), c.data()));
    }
    std::uint64_t key = 0;
    EXPECT_FALSE(read_csv_rows("1\n", CsvLayout{1, 1, -1, -1}, &key, nullptr, nullptr));  // no key column
}

}  // namespace
}  // namespace tessarin
