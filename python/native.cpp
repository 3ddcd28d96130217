// Native helpers of the adaptive_tessarin_cache package: configuration checks
// that never end the process, replay loops that run without Python calls per
// request, the key mapping, and the native mapping behind AdaptiveCache.

#include <pybind11/pybind11.h>

#include "cache/config.hpp"
#include "python/native_cache.hpp"
#include "python/replay.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_native, m) {
    m.doc() = "Native helpers of adaptive_tessarin_cache";
    m.def("check_config", &tessarin::check_config_file, py::arg("path"),
          "The message that building a cache from this configuration file would print, or '' when it is valid.");
    register_replay(m);
    tessarin::python::register_cache_core(m);
}
