#pragma once
// Count-min sketch over 64-bit keys: `depth` rows of `width` counters, 32 bits
// wide (or, by choice, 16: half the memory). A key's estimate is the smallest
// of its counters; `add` raises only the counters that hold that minimum
// (conservative update) and saturates at the counters' top value; `reduce`
// halves every counter to age old counts.
// A sketch of depth 0 counts nothing and estimates 2^32 - 1 for every key.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sketch/handled_key.hpp"

namespace tessarin {

class CountMinSketch {
public:
    CountMinSketch() = default;
    // width = ceil(2 / error), depth = ceil(log2(1 / (1 - probability))); the
    // caller keeps both in 1 .. 2^32 - 1 (depth may be 0). Row seeds come from
    // an MT19937 engine seeded with the low 32 bits of `seed`.
    // Precondition: counter_bits is 16 or 32.
    CountMinSketch(double error, double probability, std::uint64_t seed, unsigned counter_bits = 32);

    static constexpr double kLn2 = 0.6931471805599453;
    // The width and depth those bounds give, as whole numbers in doubles (the
    // configuration reader checks them, the memory estimate counts them).
    static double width_for(double error) { return std::ceil(2.0 / error); }
    static double depth_for(double probability) { return std::ceil(std::log(1.0 / (1.0 - probability)) / kLn2); }

    std::uint32_t get_width() const { return width_; }
    std::uint32_t get_depth() const { return depth_; }
    unsigned get_counter_bits() const { return narrow_ ? 16 : 32; }
    const std::vector<std::uint32_t>& get_seeds() const { return seeds_; }

    // The row's hash of a key; its counter sits at column hash % width. The
    // key is scattered once by a 64-bit finaliser (Stafford's mix 13, as in
    // SplitMix64), then each row multiplies by its own odd 64-bit factor drawn
    // from the row's seed and keeps the high half (multiply-shift hashing), so
    // that rows spread keys independently at one multiplication per row.
    std::uint32_t hash(std::uint64_t key, std::uint32_t row) const { return row_hash(scatter(key), row); }
    void add(std::uint64_t key);
    std::uint32_t estimate(std::uint64_t key) const;
    // estimate(keys[i]) into out[i] for i < n; the counters of later keys are
    // fetched while earlier ones are read, so a table larger than the caches
    // costs little more than a small one.
    void estimate_many(const std::uint64_t* keys, std::size_t n, std::uint32_t* out) const;
    void reduce();

    // The counter of `key` in a row, for inspection (and for tests that need a
    // counter near its limit without billions of adds). Precondition: row < depth;
    // a value set is cut to the counters' width.
    std::uint32_t get_counter(std::uint64_t key, std::uint32_t row) const {
        const std::uint32_t c = column(scatter(key), row);
        return narrow_ ? rows<std::uint16_t>(row)[c] : rows<std::uint32_t>(row)[c];
    }
    void set_counter(std::uint64_t key, std::uint32_t row, std::uint32_t value) {
        const std::uint32_t c = column(scatter(key), row);
        if (narrow_) rows<std::uint16_t>(row)[c] = static_cast<std::uint16_t>(value);
        else rows<std::uint32_t>(row)[c] = value;
    }

    // With `handled`, keys are HandledKeys (sketch/handled_key.hpp): the sketch
    // counts their hash parts, so entries under different handles count as one
    // key. Without (default): the whole key.
    void count_handled_keys(bool handled) { handled_keys_ = handled; }
    bool counts_handled_keys() const { return handled_keys_; }

    // Whether the table outgrows the processor's caches, so that lookups wait on memory.
    bool is_large() const { return large_; }
    // Starts loading the counters of `key`, so that several keys' lookups overlap.
    void prefetch(std::uint64_t key) const {
        const std::uint64_t mixed = scatter(key);
        for (std::uint32_t r = 0; r < depth_; ++r)
            __builtin_prefetch(narrow_ ? static_cast<const void*>(rows<std::uint16_t>(r) + column(mixed, r))
                                       : static_cast<const void*>(rows<std::uint32_t>(r) + column(mixed, r)));
    }

private:
    std::uint64_t scatter(std::uint64_t key) const { return mix(handled_keys_ ? HandledKey::counted_part(key) : key); }
    static std::uint64_t mix(std::uint64_t x) {
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9ULL;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebULL;
        x ^= x >> 31;
        return x;
    }
    std::uint32_t row_hash(std::uint64_t mixed, std::uint32_t r) const {
        return static_cast<std::uint32_t>((mixed * factors_[r]) >> 32);
    }
    // hash % width_ by Lemire's direct remainder: one multiplication by a
    // reciprocal fixed at construction instead of a division on every row.
    std::uint32_t column(std::uint64_t mixed, std::uint32_t r) const {
        const std::uint64_t fraction = reciprocal_ * row_hash(mixed, r);
        return static_cast<std::uint32_t>((static_cast<unsigned __int128>(fraction) * width_) >> 64);
    }
    // Row r of the table of counters of type C (the one in use).
    template <typename C>
    C* rows(std::uint32_t r) {
        if constexpr (sizeof(C) == 2) return narrow_table_.data() + std::size_t{r} * width_;
        else return table_.data() + std::size_t{r} * width_;
    }
    template <typename C>
    const C* rows(std::uint32_t r) const {
        if constexpr (sizeof(C) == 2) return narrow_table_.data() + std::size_t{r} * width_;
        else return table_.data() + std::size_t{r} * width_;
    }
    template <typename C>
    void add_to(std::uint64_t key, std::uint32_t depth);
    void add_narrow(std::uint64_t key);
    std::uint32_t estimate_narrow(std::uint64_t key) const;
    void estimate_many_narrow(const std::uint64_t* keys, std::size_t n, std::uint32_t* out) const;
    template <typename C>
    std::uint32_t estimate_in(std::uint64_t key) const;
    template <typename C>
    void estimate_many_in(const std::uint64_t* keys, std::size_t n, std::uint32_t* out) const;

    std::uint32_t width_ = 0;
    std::uint32_t depth_ = 0;
    bool narrow_ = false;                      // 16-bit counters, in narrow_table_
    std::uint32_t wide_rows_ = 0;              // depth_ with 32-bit counters, else 0: add tests one field
    std::vector<std::uint32_t> table_;         // depth rows of width counters, row after row
    std::vector<std::uint16_t> narrow_table_;  // the same, when the counters are 16-bit
    std::vector<std::uint32_t> seeds_;
    std::vector<std::uint64_t> factors_;  // each row's odd multiplier, made from its seed
    std::uint64_t reciprocal_ = 0;        // 2^64 / width_, rounded up (0 for a width of 0 or 1)
    bool large_ = false;                  // the table outgrows the processor's caches
    bool handled_keys_ = false;           // count only the hash parts of HandledKeys (count_handled_keys)
};

}  // namespace tessarin
