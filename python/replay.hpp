#pragma once
#include <pybind11/pybind11.h>

// Adds the replay functions to the `_native` module.
void register_replay(pybind11::module_& m);
