// The extension module: converts Python arguments, forwards to the module's
// cache (its documented behaviour over the adaptive cache), converts results back.
// Design note of the binding: docs/design/binding.md.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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

namespace {

// The module's documented interface over the adaptive cache, in one place:
// integer keys map to (cost, size) values. A cost is any finite number
// (negative ones included) whose product with the size is finite too; storing
// any other (NaN, an infinity, an overflowing product: each would poison the
// aggregated cost the controller compares) throws std::invalid_argument
// (Python's ValueError) and stores nothing. `del` leaves the key where it is (a key leaves only by
// eviction); popitem hands out the newest eviction not yet taken, or
// (0, (0.0, 2^64 - 1)) when there is none; get answers `default_value` for an
// absent key; a lookup of a present key counts as an access.
class ModuleCache {
public:
    // Reads the configuration file; what a configuration problem does is the
    // adaptive cache's (it prints its message and exits with status 1).
    explicit ModuleCache(const std::string& config_path) : engine_(config_path) {}

    static bool acceptable(Value value) {
        return std::isfinite(value.first) && std::isfinite(value.first * static_cast<double>(value.second));
    }

    void store(std::uint64_t key, Value value);
    std::optional<Value> lookup(std::uint64_t key) {
        const tessarin::EntryData* entry = engine_.get_item(key);
        if (entry == nullptr) return std::nullopt;
        return Value{entry->cost, entry->size};
    }
    Value get(std::uint64_t key, Value default_value) { return lookup(key).value_or(default_value); }
    void erase(std::uint64_t) {}
    std::pair<std::uint64_t, Value> popitem();
    void clear() { engine_.clear(); }

    bool contains(std::uint64_t key) const { return engine_.contains(key); }
    std::uint64_t size() const { return engine_.size(); }
    std::uint64_t capacity() const { return engine_.capacity(); }
    bool empty() const { return engine_.empty(); }
    std::vector<std::uint64_t> keys() const { return engine_.keys(); }
    std::vector<Value> values() const { return engine_.values(); }
    // The split, e.g. "FIFO: 2, ALRU: 8, CostAwareLFU: 6\n".
    std::string describe() const { return engine_.get_current_config(); }

private:
    AdaptiveTessarinCache engine_;
};

void ModuleCache::store(std::uint64_t key, Value value) {
    if (!acceptable(value)) {
        char cost[32];
        const auto written = std::to_chars(cost, cost + sizeof cost, value.first);
        const std::string text(cost, written.ptr), at = " (key " + std::to_string(key) + ")";
        if (!std::isfinite(value.first)) throw std::invalid_argument("cost must be a finite number, got " + text + at);
        throw std::invalid_argument("cost x size must be finite, got " + text + " x " + std::to_string(value.second) +
                                    at);
    }
    engine_.insert_item(key, value.first, value.second);
}

std::pair<std::uint64_t, Value> ModuleCache::popitem() {
    if (!engine_.should_evict()) return {0, {0.0, UINT64_MAX}};
    const tessarin::EntryData evicted = engine_.evict_item();
    return {evicted.key, {evicted.cost, evicted.size}};
}

}  // namespace

// The cache of an instance, or null when the instance holds none: made with
// __new__ alone, or its __init__ raised. pybind11's own conversion to a
// pointer would hand over uninitialised memory for such an instance, so every
// member takes `self` through this type instead.
struct Self {
    ModuleCache* controller = nullptr;
};

namespace pybind11::detail {
template <>
class type_caster<Self> {
public:
    static constexpr auto name = const_name<ModuleCache>();
    template <typename>
    using cast_op_type = Self;

    bool load(handle source, bool) {
        static const type_info* const type = get_type_info(typeid(ModuleCache));  // one interpreter only
        if (type == nullptr || !PyObject_TypeCheck(source.ptr(), type->type)) return false;
        auto holder = reinterpret_cast<instance*>(source.ptr())->get_value_and_holder(type);
        value.controller = holder.holder_constructed() ? holder.value_ptr<ModuleCache>() : nullptr;
        return true;
    }
    operator Self() const { return value; }

private:
    Self value;
};
}  // namespace pybind11::detail

