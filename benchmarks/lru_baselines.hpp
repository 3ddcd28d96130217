#pragma once
// The LRU baselines the cache is measured against: the textbook one and a
// tuned one on the cache's own hash map.

#include <cstdint>
#include <list>
#include <unordered_map>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "benchmarks/request_stream.hpp"

namespace bench {

struct LruValue {
    double cost;
    std::uint64_t size;
};

// The textbook LRU: std::unordered_map from key to a node of a std::list, most
// recent at the front.
class StdLru {
public:
    explicit StdLru(std::uint64_t capacity) : capacity_(capacity) { index_.reserve(capacity); }

    const LruValue* get(std::uint64_t key) {
        const auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        order_.splice(order_.begin(), order_, it->second);
        return &it->second->second;
    }
    void put(std::uint64_t key, LruValue value) {
        if (index_.size() == capacity_) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
        order_.emplace_front(key, value);
        index_.emplace(key, order_.begin());
    }
    std::uint64_t size() const { return index_.size(); }
    std::uint64_t capacity() const { return capacity_; }

private:
    std::uint64_t capacity_;
    std::list<std::pair<std::uint64_t, LruValue>> order_;
    std::unordered_map<std::uint64_t, std::list<std::pair<std::uint64_t, LruValue>>::iterator> index_;
};

// A tuned LRU on the same hash map as the cache: absl::flat_hash_map from key
// to a slot of a preallocated node array, intrusive doubly linked list by index.
class FlatLru {
public:
    explicit FlatLru(std::uint64_t capacity) : capacity_(capacity) {
        nodes_.reserve(capacity);
        index_.reserve(capacity);
    }

    const LruValue* get(std::uint64_t key) {
        const auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        const std::uint32_t n = it->second;
        unlink(n);
        push_front(n);
        return &nodes_[n].value;
    }
    void put(std::uint64_t key, LruValue value) {
        std::uint32_t n;
        if (nodes_.size() < capacity_) {
            n = static_cast<std::uint32_t>(nodes_.size());
            nodes_.push_back({});
        } else {
            n = tail_;
            unlink(n);
            index_.erase(nodes_[n].key);
        }
        nodes_[n].key = key;
        nodes_[n].value = value;
        push_front(n);
        index_.emplace(key, n);
    }
    std::uint64_t size() const { return index_.size(); }
    std::uint64_t capacity() const { return capacity_; }

private:
    static constexpr std::uint32_t kNil = 0xffffffffu;
    struct Node {
        std::uint64_t key = 0;
        LruValue value{};
        std::uint32_t prev = kNil, next = kNil;
    };
    void unlink(std::uint32_t n) {
        Node& node = nodes_[n];
        if (node.prev != kNil) nodes_[node.prev].next = node.next;
        else head_ = node.next;
        if (node.next != kNil) nodes_[node.next].prev = node.prev;
        else tail_ = node.prev;
    }
    void push_front(std::uint32_t n) {
        nodes_[n].prev = kNil;
        nodes_[n].next = head_;
        if (head_ != kNil) nodes_[head_].prev = n;
        head_ = n;
        if (tail_ == kNil) tail_ = n;
    }

    std::uint64_t capacity_;
    std::vector<Node> nodes_;
    absl::flat_hash_map<std::uint64_t, std::uint32_t> index_;
    std::uint32_t head_ = kNil, tail_ = kNil;
};

template <typename Lru>
inline bool serve(Lru& cache, const Request& r) {
    if (cache.get(r.key) != nullptr) return true;
    cache.put(r.key, {r.cost, r.size});
    return false;
}

template <typename Lru>
inline bool is_full(const Lru& c) {
    return c.size() == c.capacity();
}

}  // namespace bench
