/*
 * Counts keys approximately in rows of counters, with one template body per operation for both
 * counter widths. The constructor fixes the dimensions, allocates one of the two tables and
 * derives a multiplier per row. After that, add, estimate and estimate_many scatter a key once and
 * find one counter per row from the result. Adding and estimating must see the same seeds and the
 * same handled-key setting, or they look at different counters.
 */
#include "sketch/count_min_sketch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace tessarin {

namespace {
constexpr std::uint32_t kCounterMax = std::numeric_limits<std::uint32_t>::max();
// Beyond this the table no longer stays in a core's share of the caches, and
// lookups wait on memory.
constexpr std::size_t kLargeTableBytes = std::size_t{512} << 10;

// Each public operation tests the counter width once: the 32-bit code is
// inlined into it (its instructions as they were before narrow counters),
// the 16-bit code is called.
#define TESSARIN_INLINE [[gnu::always_inline]] inline
#define TESSARIN_CALLED [[gnu::noinline]]

// Going through int64 keeps the conversion defined for values from 2^32 up to 2^63, which are cut
// to their low 32 bits.
std::uint32_t dimension(double whole) {
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(whole));
}
}  // namespace

// The initialisers rely on the members' declaration order: width_, depth_ and narrow_ come before
// what is derived from them. For width 4 the reciprocal is 2^62; a hash of 6 then leaves the
// fraction 2^63, and column gives 2, which is 6 % 4.
CountMinSketch::CountMinSketch(double error, double probability, std::uint64_t seed, unsigned counter_bits)
    : width_(dimension(width_for(error))),
      depth_(dimension(depth_for(probability))),
      narrow_(counter_bits == 16),
      wide_rows_(narrow_ ? 0 : depth_),
      reciprocal_(width_ == 0 ? 0 : ~std::uint64_t{0} / width_ + 1) {
    // Widened first, since the product of two 32-bit values can exceed 32 bits.
    const std::size_t counters = std::size_t{width_} * depth_;
    if (narrow_) narrow_table_.assign(counters, 0);
    else table_.assign(counters, 0);
    // At depth 2, a width of 65536 reaches the limit with 32-bit counters (524288 bytes) but not
    // with 16-bit ones.
    large_ = counters * (narrow_ ? sizeof(std::uint16_t) : sizeof(std::uint32_t)) >= kLargeTableBytes;
    std::mt19937 engine(static_cast<std::uint32_t>(seed));
    // The standard leaves this distribution's algorithm to the library, so the same seed may give
    // other rows under another standard library.
    std::uniform_int_distribution<std::uint32_t> draw(1, kCounterMax - 1);
    seeds_.reserve(depth_);
    for (std::uint32_t r = 0; r < depth_; ++r) seeds_.push_back(draw(engine));
    factors_.reserve(depth_);
    // An odd factor is invertible modulo 2^64, so the full product keeps distinct keys distinct
    // until row_hash takes its high half.
    for (const std::uint32_t s : seeds_) factors_.push_back(mix(std::uint64_t{s} << 32 | s) | 1u);
}

template <typename C>
TESSARIN_INLINE void CountMinSketch::add_to(std::uint64_t key, std::uint32_t depth) {
    constexpr C kTop = std::numeric_limits<C>::max();
    constexpr std::uint32_t kRows = 16;  // deeper sketches find their counters twice
    const std::uint64_t mixed = scatter(key);
    if (depth == 2) {  // the defaults' depth (probability 0.75), on every hit: the loop below, unrolled
        C* const first = rows<C>(0) + column(mixed, 0);
        C* const second = rows<C>(1) + column(mixed, 1);
        const C least = std::min(*first, *second);
        // Adding 1 at the top value would wrap the counter to 0 and lose the key's count.
        if (least == kTop) return;
        // Both tests use the minimum taken before either write: counters 5 and 3 become 5 and 4,
        // while 3 and 3 both become 4.
        if (*first == least) *first = static_cast<C>(least + 1);
        if (*second == least) *second = static_cast<C>(least + 1);
        return;
    }
    C minimum = kTop;
    if (depth <= kRows) {
        // Keeping the pointers saves hashing every row again for the second pass.
        C* counters[kRows];
        for (std::uint32_t r = 0; r < depth; ++r) {
            counters[r] = rows<C>(r) + column(mixed, r);
            minimum = std::min(minimum, *counters[r]);
        }
        if (minimum == kTop) return;  // saturated
        for (std::uint32_t r = 0; r < depth; ++r)
            if (*counters[r] == minimum) *counters[r] = static_cast<C>(minimum + 1);
        return;
    }
    for (std::uint32_t r = 0; r < depth; ++r) minimum = std::min(minimum, rows<C>(r)[column(mixed, r)]);
    if (minimum == kTop) return;
    for (std::uint32_t r = 0; r < depth; ++r) {
        C& counter = rows<C>(r)[column(mixed, r)];
        if (counter == minimum) counter = static_cast<C>(minimum + 1);
    }
}

