// korvex.shared.singleton: SingletonMeta, a metaclass (a subclass of `type`) whose classes have
// one process-wide instance. Every construction takes one process-wide, non-re-entrant lock; the
// wait for it happens with the GIL released. A construction nested inside another one on the same
// thread would deadlock, so it raises RuntimeError instead.
#include "runtime/lifetime.hpp"
#include "runtime/module.hpp"

#include <pythread.h>

namespace {

/// SingletonMeta's class attributes, owned until the interpreter finalises; set when the module
/// loads.
PyObject* g_instances = nullptr; ///< dict: exact class -> its instance; entries never removed
PyObject* g_lock = nullptr;      ///< _thread.lock shared by every single-instance class
/// Thread currently inside a construction (0 when none); written only while holding g_lock.
unsigned long g_owner = 0;

PyObject* singleton_call(PyObject* cls, PyObject* args, PyObject* kwargs) {
    unsigned long me = PyThread_get_thread_ident();
    if (g_owner == me) {
        PyErr_Format(PyExc_RuntimeError,
                     "Cannot construct single-instance class %R while another single-instance "
                     "class is being constructed on this thread",
                     cls);
        return nullptr;
    }
    if (!g_lock) {
        PyErr_SetString(PyExc_RuntimeError,
                        "single-instance classes are gone: the interpreter is finalising");
        return nullptr;
    }
    PyObject* ok = PyObject_CallMethod(g_lock, "acquire", nullptr); // waits without the GIL
    if (!ok) return nullptr;
    Py_DECREF(ok);
    g_owner = me;
    PyObject* inst = PyDict_GetItemWithError(g_instances, cls);
    int failed = 0;
    if (!inst) {
        if (PyErr_Occurred()) {
            failed = 1;
        } else {
            PyObject* made = PyType_Type.tp_call(cls, args, kwargs);
            if (!made || PyDict_SetItem(g_instances, cls, made) < 0) failed = 1;
            Py_XDECREF(made);
        }
    }
    g_owner = 0;
    PyObject *et, *ev, *tb;
    PyErr_Fetch(&et, &ev, &tb);
    PyObject* rel = PyObject_CallMethod(g_lock, "release", nullptr);
    Py_XDECREF(rel);
    PyErr_Restore(et, ev, tb);
    if (failed) return nullptr;
    inst = PyDict_GetItemWithError(g_instances, cls);
    Py_XINCREF(inst);
    return inst;
}

/// Empties _instances when the interpreter finalises: SingletonMeta holds it and every class in
/// it holds SingletonMeta, a cycle the collector cannot see through type's own traversal.
void drop_instances() {
    if (g_instances) PyDict_Clear(g_instances);
}

} // namespace

KX_MODULE(korvex_shared_singleton) {
    PyType_Slot slots[] = {
        {Py_tp_call, (void*)singleton_call},
        {Py_tp_doc, (void*)"Thread-safe metaclass that guarantees only one instance per class."},
        {0, nullptr},
    };
    PyType_Spec spec = {"korvex.shared.singleton.SingletonMeta", 0, 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
    nb::object bases = nb::make_tuple(nb::handle((PyObject*)&PyType_Type));
    PyObject* meta = PyType_FromSpecWithBases(&spec, bases.ptr());
    if (!meta) throw nb::python_error();
    nb::object cls = nb::steal(meta);
    nb::dict instances;
    nb::object lock = kx::import("_thread").attr("allocate_lock")();
    kx::keep(&g_instances, instances.inc_ref().ptr());
    kx::on_release(drop_instances); // runs before the slots registered above are dropped
    kx::keep(&g_lock, lock.inc_ref().ptr());
    cls.attr("_instances") = instances;
    cls.attr("_lock") = lock;
    m.attr("SingletonMeta") = cls;
    kx::set_all(m, {"SingletonMeta"});
}
