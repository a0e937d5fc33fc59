// The C++ object behind a nanobind instance that came from Python. Python can make an instance
// whose C++ object was never constructed (`T.__new__(T)`, or a subclass whose __init__ skipped
// the base's), and can call a method taken from a class with any `self`. Functions bound with a
// typed `self` (T&, T*, nb::pointer_and_handle<T>) are checked by nanobind, which refuses both
// with TypeError; C++ that reads the object behind a plain handle goes through these checks
// instead of calling nb::inst_ptr itself. GIL held.
#pragma once

#include <nanobind/nanobind.h>

namespace kx {
namespace nb = nanobind;

/// The C++ object of `obj` when `obj` is exactly of the bound class `type` (bound to T) and
/// constructed; nullptr otherwise (no error set). For fast paths that fall back to a call
/// through Python, where the method's own check gives the error.
template <class T> T* exact_instance(nb::handle obj, PyTypeObject* type) noexcept {
    if (!type || Py_TYPE(obj.ptr()) != type || !nb::inst_ready(obj)) return nullptr;
    return nb::inst_ptr<T>(obj);
}

} // namespace kx
