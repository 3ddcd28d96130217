#pragma once
// The operations shared by a cache and the proxy that wraps it.

#include <cstdint>
#include <utility>
#include <vector>

#include "blocks/entry.hpp"

namespace tessarin {

using Value = std::pair<double, std::uint64_t>;  // (cost, size)

// Which end of a quantum move a block would be.
enum class MoveEnd : bool { source = false, destination = true };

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
    // Precondition: from < number of blocks, from != to, can_adapt(from, MoveEnd::source), can_adapt(to,
    // MoveEnd::destination).
    virtual void move_quantum(std::uint64_t from, std::uint64_t to) = 0;
    virtual std::vector<std::uint64_t> keys() const = 0;
    virtual std::vector<Value> values() const = 0;
    virtual std::uint64_t capacity() const = 0;
    virtual std::uint64_t size() const = 0;
    virtual bool empty() const = 0;
    virtual void clear() = 0;
    // Precondition: block < number of blocks.
    virtual bool can_adapt(std::uint64_t block, MoveEnd end) const = 0;
    virtual double get_timeframe_aggregated_cost() const = 0;
    virtual void reset_timeframe_stats() = 0;
    virtual void prepare_for_copy() = 0;
};

// One request, the step every replay makes (the controller on its shadow and
// ghosts, the trace replay, the benchmarks): a lookup when the key is
// present, else an insert of (cost, size) whose evicted entry, if any, is
// dropped. Returns whether it was a hit. Works on anything with the request
// operations of ITessarinCache (get_item, insert_item, should_evict,
// evict_item), without a virtual call.
template <typename Cache>
bool serve_request(Cache& cache, std::uint64_t key, Value value) {
    if (cache.get_item(key) != nullptr) return true;  // an absent key changes nothing
    cache.insert_item(key, value.first, value.second);
    if (cache.should_evict()) cache.evict_item();
    return false;
}

}  // namespace tessarin
