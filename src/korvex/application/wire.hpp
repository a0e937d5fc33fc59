// Helpers shared by the application modules: looking up the library's own Python-level names
// from C++, telling Ok from Err, and giving nanobind classes that hold Python objects a GC
// traverse/clear pair. Everything here needs the GIL.
#pragma once

#include "runtime/call.hpp"
#include "runtime/gc.hpp"
#include "runtime/common.hpp"
#include "shared/result.hpp"
#include "runtime/module_table.hpp"

#include <Python.h>
#include <nanobind/nanobind.h>

#include <initializer_list>

namespace kx::application {
namespace nb = nanobind;

using kx::attr_of;
using kx::is_ok;
using kx::kwnames;
using kx::truthy;

/// A borrowed reference to `module.name`, looked up once and kept for the life of the process.
/// `slot` is the caller's own function-local static (a leaked PyObject*, never an nb::object).
inline nb::handle cached(PyObject*& slot, const char* module, const char* name) {
    if (!slot) slot = attr_of(module, name).release().ptr();
    return nb::handle(slot);
}

inline nb::object make_ok(nb::handle value) { return kx::ok(value); }
inline nb::object make_err(nb::handle error) { return kx::err(error); }

/// `fn(*positional, **dict(zip(names, keyword_values)))`; `names` from kwnames().
inline nb::object vcall(nb::handle fn, std::initializer_list<nb::handle> values, PyObject* names) {
    return kx::call_list(fn, values, names);
}

/// `obj.<name>(*positional, **keywords)` without making a bound method.
inline nb::object vcall_method(nb::handle obj, PyObject* name,
                               std::initializer_list<nb::handle> values, PyObject* names) {
    return kx::call_method_list(obj, name, values, names);
}

/// `obj.<name>`, `name` an interned str kept by the caller.
inline nb::object get_attr(nb::handle obj, PyObject* name) { return kx::attr(obj, name); }

using kx::GcSlots;

} // namespace kx::application
