#pragma once
// Memoized: the callable that `cached` and `cached_method` return for a plain
// (not coroutine) function.
//
// A call builds its key as make_key / make_typed_key do (or calls the key
// function), looks it up in the CacheCore, and returns a hit with no Python
// frame in between, counting it. A miss asks the memo's begin(key) whether to
// compute (another thread may be computing the key: begin waits for it),
// calls the function itself, and hands the result to end(key, flight, value),
// or the exception to fail(key, flight, error). So a recursive memoized
// function has one Python frame per level, as with functools.lru_cache.
//
// Invariant: every field but the scratch tuples is set once, when the object is
// made. The counts of cache_info() live in one MemoCounts per memo, which the
// call increments directly on a hit and the memo's Python paths through its
// methods.
//
// The default key's rule (make_key, make_typed_key) is written here once: the
// call builds it as a HashedKey, and the package's make_key and
// make_typed_key are this module's functions, which build the same key as a
// plain tuple.

#include <pybind11/pybind11.h>

namespace tessarin::python {

// Adds the types Memoized and MemoCounts, and make_key and make_typed_key, to `module`.
void register_memoized(pybind11::module_& module);

}  // namespace tessarin::python
