#pragma once
// C++ exceptions stopped at the border of a Python call.

#include <Python.h>

#include <exception>
#include <new>

namespace tessarin::python {

// call(), or `on_error` with the Python exception set: MemoryError for an
// allocation failure, RuntimeError with the message for any other exception.
template <typename Call>
auto guarded(Call call, decltype(call()) on_error) -> decltype(call()) {
    try {
        return call();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return on_error;
}

}  // namespace tessarin::python
