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

#include <cstdint>

namespace tessarin::python {

// The engine key of `key`, whose hash(key) is `hash`. Returns false with a
// Python exception set only when a str cannot be encoded (out of memory).
bool engine_key_of(PyObject* key, Py_hash_t hash, std::uint64_t& engine_key);

// engine_key(key) for Python: the engine key as an int.
PyObject* engine_key_function(PyObject* module, PyObject* key);

}  // namespace tessarin::python
