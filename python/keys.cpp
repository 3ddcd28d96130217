#include "python/keys.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace tessarin::python {

namespace {

bool str_key(PyObject* key, std::uint64_t& engine_key) {
    if (PyUnicode_IS_ASCII(key)) {
        engine_key = XXH3_64bits(PyUnicode_DATA(key), static_cast<std::size_t>(PyUnicode_GET_LENGTH(key)));
        return true;
    }
    PyObject* utf8 = PyUnicode_AsEncodedString(key, "utf-8", "surrogatepass");
    if (utf8 == nullptr) return false;
    engine_key = XXH3_64bits(PyBytes_AS_STRING(utf8), static_cast<std::size_t>(PyBytes_GET_SIZE(utf8)));
    Py_DECREF(utf8);
    return true;
}

}  // namespace

bool engine_key_of(PyObject* key, Py_hash_t hash, std::uint64_t& engine_key) {
    if (PyLong_Check(key)) {
        const unsigned long long value = PyLong_AsUnsignedLongLong(key);
        if (!(value == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
            engine_key = value;
            return true;
        }
        PyErr_Clear();  // negative or 2^64 and above: mixed like any other hashable
    } else if (PyUnicode_Check(key)) {
        return str_key(key, engine_key);
    } else if (PyBytes_Check(key)) {
        engine_key = XXH3_64bits(PyBytes_AS_STRING(key), static_cast<std::size_t>(PyBytes_GET_SIZE(key)));
        return true;
    }
    // hash() values are often small or sequential; XXH3 spreads them over the
    // 64 bits the engine samples from.
    const std::uint64_t bits = static_cast<std::uint64_t>(hash);
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(bits >> (8 * i));
    engine_key = XXH3_64bits(bytes, sizeof bytes);
    return true;
}

PyObject* engine_key_function(PyObject*, PyObject* key) {
    const Py_hash_t hash = PyObject_Hash(key);
    if (hash == -1) return nullptr;
    std::uint64_t engine_key;
    if (!engine_key_of(key, hash, engine_key)) return nullptr;
    return PyLong_FromUnsignedLongLong(engine_key);
}

}  // namespace tessarin::python
