#pragma once
#include <pybind11/pybind11.h>

// Adds the native trace readers to the `_native` module.
void register_trace_reader(pybind11::module_& m);
