#pragma once
// Config: the package's configuration, one checked native value (see
// cache/config.hpp). This layer converts Python mappings to JSON documents and
// back, and C++ errors to the package's ConfigError, TypeError and ValueError.

#include <pybind11/pybind11.h>

#include "cache/config.hpp"

namespace tessarin::python {

// Adds the type Config and the configuration functions to `module`.
void register_config(pybind11::module_& module);

// The configuration `object` holds, or nullptr with TypeError set when it is not a Config.
const Config* config_of(PyObject* object);

}  // namespace tessarin::python
