// A class that a korvex module creates when it loads (an error class, Ok and Err, an event
// record), reached from C++ through a reference that imports its module on first use. C++ code
// names it like a PyObject* (`kx::errors::VectorStoreError`) and never calls a loader by hand.
// Filled once, by the module body, with the GIL held; the reference is dropped when the
// interpreter finalises (runtime/lifetime.hpp), after which get() raises instead of importing.
#pragma once

#include "runtime/lifetime.hpp"

#include <Python.h>

namespace kx {

struct ClassRef {
    const char* module;       ///< dotted name of the module whose body calls set()
    PyObject* slot = nullptr; ///< the class once its module has loaded; owned until finalisation

    /// The class, importing its module first if needed (raises nb::python_error on failure).
    PyObject* get() const { return slot ? slot : load(); }
    operator PyObject*() const { return get(); }
    explicit operator PyTypeObject*() const { return (PyTypeObject*)get(); }
    /// True once the module has loaded (no import).
    bool loaded() const noexcept { return slot != nullptr; }
    /// Called by the module body: keeps `cls` (a new reference is taken) until finalisation.
    void set(PyObject* cls) noexcept { kx::keep(&slot, Py_NewRef(cls)); }

  private:
    PyObject* load() const; // imports `module`; RuntimeError when it did not fill the slot
};

} // namespace kx
