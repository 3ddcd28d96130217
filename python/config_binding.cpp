/*
 * Exposes the engine's Config to Python through pybind11 and carries values across in both
 * directions. On the way in, Converter turns Python objects into an ordered JSON document,
 * document_of applies the size bound, and the engine builds or changes a configuration from the
 * result; on the way out, python_value rebuilds plain Python objects. The bindings that build or
 * change a configuration do their work, argument conversion included, inside translated(), which
 * maps engine exceptions to Python ones. The class raised for refusals is shared state, which
 * _set_config_error has to install before refusals can carry the package's own type.
 */
#include "python/config_binding.hpp"

#include <cmath>
#include <optional>
#include <string>

#include <pybind11/stl.h>

#include "cache/memory_estimate.hpp"

namespace py = pybind11;

namespace tessarin::python {

namespace {

using ojson = nlohmann::ordered_json;

// The package's ConfigError class, given at import (a ValueError without it).
PyObject* config_error_type = nullptr;

// The engine's messages quote what they could not read, which need not be
// UTF-8: such bytes show as \xNN escapes.
py::str message_text(const std::string& message) {
    // With this error handler malformed bytes do not make the decoding fail: the byte 0xFF comes
    // out as the four characters \xff. A null result therefore means some other failure, such as
    // no memory, and that exception is passed on.
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace");
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// Errors are set directly rather than thrown as pybind11's: with two extension
// modules loaded, the shared translators may come from the other module.
[[noreturn]] void raise(PyObject* type, const std::string& message) {
    PyErr_SetObject(type, message_text(message).ptr());
    // The indicator has to be set before this line, because py::error_already_set captures the
    // pending exception when it is constructed. pybind11 puts it back once the throw reaches the
    // border of the Python call.
    throw py::error_already_set();
}

[[noreturn]] void raise_config_error(const std::string& message) {
    raise(config_error_type != nullptr ? config_error_type : PyExc_ValueError, message);
}

// Runs the body and turns the engine's exceptions into Python ones. The library's own json
// out_of_range derives from json::exception, not from std::out_of_range, so it ends as a
// configuration error and not in the last handler. A py::error_already_set, which Converter and
// budget_of throw, matches no handler here and passes through with its Python type intact. Each
// handler ends in a [[noreturn]] call, so no return value is needed after them.
template <class F>
auto translated(F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const ConfigError& e) {
        raise_config_error(e.what());
    } catch (const nlohmann::json::exception& e) {
        raise_config_error(e.what());
    } catch (const UnknownSetting& e) {
        raise(PyExc_TypeError, e.what());
    } catch (const std::out_of_range& e) {
        raise(PyExc_ValueError, e.what());
    }
}

const std::string kNotJson = "the configuration is not expressible as JSON: ";

// A Python value as a JSON document, as json.dumps would write it; the depth
// is bounded as the file reader bounds it, so nothing recurses past it.
class Converter {
public:
    // `depth` is the number of containers around the value, 0 at the top. Only containers are
    // checked against the bound; a scalar inside the deepest permitted one is still accepted.
    ojson convert(PyObject* value, int depth = 0) {
        if (value == Py_None) return nullptr;
        // bool is a subclass of int in Python, so this test must come before the integer one;
        // after it, True would be stored as the number 1.
        if (PyBool_Check(value)) return value == Py_True;
        if (PyLong_Check(value)) return integer(value);
        if (PyFloat_Check(value)) return real(value);
        if (PyUnicode_Check(value)) return text(value);
        // Tuples and lists both become arrays, so a tuple that goes in comes back from
        // python_value as a list.
        if (PyList_Check(value) || PyTuple_Check(value)) {
            enter(depth);
            ojson array = ojson::array();
            py::object items = py::reinterpret_steal<py::object>(PySequence_Fast(value, ""));
            if (!items) throw py::error_already_set();
            const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
            for (Py_ssize_t i = 0; i < n; ++i) {
                // The list may change under a conversion that calls Python code: keep the item alive.
                py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(items.ptr(), i));
                array.push_back(convert(item.ptr(), depth + 1));
            }
            return array;
        }
        // Mappings that are not dicts are taken too, recognised by having an `items` attribute.
        // This test comes after the scalar and sequence ones, so it only sees values that none of
        // them claimed.
        if (PyDict_Check(value) || PyObject_HasAttrString(value, "items")) {
            enter(depth);
            ojson object = ojson::object();
            py::object pairs = py::reinterpret_borrow<py::object>(value).attr("items")();
            for (py::handle pair : pairs) {
                py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
                std::string name = key(kv[0].ptr());
                bytes_ += name.size() + 4;
                // Different Python keys can have the same JSON name: 1 and "1" both become "1".
                // The later value then replaces the earlier one, and the member keeps its first
                // position.
                object[name] = convert(kv[1].ptr(), depth + 1);
            }
            return object;
        }
        raise_config_error(kNotJson + "Object of type " + Py_TYPE(value)->tp_name + " is not JSON serializable");
    }
    std::size_t bytes() const { return bytes_; }

private:
    // Called before a container's items are read, so a list that contains itself ends in this
    // error and not in endless recursion. With a bound of 2, [[1]] passes at depths 0 and 1, while
    // [[[1]]] is refused at depth 2.
    void enter(int depth) {
        if (depth >= kMaxConfigDepth)
            raise_config_error("the configuration nests arrays and objects more than " +
                               std::to_string(kMaxConfigDepth) + " levels deep");
        bytes_ += 2;
    }
    // Tries the exact forms first: signed 64-bit, then unsigned 64-bit, then a double, which may
    // round. So 2**63 - 1 is stored signed, 2**63 unsigned, and 2**64 as the float
    // 18446744073709551616.0. A value below -2**63 reports a negative overflow and goes straight
    // to the double.
    ojson integer(PyObject* value) {
        bytes_ += 21;
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow == 0) return static_cast<std::int64_t>(v);
        if (overflow > 0) {
            const unsigned long long u = PyLong_AsUnsignedLongLong(value);
            // The value is known to be positive here, so an error can only mean 2**64 or more. It
            // must be cleared before the conversion to a double, whose own failure is detected
            // through the same indicator.
            if (!PyErr_Occurred()) return static_cast<std::uint64_t>(u);
            PyErr_Clear();
        }
        const double d = PyLong_AsDouble(value);  // as a JSON reader takes a number beyond 64 bits
        // An int such as 10**400 has no double, and Python reports that as OverflowError. It is
        // replaced here so that the caller sees a configuration error like the other refusals.
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            raise_config_error(kNotJson + "an integer beyond the range of a float");
        }
        return d;
    }
    ojson real(PyObject* value) {
        bytes_ += 24;
        const double d = PyFloat_AS_DOUBLE(value);
        // JSON has no form for NaN or the infinities, and the library would write them as null,
        // silently changing the setting.
        if (!std::isfinite(d))
            raise_config_error(
                kNotJson + "Out of range float values are not JSON compliant: " + py::repr(value).cast<std::string>());
        return d;
    }
    ojson text(PyObject* value) {
        Py_ssize_t length = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(value, &length);
        // A str with a lone surrogate has no UTF-8 form and fails here. On success the buffer
        // belongs to the str object, so the text is copied out, by length, which keeps embedded
        // null characters.
        if (utf8 == nullptr) {
            PyErr_Clear();
            raise_config_error(kNotJson + "a string that is not valid Unicode");
        }
        bytes_ += static_cast<std::size_t>(length) + 2;
        return std::string(utf8, static_cast<std::size_t>(length));
    }
    // json.dumps writes these keys as strings too.
    std::string key(PyObject* name) {
        if (PyUnicode_Check(name)) return text(name).get<std::string>();
        if (name == Py_None) return "null";
        // Again before the int test: str(True) would give "True", where JSON text has "true".
        if (PyBool_Check(name)) return name == Py_True ? "true" : "false";
        if (PyLong_Check(name) || PyFloat_Check(name)) return py::str(name).cast<std::string>();
        raise_config_error(kNotJson + "keys must be str, int, float, bool or None, not " + Py_TYPE(name)->tp_name);
    }

    // A running estimate of the text's length, added to as values are converted. It only decides
    // whether document_of writes the text out to measure it, so one Converter serves one document.
    std::size_t bytes_ = 0;
};

