#pragma once
// A cache behind a switch. Live, it forwards every operation unchanged; inert
// ("dummy"), it touches nothing and answers false, zero, empty, or the
// largest finite cost, so it never looks better than a real cache.
// Every constructor and assignment leaves it live.
//
// An inert proxy answers every boolean query with false, empty() included: it
// is not "empty" in the sense of a cache with room, it is nothing at all, and
// no question about it may come out true.

#include <string>

#include "cache/tessarin_cache.hpp"

namespace tessarin {

class TessarinCacheProxy : private ITessarinCache {
public:
    TessarinCacheProxy() = default;
    // The sampled form of the configuration file (quantum size / sample rate).
    explicit TessarinCacheProxy(const std::string& config_path) : cache(true, config_path) {}
    explicit TessarinCacheProxy(TessarinCache wrapped) : cache(std::move(wrapped)) {}
    TessarinCacheProxy(const TessarinCacheProxy& other) : cache(other.cache) {}
    TessarinCacheProxy& operator=(const TessarinCacheProxy& other) {
        cache = other.cache;
        dummy = false;
        return *this;
    }
    ~TessarinCacheProxy() override = default;

    void make_dummy() { dummy = true; }
    void make_non_dummy() { dummy = false; }
    bool is_dummy() const { return dummy; }
    const TessarinCache& wrapped() const { return cache; }
    void set_strict_admission(bool strict) { cache.set_strict_admission(strict); }

    EntryData* get_item(std::uint64_t key) override;
    void insert_item(std::uint64_t key, double cost, std::uint64_t size) override {
        if (!dummy) cache.insert_item(key, cost, size);
    }
    bool contains(std::uint64_t key) const override { return !dummy && cache.contains(key); }
    EntryData evict_item() override { return dummy ? EntryData{} : cache.evict_item(); }
    bool should_evict() const override { return !dummy && cache.should_evict(); }
    void move_quantum(std::uint64_t from, std::uint64_t to) override {
        if (!dummy) cache.move_quantum(from, to);
    }
    std::vector<std::uint64_t> keys() const override { return dummy ? std::vector<std::uint64_t>{} : cache.keys(); }
    std::vector<Value> values() const override { return dummy ? std::vector<Value>{} : cache.values(); }
    std::uint64_t capacity() const override { return dummy ? 0 : cache.capacity(); }
    std::uint64_t size() const override { return dummy ? 0 : cache.size(); }
    bool empty() const override { return !dummy && cache.empty(); }
    void clear() override {
        if (!dummy) cache.clear();
    }
    bool can_adapt(std::uint64_t block, MoveEnd end) const override { return !dummy && cache.can_adapt(block, end); }
    double get_timeframe_aggregated_cost() const override {
        return dummy ? kNoCost : cache.get_timeframe_aggregated_cost();
    }
    void reset_timeframe_stats() override {
        if (!dummy) cache.reset_timeframe_stats();
    }
    void prepare_for_copy() override {
        if (!dummy) cache.prepare_for_copy();
    }

private:
    TessarinCache cache;
    bool dummy = false;
};

}  // namespace tessarin
