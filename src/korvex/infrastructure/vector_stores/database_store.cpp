// Helpers of database_store.hpp.
#include "infrastructure/vector_stores/database_store.hpp"

#include "domain/entities/records.hpp"
#include "infrastructure/kit/store.hpp"
#include "runtime/common.hpp"
#include "runtime/module_table.hpp"
#include "shared/errors.hpp"
#include "shared/result.hpp"

#include <new>

namespace kx::vector_stores::db {

namespace {

[[noreturn]] void raise_pending() { throw nb::python_error(); }

/// Secrets shorter than this are not looked for in error texts.
constexpr size_t kShortestSecret = 4;

void scrub(std::string& text, std::initializer_list<std::string_view> secrets) {
    for (std::string_view s : secrets) {
        if (s.size() < kShortestSecret) continue; // "k" would mangle every word holding a k
        for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 3))
            text.replace(at, s.size(), "***");
    }
}

nb::object store_err(std::string text, std::initializer_list<std::string_view> secrets) {
    scrub(text, secrets);
    return kx::err(kx::make_error(kx::errors::VectorStoreError, text));
}

void read_group(nb::handle f, const char* name, std::vector<Condition>& out) {
    nb::object mapping = nb::getattr(f, name);
    nb::object items = nb::steal(PyMapping_Items(mapping.ptr()));
    if (!items.is_valid()) raise_pending();
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    out.reserve(size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* kv = PyList_GET_ITEM(items.ptr(), i);
        if (!PyTuple_Check(kv) || PyTuple_GET_SIZE(kv) != 2) {
            PyErr_SetString(PyExc_TypeError, "items must return 2-tuples");
            raise_pending();
        }
        out.push_back({nb::borrow(PyTuple_GET_ITEM(kv, 0)), nb::borrow(PyTuple_GET_ITEM(kv, 1))});
    }
}

nb::list as_list(nb::handle obj) {
    if (PyList_CheckExact(obj.ptr())) return nb::borrow<nb::list>(obj);
    nb::object it = nb::steal(PyObject_GetIter(obj.ptr()));
    if (!it.is_valid()) raise_pending();
    nb::object seq = nb::steal(PySequence_List(it.ptr()));
    if (!seq.is_valid()) raise_pending();
    return nb::borrow<nb::list>(seq);
}

bool is_chunk_record(nb::handle chunk) {
    return (PyObject*)Py_TYPE(chunk.ptr()) == kx::entities::chunk_type();
}

nb::object field(nb::handle chunk, Py_ssize_t index, const char* name) {
    if (is_chunk_record(chunk)) return nb::borrow(kx::rec::get(chunk.ptr(), index));
    return nb::getattr(chunk, name);
}

} // namespace

nb::object caught_err(std::initializer_list<std::string_view> secrets) {
    kx::errors::load();
    try {
        throw;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return store_err(kx::to_text(e.value()), secrets);
    } catch (const StoreFailure& f) {
        return store_err(f.message, secrets);
    } catch (const std::bad_alloc&) {
        return store_err("", secrets);
    } catch (const std::exception& e) {
        return store_err(e.what(), secrets);
    }
}

std::optional<Groups> read_filter(nb::handle f) {
    if (f.is_none()) return std::nullopt;
    Groups g;
    read_group(f, "must", g.must);
    read_group(f, "should", g.should);
    read_group(f, "must_not", g.must_not);
    return g;
}

nb::object plain_vector(nb::handle embedding) {
    PyObject* v = embedding.ptr();
    if (PyList_CheckExact(v)) {
        bool plain = true;
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(v); i < n && plain; ++i)
            plain = PyFloat_CheckExact(PyList_GET_ITEM(v, i));
        if (plain) return nb::borrow(embedding);
    }
    return kx::kit::vector_list(embedding);
}

Batch read_batch(nb::handle chunks, nb::handle embeddings) {
    nb::list given = as_list(embeddings);
    Batch b{as_list(chunks), nb::list()};
    size_t n = nb::len(b.chunks), m = nb::len(given);
    if (n != m)
        throw StoreFailure{"aadd_chunks got " + std::to_string(n) + " chunks and " +
                           std::to_string(m) + " embeddings; each chunk needs one."};
    for (nb::handle e : given) b.embeddings.append(plain_vector(e));
    return b;
}

nb::object chunk_id(nb::handle c) { return field(c, kx::entities::chunk::id, "id"); }
nb::object chunk_content(nb::handle c) {
    return field(c, kx::entities::chunk::content, "content");
}
nb::object chunk_document_id(nb::handle c) {
    return field(c, kx::entities::chunk::document_id, "document_id");
}
nb::object chunk_metadata(nb::handle c) {
    return field(c, kx::entities::chunk::metadata, "metadata");
}

nb::list batch_ids(const Batch& batch) {
    nb::list ids;
    for (nb::handle c : batch.chunks) ids.append(chunk_id(c));
    return ids;
}

nb::object make_chunk(nb::handle id, nb::handle content, nb::handle document_id, nb::handle score,
                      nb::handle metadata) {
    return kx::entities::make_chunk(id, content, document_id, score, metadata);
}

nb::object get_or(nb::handle mapping, const char* key, nb::handle fallback) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = PyDict_GetItemString(mapping.ptr(), key);
        return nb::borrow(v ? v : fallback.ptr());
    }
    return mapping.attr("get")(key, fallback);
}

nb::dict without_keys(nb::handle mapping, std::initializer_list<const char*> skip) {
    nb::dict out;
    nb::object items = nb::steal(PyMapping_Items(mapping.ptr()));
    if (!items.is_valid()) raise_pending();
    for (nb::handle kv : items) {
        nb::object k = kv[0];
        bool skipped = false;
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
        if (!(letter || (digit && i > 0))) return false;
    }
    return true;
}

bool awaitable(nb::handle obj) {
    if (PyCoro_CheckExact(obj.ptr()) || kx::is_coroutine(obj)) return true;
    PyTypeObject* t = Py_TYPE(obj.ptr());
    return t->tp_as_async && t->tp_as_async->am_await;
}

Task<nb::object> settle(nb::object obj) {
    if (awaitable(obj)) co_return co_await obj;
    co_return obj;
}

bool is_empty(nb::handle ids) {
    Py_ssize_t n = PyObject_Length(ids.ptr());
    if (n < 0) PyErr_Clear();
    return n == 0;
}

nb::object new_lock() { return kx::import("threading").attr("Lock")(); }

Locked::Locked(nb::handle lock) : lock_(nb::borrow(lock)) { lock_.attr("acquire")(); }

Locked::~Locked() {
    PyObject *et, *ev, *tb;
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

nb::object instance_of(nb::module_ m, const char* name) { return m.attr(name)(); }

nb::object lookup(nb::handle table, nb::handle key) {
    PyObject* v = PyDict_GetItemWithError(table.ptr(), key.ptr());
    if (v) return nb::borrow(v);
    if (PyErr_Occurred()) raise_pending();
    return nb::object();
}

} // namespace kx::vector_stores::db
