// korvex.application.graph.channels: the channel reducers that merge_state applies field by field.
// Each reducer builds a new list or dict and never changes its arguments; the element objects are
// shared with the inputs, never copied.
#include "runtime/module.hpp"

namespace kx::graph {
namespace {

nb::object reducer_overwrite(nb::handle, nb::handle new_value) { return nb::borrow(new_value); }

nb::object reducer_append(nb::handle old, nb::handle new_value) {
    nb::object out = nb::steal(PySequence_List(old.ptr()));
    if (!out.is_valid() || PyList_Append(out.ptr(), new_value.ptr()) < 0) throw nb::python_error();
    return out;
}

nb::object reducer_extend(nb::handle old, nb::handle new_value) {
    nb::object out = nb::steal(PySequence_List(old.ptr()));
    if (!out.is_valid()) throw nb::python_error();
    // list += iterable: list.extend semantics, TypeError for a non-iterable
    nb::object res = nb::steal(PySequence_InPlaceConcat(out.ptr(), new_value.ptr()));
    if (!res.is_valid()) throw nb::python_error();
    return out;
}

/// `{**old, **new}`: TypeError "'X' object is not a mapping" for an argument without keys().
void update_from(PyObject* dict, PyObject* src) {
    if (PyDict_Update(dict, src) == 0) return;
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not a mapping", Py_TYPE(src)->tp_name);
    }
    throw nb::python_error();
}

nb::object reducer_merge_dict(nb::handle old, nb::handle new_value) {
    nb::dict out;
    update_from(out.ptr(), old.ptr());
    update_from(out.ptr(), new_value.ptr());
    return out;
}

} // namespace
} // namespace kx::graph

KX_MODULE(korvex_application_graph_channels) {
    using namespace kx::graph;
    m.doc() = "Channel reducers of state fields.\n\n"
              "Each is a pure function: (old_value, new_value) -> merged_value.\n"
              "Default reducer is `overwrite`.\n\n"
              "SRP: define merge semantics for state fields. No I/O, no side effects.";
    m.def("overwrite", &reducer_overwrite, nb::arg("_old").none(), nb::arg("new").none(),
          "Keep the new value; the old one is dropped.");
    m.def("append", &reducer_append, nb::arg("old").none(), nb::arg("new").none(),
          "Append the new value to the old list as one more item.");
    m.def("extend", &reducer_extend, nb::arg("old").none(), nb::arg("new").none(),
          "Concatenate the old list and the new list.");
    m.def("merge_dict", &reducer_merge_dict, nb::arg("old").none(), nb::arg("new").none(),
          "Merge two mappings; the new mapping's values win for shared keys.");
    m.def("add_messages", &reducer_extend, nb::arg("old").none(), nb::arg("new").none(),
          "Convenience alias for chat-history channels.");
    kx::set_all(m, {"overwrite", "append", "extend", "merge_dict", "add_messages"});
}
