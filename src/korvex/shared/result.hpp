// Ok and Err from C++. The record types are created when korvex.shared.result loads; the
// constructors import it on first use, the tests never do (no Ok or Err can exist before it
// loads). Field readers take a record of the right type and return a borrowed reference.
#pragma once

#include <nanobind/nanobind.h>

namespace kx {
namespace nb = nanobind;

namespace result {
extern PyObject* Ok;  ///< the Ok type once the module has loaded; owned for the process
extern PyObject* Err; ///< the Err type once the module has loaded; owned for the process

/// Imports korvex.shared.result if it has not loaded yet.
void load();
} // namespace result

/// Ok(value).
nb::object ok(nb::handle value);

/// Err(error).
nb::object err(nb::handle error);

/// True when `r` is exactly an Ok (not a subclass instance).
inline bool is_ok(nb::handle r) { return result::Ok && (PyObject*)Py_TYPE(r.ptr()) == result::Ok; }

/// True when `r` is exactly an Err (not a subclass instance).
inline bool is_err(nb::handle r) {
    return result::Err && (PyObject*)Py_TYPE(r.ptr()) == result::Err;
}

/// The `value` of an Ok (borrowed; `r` must be an Ok or an instance of a subclass).
nb::handle ok_value(nb::handle r);

/// The `error` of an Err (borrowed; `r` must be an Err or an instance of a subclass).
nb::handle err_error(nb::handle r);

} // namespace kx
