// Native helpers of the adaptive_tessarin_cache package: configuration checks
// that never end the process, the replay tool's binding (its loops run in
// replay/, without Python calls per request), the key mapping, the native
// mapping behind AdaptiveCache, and the memoizer's native call.

#include <pybind11/pybind11.h>

#include <string>

#include "cache/config.hpp"
#include "cache/memory_estimate.hpp"
#include "python/keys.hpp"
#include "python/memoized.hpp"
#include "python/native_cache.hpp"
#include "python/replay_binding.hpp"

namespace py = pybind11;

namespace {

// The engine's messages quote what they could not read, which need not be
// UTF-8 (a Latin-1 or UTF-16 file): such bytes show as \xNN escapes.
py::str message_text(const std::string& message) {
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace");
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// Raises ValueError (set directly: see raise_value_error in replay_binding.cpp).
py::dict estimate_memory(const std::string& config_text) {
    tessarin::MemoryEstimate estimate;
    try {
        const tessarin::Settings s = tessarin::read_settings_text(config_text);
        estimate = tessarin::estimate_memory(s.cache, s.controller);
    } catch (const std::exception& e) {
        PyErr_SetObject(PyExc_ValueError, message_text(std::string("invalid cache configuration: ") + e.what()).ptr());
        throw py::error_already_set();
    }
    py::dict out;
    out["main"] = estimate.main;
    out["copies"] = estimate.copies;
    out["ghosts"] = estimate.ghosts;
    out["total"] = estimate.total();
    return out;
}

}  // namespace

PYBIND11_MODULE(_native, m) {
    m.doc() = "Native helpers of adaptive_tessarin_cache";
    m.def(
        "check_config",
        [](const std::string& path) {
            if (path.find('\0') != std::string::npos) {  // the file system would read a shorter path
                PyErr_SetString(PyExc_ValueError, "embedded null byte");
                throw py::error_already_set();
            }
            return message_text(tessarin::check_config_file(path));
        },
        py::arg("path"),
        "The message that building a cache from this configuration file would print, or '' when it is valid.");
    m.def(
        "check_config_text", [](const std::string& text) { return message_text(tessarin::check_config_text(text)); },
        py::arg("config"), "The message that building a cache from this configuration text would print, or ''.");
    m.def("estimate_memory", &estimate_memory, py::arg("config"),
          "Bytes an adaptive cache built from this configuration text (one the engine accepts) holds once full: "
          "{'main', 'copies' (shadow and ghosts), 'ghosts' (their number), 'total'}.");
    register_replay(m);
    tessarin::python::register_cache_core(m);
    tessarin::python::register_memoized(m);
    tessarin::python::register_hashed_key(m);
}
