#pragma once
// CacheCore: the mapping behind adaptive_tessarin_cache.AdaptiveCache.
//
// It holds Python keys and values beside the engine's entries, finds keys by
// their own __hash__ and __eq__, drives the adaptive controller directly and
// drops a value in the same call in which the engine evicts its entry.
//
// Invariants: every stored key has one record, found through the index by
// its hash and equality; its engine key is held by the engine and maps back
// to that record (an engine key may also map to "deleted": the engine still
// holds an entry whose value was deleted or expired). At most one stored key
// owns an engine key: a new key whose engine key another key owns takes the
// first free one along a fixed probe sequence, so both are stored. (With a key
// function, whose engine keys are taken as given, the new key takes the entry
// over instead and the earlier key is evicted.)
//
// Concurrency: every operation runs under the cache's own mutex. User code
// runs outside it (__hash__, the cost and size functions, on_evict, the
// destructors of released values) except __eq__ during a key search; using
// the cache from there raises RuntimeError.

#include <pybind11/pybind11.h>

namespace tessarin::python {

// Adds the type CacheCore to `module`.
void register_cache_core(pybind11::module_& module);

}  // namespace tessarin::python
