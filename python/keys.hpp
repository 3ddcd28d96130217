#pragma once
// The package's one mapping from Python keys to the engine's 64-bit keys.
//
//   - an int in [0, 2^64) is itself (bool included: True is 1);
//   - a str is XXH3-64 (seed 0) of its UTF-8 bytes (lone surrogates encoded
//     as themselves, "surrogatepass");
//   - bytes are XXH3-64 of the bytes;
//   - any other hashable is XXH3-64 of hash(key)'s 8 little-endian bytes, so
//     it is as stable across processes as its __hash__ is.
//
// Distinct keys may share an engine key; callers keep them apart by Python
// equality.

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>

namespace tessarin::python {

// The engine key of `key`, whose hash(key) is `hash`. Returns false with a
// Python exception set only when a str cannot be encoded (out of memory).
bool engine_key_of(PyObject* key, Py_hash_t hash, std::uint64_t& engine_key);

// engine_key(key) for Python: the engine key as an int.
PyObject* engine_key_function(PyObject* module, PyObject* key);

// HashedKey: a tuple that keeps its hash, computed once when it is made (as
// functools' _HashedSeq keeps it), so that the memoizer hashes a call's
// arguments once however often it looks the key up, records it in flight and
// stores it. It equals, and hashes as, the plain tuple of its items, and
// pickles and copies as that tuple.

// A new HashedKey of these `count` items (new references taken), whose hash
// is `hash`, or computed now when `hash` is -1. nullptr with an exception set.
PyObject* hashed_key_pack(PyObject* const* items, Py_ssize_t count, Py_hash_t hash);

// An empty HashedKey of `count` items (each nullptr): the memoizer's reused
// key, filled with borrowed items and given its hash by set_hashed_key_hash.
PyObject* hashed_key_empty(Py_ssize_t count);

// Computes and keeps the hash of `key`, a HashedKey whose items are all set; -1 with an exception set.
Py_hash_t rehash_hashed_key(PyObject* key);

// The hash `key`, a HashedKey, keeps.
Py_hash_t hashed_key_hash_of(PyObject* key);

// Adds HashedKey, and hashed_key(key) (a HashedKey of a plain tuple, any other key itself), to `module`.
void register_hashed_key(pybind11::module_& module);

}  // namespace tessarin::python
