// Helpers of support.hpp.
#include "application/stages/support.hpp"

#include "runtime/common.hpp"
#include "runtime/module_table.hpp"
#include "shared/events.hpp"
#include "shared/result.hpp"

#include <stdexcept>

namespace kx::stages {

// Ok is tested before Err, and anything that is neither comes back as other, which callers such as
// RetrieverStage leave alone.
Outcome outcome(nb::handle result) {
    if (kx::is_ok(result)) return Outcome::ok;
    if (kx::is_err(result)) return Outcome::err;
    return Outcome::other;
}

nb::object payload(nb::handle result, Outcome kind) {
    // Any kind but ok reads the Err's error, so pass the kind outcome() gave for this same result;
    // the borrow hands the caller its own reference.
    return nb::borrow(kind == Outcome::ok ? kx::ok_value(result) : kx::err_error(result));
}

void set_attr(nb::handle obj, PyObject* name, nb::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) != 0) throw nb::python_error();
}

// For example, prefix "Retrieval failed: " and an error whose str is "timeout" give "Retrieval
// failed: timeout".
nb::object message_text(const char* prefix, nb::handle error) {
    nb::str text = nb::str(error);
    nb::str head(prefix);
    PyObject* joined = PyUnicode_Concat(head.ptr(), text.ptr());
    if (!joined) throw nb::python_error();
    return nb::steal(joined);
}

void add_warning(nb::handle state, const char* prefix, nb::handle error, const char* stage) {
    nb::object warning = kx::events::pipeline_warning(message_text(prefix, error), nb::str(stage));
    nb::object list = attr(state, KX_ID(warnings));
    // An exact list is appended through the C API; a list subclass or other container goes through
    // its own append method, so overrides still run.
    if (PyList_CheckExact(list.ptr())) {
        if (PyList_Append(list.ptr(), warning.ptr()) != 0) throw nb::python_error();
    } else {
        list.attr("append")(warning);
    }
}

nb::object chat_message(PyObject* role, nb::handle content) {
    nb::object d = nb::steal(PyDict_New());
    // The short-circuit stops at a failed PyDict_New before any SetItem touches a null dict.
    if (!d.is_valid() || PyDict_SetItem(d.ptr(), KX_ID(role), role) != 0 ||
        PyDict_SetItem(d.ptr(), KX_ID(content), content.ptr()) != 0)
        throw nb::python_error();
    return d;
}

nb::object call_method(PyObject* name, std::initializer_list<nb::handle> args, PyObject* keys) {
    // args[0] is the receiver, so an empty list is rejected before it is indexed.
    if (args.size() == 0) throw std::length_error("call_method needs the receiver");
    return kx::call_method_list(args.begin()[0], name, args.begin() + 1, args.size() - 1, keys);
}

bool equal(nb::handle a, nb::handle b) {
    // The identity shortcut skips __eq__, so the same NaN object compares equal to itself.
    if (a.ptr() == b.ptr()) return true;
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    // A negative result means __eq__ raised.
    if (r < 0) throw nb::python_error();
    return r != 0;
}

} // namespace kx::stages
