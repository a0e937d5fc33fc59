// Helpers shared by the application modules: looking up the library's own Python-level names
// from C++, telling Ok from Err, and giving nanobind classes that hold Python objects a GC
// traverse/clear pair. Everything here needs the GIL.
#pragma once

#include "runtime/call.hpp"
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

/// GC support for a nanobind class `T` whose Python-visible state is a fixed set of nb::object
/// members. Pass `nb::type_slots(GcSlots<T, &T::a, &T::b>::slots)` to nb::class_; nanobind then
/// makes the type GC-tracked, so cycles through those members are collected.
template <class T, nb::object T::*... Members> struct GcSlots {
    static int traverse(PyObject* self, visitproc visit, void* arg) {
        Py_VISIT(Py_TYPE(self));
        if (!nb::inst_ready(self)) return 0;
        T* p = nb::inst_ptr<T>(self);
        for (nb::object T::*m : {Members...}) Py_VISIT((p->*m).ptr());
        return 0;
    }
    static int clear(PyObject* self) {
        if (!nb::inst_ready(self)) return 0;
        T* p = nb::inst_ptr<T>(self);
        for (nb::object T::*m : {Members...}) (p->*m) = nb::none();
        return 0;
    }
    static inline PyType_Slot slots[] = {{Py_tp_traverse, (void*)&traverse},
                                         {Py_tp_clear, (void*)&clear},
                                         {0, nullptr}};
};

} // namespace kx::application