ojson document_of(py::handle value) {
    Converter converter;
    ojson document = converter.convert(value.ptr());
    // The size bound of a configuration file, on the text it would be; the
    // text is written only when the counted bytes come near the bound.
    if (converter.bytes() > kMaxConfigBytes / 2 && document.dump().size() > kMaxConfigBytes)
        raise_config_error("the configuration is larger than 1 MiB as JSON, the size limit of a configuration file");
    return document;
}

// The reverse of document_of, building new objects on each call, so a caller may change the result
// without touching the configuration. Members keep the document's order, and null becomes None
// through the default case.
py::object python_value(const ojson& value) {
    switch (value.type()) {
        case ojson::value_t::object: {
            py::dict out;
            for (const auto& [name, member] : value.items()) out[py::str(name)] = python_value(member);
            return out;
        }
        case ojson::value_t::array: {
            py::list out;
            for (const ojson& item : value) out.append(python_value(item));
            return out;
        }
        case ojson::value_t::string:
            return py::str(value.get_ref<const std::string&>());
        case ojson::value_t::boolean:
            return py::bool_(value.get<bool>());
        case ojson::value_t::number_integer:
            return py::int_(value.get<std::int64_t>());
        // Kept apart from the signed case so that values from 2**63 to 2**64 - 1 come back exact.
        case ojson::value_t::number_unsigned:
            return py::int_(value.get<std::uint64_t>());
        case ojson::value_t::number_float:
            return py::float_(value.get<double>());
        default:
            return py::none();
    }
}

