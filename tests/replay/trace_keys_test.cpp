/*
 * Checks next-request positions and distinct-key counting on one short trace.
 */
#include "replay/trace_keys.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tessarin {
namespace {

TEST(TraceKeysTest, NextAccessAndDistinctKeys) {
    const std::vector<std::uint64_t> keys = {4, 9, 4, 4, 2, 9};
    std::vector<std::int64_t> next(keys.size());
    next_access(keys.data(), keys.size(), next.data());
    // Positions count from 0, and -1 marks a key's last request.
    EXPECT_EQ(next, (std::vector<std::int64_t>{2, 5, 3, -1, -1, -1}));

    // Both halves contain 4 and 9; counting each separately would total 5.
    DistinctKeys distinct;
    distinct.add(keys.data(), 3);
    distinct.add(keys.data() + 3, 3);
    EXPECT_EQ(distinct.count(), 3u);
}

}  // namespace
}  // namespace tessarin
