// The one call layer between C++ and the interpreter: names interned once per call site, calls
// of any arity with keyword arguments by vectorcall (the argument arrays are sized by the call
// itself), attribute reads by interned name, and the `[:top_k]` slice bound that every ranked
// result uses. Everything here needs the GIL; a failed call throws nb::python_error.
//
//   nb::object hits = kx::call_method(client, KX_ID(query_points), collection, vector,
//                                     kx::kw("limit", top_k), kx::kw(KX_ID(query_filter), f));
//   nb::object f = kx::attr(obj, KX_ID(metadata));
//   nb::object r = kx::call(fn, a, b);                          // fn(a, b)
//
// Positional arguments come first, then keywords (checked at compile time). An argument that is
// not a Python handle is converted with nb::cast (str, int, float, bool, ...).
#pragma once

#include "runtime/common.hpp"
#include "runtime/lifetime.hpp"

#include <Python.h>
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <type_traits>
#include <utility>

namespace kx {
namespace nb = nanobind;

/// A name as a compile-time constant, for kx::id<"name">().
template <std::size_t N> struct Name {
    char text[N];
    constexpr Name(const char (&s)[N]) { std::copy_n(s, N, text); }
};

/// The interned str `n`, made once per distinct name (borrowed) and kept until finalisation;
/// made anew when asked for after that.
template <Name n> PyObject* id() {
    static PyObject* s = nullptr;
    if (!s) [[unlikely]]
        kx::keep(&s, kx::intern(n.text));
    return s;
}

/// The interned str of an identifier written in place: KX_ID(query_points).
#define KX_ID(name) (::kx::id<#name>())

/// A keyword argument of kx::call: an interned name and its value.
struct Kw {
    nb::object name;
    nb::object value;
};

/// `name=value` with a name from KX_ID / kx::id<>() (no lookup).
template <class V> Kw kw(PyObject* name, V&& value) {
    if (!name) throw nb::python_error(); // the name could not be interned
    if constexpr (std::is_base_of_v<nb::handle, std::remove_cvref_t<V>>)
        return Kw{nb::borrow(name), nb::borrow(value)};
    else
        return Kw{nb::borrow(name), nb::cast(std::forward<V>(value))};
}

/// `name=value` with the name as text (interned on every call: prefer KX_ID on hot paths).
template <class V> Kw kw(const char* name, V&& value) {
    nb::object interned = nb::steal(kx::intern(name));
    return kw(interned.ptr(), std::forward<V>(value));
}

namespace detail {

template <class T> inline constexpr bool is_kw_v = std::is_same_v<std::remove_cvref_t<T>, Kw>;

template <class... A> constexpr bool keywords_last() {
    bool seen = false, ok = true;
    ((seen = seen || is_kw_v<A>, ok = ok && (is_kw_v<A> || !seen)), ...);
    return ok;
}

/// The tuple of the keyword names `names[0..k)` (interned strs) as a new reference, from a small
/// cache keyed by the names' identities, so that a call site naming the same keywords on every
/// call builds its tuple once.
PyObject* keyword_names(PyObject* const* names, std::size_t k);

/// Fills argv (positional values) and the keyword names; `keep` holds converted values.
struct ArgWriter {
    PyObject** argv;
    nb::object* keep;
    PyObject** kwnames;
    std::size_t n = 0;
    std::size_t k = 0;

