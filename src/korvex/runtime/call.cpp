// Helpers of call.hpp.
#include "runtime/call.hpp"

#include "runtime/module_table.hpp"

namespace kx {

nb::object call_with(nb::handle fn, nb::handle args, nb::handle kwargs) {
    nb::object tuple = args.is_valid() ? nb::borrow(args) : nb::steal(PyTuple_New(0));
    if (!tuple.is_valid()) detail::raise_pending();
    PyObject* kw = kwargs.is_valid() && !kwargs.is_none() ? kwargs.ptr() : nullptr;
    PyObject* r = PyObject_Call(fn.ptr(), tuple.ptr(), kw);
    if (!r) detail::raise_pending();
    return nb::steal(r);
}

nb::object attr_of(const char* module, const char* name) { return kx::import(module).attr(name); }

std::size_t top_k_count(nb::handle top_k, std::size_t count) {
    if (top_k.is_none()) return count;
    if (!PyIndex_Check(top_k.ptr())) {
        PyErr_SetString(PyExc_TypeError,
                        "slice indices must be integers or None or have an __index__ method");
        detail::raise_pending();
    }
    nb::object index = nb::steal(PyNumber_Index(top_k.ptr()));
    if (!index.is_valid()) detail::raise_pending();
    Py_ssize_t k = PyNumber_AsSsize_t(index.ptr(), nullptr); // clamps huge values
    if (k >= 0) return std::size_t(k) < count ? std::size_t(k) : count;
    std::size_t drop = std::size_t(-(k + 1)) + 1;
    return drop >= count ? 0 : count - drop;
}

} // namespace kx