// None means no budget. Ints and objects with __float__ are accepted as well as floats, and the
// sign and range are not examined here. Since -1.0 is both a possible value and the error mark,
// the indicator decides between them. A failed conversion keeps its own Python exception and does
// not become a ConfigError.
MemoryBudget budget_of(const py::object& max_memory) {
    if (max_memory.is_none()) return std::nullopt;
    const double budget = PyFloat_AsDouble(max_memory.ptr());
    if (budget == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return budget;
}

py::object budget_value(MemoryBudget budget) {
    return budget ? py::object(py::float_(*budget)) : py::object(py::none());
}

// Leaving the overrides out, as None, is the same as giving an empty mapping.
ojson overrides_of(const py::object& overrides) {
    return overrides.is_none() ? ojson::object() : document_of(overrides);
}

py::dict estimate_dict(const Settings& s) {
    const MemoryEstimate estimate = estimate_memory(s.cache, s.controller);
    py::dict out;
    out["main"] = estimate.main;
    out["copies"] = estimate.copies;
    out["ghosts"] = estimate.ghosts;
    out["total"] = estimate.total();
    return out;
}

}  // namespace

// Reports failure through the Python error indicator and not by a C++ throw, so code written
// against the plain C API can call it. The pointer refers to the Config inside `object` and is
// valid only while that object is alive.
const Config* config_of(PyObject* object) {
    try {
        return &py::handle(object).cast<const Config&>();
    } catch (const py::cast_error&) {
        PyErr_Format(PyExc_TypeError, "expected a Config, not %s", Py_TYPE(object)->tp_name);
        return nullptr;
    }
}

