// Reading the arguments of the native mapping: costs, sizes, ttls, and the
// errors that name the call, the argument and the key. Contract in arguments.hpp.

#include "python/arguments.hpp"

#include <cmath>
#include <limits>

namespace tessarin::python {

PyObject* size_error_type = nullptr;

namespace {

// repr(key) for messages, or its type when repr itself fails.
PyObject* describe(PyObject* object) {
    PyObject* text = PyObject_Repr(object);
    if (text != nullptr) return text;
    PyErr_Clear();
    return PyUnicode_FromFormat("<%s object>", Py_TYPE(object)->tp_name);
}

}  // namespace

void argument_error(PyObject* error_type, const char* where, const char* rule, PyObject* got, PyObject* key) {
    PyObject* got_text = describe(got);
    PyObject* key_text = key == nullptr ? nullptr : describe(key);
    if (key == nullptr && got_text != nullptr) PyErr_Format(error_type, "%s: %s, got %U", where, rule, got_text);
    else if (got_text != nullptr && key_text != nullptr)
        PyErr_Format(error_type, "%s: %s, got %U (key %U)", where, rule, got_text, key_text);
    Py_XDECREF(got_text);
    Py_XDECREF(key_text);
}

namespace {

constexpr const char* kTtlRule = "ttl must be a positive number of seconds or None";

// How a cost or a size reads: fine, not a number of its kind, or a number out of range.
enum class Reading { ok, wrong_type, out_of_range };

Reading read_cost(PyObject* object, double& cost) {
    if (PyFloat_CheckExact(object)) {
        cost = PyFloat_AS_DOUBLE(object);
    } else {
        cost = PyFloat_AsDouble(object);
        if (cost == -1.0 && PyErr_Occurred()) {
            const bool overflow = PyErr_ExceptionMatches(PyExc_OverflowError);  // an int beyond every double
            PyErr_Clear();
            return overflow ? Reading::out_of_range : Reading::wrong_type;
        }
    }
    // Negative, NaN and infinite costs fail this one test.
    return cost >= 0.0 && cost <= std::numeric_limits<double>::max() ? Reading::ok : Reading::out_of_range;
}

Reading read_size(PyObject* object, std::uint64_t& size) {
    if (PyFloat_Check(object)) return Reading::out_of_range;  // a number, but not an int
    if (!PyLong_Check(object) && !PyIndex_Check(object)) return Reading::wrong_type;
    PyObject* integer = PyNumber_Index(object);
    if (integer == nullptr) {
        PyErr_Clear();
        return Reading::wrong_type;
    }
    size = PyLong_AsUnsignedLongLong(integer);
    Py_DECREF(integer);
    if (size == static_cast<std::uint64_t>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return Reading::out_of_range;  // negative, or 2**64 and beyond
    }
    return Reading::ok;
}

}  // namespace

// Reads a cost, or sets the error naming the call, the argument and the key.
bool checked_cost(PyObject* object, const char* where, bool from_function, PyObject* key, double& cost) {
    const Reading read = read_cost(object, cost);
    if (read == Reading::ok) return true;
    const bool type = read == Reading::wrong_type;
    const char* rule = from_function ? (type ? "the cost function must return a real number"
                                             : "the cost function must return a finite number >= 0")
                                     : (type ? "cost must be a real number" : "cost must be a finite number >= 0");
    argument_error(type ? PyExc_TypeError : PyExc_ValueError, where, rule, object, key);
    return false;
}

bool checked_size(PyObject* object, const char* where, bool from_function, PyObject* key, std::uint64_t& size) {
    const Reading read = read_size(object, size);
    if (read == Reading::ok) return true;
    argument_error(
        read == Reading::wrong_type ? PyExc_TypeError : size_error_type, where,
        from_function ? "the size function must return an int in [0, 2**64)" : "size must be an int in [0, 2**64)",
        object, key);
    return false;
}

namespace {

// A ttl given as a duration object (datetime.timedelta, or anything else with
// total_seconds()) is that many seconds.
double duration_seconds(PyObject* object) {
    PyObject* total = PyObject_CallMethod(object, "total_seconds", nullptr);
    if (total == nullptr) return -1.0;
    const double seconds = PyFloat_AsDouble(total);
    Py_DECREF(total);
    return seconds;
}

}  // namespace

bool read_ttl(PyObject* object, const char* where, PyObject* key, double& seconds) {
    if (PyBool_Check(object)) {  // True is not one second (the decorator refuses it too)
        argument_error(PyExc_ValueError, where, kTtlRule, object, key);
        return false;
    }
    seconds = PyFloat_Check(object) || PyLong_Check(object) || !PyObject_HasAttrString(object, "total_seconds")
                  ? PyFloat_AsDouble(object)
                  : duration_seconds(object);
    if (seconds == -1.0 && PyErr_Occurred()) {
        const bool overflow = PyErr_ExceptionMatches(PyExc_OverflowError);  // an int beyond every double
        PyErr_Clear();
        if (overflow)
            argument_error(PyExc_OverflowError, where, "ttl must be a number of seconds a float holds (inf: never)",
                           object, key);
        else argument_error(PyExc_TypeError, where, kTtlRule, object, key);
        return false;
    }
    if (!(seconds > 0.0)) {
        argument_error(PyExc_ValueError, where, kTtlRule, object, key);
        return false;
    }
    return true;
}

bool read_weight(PyObject* cost_of, PyObject* size_of, PyObject* key, PyObject* value, const char* where,
                 PyObject* cost_arg, PyObject* size_arg, Value& weight) {
    weight = Value{1.0, 1};
    if (cost_arg != Py_None && !checked_cost(cost_arg, where, false, key, weight.first)) return false;
    if (size_arg != Py_None && !checked_size(size_arg, where, false, key, weight.second)) return false;
    // function(value), read by check(result, where, from_function, key, out).
    const auto call = [&](PyObject* function, auto check, auto& out) {
        PyObject* result = PyObject_CallOneArg(function, value);
        if (result == nullptr) return false;
        const bool ok = check(result, where, true, key, out);
        Py_DECREF(result);
        return ok;
    };
    if (cost_arg == Py_None && cost_of != nullptr && cost_of != Py_None && !call(cost_of, checked_cost, weight.first))
        return false;
    if (size_arg == Py_None && size_of != nullptr && size_of != Py_None && !call(size_of, checked_size, weight.second))
        return false;
    const double product = weight.first * static_cast<double>(weight.second);
    if (product <= std::numeric_limits<double>::max()) return true;
    PyObject* got = PyFloat_FromDouble(product);
    if (got != nullptr) argument_error(PyExc_ValueError, where, "cost x size must be finite", got, key);
    Py_XDECREF(got);
    return false;
}

}  // namespace tessarin::python
