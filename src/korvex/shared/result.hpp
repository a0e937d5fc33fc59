// Ok and Err from C++. The record types are created when korvex.shared.result loads; they are
// kx::ClassRefs, so the constructors import it on first use and the tests never need to (no Ok
// or Err can exist before it loads). Field readers take a record of the right type and return a
// borrowed reference.
#pragma once

#include "runtime/class_ref.hpp"

#include <nanobind/nanobind.h>

namespace kx {
namespace nb = nanobind;

namespace result {
extern ClassRef Ok;  ///< the Ok type; owned for the process
extern ClassRef Err; ///< the Err type; owned for the process

/// Imports korvex.shared.result if it has not loaded yet. Never needed: Ok and Err load it.
void load();
} // namespace result

/// Ok(value).
nb::object ok(nb::handle value);

/// Err(error).
nb::object err(nb::handle error);

/// True when `r` is an Ok (or an instance of a subclass of Ok). Never runs Python code.
inline bool is_ok(nb::handle r) {
    PyTypeObject* t = Py_TYPE(r.ptr());
    if ((PyObject*)t == result::Ok.slot) return true;
    if (!result::Ok.slot || (PyObject*)t == result::Err.slot) return false;
    return PyType_IsSubtype(t, (PyTypeObject*)result::Ok.slot);
}

/// True when `r` is an Err (or an instance of a subclass of Err). Never runs Python code.
inline bool is_err(nb::handle r) {
    PyTypeObject* t = Py_TYPE(r.ptr());
    if ((PyObject*)t == result::Err.slot) return true;
    if (!result::Err.slot || (PyObject*)t == result::Ok.slot) return false;
    return PyType_IsSubtype(t, (PyTypeObject*)result::Err.slot);
}

/// The `value` of an Ok (borrowed; `r` must be an Ok or an instance of a subclass).
nb::handle ok_value(nb::handle r);

/// The `error` of an Err (borrowed; `r` must be an Err or an instance of a subclass).
nb::handle err_error(nb::handle r);

} // namespace kx
