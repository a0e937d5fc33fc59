// korvex.infrastructure.checkpointers.memory: InMemoryCheckpointer, the run state of each
// conversation thread kept in a dict by exact thread id. States are stored and handed out as
// they are (no copy, no encoding), so anything can be stored. The operations are coroutines that
// never suspend; they run on the event loop's thread with the GIL held.
#include "runtime/module.hpp"
#include "runtime/task.hpp"

namespace kx::checkpointers {

struct InMemoryCheckpointer {
    nb::dict store_; ///< thread id -> state; at most one state per id
};

namespace {

// The operations take `self` typed, so that nanobind refuses anything but a constructed
// checkpointer; the coroutines hold the store itself.
Task<nb::object> put_in(nb::dict store, nb::object thread_id, nb::object state) {
    store[thread_id] = state;
    co_return nb::none();
}

Task<nb::object> get_from(nb::dict store, nb::object thread_id) {
    PyObject* found = PyDict_GetItemWithError(store.ptr(), thread_id.ptr());
    if (!found && PyErr_Occurred()) throw nb::python_error();
    co_return found ? nb::borrow(found) : nb::none();
}

Task<nb::object> delete_from(nb::dict store, nb::object thread_id) {
    if (PyDict_Contains(store.ptr(), thread_id.ptr()) == 1) {
        if (PyDict_DelItem(store.ptr(), thread_id.ptr()) != 0) throw nb::python_error();
    } else if (PyErr_Occurred()) {
        throw nb::python_error();
    }
    co_return nb::none();
}

Task<nb::object> aput(InMemoryCheckpointer& self, nb::object thread_id, nb::object state) {
    return put_in(self.store_, std::move(thread_id), std::move(state));
}

Task<nb::object> aget(InMemoryCheckpointer& self, nb::object thread_id) {
    return get_from(self.store_, std::move(thread_id));
}

Task<nb::object> adelete(InMemoryCheckpointer& self, nb::object thread_id) {
    return delete_from(self.store_, std::move(thread_id));
}

int checkpointer_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    Py_VISIT(nb::inst_ptr<InMemoryCheckpointer>(self)->store_.ptr());
    return 0;
}

int checkpointer_clear(PyObject* self) {
    if (!nb::inst_ready(self)) return 0;
    nb::inst_ptr<InMemoryCheckpointer>(self)->store_ = nb::dict();
    return 0;
}

PyType_Slot checkpointer_slots[] = {{Py_tp_traverse, (void*)checkpointer_traverse},
                                    {Py_tp_clear, (void*)checkpointer_clear},
                                    {0, nullptr}};

} // namespace

} // namespace kx::checkpointers

KX_MODULE(korvex_infrastructure_checkpointers_memory) {
    using kx::checkpointers::InMemoryCheckpointer;
    nb::class_<InMemoryCheckpointer> cls(
        m, "InMemoryCheckpointer",
        "Thread-keyed in-memory checkpointer.\n\n"
        "Responsibility: store and retrieve graph state by thread_id.\n"
        "Use: development and single-process deployments.\n"
        "Pattern: Strategy",
        nb::type_slots(kx::checkpointers::checkpointer_slots));
    cls.def(nb::init<>());
    cls.def_prop_ro("_store", [](InMemoryCheckpointer& c) { return c.store_; });
    kx::def_async(cls, "aput", &kx::checkpointers::aput, nb::arg("thread_id").none(),
                  nb::arg("state").none(),
                  "Store state as the checkpoint of thread_id, replacing the one before. "
                  "Returns None.\n\nThe state is kept by reference, not copied.");
    kx::def_async(cls, "aget", &kx::checkpointers::aget, nb::arg("thread_id").none(),
                  "Return the state stored for thread_id, or None when none is stored.");
    kx::def_async(cls, "adelete", &kx::checkpointers::adelete, nb::arg("thread_id").none(),
                  "Remove the checkpoint of thread_id; removing a missing one is no error. "
                  "Returns None.");
    kx::set_all(m, {"InMemoryCheckpointer"});
}
