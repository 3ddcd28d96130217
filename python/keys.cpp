/*
 * Maps Python keys to the engine's 64-bit keys, and defines a tuple type that stores its own hash
 * behind its last item. engine_key_of picks a route by type: in-range ints pass through, str and
 * bytes are hashed by content, and other keys go by the hash the caller supplies. A HashedKey
 * starts in hashed_key_empty; hashed_key_pack then fills its items before rehash_hashed_key reads
 * them. register_hashed_key must run before the first key is made, because it completes the static
 * type.
 */
#include "python/keys.hpp"

#include <cstddef>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace tessarin::python {

namespace {

// An ASCII str already holds its UTF-8 bytes, so they are hashed in place; any other str goes
// through a temporary bytes object.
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
        // 2^64 - 1 is both a valid key and the error return, so only a pending exception tells
        // them apart.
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
    // Least significant byte first, whatever the machine's byte order. The int -1, whose hash() is
    // -2, arrives here as fe followed by seven ff bytes.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(bits >> (8 * i));
    engine_key = XXH3_64bits(bytes, sizeof bytes);
    return true;
}

namespace {

// A HashedKey is laid out as a tuple with its hash after the items.
Py_hash_t& hash_slot(PyObject* key) {
    // With two items the slot is ob_item[2]. That room exists only through this type's
    // tp_basicsize, so a plain tuple must not be passed.
    return *reinterpret_cast<Py_hash_t*>(&reinterpret_cast<PyTupleObject*>(key)->ob_item[Py_SIZE(key)]);
}

PyTypeObject hashed_key_type{PyVarObject_HEAD_INIT(nullptr, 0)};

// A slot still at -1 would read as a failed hash with no exception set, so the hash must be stored
// before the key is used in a dict.
Py_hash_t hashed_key_hash(PyObject* key) {
    return hash_slot(key);
}

// HashedKey(iterable=(), /)
PyObject* hashed_key_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    PyObject* iterable = nullptr;
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
        PyErr_SetString(PyExc_TypeError, "HashedKey() takes no keyword arguments");
        return nullptr;
    }
    if (!PyArg_UnpackTuple(args, "HashedKey", 0, 1, &iterable)) return nullptr;
    PyObject* tuple = iterable == nullptr ? PyTuple_New(0) : PySequence_Tuple(iterable);
    if (tuple == nullptr) return nullptr;
    // The -1 has the hash computed now, so an unhashable item fails the construction.
    PyObject* key = hashed_key_pack(reinterpret_cast<PyTupleObject*>(tuple)->ob_item, PyTuple_GET_SIZE(tuple), -1);
    Py_DECREF(tuple);
    return key;
}

// Pickled and copied as the plain tuple, which it equals.
PyObject* hashed_key_reduce(PyObject* key, PyObject*) {
    PyObject* items = PyTuple_GetSlice(key, 0, PyTuple_GET_SIZE(key));
    if (items == nullptr) return nullptr;
    // "N" hands over the reference to items, so no Py_DECREF follows.
    return Py_BuildValue("(O(N))", reinterpret_cast<PyObject*>(&PyTuple_Type), items);
}

PyMethodDef hashed_key_methods[] = {
    {"__reduce__", hashed_key_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// hashed_key(key, /): a HashedKey of a plain tuple; any other key itself.
PyObject* hashed_key_function(PyObject*, PyObject* key) {
    // The exact check lets a HashedKey through unchanged, with the hash it already keeps.
    if (!PyTuple_CheckExact(key)) return Py_NewRef(key);
    return hashed_key_pack(reinterpret_cast<PyTupleObject*>(key)->ob_item, PyTuple_GET_SIZE(key), -1);
}

}  // namespace

PyObject* hashed_key_empty(Py_ssize_t count) {
    PyObject* key = PyType_GenericAlloc(&hashed_key_type, count);  // items nullptr
    if (key != nullptr) hash_slot(key) = -1;
    return key;
}

Py_hash_t rehash_hashed_key(PyObject* key) {
    // PyObject_Hash would only return the slot through hashed_key_hash, so the base type's
    // function is called directly.
    const Py_hash_t hash = PyTuple_Type.tp_hash(key);  // the plain tuple's hash of the same items
    hash_slot(key) = hash;
    return hash;
}

Py_hash_t hashed_key_hash_of(PyObject* key) {
    return hash_slot(key);
}

PyObject* hashed_key_pack(PyObject* const* items, Py_ssize_t count, Py_hash_t hash) {
    PyObject* key = hashed_key_empty(count);
    if (key == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) PyTuple_SET_ITEM(key, i, Py_NewRef(items[i]));
    // A given hash is stored unchecked: it must be the plain tuple's, or dict lookups would miss
    // equal keys.
    if (hash != -1) hash_slot(key) = hash;
    else if (rehash_hashed_key(key) == -1) Py_CLEAR(key);
    return key;
}

void register_hashed_key(pybind11::module_& module) {
    PyTypeObject& type = hashed_key_type;
    type.tp_name = "adaptive_tessarin_cache._native.HashedKey";
    // Items are counted on top of this size, so two items take two pointers and leave one
    // Py_hash_t after them.
    type.tp_basicsize = static_cast<Py_ssize_t>(offsetof(PyTupleObject, ob_item) + sizeof(Py_hash_t));
    type.tp_itemsize = sizeof(PyObject*);
    type.tp_flags = Py_TPFLAGS_DEFAULT;  // the tuple's GC, dealloc and traversal are inherited
    type.tp_doc = "A tuple that keeps its hash: the memoizer's key of a call (equal to the plain tuple).";
    type.tp_base = &PyTuple_Type;
    type.tp_hash = hashed_key_hash;
    type.tp_richcompare = PyTuple_Type.tp_richcompare;  // set with tp_hash, else neither is inherited
    type.tp_alloc = PyType_GenericAlloc;
    type.tp_new = hashed_key_new;
    type.tp_methods = hashed_key_methods;
    if (PyType_Ready(&type) < 0) throw pybind11::error_already_set();
    module.add_object("HashedKey", reinterpret_cast<PyObject*>(&type));
    // Static because the function object keeps a pointer to this definition.
    static PyMethodDef hashed_key_def = {
        "hashed_key", hashed_key_function, METH_O,
        "hashed_key(key, /): a HashedKey of a plain tuple (its hash computed now), any other key itself."};
    auto function = pybind11::reinterpret_steal<pybind11::object>(
        PyCFunction_NewEx(&hashed_key_def, nullptr, module.attr("__name__").ptr()));
    if (!function) throw pybind11::error_already_set();
    module.add_object("hashed_key", function);
}

PyObject* engine_key_function(PyObject*, PyObject* key) {
    // Hashing comes first for every type, so an unhashable key raises here; -1 is never a valid
    // Python hash.
    const Py_hash_t hash = PyObject_Hash(key);
    if (hash == -1) return nullptr;
    std::uint64_t engine_key;
    if (!engine_key_of(key, hash, engine_key)) return nullptr;
    return PyLong_FromUnsignedLongLong(engine_key);
}

}  // namespace tessarin::python
