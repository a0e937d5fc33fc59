// Helpers of call.hpp.
#include "runtime/call.hpp"

#include "runtime/module_table.hpp"

#include <cstdint>
#include <vector>

namespace kx {

// A missing args handle becomes a fresh empty tuple, because PyObject_Call needs a tuple; kwargs
// that are missing or None are passed as nullptr.
nb::object call_with(nb::handle fn, nb::handle args, nb::handle kwargs) {
    nb::object tuple = args.is_valid() ? nb::borrow(args) : nb::steal(PyTuple_New(0));
    if (!tuple.is_valid()) detail::raise_pending();
    PyObject* kw = kwargs.is_valid() && !kwargs.is_none() ? kwargs.ptr() : nullptr;
    PyObject* r = PyObject_Call(fn.ptr(), tuple.ptr(), kw);
    if (!r) detail::raise_pending();
    return nb::steal(r);
}

PyObject* kwnames(std::initializer_list<const char*> names) {
    PyObject* t = PyTuple_New(Py_ssize_t(names.size()));
    if (!t) detail::raise_pending();
    Py_ssize_t i = 0;
    for (const char* n : names) {
        // If interning fails partway, the partly filled tuple is released before the pending error
        // is raised.
        PyObject* s = kx::intern(n); // a new reference, stolen by the tuple
        if (!s) {
            Py_DECREF(t);
            detail::raise_pending();
        }
        PyTuple_SET_ITEM(t, i++, s);
    }
    return t;
}

PyObject* kwnames(PyObject** slot, std::initializer_list<const char*> names) {
    // The tuple is built on the first call for this slot and kept; later calls return the same
    // borrowed tuple.
    if (!*slot) kx::keep(slot, kwnames(names));
    return *slot;
}

namespace detail {

namespace {
// A direct-mapped cache: names that hash to an occupied slot replace the tuple stored there.
constexpr std::size_t kKeywordSlots = 64;
PyObject* keyword_table[kKeywordSlots]; // owned tuples, released at finalisation

void drop_keyword_table() noexcept {
    for (PyObject*& t : keyword_table)
        Py_CLEAR(t);
}
} // namespace

PyObject* keyword_names(PyObject* const* names, std::size_t k) {
    // The hash mixes the names' addresses, not their text, so it relies on interned names having
    // one object per name. For two names a and b it is (2*31 + (a>>4))*31 + (b>>4), folded with
    // h>>7 and taken modulo 64.
    std::uintptr_t h = k;
    for (std::size_t i = 0; i < k; ++i)
        h = h * 31 + (reinterpret_cast<std::uintptr_t>(names[i]) >> 4);
    PyObject*& slot = keyword_table[(h ^ (h >> 7)) % kKeywordSlots];
    // A hit needs the same count and the same objects in order; the caller gets a new reference to
    // the cached tuple.
    if (slot && std::size_t(PyTuple_GET_SIZE(slot)) == k) {
        std::size_t i = 0;
        while (i < k && PyTuple_GET_ITEM(slot, Py_ssize_t(i)) == names[i])
            ++i;
        if (i == k) return Py_NewRef(slot);
    }
    PyObject* t = PyTuple_New(Py_ssize_t(k));
    if (!t) return nullptr;
    for (std::size_t i = 0; i < k; ++i)
        PyTuple_SET_ITEM(t, Py_ssize_t(i), Py_NewRef(names[i]));
    // During finalisation the table is not written, so no tuple is kept past the release hook.
    if (kx::released()) return t; // finalising: nothing more is kept
    // The release hook is registered once, the first time a tuple is stored.
    static const bool registered = (kx::on_release(&drop_keyword_table), true);
    (void)registered;
    // The slot holds its own reference and drops any earlier occupant, while the caller owns t.
    Py_XSETREF(slot, Py_NewRef(t));
    return t;
}

} // namespace detail

namespace {

/// Calls with `values` laid out after a free slot (PY_VECTORCALL_ARGUMENTS_OFFSET); the array is
/// sized by the call (on the stack up to 16 values).
nb::object call_values(PyObject* fn, PyObject* method, PyObject* self, const nb::handle* values,
                       size_t count, PyObject* names) {
    const size_t n = count + (method ? 1 : 0);
    const size_t nkw = names ? size_t(PyTuple_GET_SIZE(names)) : 0;
    // Keyword names label the last nkw values; with more names than values, n - nkw would wrap
    // around.
    if (nkw > count) {
        PyErr_SetString(PyExc_SystemError, "a call got fewer values than its keyword names");
        detail::raise_pending();
    }
    // There are 17 entries: argv[0] stays free for the callee, and up to 16 values (self included)
    // go on the stack.
    PyObject* small[17];
    std::vector<PyObject*> large;
    PyObject** argv = small;
    if (n + 1 > 17) {
        large.resize(n + 1);
        argv = large.data();
    }
    size_t i = 1;
    if (method) argv[i++] = self;
    for (size_t j = 0; j < count; ++j)
        argv[i++] = values[j].ptr();
    // For a method call, self counts as positional. For example, self plus three values with one
    // keyword name gives n=4 and nargs 3.
    PyObject* r =
        method
            ? PyObject_VectorcallMethod(method, argv + 1,
                                        (n - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET, names)
            : PyObject_Vectorcall(fn, argv + 1, (n - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET, names);
    if (!r) detail::raise_pending();
    return nb::steal(r);
}

} // namespace

nb::object call_list(nb::handle fn, std::initializer_list<nb::handle> values, PyObject* names) {
    return call_values(fn.ptr(), nullptr, nullptr, values.begin(), values.size(), names);
}

nb::object call_method_list(nb::handle obj, PyObject* name,
                            std::initializer_list<nb::handle> values, PyObject* names) {
    return call_values(nullptr, name, obj.ptr(), values.begin(), values.size(), names);
}

nb::object call_method_list(nb::handle obj, PyObject* name, const nb::handle* values, size_t count,
                            PyObject* names) {
    return call_values(nullptr, name, obj.ptr(), values, count, names);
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
    // Overflow clamps to PY_SSIZE_T_MIN or PY_SSIZE_T_MAX instead of raising.
    Py_ssize_t k = PyNumber_AsSsize_t(index.ptr(), nullptr); // clamps huge values
    if (k >= 0) return std::size_t(k) < count ? std::size_t(k) : count;
    // -(k+1)+1 equals -k but cannot overflow at PY_SSIZE_T_MIN. For example, k=-2 with count=5
    // drops 2 and keeps 3, while k=-7 keeps 0.
    std::size_t drop = std::size_t(-(k + 1)) + 1;
    return drop >= count ? 0 : count - drop;
}

} // namespace kx
