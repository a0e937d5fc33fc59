// GC support for native classes that hold Python objects in nb::object members: the class's
// tp_traverse visits each listed member and tp_clear sets it to None, so reference cycles through
// instances are collected. Adapters on the kit list their fields with KX_PY_FIELDS instead
// (infrastructure/kit/adapter.hpp). Both run with the GIL held, called by the collector.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

namespace kx {
namespace nb = nanobind;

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

} // namespace kx
