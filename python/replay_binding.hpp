#pragma once
#include <pybind11/pybind11.h>

// Adds the replay tool's classes and functions to the `_native` module: the
// replayers, the trace readers and the passes over a trace's keys.
void register_replay(pybind11::module_& m);