void CountMinSketch::add(std::uint64_t key) {
    // A zero here means either 16-bit counters or depth 0, and the next line tells them apart.
    if (const std::uint32_t rows = wide_rows_; rows != 0) return add_to<std::uint32_t>(key, rows);
    if (depth_ != 0) add_narrow(key);
}

TESSARIN_CALLED void CountMinSketch::add_narrow(std::uint64_t key) {
    add_to<std::uint16_t>(key, depth_);
}

template <typename C>
TESSARIN_INLINE std::uint32_t CountMinSketch::estimate_in(std::uint64_t key) const {
    // Starts at the 32-bit top for either width, so depth 0 yields 2^32 - 1, whereas a saturated
    // 16-bit key yields 65535.
    std::uint32_t minimum = kCounterMax;
    const std::uint64_t mixed = scatter(key);
    for (std::uint32_t r = 0; r < depth_; ++r) {
        const std::uint32_t counter = rows<C>(r)[column(mixed, r)];
        if (counter < minimum) minimum = counter;
    }
    return minimum;
}

std::uint32_t CountMinSketch::estimate(std::uint64_t key) const {
    if (narrow_) [[unlikely]]
        return estimate_narrow(key);
    return estimate_in<std::uint32_t>(key);
}

TESSARIN_CALLED std::uint32_t CountMinSketch::estimate_narrow(std::uint64_t key) const {
    return estimate_in<std::uint16_t>(key);
}

template <typename C>
TESSARIN_INLINE void CountMinSketch::estimate_many_in(const std::uint64_t* keys, std::size_t n,
                                                      std::uint32_t* out) const {
    constexpr std::size_t kAhead = 8;    // keys whose counters are on their way
    constexpr std::uint32_t kRows = 16;  // deeper sketches take the plain path
    const std::uint32_t depth = depth_;
    std::uint32_t columns[kAhead][kRows];
    const auto locate = [&](std::size_t i) {
        std::uint32_t* c = columns[i % kAhead];
        const std::uint64_t mixed = scatter(keys[i]);
        for (std::uint32_t r = 0; r < depth; ++r) {
            c[r] = column(mixed, r);
            __builtin_prefetch(rows<C>(r) + c[r]);
        }
    };
    // Fills the ring with the first 8 keys; the main loop then keeps it 8 keys ahead.
    for (std::size_t i = 0; i < n && i < kAhead; ++i) locate(i);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t* c = columns[i % kAhead];
        std::uint32_t minimum = kCounterMax;
        for (std::uint32_t r = 0; r < depth; ++r) minimum = std::min<std::uint32_t>(minimum, rows<C>(r)[c[r]]);
        out[i] = minimum;
        // Key i + 8 shares the slot of key i, so it may be located only after key i's columns have
        // been read.
        if (i + kAhead < n) locate(i + kAhead);
    }
}

void CountMinSketch::estimate_many(const std::uint64_t* keys, std::size_t n, std::uint32_t* out) const {
    // The ring holds 16 columns per key, so deeper sketches must go one key at a time.
    if (depth_ == 0 || depth_ > 16) {
        for (std::size_t i = 0; i < n; ++i) out[i] = estimate(keys[i]);
    } else if (narrow_) [[unlikely]] {
        estimate_many_narrow(keys, n, out);
    } else {
        estimate_many_in<std::uint32_t>(keys, n, out);
    }
}

TESSARIN_CALLED void CountMinSketch::estimate_many_narrow(const std::uint64_t* keys, std::size_t n,
                                                          std::uint32_t* out) const {
    estimate_many_in<std::uint16_t>(keys, n, out);
}

void CountMinSketch::reduce() {
    // At least one table is empty, so its loop does nothing. Halving rounds down: 5 becomes 2, 1
    // becomes 0, and a saturated counter can rise again.
    for (std::uint32_t& counter : table_) counter >>= 1;
    for (std::uint16_t& counter : narrow_table_) counter = static_cast<std::uint16_t>(counter >> 1);
}

}  // namespace tessarin
