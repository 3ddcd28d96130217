#pragma once
// Passes over a trace's keys that the replay needs besides the requests
// themselves: the next request for each key (what an offline policy such as
// Belady's optimum reads), and the number of distinct keys (what capacities
// are chosen from).

#include <cstdint>

#include <absl/container/flat_hash_set.h>

namespace tessarin {

// Sets next[i] to the index of the next request for keys[i], or -1 when there
// is none. Precondition: both arrays hold `n` elements.
void next_access(const std::uint64_t* keys, std::uint64_t n, std::int64_t* next);

// The distinct keys of requests that arrive chunk by chunk: one table entry
// per key, whatever the number of requests.
class DistinctKeys {
public:
    // Counts the next `n` requests' keys.
    void add(const std::uint64_t* keys, std::uint64_t n);
    std::uint64_t count() const { return seen_.size(); }

private:
    absl::flat_hash_set<std::uint64_t> seen_;
};

}  // namespace tessarin
