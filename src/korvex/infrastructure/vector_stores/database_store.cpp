// Helpers of database_store.hpp.
#include "infrastructure/vector_stores/database_store.hpp"

#include "runtime/common.hpp"
#include "runtime/module_table.hpp"

namespace kx::vector_stores::db {

namespace {

// Wraps the CPython and json, threading and atexit calls that the database stores share, with
// raise_pending turning the error CPython has already set into a thrown nb::python_error. Mapping
// reads take a direct path for exact dicts and fall back to the object's own methods otherwise.
// Locked holds a threading lock from construction to destruction and keeps any pending Python
// error intact on release. settle awaits only awaitable results, so sync and async clients go
// through the same code.
[[noreturn]] void raise_pending() { throw nb::python_error(); }

} // namespace

nb::object get_or(nb::handle mapping, const char* key, nb::handle fallback) {
    // A dict subclass or other mapping uses its own get, so an overridden get still applies.
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = PyDict_GetItemString(mapping.ptr(), key);
        return nb::borrow(v ? v : fallback.ptr());
    }
    return mapping.attr("get")(key, fallback);
}

nb::dict without_keys(nb::handle mapping, std::initializer_list<const char*> skip) {
    nb::dict out;
    // PyMapping_Items gives a new list, or null with an error set.
    nb::object items = nb::steal(PyMapping_Items(mapping.ptr()));
    if (!items.is_valid()) raise_pending();
    for (nb::handle kv : items) {
        nb::object k = kv[0];
        bool skipped = false;
        // Only str keys can be skipped: with skip {"id"}, key "id" is dropped but key 1 is kept.
        if (PyUnicode_Check(k.ptr()))
            for (const char* s : skip)
                skipped = skipped || PyUnicode_CompareWithASCIIString(k.ptr(), s) == 0;
        if (!skipped) out[k] = kv[1];
    }
    return out;
}

void require_text(nb::handle obj, const char* what) {
    if (PyUnicode_Check(obj.ptr())) return;
    PyErr_Format(PyExc_TypeError, "%s must be a str, not %.200s", what,
                 Py_TYPE(obj.ptr())->tp_name);
    raise_pending();
}

nb::object truthy_or_none(nb::handle obj) {
    int t = PyObject_IsTrue(obj.ptr());
    if (t < 0) raise_pending();
    return t ? nb::borrow(obj) : nb::none();
}

nb::object lookup_mapping(nb::handle mapping, const char* key) {
    nb::str k(key);
    // PySequence_Contains gives -1 on error, 0 when absent, 1 when present.
    int has = PySequence_Contains(mapping.ptr(), k.ptr());
    if (has < 0) raise_pending();
    if (!has) return nb::object();
    return mapping[k];
}

nb::object text_of(nb::handle obj) {
    PyObject* s = PyObject_Str(obj.ptr());
    if (!s) raise_pending();
    return nb::steal(s);
}

nb::object dumps(nb::handle obj) {
    static PyObject* fn = nullptr;
    // Fetched on first use and held in a static for the rest of the process; the GIL guards the
    // check.
    if (!fn) fn = nb::object(kx::import("json").attr("dumps")).release().ptr();
    return nb::handle(fn)(obj);
}

nb::object loads(nb::handle text) {
    static PyObject* fn = nullptr;
    if (!fn) fn = nb::object(kx::import("json").attr("loads")).release().ptr();
    return nb::handle(fn)(text);
}

bool plain_name(nb::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
    if (n == 0) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(name.ptr(), i);
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        bool digit = c >= '0' && c <= '9';
        // "_id2" passes, while "2id" fails at its first character.
        if (!(letter || (digit && i > 0))) return false;
    }
    return true;
}

bool awaitable(nb::handle obj) {
    if (PyCoro_CheckExact(obj.ptr()) || kx::is_coroutine(obj)) return true;
    PyTypeObject* t = Py_TYPE(obj.ptr());
    // Objects defining __await__ fill the am_await slot.
    return t->tp_as_async && t->tp_as_async->am_await;
}

Task<nb::object> settle(nb::object obj) {
    if (awaitable(obj)) co_return co_await obj;
    co_return obj;
}

bool is_empty(nb::handle ids) {
    Py_ssize_t n = PyObject_Length(ids.ptr());
    // An unsized object, such as a generator of ids, reports as not empty.
    if (n < 0) PyErr_Clear();
    return n == 0;
}

nb::object new_lock() { return kx::import("threading").attr("Lock")(); }

Locked::Locked(nb::handle lock) : lock_(nb::borrow(lock)) { lock_.attr("acquire")(); }

Locked::~Locked() {
    PyObject *et, *ev, *tb;
    // A destructor may run while an error is pending; it is set aside so release can be called,
    // then restored, and a failed release is dropped.
    PyErr_Fetch(&et, &ev, &tb);
    PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
    if (!r) PyErr_Clear();
    Py_XDECREF(r);
    PyErr_Restore(et, ev, tb);
}

void at_exit(nb::handle fn) { kx::import("atexit").attr("register")(fn); }

nb::object make_manager(nb::module_ m, const char* name, const char* doc, nb::dict ns) {
    nb::object meta = kx::import("korvex.shared.singleton").attr("SingletonMeta");
    ns["__doc__"] = doc;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = name;
    nb::object cls = meta(name, nb::tuple(), ns);
    m.attr(name) = cls;
    return cls;
}

nb::object lookup(nb::handle table, nb::handle key) {
    PyObject* v = PyDict_GetItemWithError(table.ptr(), key.ptr());
    if (v) return nb::borrow(v);
    // A null result means either absent or failed; PyErr_Occurred tells them apart.
    if (PyErr_Occurred()) raise_pending();
    return nb::object();
}

} // namespace kx::vector_stores::db