void register_config(py::module_& m) {
    // release() gives up the py::object's reference without dropping it, so the class stays alive
    // for as long as the static pointer may be used.
    m.def(
        "_set_config_error", [](py::object type) { config_error_type = type.release().ptr(); }, py::arg("type"),
        "The exception class that refused configurations raise.");
    m.def(
        "apply_overrides",
        [](py::handle document, py::handle overrides) {
            // C++ leaves the order of the two conversions open, so when both arguments are bad,
            // either error may be the one raised.
            return translated(
                [&] { return python_value(apply_overrides(document_of(document), document_of(overrides))); });
        },
        py::arg("config"), py::arg("overrides"), "A copy of a configuration document with named settings changed.");
    m.def(
        "default_document",
        [](const std::string& profile, py::handle overrides) {
            return translated([&] { return python_value(default_document(profile, document_of(overrides))); });
        },
        py::arg("profile"), py::arg("overrides"), "A profile's default configuration document with overrides.");
    m.def(
        "profile_rules",
        [](const std::string& name) { return translated([&] { return python_value(profile_rules(name)); }); },
        py::arg("profile"), "A profile's changes to the default file and its sizing rules.");
    m.def("profile_names", &profile_names, "The profiles' names.");
    // No py::init is defined, so calling Config(...) from Python raises TypeError. Instances come
    // from the static constructors, from the methods that return another Config, or from
    // unpickling.
    py::class_<Config>(m, "Config",
                       "A configuration of the adaptive cache, checked once: the engine's checks, exact whole "
                       "numbers, and the memory budget. Immutable.")
        .def_static(
            "from_mapping",
            [](py::handle mapping, py::object max_memory) {
                return translated([&] { return Config::from_document(document_of(mapping), budget_of(max_memory)); });
            },
            py::arg("mapping"), py::kw_only(), py::arg("max_memory"),
            "A configuration from a mapping with the file's structure.")
        .def_static(
            "from_json",
            [](const std::string& text, py::object max_memory) {
                return translated([&] { return Config::from_json(text, budget_of(max_memory)); });
            },
            py::arg("text"), py::kw_only(), py::arg("max_memory"), "A configuration from its JSON text.")
        .def_static(
            "from_file",
            [](const std::string& path, py::object max_memory) {
                // A C string ends at its first null byte, so a path such as "a\0b" could otherwise
                // name the file "a". Python's own open() refuses it with the same ValueError.
                if (path.find('\0') != std::string::npos) raise(PyExc_ValueError, "embedded null byte");
                return translated([&] { return Config::from_file(path, budget_of(max_memory)); });
            },
            py::arg("path"), py::kw_only(), py::arg("max_memory"), "A configuration from a JSON file.")
        .def_static(
            "defaults",
            [](const std::string& profile, py::object overrides, py::object max_memory) {
                return translated(
                    [&] { return Config::defaults(profile, overrides_of(overrides), budget_of(max_memory)); });
            },
            py::arg("profile"), py::arg("overrides"), py::kw_only(), py::arg("max_memory"),
            "A profile's defaults with overrides, sized to the capacity.")
        .def_static(
            "restore",
            [](const std::string& text, py::object max_memory, const std::string& profile, py::object overrides) {
                return translated(
                    [&] { return Config::restore(text, budget_of(max_memory), profile, overrides_of(overrides)); });
            },
            py::arg("text"), py::kw_only(), py::arg("max_memory"), py::arg("profile") = "",
            py::arg("overrides") = py::none(),
            "A configuration saved with to_json() that keeps the recipe it was made from (a profile and its "
            "overrides), so with_capacity() sizes as that profile does.")
        .def(
            "with_capacity",
            [](const Config& c, std::uint64_t capacity) {
                // Returns a new Config and leaves this one as it was. A negative capacity or one
                // of 2**64 and more does not fit the parameter type, so pybind11 refuses it with
                // TypeError before this body runs.
                return translated([&] { return c.with_capacity(capacity); });
            },
            py::arg("capacity"), "The same configuration at another capacity, sized as its profile sizes one.")
        .def(
            "for_mapping", [](const Config& c) { return translated([&] { return c.for_mapping(); }); },
            "What the package's mapping runs: the logical clock unless one is named, one quantum per entry when "
            "fewer entries than quanta.")
        .def("to_json", &Config::to_json, "The configuration's JSON text.")
        .def(
            "to_dict", [](const Config& c) { return python_value(c.document()); },
            "The configuration document as a new dict.")
        .def(
            "memory_estimate", [](const Config& c) { return estimate_dict(c.settings()); },
            "Bytes the adaptive cache holds once full: {'main', 'copies' (shadow and ghosts), 'ghosts', 'total'}.")
        .def_property_readonly(
            "split",
            [](const Config& c) {
                py::list out;
                for (const BlockSpec& block : c.settings().cache.blocks)
                    out.append(py::make_tuple(block.kind->config_type, block.initial_quanta));
                return py::tuple(out);
            },
            "The starting split: (block type, initial quanta) per block, in chain order.")
        .def_property_readonly("capacity", [](const Config& c) { return c.settings().cache.capacity; })
        .def_property_readonly("max_memory", [](const Config& c) { return budget_value(c.budget()); })
        .def_property_readonly("profile", [](const Config& c) { return c.profile(); })
        .def_property_readonly("overrides", [](const Config& c) { return python_value(c.overrides()); })
        .def("__eq__",
             [](const Config& a, py::handle b) {
                 const Config* other = nullptr;
                 try {
                     other = &b.cast<const Config&>();
                 } catch (const py::cast_error&) {
                     // Anything that is not a Config, None included, compares unequal and raises
                     // nothing.
                     return false;
                 }
                 // The profile and overrides take no part, so two configurations reached by
                 // different recipes are equal when document and budget agree. Because __eq__ is
                 // defined without __hash__, pybind11 makes the type unhashable: a Config cannot
                 // be a dict key or a set member.
                 return a.document() == other->document() && a.budget() == other->budget();
             })
        .def("__repr__",
             [](const Config& c) {
                 std::string split;
                 // The separator is written only once something precedes it: blocks A with 3
                 // quanta and B with 5 give "A 3, B 5".
                 for (const BlockSpec& block : c.settings().cache.blocks)
                     split += (split.empty() ? "" : ", ") + std::string(block.kind->config_type) + " " +
                              std::to_string(block.initial_quanta);
                 return "Config(capacity=" + std::to_string(c.settings().cache.capacity) + ", split='" + split + "')";
             })
        .def(py::pickle(
            [](const Config& c) {
                // The state is made of plain Python values, and its order must match the indexes
                // read below. The recipe travels with the JSON text so that with_capacity() still
                // sizes by the profile after unpickling.
                return py::make_tuple(c.to_json(), budget_value(c.budget()), c.profile(), python_value(c.overrides()));
            },
            [](const py::tuple& state) {
                // Checked before any index is used. Adding or removing an item here means that
                // pickles written with the former layout are refused.
                if (state.size() != 4) raise(PyExc_ValueError, "invalid Config state");
                return translated([&] {
                    return Config::restore(state[0].cast<std::string>(), budget_of(state[1]),
                                           state[2].cast<std::string>(), overrides_of(state[3]));
                });
            }));
}

}  // namespace tessarin::python
