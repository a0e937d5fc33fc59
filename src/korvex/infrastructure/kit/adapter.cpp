// Helpers of adapter.hpp.
#include "infrastructure/kit/adapter.hpp"

#include "infrastructure/model_support.hpp"

namespace kx::kit {

Task<nb::object> embed_query_by_batch(interfaces::BaseEmbedder& embedder, nb::object text) {
    nb::list batch;
    batch.append(text);
    nb::object result = co_await embedder.embed_documents(batch);
    if (!kx::is_ok(result)) co_return result;
    co_return kx::ok(kx::infrastructure::at(kx::ok_value(result), 0));
}

} // namespace kx::kit

namespace kx::kit::detail {

void append_all(nb::module_ m, const char* name) {
    PyObject* all = PyObject_GetAttrString(m.ptr(), "__all__");
    // A missing __all__ (AttributeError) starts a new one-item list; any other lookup error is
    // raised.
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        nb::list fresh;
        fresh.append(name);
        m.attr("__all__") = fresh;
        return;
    }
    nb::object held = nb::steal(all);
    // An existing list grows in place, so names from several declare() calls in one module
    // accumulate.
    if (PyList_Check(all)) {
        nb::borrow<nb::list>(held).append(name);
        return;
    }
    // Any other iterable __all__ is copied into a new list that replaces it: ("A",) with name "B"
    // becomes ["A", "B"].
    nb::list fresh = nb::list(held);
    fresh.append(name);
    m.attr("__all__") = fresh;
}

} // namespace kx::kit::detail
