// References the extension keeps for the whole process (classes it looks up, interned names,
// registries, caches) are registered here and released together while the interpreter
// finalises, before its last collection, so that nothing of korvex is left when nanobind checks
// for leaked instances, types and functions. Everything here runs with the GIL held. After the
// release a slot reads null again; code that runs that late fills it anew or fails cleanly.
#pragma once

#include <Python.h>

#include <cstddef>
#include <type_traits>

namespace kx {

/// Stores `value` (an owned reference, may be null) in `*slot`, a slot filled only through
/// keep(), and registers the slot for the release at finalisation, which sets it to null and
/// drops the reference. A value already in the slot is dropped. Returns `value`.
PyObject* keep(PyObject** slot, PyObject* value) noexcept;

/// Registers `fn` to run at the release, for caches that hold more than one reference. The
/// functions and slots are released in the reverse order of their registration.
void on_release(void (*fn)()) noexcept;

/// True once the release has run: the interpreter is finalising.
bool released() noexcept;

namespace detail {
template <class T> struct KeptRefs {
    static inline T* refs = nullptr;
    static inline bool registered = false;
    static void drop() noexcept {
        T* t = refs;
        refs = nullptr;
        if (!t) return;
        PyObject** fields = reinterpret_cast<PyObject**>(t);
        for (std::size_t i = 0; i < sizeof(T) / sizeof(PyObject*); ++i) Py_XDECREF(fields[i]);
        delete t;
    }
};
} // namespace detail

/// A struct `T` of owned PyObject* fields and nothing else, made by `make()` (a new T*) on first
/// use and released, every field dropped, when the interpreter finalises; made anew when asked
/// for after that.
template <class T, class Make> T& kept_refs(Make make) {
    static_assert(std::is_standard_layout_v<T> && sizeof(T) % sizeof(PyObject*) == 0,
                  "kept_refs holds structs of PyObject* fields only");
    using K = detail::KeptRefs<T>;
    if (!K::refs) [[unlikely]] {
        T* made = make();
        if (!K::registered) {
            K::registered = true;
            on_release(&K::drop);
        }
        K::refs = made;
    }
    return *K::refs;
}

/// Arranges the release (an atexit function): called once by the package body at start-up.
void install_release();

} // namespace kx
