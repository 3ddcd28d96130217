// Native helpers of the adaptive_tessarin_cache package: the configuration as
// one checked value, the replay tool's binding (its loops run in replay/,
// without Python calls per request), the key mapping, the native mapping
// behind AdaptiveCache, and the memoizer's native call.

#include <pybind11/pybind11.h>

#include "python/config_binding.hpp"
#include "python/keys.hpp"
#include "python/memoized.hpp"
#include "python/native_cache.hpp"
#include "python/replay_binding.hpp"

PYBIND11_MODULE(_native, m) {
    m.doc() = "Native helpers of adaptive_tessarin_cache";
    tessarin::python::register_config(m);
    register_replay(m);
    tessarin::python::register_cache_core(m);
    tessarin::python::register_memoized(m);
    tessarin::python::register_hashed_key(m);
}
