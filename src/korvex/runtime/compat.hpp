// Every private detail of the interpreter, of nanobind and of dataclasses that the library
// uses, in one list, with the versions each was checked against. A new interpreter or nanobind
// version is checked against this list first; the static_asserts below stop a build against a
// version nobody checked. Functions here are the one place a detail is read, where the code
// allows; the rest name the file that uses the detail.
//
// CPython (checked: 3.10, 3.11, 3.12, 3.13)
// - dict version tag (PyDictObject.ma_version_tag, deprecated since 3.12): read only below 3.12
//   by dict_version(); from 3.12 on, a dict watcher (PyDict_AddWatcher, public since 3.12) keeps
//   the same promise. Used by the event bus's handler cache (shared/event_bus.cpp).
// - PyCodeObject.co_flags (CO_COROUTINE, CO_ITERABLE_COROUTINE): code_flags();
//   runtime/task.cpp, application/graph/compiled.cpp.
// - _PyType_Lookup (a type's MRO lookup without descriptors): runtime/introspect.cpp,
//   application/graph/compiled.cpp.
// - _PyObject_LookupAttr before 3.13 (PyObject_GetOptionalAttr from 3.13):
//   application/graph/deep_copy.cpp.
// - PyTypeObject.tp_version_tag (a class's attribute cache tag): application/graph/compiled.cpp.
// - _PyObject_GetDictPtr (where an instance's attribute dict is; makes the dict of an instance
//   that keeps its attributes inline): application/graph/compiled.cpp.
// - PyObject_Init on the memory of a freed GC object, as CPython's own free lists do (records in
//   runtime/record.cpp, coroutine objects in runtime/task.cpp).
// - Replacing tp_getattro of nanobind's function, method and bound-method types and of its
//   metaclass, to answer __signature__ / __doc__ / __text_signature__: runtime/introspect.cpp.
//
// nanobind (checked: 3.0.1, pinned in pyproject.toml)
// - the "__nb_signature__" attribute of nanobind functions and the text format of its entries
//   (runtime/introspect.cpp);
// - nb::detail::ticket and nb_trampoline's fields in KX_OVERRIDE (runtime/port.hpp);
// - NB_DOMAIN korvex: this extension's types are its own (CMakeLists.txt).
//
// dataclasses (checked: the module of 3.10 to 3.13)
// - _FIELD, _DataclassParams, _replace, _HAS_DEFAULT_FACTORY and the __dataclass_fields__ /
//   __dataclass_params__ protocol that records imitate (runtime/record.cpp). Each name is looked
//   up with a fallback when missing.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdint>

static_assert(PY_VERSION_HEX >= 0x030A0000 && PY_VERSION_HEX < 0x030E0000,
              "korvex was checked against CPython 3.10 to 3.13: see runtime/compat.hpp");
static_assert(NB_VERSION_MAJOR == 3 && NB_VERSION_MINOR == 0,
              "korvex was checked against nanobind 3.0: see runtime/compat.hpp");

namespace kx::compat {

/// A number that changes whenever `dict` changes (while `dict` lives): the dict's version tag
/// below 3.12; from 3.12 on, a counter bumped by a dict watcher on every change of any dict
/// passed to watch_dict(). Compare two readings of the same dict only.
#if PY_VERSION_HEX >= 0x030C0000
uint64_t dict_version(PyObject* dict);
#else
inline uint64_t dict_version(PyObject* dict) {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}
#endif

/// Makes dict_version() follow `dict` (idempotent; nothing to do below 3.12). Raises nothing.
/// False when it could not (no watcher left): then dict_version() says nothing about `dict`.
bool watch_dict(PyObject* dict) noexcept;

/// The flags of a code object (CO_COROUTINE, ...).
inline int code_flags(PyObject* code) { return ((PyCodeObject*)code)->co_flags; }

} // namespace kx::compat
