// The extension module: converts Python arguments, forwards to the adaptive
// cache, converts results back.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "adaptive/adaptive_cache.hpp"

// The functions below exist only from Python 3.13 on. Weak references let the
// module load under another interpreter far enough for the version check in
// its init function to raise the ImportError that explains the mismatch,
// instead of failing in the dynamic loader with an undefined symbol.
#pragma weak PyThreadState_GetUnchecked
#pragma weak PyObject_ClearManagedDict
#pragma weak PyObject_VisitManagedDict

namespace py = pybind11;
using tessarin::AdaptiveTessarinCache;
using tessarin::Value;

namespace {

Value lookup_or_raise(AdaptiveTessarinCache& cache, std::uint64_t key) {
    if (auto value = cache.lookup(key)) return *value;
    PyErr_SetObject(PyExc_KeyError, py::int_(key).ptr());
    throw py::error_already_set();
}

}  // namespace

PYBIND11_MODULE(_adaptive_tessarin_cache_impl, m) {
    m.doc() = "Internal C++ implementation of The Adaptive Tessarin Cache";

    py::class_<AdaptiveTessarinCache>(m, "AdaptiveTessarinCacheImpl")
        .def(py::init<const std::string&>(), "Initialize Tessarin cache with config file path")
        .def("__getitem__", &lookup_or_raise)
        .def("__setitem__", &AdaptiveTessarinCache::insert)
        .def("__delitem__", &AdaptiveTessarinCache::erase)
        .def("__contains__", &AdaptiveTessarinCache::contains)
        .def("__len__", &AdaptiveTessarinCache::size)
        .def("__repr__", &AdaptiveTessarinCache::get_current_config)
        .def("popitem", &AdaptiveTessarinCache::popitem)
        .def("get", &AdaptiveTessarinCache::get, py::arg("key"), py::arg("default") = Value{0.0, 0})
        .def("keys", &AdaptiveTessarinCache::keys)
        .def("values", &AdaptiveTessarinCache::values)
        .def("clear", &AdaptiveTessarinCache::clear)
        .def_property_readonly("maxsize", &AdaptiveTessarinCache::capacity)
        .def_property_readonly("currsize", &AdaptiveTessarinCache::size)
        .def("empty", &AdaptiveTessarinCache::empty);
}
