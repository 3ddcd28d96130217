#include "blocks/fixed_size_array.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "blocks/entry.hpp"

namespace tessarin {
namespace {

using Ring = FixedSizeArray<EntryData>;

EntryData entry(std::uint64_t key) {
    return {key, 0.5 * static_cast<double>(key), key + 100, key + 1000};
}

std::vector<std::uint64_t> logical_keys(const Ring& ring) {
    std::vector<std::uint64_t> keys;
    for (std::uint64_t i = 0; i < ring.size(); ++i) keys.push_back(ring[i].key);
    return keys;
}

// Keys of the physical slots 0 .. n-1; only meaningful while head() is 0.
std::vector<std::uint64_t> physical_keys(Ring& ring, std::uint64_t n) {
    std::vector<std::uint64_t> keys;
    for (std::uint64_t i = 0; i < n; ++i) keys.push_back(ring.begin()[i].key);
    return keys;
}

// Builds a ring of `capacity` by appending keys first_key, first_key + 1, ...
// `appended` times and dropping `dropped` of them from the front, then
// appending `reappended` more: that reaches every head/tail shape.
Ring shaped(std::uint64_t capacity, std::uint64_t appended, std::uint64_t dropped, std::uint64_t reappended = 0) {
    Ring ring(capacity);
    std::uint64_t key = 1;
    for (std::uint64_t i = 0; i < appended; ++i) ring.push_back(entry(key++));
    for (std::uint64_t i = 0; i < dropped; ++i) ring.drop_front();
    for (std::uint64_t i = 0; i < reappended; ++i) ring.push_back(entry(key++));
    return ring;
}

TEST(FixedSizeArray, NewArrayIsEmptyAndZeroFilled) {
    Ring ring(4);
    EXPECT_EQ(ring.capacity(), 4u);
    EXPECT_EQ(ring.size(), 0u);
    EXPECT_EQ(ring.head(), 0u);
    EXPECT_EQ(ring.tail(), 0u);
    for (std::uint64_t i = 0; i < 4; ++i) {
        const EntryData& slot = ring.begin()[i];
        EXPECT_EQ(slot.key, 0u);
        EXPECT_EQ(slot.cost, 0.0);
        EXPECT_EQ(slot.size, 0u);
        EXPECT_EQ(slot.last_access, 0u);
    }
}

TEST(FixedSizeArray, RefusesCapacityOf2To58OrMore) {
    EXPECT_THROW(Ring(std::uint64_t{1} << 58), std::length_error);
    EXPECT_THROW(Ring(~std::uint64_t{0}), std::length_error);
}

TEST(FixedSizeArray, AppendAndDropWrapAroundTheEnd) {
    Ring ring = shaped(4, 4, 3, 2);  // head 3; keys 4, 5, 6 with 5 and 6 in slots 0 and 1
    EXPECT_EQ(ring.head(), 3u);
    EXPECT_EQ(ring.tail(), 2u);
    EXPECT_EQ(ring.size(), 3u);
    EXPECT_EQ(logical_keys(ring), (std::vector<std::uint64_t>{4, 5, 6}));
    const EntryData& last = ring[2];
    EXPECT_EQ(last.cost, 3.0);
    EXPECT_EQ(last.size, 106u);
    EXPECT_EQ(last.last_access, 1006u);
}

TEST(FixedSizeArray, LastLogicalIndexOfFullArrayWithHeadAtLastSlot) {
    Ring ring = shaped(4, 4, 3, 3);  // head 3, full: logical 3 lives in physical slot 2
    ASSERT_EQ(ring.head(), 3u);
    ASSERT_EQ(ring.size(), 4u);
    EXPECT_EQ(ring.tail(), 3u);
    EXPECT_EQ(logical_keys(ring), (std::vector<std::uint64_t>{4, 5, 6, 7}));
    ring.rotate();
    EXPECT_EQ(physical_keys(ring, 4), (std::vector<std::uint64_t>{4, 5, 6, 7}));
}

struct RotateCase {
    const char* name;
    std::uint64_t capacity, appended, dropped, reappended;
};

class FixedSizeArrayRotate : public ::testing::TestWithParam<RotateCase> {};

// Whatever the shape, rotate() keeps the logical order, puts it in slots
// 0 .. size-1, and leaves head 0 and tail = size mod capacity.
TEST_P(FixedSizeArrayRotate, StraightensTheLiveRangeInLogicalOrder) {
    const RotateCase& c = GetParam();
    Ring ring = shaped(c.capacity, c.appended, c.dropped, c.reappended);
    const std::vector<std::uint64_t> before = logical_keys(ring);
    const std::uint64_t size = ring.size();

    ring.rotate();

    EXPECT_EQ(ring.head(), 0u);
    EXPECT_EQ(ring.size(), size);
    EXPECT_EQ(ring.tail(), c.capacity == 0 ? 0 : size % c.capacity);
    EXPECT_EQ(logical_keys(ring), before);
    EXPECT_EQ(physical_keys(ring, size), before);
    EXPECT_EQ(ring.capacity(), c.capacity);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, FixedSizeArrayRotate,
    ::testing::Values(RotateCase{"ZeroCapacity", 0, 0, 0, 0}, RotateCase{"EmptyHeadZero", 5, 0, 0, 0},
                      RotateCase{"PartlyFilledHeadZero", 5, 3, 0, 0}, RotateCase{"FullHeadZero", 5, 5, 0, 0},
                      // head 2, tail 6: source and destination ranges overlap
                      RotateCase{"OverlappingShiftDown", 8, 6, 2, 0},
                      RotateCase{"NotWrappingEndsAtLastSlot", 5, 5, 3, 0},
                      RotateCase{"WrappingPartlyFilled", 5, 5, 3, 2}, RotateCase{"FullWithHeadInside", 5, 5, 2, 2},
                      RotateCase{"EmptyWithHeadInside", 5, 3, 3, 0}),
    [](const ::testing::TestParamInfo<RotateCase>& info) { return std::string(info.param.name); });

TEST(FixedSizeArray, FifoReplacementAfterRotatingAFullArrayWritesSlotZero) {
    Ring ring = shaped(4, 4, 1, 1);  // full, head 1: keys 2, 3, 4, 5
    ring.rotate();
    ASSERT_EQ(ring.head(), 0u);
    ASSERT_EQ(ring.tail(), 0u);

    ring.drop_front();
    ring.push_back(entry(9));

    EXPECT_EQ(ring.head(), 1u);
    EXPECT_EQ(ring.tail(), 1u);
    EXPECT_EQ(logical_keys(ring), (std::vector<std::uint64_t>{3, 4, 5, 9}));
}

TEST(FixedSizeArray, ClearForgetsEntriesButKeepsCapacity) {
    Ring ring = shaped(4, 4, 2, 1);
    ring.clear();
    EXPECT_EQ(ring.size(), 0u);
    EXPECT_EQ(ring.head(), 0u);
    EXPECT_EQ(ring.tail(), 0u);
    EXPECT_EQ(ring.capacity(), 4u);
    ring.push_back(entry(42));
    EXPECT_EQ(logical_keys(ring), (std::vector<std::uint64_t>{42}));
}

// A copy holds the same elements at the same logical indices, whether or not
// the source was rotated first, and shares no storage with it.
TEST(FixedSizeArray, CopyHoldsTheSameElementsAndIsIndependent) {
    for (bool rotate_first : {true, false}) {
        SCOPED_TRACE(rotate_first ? "rotated source" : "wrapping source");
        Ring source = shaped(5, 5, 3, 2);  // wraps: keys 4, 5, 6, 7
        if (rotate_first) source.rotate();
        const std::vector<std::uint64_t> keys = logical_keys(source);

        Ring copy(source);
        EXPECT_EQ(copy.capacity(), source.capacity());
        EXPECT_EQ(copy.size(), source.size());
        EXPECT_EQ(logical_keys(copy), keys);
        EXPECT_EQ(copy[3].last_access, source[3].last_access);

        copy[0].key = 99;
        copy.push_back(entry(8));
        EXPECT_EQ(logical_keys(source), keys);

        Ring assigned(1);
        assigned = source;
        EXPECT_EQ(assigned.capacity(), 5u);
        EXPECT_EQ(logical_keys(assigned), keys);

        Ring larger(8);  // keeps its own storage and capacity
        larger = source;
        EXPECT_EQ(larger.capacity(), 8u);
        EXPECT_EQ(logical_keys(larger), keys);
    }
}

// Growing or shrinking keeps every logical index whatever the ring's shape
// (unwrapped, wrapped with either part the shorter, starting past the new
// end, empty, full), and the ring goes on wrapping at its new capacity.
TEST(FixedSizeArray, SetCapacityKeepsLogicalOrder) {
    for (std::uint64_t old_capacity = 1; old_capacity <= 7; ++old_capacity) {
        for (std::uint64_t head = 0; head < old_capacity; ++head) {
            for (std::uint64_t size = 0; size <= old_capacity; ++size) {
                for (std::uint64_t capacity = std::max<std::uint64_t>(size, 1); capacity <= old_capacity + 4;
                     ++capacity) {
                    SCOPED_TRACE(testing::Message() << old_capacity << " slots, head " << head << ", size " << size
                                                    << " -> " << capacity << " slots");
                    Ring ring = shaped(old_capacity, head, head, size);
                    const std::vector<std::uint64_t> before = logical_keys(ring);
                    ring.set_capacity(capacity);
                    ASSERT_EQ(ring.capacity(), capacity);
                    ASSERT_EQ(logical_keys(ring), before);
                    ASSERT_LT(ring.head(), capacity);
                    ASSERT_EQ(ring.tail(), (ring.head() + size) % capacity);
                    for (std::uint64_t i = 0; i < size; ++i) ASSERT_EQ(ring[i].last_access, before[i] + 1000);

                    // Twice round as a first-in-first-out queue at the new capacity.
                    std::uint64_t key = 100;
                    for (; key < 100 + 2 * capacity; ++key) {
                        if (ring.size() == capacity) ring.drop_front();
                        ring.push_back(entry(key));
                    }
                    ASSERT_EQ(ring.size(), capacity);
                    for (std::uint64_t i = 0; i < capacity; ++i) ASSERT_EQ(ring[i].key, key - capacity + i);
                }
            }
        }
    }
    Ring ring = shaped(4, 2, 2);  // empty, head 2
    ring.set_capacity(0);
    EXPECT_EQ(ring.capacity(), 0u);
    ring.set_capacity(3);
    ring.push_back(entry(9));
    EXPECT_EQ(logical_keys(ring), std::vector<std::uint64_t>{9});
}

// Large rings live in storage of their own that is resized by remapping; a
// ring that grows into it and shrinks back out keeps its wrapped contents.
TEST(FixedSizeArray, ResizingAcrossTheLargeStorageThresholdKeepsLogicalOrder) {
    const std::uint64_t large = RingStorage::kMapThreshold / sizeof(EntryData);
    Ring ring = shaped(large / 2, large / 2, large / 4, large / 8);  // wraps
    const std::vector<std::uint64_t> before = logical_keys(ring);
    for (std::uint64_t capacity : {2 * large, 3 * large, large + 1, large / 2, 3 * large / 8}) {
        SCOPED_TRACE(testing::Message() << "capacity " << capacity);
        ring.set_capacity(capacity);
        ASSERT_EQ(logical_keys(ring), before);
    }
    Ring copy(3 * large);  // zero-filled, and a copy of a small ring fits in it
    EXPECT_EQ(copy.begin()[3 * large - 1].key, 0u);
    copy = ring;
    EXPECT_EQ(logical_keys(copy), before);
}

}  // namespace
}  // namespace tessarin