namespace {

ModuleCache& initialised(Self self) {
    if (self.controller == nullptr) {
        PyErr_SetString(PyExc_TypeError,
                        "AdaptiveTessarinCacheImpl object is not initialised: its __init__ has not run successfully");
        throw py::error_already_set();
    }
    return *self.controller;
}

template <typename Result, typename... Args>
auto checked(Result (ModuleCache::*member)(Args...)) {
    return [member](Self self, Args... args) -> Result {
        return (initialised(self).*member)(std::forward<Args>(args)...);
    };
}

template <typename Result, typename... Args>
auto checked(Result (ModuleCache::*member)(Args...) const) {
    return [member](Self self, Args... args) -> Result {
        return (initialised(self).*member)(std::forward<Args>(args)...);
    };
}

std::unique_ptr<ModuleCache> make_cache(const std::string& config_path) {
    if (config_path.find('\0') != std::string::npos) {  // the file system would open a shorter path
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        throw py::error_already_set();
    }
    try {
        return std::make_unique<ModuleCache>(config_path);
    } catch (const nlohmann::json::exception& error) {  // RuntimeError, though it quotes bytes not in UTF-8
        const std::string message = error.what();
        PyObject* text =
            PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace");
        if (text != nullptr) PyErr_SetObject(PyExc_RuntimeError, text);
        Py_XDECREF(text);
        throw py::error_already_set();
    }
}

Value lookup_or_raise(Self self, std::uint64_t key) {
    if (auto value = initialised(self).lookup(key)) return *value;
    PyErr_SetObject(PyExc_KeyError, py::int_(key).ptr());
    throw py::error_already_set();
}

// Subscription and `in` with a plain int key (and assignment of a plain
// (float, int) tuple with a cost the module accepts) skip pybind11's
// dispatch, and a missing key raises KeyError without a C++ exception, which
// costs microseconds. Every other argument goes to the slots Python installed
// for the members above, so the conversions, refusals and errors stay the
// standard ones.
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
    return plain_key(PyTuple_GET_ITEM(object, 1), value.second) && ModuleCache::acceptable(value);
}

ModuleCache* controller(PyObject* self) {
    py::detail::make_caster<Self> caster;
    return caster.load(self, false) ? static_cast<Self>(caster).controller : nullptr;
}

PyObject* subscript(PyObject* self, PyObject* key_object) {
    std::uint64_t key;
    ModuleCache* cache;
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
    ModuleCache* cache;
    if (value_object == nullptr || !plain_key(key_object, key) || !plain_value(value_object, value) ||
        (cache = controller(self)) == nullptr)
        return standard_assign_subscript(self, key_object, value_object);
    return guarded([&] { return cache->store(key, value), 0; }, -1);
}

int contains(PyObject* self, PyObject* key_object) {
    std::uint64_t key;
    ModuleCache* cache;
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

    // This module's exceptions reach Python as pybind11's own translation makes them, whatever
    // else is loaded. Global translators are shared by every pybind11 module of the process and
    // the last one registered is tried first: once the libcachesim wheel is imported, its own
    // turned the engine's JSON errors into "C++ exception: [json.exception...". Local ones
    // (this module's functions only) are tried before any global one.
    py::register_local_exception_translator(&py::detail::translate_exception);

    auto cls = py::class_<ModuleCache>(m, "AdaptiveTessarinCacheImpl")
                   .def(py::init(&make_cache), "Initialize Tessarin cache with config file path")
                   .def("__getitem__", &lookup_or_raise)
                   .def("__setitem__", checked(&ModuleCache::store))
                   .def("__delitem__", checked(&ModuleCache::erase))
                   .def("__contains__", checked(&ModuleCache::contains))
                   .def("__len__", checked(&ModuleCache::size))
                   .def("__repr__", checked(&ModuleCache::describe))
                   .def("popitem", checked(&ModuleCache::popitem))
                   .def("get", checked(&ModuleCache::get), py::arg("key"), py::arg("default") = Value{0.0, 0})
                   .def("keys", checked(&ModuleCache::keys))
                   .def("values", checked(&ModuleCache::values))
                   .def("clear", checked(&ModuleCache::clear))
                   .def_property_readonly("maxsize", checked(&ModuleCache::capacity))
                   .def_property_readonly("currsize", checked(&ModuleCache::size))
                   .def("empty", checked(&ModuleCache::empty));
    // Not iterable, as the module's members have it (keys() lists the keys): without this, iteration
    // would fall back on __getitem__ with 0, 1, 2, ... and end in a KeyError.
    cls.attr("__iter__") = py::none();
    fast::install(cls);
}
