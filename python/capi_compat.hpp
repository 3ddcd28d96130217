#pragma once
// The C API of CPython 3.13 that the binding uses, for CPython 3.11 and 3.12.
//
// On 3.13 and later this header adds nothing: the interpreter's own functions
// are used as they are. Before 3.13 it defines the same names over what those
// versions have, with the 3.13 semantics (return values, references, errors),
// so that the code calling them reads the same on every version.

#include <Python.h>

#if PY_VERSION_HEX < 0x030C0000
// The member types and flags, public under these names since 3.12.
#include <structmember.h>
#define Py_T_ULONGLONG T_ULONGLONG
#define Py_T_DOUBLE T_DOUBLE
#define Py_READONLY READONLY
#endif

#if PY_VERSION_HEX < 0x030D0000

#include <atomic>
#include <cstdint>
#include <cstring>

// 1 and a new reference in *result when `key` is in the dict `mp`; 0 and
// nullptr when it is not; -1 and nullptr with an exception set on an error.
inline int PyDict_GetItemRef(PyObject* mp, PyObject* key, PyObject** result) {
    PyObject* item = PyDict_GetItemWithError(mp, key);  // borrowed
    *result = Py_XNewRef(item);
    if (item != nullptr) return 1;
    return PyErr_Occurred() ? -1 : 0;
}

inline int PyDict_GetItemStringRef(PyObject* mp, const char* key, PyObject** result) {
    PyObject* name = PyUnicode_FromString(key);
    if (name == nullptr) {
        *result = nullptr;
        return -1;
    }
    const int found = PyDict_GetItemRef(mp, name, result);
    Py_DECREF(name);
    return found;
}

// 1 and a new reference to the referent in *pobj; 0 and nullptr when it is
// gone; -1 and nullptr with TypeError when `ref` is not a weak reference.
inline int PyWeakref_GetRef(PyObject* ref, PyObject** pobj) {
    if (ref == nullptr || !PyWeakref_Check(ref)) {
        *pobj = nullptr;
        PyErr_SetString(PyExc_TypeError, "expected a weakref");
        return -1;
    }
    PyObject* referent = PyWeakref_GetObject(ref);  // borrowed; None once collected
    if (referent == Py_None) {
        *pobj = nullptr;
        return 0;
    }
    *pobj = Py_NewRef(referent);
    return 1;
}

#if PY_VERSION_HEX < 0x030C0000
// The exception set (normalised, its traceback attached), taken out of the
// indicator: a new reference, or nullptr when none is set.
inline PyObject* PyErr_GetRaisedException() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
}

// Sets `exc` (stolen) as the exception; nullptr clears the indicator.
inline void PyErr_SetRaisedException(PyObject* exc) {
    if (exc == nullptr) {
        PyErr_Restore(nullptr, nullptr, nullptr);
        return;
    }
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc, PyException_GetTraceback(exc));
}
#endif

// Whether the str `unicode` equals the UTF-8 text `string`: 1 or 0, never an
// exception (a str with lone surrogates has no UTF-8 form: 0).
inline int PyUnicode_EqualToUTF8(PyObject* unicode, const char* string) {
    const std::size_t length = std::strlen(string);
    if (PyUnicode_IS_ASCII(unicode))
        return PyUnicode_GET_LENGTH(unicode) == static_cast<Py_ssize_t>(length) &&
               std::memcmp(PyUnicode_DATA(unicode), string, length) == 0;
    PyObject* error = PyErr_GetRaisedException();  // the encoding below may set one
    Py_ssize_t size;
    const char* utf8 = PyUnicode_AsUTF8AndSize(unicode, &size);
    const bool equal =
        utf8 != nullptr && static_cast<std::size_t>(size) == length && std::memcmp(utf8, string, length) == 0;
    PyErr_Clear();
    PyErr_SetRaisedException(error);
    return equal ? 1 : 0;
}

// The attribute `name` found on the type or its bases (a new reference), or
// nullptr without an exception when none has it.
inline PyObject* _PyType_LookupRef(PyTypeObject* type, PyObject* name) {
    return Py_XNewRef(_PyType_Lookup(type, name));
}

// A lock of one byte, zero when free (so a zeroed object holds a free one),
// as 3.13's PyMutex. A thread that has to wait releases the interpreter lock
// meanwhile, so that the holder can go on and unlock.
struct PyMutex {
    std::uint8_t locked;
};

inline void PyMutex_Lock(PyMutex* m) {
    std::atomic_ref<std::uint8_t> locked(m->locked);
    std::uint8_t expected = 0;
    if (locked.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
    Py_BEGIN_ALLOW_THREADS;
    for (;;) {
        expected = 0;
        if (locked.compare_exchange_weak(expected, 1, std::memory_order_acquire)) break;
        locked.wait(1, std::memory_order_relaxed);
    }
    Py_END_ALLOW_THREADS;
}

inline void PyMutex_Unlock(PyMutex* m) {
    std::atomic_ref<std::uint8_t> locked(m->locked);
    locked.store(0, std::memory_order_release);
    locked.notify_one();
}

#endif
