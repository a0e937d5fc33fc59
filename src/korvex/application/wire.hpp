// Helpers shared by the application modules: looking up the library's own Python-level names
// from C++, telling Ok from Err, and giving nanobind classes that hold Python objects a GC
// traverse/clear pair. Everything here needs the GIL.
#pragma once

#include "runtime/common.hpp"
#include "runtime/module_table.hpp"

#include <Python.h>
#include <nanobind/nanobind.h>

#include <initializer_list>

namespace kx::application {
namespace nb = nanobind;

/// `module.name`, importing the module if needed. Looked up at every call.
inline nb::object attr_of(const char* module, const char* name) {
    return kx::import(module).attr(name);
}

/// A borrowed reference to `module.name`, looked up once and kept for the life of the process.
/// `slot` is the caller's own function-local static (a leaked PyObject*, never an nb::object).
inline nb::handle cached(PyObject*& slot, const char* module, const char* name) {
    if (!slot) slot = attr_of(module, name).release().ptr();
    return nb::handle(slot);
}

inline nb::handle ok_type() {
    static PyObject* t = nullptr;
    return cached(t, "korvex.shared.result", "Ok");
}

inline nb::handle err_type() {
    static PyObject* t = nullptr;
    return cached(t, "korvex.shared.result", "Err");
}

/// True for an Ok (or a subclass of it).
inline bool is_ok(nb::handle result) {
    if (Py_TYPE(result.ptr()) == (PyTypeObject*)ok_type().ptr()) return true;
    int r = PyObject_IsInstance(result.ptr(), ok_type().ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

inline nb::object make_ok(nb::handle value) { return ok_type()(value); }
inline nb::object make_err(nb::handle error) { return err_type()(error); }

/// A tuple of interned keyword names for vectorcall, made once and kept for the process.
inline PyObject* kwnames(std::initializer_list<const char*> names) {
    PyObject* t = PyTuple_New((Py_ssize_t)names.size());
    if (!t) throw nb::python_error();
    Py_ssize_t i = 0;
    for (const char* n : names) {
        PyObject* s = kx::intern(n);
        Py_INCREF(s);
        PyTuple_SET_ITEM(t, i++, s);
    }
    return t;
}

/// `fn(*positional, **dict(zip(names, keyword_values)))` by vectorcall; `names` from kwnames().
inline nb::object vcall(nb::handle fn, std::initializer_list<nb::handle> values, PyObject* names) {
    PyObject* argv[8];
    Py_ssize_t n = 0;
    for (nb::handle v : values) argv[n++] = v.ptr();
    Py_ssize_t nkw = names ? PyTuple_GET_SIZE(names) : 0;
    PyObject* r = PyObject_Vectorcall(fn.ptr(), argv, (size_t)(n - nkw), names);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

/// `obj.<name>(*positional, **keywords)` without making a bound method; `name` an interned str
/// kept by the caller, `names` from kwnames() or nullptr.
inline nb::object vcall_method(nb::handle obj, PyObject* name,
                               std::initializer_list<nb::handle> values, PyObject* names) {
    PyObject* argv[9];
    argv[0] = obj.ptr();
    Py_ssize_t n = 1;
    for (nb::handle v : values) argv[n++] = v.ptr();
    Py_ssize_t nkw = names ? PyTuple_GET_SIZE(names) : 0;
    PyObject* r = PyObject_VectorcallMethod(name, argv, (size_t)(n - nkw), names);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

/// `obj.<name>`, `name` an interned str kept by the caller.
inline nb::object get_attr(nb::handle obj, PyObject* name) {
    PyObject* r = PyObject_GetAttr(obj.ptr(), name);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

/// Truth value as Python sees it (`bool(obj)`).
inline bool truthy(nb::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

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
