// The extension module: converts Python arguments, forwards to the adaptive
// cache, converts results back.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <utility>

#include "adaptive/adaptive_cache.hpp"
#include "python/guarded.hpp"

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
using tessarin::python::guarded;

// The controller of an instance, or null when the instance holds none: made
// with __new__ alone, or its __init__ raised. pybind11's own conversion to a
// pointer would hand over uninitialised memory for such an instance, so every
// member takes `self` through this type instead.
struct Self {
    AdaptiveTessarinCache* controller = nullptr;
};

namespace pybind11::detail {
template <>
class type_caster<Self> {
public:
    static constexpr auto name = const_name<AdaptiveTessarinCache>();
    template <typename>
    using cast_op_type = Self;

    bool load(handle source, bool) {
        static const type_info* const type = get_type_info(typeid(AdaptiveTessarinCache));  // one interpreter only
        if (type == nullptr || !PyObject_TypeCheck(source.ptr(), type->type)) return false;
        auto holder = reinterpret_cast<instance*>(source.ptr())->get_value_and_holder(type);
        value.controller = holder.holder_constructed() ? holder.value_ptr<AdaptiveTessarinCache>() : nullptr;
        return true;
    }
    operator Self() const { return value; }

private:
    Self value;
};
}  // namespace pybind11::detail

namespace {

AdaptiveTessarinCache& initialised(Self self) {
    if (self.controller == nullptr) {
        PyErr_SetString(PyExc_TypeError,
                        "AdaptiveTessarinCacheImpl object is not initialised: its __init__ has not run successfully");
        throw py::error_already_set();
    }
    return *self.controller;
}

template <typename Result, typename... Args>
auto checked(Result (AdaptiveTessarinCache::*member)(Args...)) {
    return [member](Self self, Args... args) -> Result {
        return (initialised(self).*member)(std::forward<Args>(args)...);
    };
}

template <typename Result, typename... Args>
auto checked(Result (AdaptiveTessarinCache::*member)(Args...) const) {
    return [member](Self self, Args... args) -> Result {
        return (initialised(self).*member)(std::forward<Args>(args)...);
    };
}

std::unique_ptr<AdaptiveTessarinCache> make_controller(const std::string& config_path) {
    if (config_path.find('\0') != std::string::npos) {  // the file system would open a shorter path
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        throw py::error_already_set();
    }
    return std::make_unique<AdaptiveTessarinCache>(config_path);
}

Value lookup_or_raise(Self self, std::uint64_t key) {
    if (auto value = initialised(self).lookup(key)) return *value;
    PyErr_SetObject(PyExc_KeyError, py::int_(key).ptr());
    throw py::error_already_set();
}

// Subscription and `in` with a plain int key (and assignment of a plain
// (float, int) tuple) skip pybind11's dispatch, and a missing key raises
// KeyError without a C++ exception, which costs microseconds. Every other
// argument goes to the slots Python installed for the members above, so the
// conversions, refusals and errors stay the standard ones.
namespace fast {

binaryfunc standard_subscript = nullptr;
objobjargproc standard_assign_subscript = nullptr;
objobjproc standard_contains = nullptr;

bool plain_key(PyObject* object, std::uint64_t& key) {
    if (!PyLong_CheckExact(object)) return false;
    key = PyLong_AsUnsignedLongLong(object);
    if (key == static_cast<std::uint64_t>(-1) && PyErr_Occurred()) {
        PyErr_Clear();  // negative or too large: the standard path refuses it
        return false;
    }
    return true;
}

bool plain_value(PyObject* object, Value& value) {
    if (!PyTuple_CheckExact(object) || PyTuple_GET_SIZE(object) != 2) return false;
    PyObject* cost = PyTuple_GET_ITEM(object, 0);
    if (!PyFloat_CheckExact(cost)) return false;
    value.first = PyFloat_AS_DOUBLE(cost);
    return plain_key(PyTuple_GET_ITEM(object, 1), value.second);
}

AdaptiveTessarinCache* controller(PyObject* self) {
    py::detail::make_caster<Self> caster;
    return caster.load(self, false) ? static_cast<Self>(caster).controller : nullptr;
}

PyObject* subscript(PyObject* self, PyObject* key_object) {
    std::uint64_t key;
    AdaptiveTessarinCache* cache;
    if (!plain_key(key_object, key) || (cache = controller(self)) == nullptr)
        return standard_subscript(self, key_object);
    return guarded(
        [&]() -> PyObject* {
            const auto value = cache->lookup(key);
            if (!value) {
                PyErr_SetObject(PyExc_KeyError, key_object);
                return nullptr;
            }
            return py::make_tuple(value->first, value->second).release().ptr();
        },
        nullptr);
}

int assign_subscript(PyObject* self, PyObject* key_object, PyObject* value_object) {
    std::uint64_t key;
    Value value;
    AdaptiveTessarinCache* cache;
    if (value_object == nullptr || !plain_key(key_object, key) || !plain_value(value_object, value) ||
        (cache = controller(self)) == nullptr)
        return standard_assign_subscript(self, key_object, value_object);
    return guarded([&] { return cache->insert(key, value), 0; }, -1);
}

int contains(PyObject* self, PyObject* key_object) {
    std::uint64_t key;
    AdaptiveTessarinCache* cache;
    if (!plain_key(key_object, key) || (cache = controller(self)) == nullptr)
        return standard_contains(self, key_object);
    return cache->contains(key) ? 1 : 0;
}

void install(py::handle cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    standard_subscript = type->tp_as_mapping->mp_subscript;
    standard_assign_subscript = type->tp_as_mapping->mp_ass_subscript;
    standard_contains = type->tp_as_sequence->sq_contains;
    type->tp_as_mapping->mp_subscript = subscript;
    type->tp_as_mapping->mp_ass_subscript = assign_subscript;
    type->tp_as_sequence->sq_contains = contains;
    PyType_Modified(type);
}

}  // namespace fast

}  // namespace

PYBIND11_MODULE(_adaptive_tessarin_cache_impl, m) {
    m.doc() = "Internal C++ implementation of The Adaptive Tessarin Cache";

    auto cls = py::class_<AdaptiveTessarinCache>(m, "AdaptiveTessarinCacheImpl")
                   .def(py::init(&make_controller), "Initialize Tessarin cache with config file path")
                   .def("__getitem__", &lookup_or_raise)
                   .def("__setitem__", checked(&AdaptiveTessarinCache::insert))
                   .def("__delitem__", checked(&AdaptiveTessarinCache::erase))
                   .def("__contains__", checked(&AdaptiveTessarinCache::contains))
                   .def("__len__", checked(&AdaptiveTessarinCache::size))
                   .def("__repr__", checked(&AdaptiveTessarinCache::get_current_config))
                   .def("popitem", checked(&AdaptiveTessarinCache::popitem))
                   .def("get", checked(&AdaptiveTessarinCache::get), py::arg("key"), py::arg("default") = Value{0.0, 0})
                   .def("keys", checked(&AdaptiveTessarinCache::keys))
                   .def("values", checked(&AdaptiveTessarinCache::values))
                   .def("clear", checked(&AdaptiveTessarinCache::clear))
                   .def_property_readonly("maxsize", checked(&AdaptiveTessarinCache::capacity))
                   .def_property_readonly("currsize", checked(&AdaptiveTessarinCache::size))
                   .def("empty", checked(&AdaptiveTessarinCache::empty));
    fast::install(cls);
}
