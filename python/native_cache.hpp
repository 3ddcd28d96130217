#pragma once
// CacheCore: the mapping behind adaptive_tessarin_cache.AdaptiveCache.
//
// The engine owns the cache: which entries stay, their deadlines, the
// counters, resizing. This layer only converts: it holds one record per
// stored key (the key and value objects), finds keys by their own __hash__
// and __eq__, hands the engine each record's key as a HandledKey (the key's
// 64-bit hash, which the engine mixes, with the record's number for a
// handle), and frees a record
// when the engine reports its entry gone, calling on_evict for evicted and
// refused values.
//
// Invariants: every stored key has one record, found through the index by
// its hash and equality, and the engine holds exactly the records' engine keys.
//
// Concurrency: every operation runs under the cache's own mutex. User code
// runs outside it (__hash__, the cost and size functions, the timer,
// on_evict, the destructors of released values) except __eq__ during a key
// search; using the cache from there raises RuntimeError. Around os.fork the
// package takes every cache's lock (_fork_prepare) and the child makes it anew.
//
// Design note of the binding: docs/design/binding.md.

#include <pybind11/pybind11.h>

namespace tessarin::python {

// Adds the type CacheCore to `module`.
void register_cache_core(pybind11::module_& module);

// Whether `object` is a CacheCore (or of a subclass).
bool is_cache_core(PyObject* object);

// A counted lookup in the CacheCore `cache`, as its get(): the value (a new
// reference) and the entry's cost in `cost`, or nullptr without an exception
// set when the cache does not hold `key`, or nullptr with an exception.
PyObject* cache_core_lookup(PyObject* cache, PyObject* key, double& cost);

}  // namespace tessarin::python
