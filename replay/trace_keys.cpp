/*
 * Finds each request's successor in one backward pass, and gathers distinct keys over chunks.
 */
#include "replay/trace_keys.hpp"

#include <absl/container/flat_hash_map.h>

namespace tessarin {

void next_access(const std::uint64_t* keys, std::uint64_t n, std::int64_t* next) {
    absl::flat_hash_map<std::uint64_t, std::int64_t> seen;  // a key's earliest request after the one in hand
    for (std::uint64_t j = n; j-- > 0;) {
        const auto i = static_cast<std::int64_t>(j);
        // An existing entry survives try_emplace, so it is read before i replaces it: keys 7, 9, 7
        // give 2, -1, -1.
        auto [it, fresh] = seen.try_emplace(keys[j], i);
        next[j] = fresh ? -1 : it->second;
        it->second = i;
    }
}

void DistinctKeys::add(const std::uint64_t* keys, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) seen_.insert(keys[i]);
}

}  // namespace tessarin
