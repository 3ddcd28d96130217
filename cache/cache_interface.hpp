#pragma once
// The operations shared by a cache and the proxy that wraps it.

#include <cstdint>
#include <utility>
#include <vector>

#include "blocks/entry.hpp"

namespace tessarin {

using Value = std::pair<double, std::uint64_t>;  // (cost, size)

class ITessarinCache {
public:
    virtual ~ITessarinCache() {}

    // The stored entry of a present key, after counting the access; nullptr
    // (and nothing changed) for an absent key.
    virtual EntryData* get_item(std::uint64_t key) = 0;
    virtual void insert_item(std::uint64_t key, double cost, std::uint64_t size) = 0;
    virtual bool contains(std::uint64_t key) const = 0;
    // Precondition: should_evict().
    virtual EntryData evict_item() = 0;
    virtual bool should_evict() const = 0;
    // Precondition: from < number of blocks, from != to, can_adapt(from, false), can_adapt(to, true).
    virtual void move_quantum(std::uint64_t from, std::uint64_t to) = 0;
    virtual std::vector<std::uint64_t> keys() const = 0;
    virtual std::vector<Value> values() const = 0;
    virtual std::uint64_t capacity() const = 0;
    virtual std::uint64_t size() const = 0;
    virtual bool empty() const = 0;
    virtual void clear() = 0;
    // Precondition: block < number of blocks.
    virtual bool can_adapt(std::uint64_t block, bool as_destination) const = 0;
    virtual double get_timeframe_aggregated_cost() const = 0;
    virtual void reset_timeframe_stats() = 0;
    virtual void prepare_for_copy() = 0;
};

}  // namespace tessarin