    void put(const Kw& a) {
        argv[n] = a.value.ptr();
        kwnames[k++] = a.name.ptr();
        ++n;
    }
    void put(nb::handle h) { argv[n++] = h.ptr(); }
    void put(PyObject* h) { argv[n++] = h; }
    template <class T>
    requires(!std::is_base_of_v<nb::handle, std::remove_cvref_t<T>> && !is_kw_v<T> &&
             !std::is_same_v<std::remove_cvref_t<T>, PyObject*>) void put(T&& v) {
        keep[n] = nb::cast(std::forward<T>(v));
        argv[n] = keep[n].ptr();
        ++n;
    }
};

[[noreturn]] inline void raise_pending() { throw nb::python_error(); }

template <class... A>
nb::object vectorcall(PyObject* fn, PyObject* method, PyObject* self, A&&... a) {
    static_assert(keywords_last<A...>(), "positional arguments come before keywords");
    constexpr std::size_t n = sizeof...(A);
    constexpr std::size_t nkw = (std::size_t(is_kw_v<A>) + ... + 0);
    // argv[0] is free for the callee (PY_VECTORCALL_ARGUMENTS_OFFSET) or holds `self`.
    PyObject* argv[n + 2] = {};
    nb::object keep[n + 1];
    PyObject* kn[nkw + 1];
    ArgWriter w{argv + 2, keep, kn};
    (w.put(std::forward<A>(a)), ...);
    (void)w;
    nb::object names;
    if constexpr (nkw > 0) {
        names = nb::steal(keyword_names(kn, nkw));
        if (!names.is_valid()) raise_pending();
    }
    PyObject* r;
    if (method) {
        argv[1] = self;
        r = PyObject_VectorcallMethod(method, argv + 1,
                                      (n + 1 - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr());
    } else {
        r = PyObject_Vectorcall(fn, argv + 2, (n - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                names.ptr());
    }
    if (!r) raise_pending();
    return nb::steal(r);
}

} // namespace detail

/// `fn(*positional, **keywords)`.
template <class... A> nb::object call(nb::handle fn, A&&... a) {
    return detail::vectorcall(fn.ptr(), nullptr, nullptr, std::forward<A>(a)...);
}

/// `obj.<name>(*positional, **keywords)` without making a bound method; `name` interned
/// (KX_ID / kx::id<>()).
template <class... A> nb::object call_method(nb::handle obj, PyObject* name, A&&... a) {
    return detail::vectorcall(nullptr, name, obj.ptr(), std::forward<A>(a)...);
}

/// A tuple of interned keyword names for call_list() (a new reference).
PyObject* kwnames(std::initializer_list<const char*> names);

/// The kwnames() tuple of `names`, made once per call site and kept until finalisation:
///   static PyObject* keys = nullptr;
///   kx::call_list(fn, {a, b}, kx::kwnames(&keys, {"a", "b"}));
PyObject* kwnames(PyObject** slot, std::initializer_list<const char*> names);

/// `fn(*values[:n-k], **dict(zip(names, values[n-k:])))` by vectorcall, for any number of
/// values; `names` from kwnames() (k entries) or nullptr.
nb::object call_list(nb::handle fn, std::initializer_list<nb::handle> values,
                     PyObject* names = nullptr);

/// `obj.<name>(*values[:n-k], **keywords)` likewise without making a bound method, `name`
/// interned.
nb::object call_method_list(nb::handle obj, PyObject* name,
                            std::initializer_list<nb::handle> values, PyObject* names = nullptr);
/// The same over `count` values at `values`.
nb::object call_method_list(nb::handle obj, PyObject* name, const nb::handle* values, size_t count,
                            PyObject* names = nullptr);

/// `fn(*args, **kwargs)` with a tuple (or nullptr: none) and a dict (or nullptr / None).
nb::object call_with(nb::handle fn, nb::handle args, nb::handle kwargs);

/// `obj.<name>`, `name` interned (KX_ID / kx::id<>()).
inline nb::object attr(nb::handle obj, PyObject* name) {
    PyObject* r = PyObject_GetAttr(obj.ptr(), name);
    if (!r) detail::raise_pending();
    return nb::steal(r);
}

/// `bool(obj)` as the interpreter answers it.
inline bool truthy(nb::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) detail::raise_pending();
    return r == 1;
}

/// `module.name`, importing the module if needed; looked up at every call.
nb::object attr_of(const char* module, const char* name);

/// How many of `count` ranked items `items[:top_k]` keeps. None keeps all; a negative bound
/// drops that many from the end. Anything without __index__ raises the interpreter's TypeError
/// ("slice indices must be integers or None or have an __index__ method"); an error raised by
/// an __index__ method itself passes unchanged.
std::size_t top_k_count(nb::handle top_k, std::size_t count);

} // namespace kx
