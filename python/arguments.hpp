#pragma once
// The native mapping's arguments: a cost is a finite real number >= 0, a size
// an int in [0, 2**64), a ttl a positive number of seconds (infinity: never),
// and cost x size finite. Each reader returns false with the Python error set,
// naming the call (`where`), the rule, the value and the key (when given).

#include <Python.h>

#include <cstdint>

#include "cache/cache_interface.hpp"

namespace tessarin::python {

// Raised for a size that is a number but not an int in [0, 2**64): a
// ValueError, and a TypeError as well. Set by register_cache_core.
extern PyObject* size_error_type;

// `from_function`: the value came from the constructor's cost or size function.
bool checked_cost(PyObject* object, const char* where, bool from_function, PyObject* key, double& cost);
bool checked_size(PyObject* object, const char* where, bool from_function, PyObject* key, std::uint64_t& size);
bool read_ttl(PyObject* object, const char* where, PyObject* key, double& seconds);

// The weight of a value: the cost and size given (not None), else what
// `cost_of(value)` and `size_of(value)` return (when not None), else cost 1.0
// and size 1; each checked, and their product finite.
bool read_weight(PyObject* cost_of, PyObject* size_of, PyObject* key, PyObject* value, const char* where,
                 PyObject* cost_arg, PyObject* size_arg, Value& weight);

// "<where>: <rule>, got <got> (key <key>)"; without the key part when `key` is null.
void argument_error(PyObject* error_type, const char* where, const char* rule, PyObject* got, PyObject* key);

}  // namespace tessarin::python
