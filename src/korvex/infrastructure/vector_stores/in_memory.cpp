// korvex.infrastructure.vector_stores.in_memory: InMemoryVectorStore, chunks and their vectors
// in process memory, searched by brute-force cosine similarity under the whole of
// MetadataFilter. The chunks stay Python objects (a list in storage order); the vectors live in
// one native VectorBuffer parallel to it, so the store keeps no Python object per vector.
//
// Rules not visible below:
// - A search scores with the GIL released. It first takes a snapshot (a reference to the chunk
//   list and a shared_ptr to the buffer) and works on that alone: an add appends to the list in
//   place (earlier positions never change) and copies the buffer instead of growing it while a
//   search holds it; a delete builds a new list and, when a search holds the buffer, a new
//   buffer. So a search that runs beside another thread's writes, or that user code re-enters
//   (a metadata value's __eq__), sees one consistent state and never freed memory.
// - Every write first does all that may run Python code (reading ids, converting numbers), and
//   only then changes the store, with no Python code running, so a write either happens whole
//   or not at all.
// - Errors of ordinary Exception classes become Err(VectorStoreError(text)); anything else
//   (cancellation, KeyboardInterrupt, SystemExit) passes.
#include "domain/entities/records.hpp"
#include "domain/interfaces/vector_store.hpp"
#include "infrastructure/vector_stores/cosine.hpp"
#include "infrastructure/vector_stores/filter_match.hpp"
#include "infrastructure/vector_stores/search.hpp"
#include "infrastructure/vector_stores/vector_buffer.hpp"
#include "runtime/module.hpp"
#include "shared/errors.hpp"
#include "shared/registry.hpp"
#include "shared/result.hpp"

#include <memory>
#include <new>
#include <string>
#include <vector>

namespace kx::vector_stores {

namespace {

constexpr const char* kDoc = "In-process vector store backed by a plain list.\n"
                             "Supports full MetadataFilter (must / should / must_not).\n"
                             "Suitable for testing and small datasets. Not persistent.\n"
                             "Pattern: Adapter.";

/// Raised inside a guarded body; becomes Err(VectorStoreError(message)).
struct StoreFailure {
    std::string message;
};

/// The text of a failure caught by a port guard: the pending Python error's str(), or the C++
/// exception's text. Rethrows what the guard must let pass.
nb::object guarded_err() {
    kx::errors::load();
    try {
        throw;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return kx::err(kx::make_error(kx::errors::VectorStoreError, kx::to_text(e.value())));
    } catch (const StoreFailure& f) {
        return kx::err(kx::make_error(kx::errors::VectorStoreError, f.message));
    } catch (const std::bad_alloc&) {
        return kx::err(kx::make_error(kx::errors::VectorStoreError, ""));
    } catch (const std::exception& e) {
        return kx::err(kx::make_error(kx::errors::VectorStoreError, e.what()));
    }
}

[[noreturn]] void raise_pending() { throw nb::python_error(); }

/// The value of a number item without running Python code, or false when that is not possible
/// (the item is not an exact float or int). An int too large for a double sets OverflowError
/// and throws.
bool plain_number(PyObject* item, double& out) {
    if (PyFloat_CheckExact(item)) {
        out = PyFloat_AS_DOUBLE(item);
        return true;
    }
    if (PyLong_CheckExact(item)) {
        out = PyLong_AsDouble(item);
        if (out == -1.0 && PyErr_Occurred()) raise_pending();
        return true;
    }
    return false;
}

/// Any number-like item, as float(x) would take it (may run Python code).
double any_number(PyObject* item) {
    double v;
    if (plain_number(item, v)) return v;
    v = PyFloat_AsDouble(item);
    if (v == -1.0 && PyErr_Occurred()) raise_pending();
    return v;
}

/// A contiguous 1-D buffer of C doubles, when `obj` exports one (a float64 numpy row).
struct DoubleView {
    Py_buffer view{};
    bool held = false;
    DoubleView() = default;
    DoubleView(const DoubleView&) = delete;
    DoubleView(DoubleView&& o) noexcept : view(o.view), held(o.held) { o.held = false; }
    ~DoubleView() {
        if (held) PyBuffer_Release(&view);
    }
    bool take(PyObject* obj) {
        if (!PyObject_CheckBuffer(obj) || PyUnicode_Check(obj) || PyBytes_Check(obj) ||
            PyByteArray_Check(obj))
            return false;
        if (PyObject_GetBuffer(obj, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) {
            PyErr_Clear();
            return false;
        }
        held = true;
        std::string format = view.format ? view.format : "";
        bool native = format == "d" || format == "@d" || format == "=d";
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        native = native || format == "<d";
#endif
        if (view.ndim != 1 || view.itemsize != sizeof(double) || !native) {
            PyBuffer_Release(&view);
            held = false;
            return false;
        }
        return true;
    }
    const double* data() const { return static_cast<const double*>(view.buf); }
    size_t size() const { return size_t(view.len) / sizeof(double); }
};

/// A list or tuple as it is (no copy), anything else iterated into a new list; the error of a
/// non-iterable object is the interpreter's own ("'int' object is not iterable").
nb::object as_fast_sequence(nb::handle obj) {
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) return nb::borrow(obj);
    nb::object it = nb::steal(PyObject_GetIter(obj.ptr()));
    if (!it.is_valid()) raise_pending();
    nb::object seq = nb::steal(PySequence_List(it.ptr()));
    if (!seq.is_valid()) raise_pending();
    return seq;
}

/// A vector as doubles: from a float64 buffer, a list or tuple of numbers, or any iterable.
std::vector<double> query_values(nb::handle embedding) {
    DoubleView view;
    if (view.take(embedding.ptr()))
        return std::vector<double>(view.data(), view.data() + view.size());
    nb::object seq = as_fast_sequence(embedding);
    std::vector<double> out;
    out.reserve(size_t(PySequence_Fast_GET_SIZE(seq.ptr())));
    // converting may run Python code that changes a list: read its size every time
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i)
        out.push_back(any_number(PySequence_Fast_GET_ITEM(seq.ptr(), i)));
    return out;
}

/// How many of `count` ranked matches `matches[:top_k]` keeps.
size_t slice_count(nb::handle top_k, size_t count) {
    if (top_k.is_none()) return count;
    if (!PyIndex_Check(top_k.ptr())) {
        PyErr_SetString(PyExc_TypeError,
                        "slice indices must be integers or None or have an __index__ method");
        raise_pending();
    }
    nb::object index = nb::steal(PyNumber_Index(top_k.ptr()));
    if (!index.is_valid()) raise_pending();
    Py_ssize_t k = PyNumber_AsSsize_t(index.ptr(), nullptr); // clamps huge values
    if (k >= 0) return size_t(k) < count ? size_t(k) : count;
    size_t drop = size_t(-(k + 1)) + 1;
    return drop >= count ? 0 : count - drop;
}

/// `bool(a == b)` / `bool(a != b)` exactly as the operators give it (no identity shortcut).
bool compare(PyObject* a, PyObject* b, int op) {
    nb::object r = nb::steal(PyObject_RichCompare(a, b, op));
    if (!r.is_valid()) raise_pending();
    int t = PyObject_IsTrue(r.ptr());
    if (t < 0) raise_pending();
    return t == 1;
}

using PyFilter = FilterGroups<nb::object, nb::object>;

void read_group(nb::handle f, const char* name,
                std::vector<std::pair<nb::object, nb::object>>& out) {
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
        out.emplace_back(nb::borrow(PyTuple_GET_ITEM(kv, 0)), nb::borrow(PyTuple_GET_ITEM(kv, 1)));
    }
}

PyFilter read_filter(nb::handle f) {
    PyFilter groups;
    read_group(f, "must", groups.must);
    read_group(f, "should", groups.should);
    read_group(f, "must_not", groups.must_not);
    return groups;
}

/// The chunk's metadata mapping (a record field read when the chunk is a record).
nb::object chunk_metadata(nb::handle chunk) {
    if ((PyObject*)Py_TYPE(chunk.ptr()) == kx::entities::chunk_type())
        return nb::borrow(kx::rec::get(chunk.ptr(), kx::entities::chunk::metadata));
    return nb::getattr(chunk, "metadata");
}

nb::object chunk_id(nb::handle chunk) {
    if ((PyObject*)Py_TYPE(chunk.ptr()) == kx::entities::chunk_type())
        return nb::borrow(kx::rec::get(chunk.ptr(), kx::entities::chunk::id));
    return nb::getattr(chunk, "id");
}

/// `meta.get(key)`: None for a missing key.
nb::object meta_get(nb::handle meta, nb::handle key) {
    if (PyDict_CheckExact(meta.ptr())) {
        PyObject* v = PyDict_GetItemWithError(meta.ptr(), key.ptr());
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) raise_pending();
        return nb::none();
    }
    return meta.attr("get")(key);
}

bool passes(const PyFilter& f, nb::handle chunk) {
    nb::object meta = chunk_metadata(chunk);
    auto get = [&](const nb::object& key) { return meta_get(meta, key); };
    auto equal = [](const nb::object& a, const nb::object& b) {
        return compare(a.ptr(), b.ptr(), Py_EQ);
    };
    auto differs = [](const nb::object& a, const nb::object& b) {
        return compare(a.ptr(), b.ptr(), Py_NE);
    };
    return matches_filter(f, get, equal, differs);
}

nb::object scored_copy(nb::handle chunk, double score) {
    nb::object s = nb::steal(PyFloat_FromDouble(score));
    if ((PyObject*)Py_TYPE(chunk.ptr()) == kx::entities::chunk_type())
        return kx::entities::with_score(chunk, s);
    return chunk.attr("with_score")(s);
}

} // namespace

/// The in-memory store. Touched only with the GIL held, except the buffer that a search
/// snapshot holds, which is then read (never written) without it.
struct InMemoryVectorStore : kx::interfaces::VectorStoreAdapter {
    /// Stored chunks in storage order; grows in place by appends, replaced whole by deletes.
    /// Entry i pairs with vector i of vectors_. Never handed out (readers get a copy).
    nb::list chunks_;
    /// Stored vectors, parallel to chunks_. Shared with running searches; written in place only
    /// while nobody else holds it.
    std::shared_ptr<VectorBuffer> vectors_ = std::make_shared<VectorBuffer>();

    InMemoryVectorStore() = default;
    explicit InMemoryVectorStore(nb::kwargs) {}

    Task<nb::object> asimilarity_search(nb::object embedding, nb::object top_k,
                                        nb::object metadata_filter) override {
        co_return search(embedding, top_k, metadata_filter);
    }
    Task<nb::object> aadd_chunks(nb::object chunks, nb::object embeddings) override {
        co_return add(chunks, embeddings);
    }
    Task<nb::object> adelete(nb::object ids) override { co_return remove(ids); }

    nb::object search(nb::handle embedding, nb::handle top_k, nb::handle metadata_filter);
    nb::object add(nb::handle chunks, nb::handle embeddings);
    nb::object remove(nb::handle ids);

    /// A buffer this store may write in place.
    VectorBuffer& writable_vectors() {
        if (vectors_.use_count() > 1) vectors_ = std::make_shared<VectorBuffer>(*vectors_);
        return *vectors_;
    }
};

nb::object InMemoryVectorStore::search(nb::handle embedding, nb::handle top_k,
                                       nb::handle metadata_filter) {
    try {
        nb::list chunks = chunks_;
        std::shared_ptr<const VectorBuffer> vectors = vectors_;
        const size_t n = vectors->size();

        std::vector<uint8_t> mask;
        size_t candidates = n;
        if (!metadata_filter.is_none() && n) {
            PyFilter f = read_filter(metadata_filter);
            mask.assign(n, 0);
            candidates = 0;
            for (size_t i = 0; i < n; ++i) {
                bool ok = passes(f, PyList_GET_ITEM(chunks.ptr(), Py_ssize_t(i)));
                mask[i] = ok;
                candidates += ok;
            }
        }
        if (candidates == 0) return kx::ok(nb::list());

        std::vector<double> query = query_values(embedding);
        SearchRequest rq;
        rq.query = query.data();
        rq.query_length = query.size();
        rq.mask = mask.empty() ? nullptr : mask.data();
        rq.limit = slice_count(top_k, candidates);

        std::vector<Scored> best;
        {
            nb::gil_scoped_release unlocked;
            best = kx::vector_stores::search(*vectors, rq);
        }
        nb::list out;
        for (const Scored& s : best)
            out.append(scored_copy(PyList_GET_ITEM(chunks.ptr(), Py_ssize_t(s.index)), s.score));
        return kx::ok(out);
    } catch (...) {
        return guarded_err();
    }
}

nb::object InMemoryVectorStore::add(nb::handle chunks_in, nb::handle embeddings_in) {
    try {
        // Everything that may run Python code comes first; the store is not touched yet.
        nb::object chunks = as_fast_sequence(chunks_in);
        nb::object embeddings = as_fast_sequence(embeddings_in);
        Py_ssize_t count = PySequence_Fast_GET_SIZE(chunks.ptr());
        Py_ssize_t vcount = PySequence_Fast_GET_SIZE(embeddings.ptr());
        if (count != vcount)
            throw StoreFailure{"aadd_chunks got " + std::to_string(count) + " chunks and " +
                               std::to_string(vcount) + " embeddings; each chunk needs one."};

        // Each vector: a float64 buffer, a list/tuple of exact floats and ints (copied later,
        // with no Python code), or anything else, converted now.
        struct Row {
            DoubleView view;
            nb::object plain;           ///< list or tuple of exact numbers
            std::vector<double> values; ///< converted already
            int kind = 0;               ///< 0 view, 1 plain, 2 values
        };
        std::vector<Row> rows(static_cast<size_t>(count));
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* e = PySequence_Fast_GET_ITEM(embeddings.ptr(), i);
            Row& row = rows[size_t(i)];
            if (row.view.take(e)) continue;
            if (PyList_Check(e) || PyTuple_Check(e)) {
                nb::object seq = nb::borrow(e);
                bool plain = true;
                Py_ssize_t len = PySequence_Fast_GET_SIZE(e);
                for (Py_ssize_t j = 0; j < len && plain; ++j) {
                    PyObject* x = PySequence_Fast_GET_ITEM(e, j);
                    plain = PyFloat_CheckExact(x) || PyLong_CheckExact(x);
                }
                if (plain) {
                    row.plain = seq;
                    row.kind = 1;
                    continue;
                }
            }
            row.values = query_values(e);
            row.kind = 2;
        }
        nb::list ids;
        for (Py_ssize_t i = 0; i < count; ++i) {
            nb::object id = chunk_id(PySequence_Fast_GET_ITEM(chunks.ptr(), i));
            // adelete finds chunks by their ids in a set: an unhashable id could never be
            // deleted, and would make every later adelete fail
            if (PyObject_Hash(id.ptr()) == -1) raise_pending();
            ids.append(id);
        }

        // From here on no Python code runs until the store is consistent again.
        VectorBuffer& buf = writable_vectors();
        const size_t mark = buf.size();
        try {
            for (Row& row : rows) {
                if (row.kind == 0) {
                    buf.append(row.view.data(), row.view.size());
                } else if (row.kind == 2) {
                    buf.append(row.values.data(), row.values.size());
                } else {
                    PyObject* seq = row.plain.ptr();
                    size_t len = size_t(PySequence_Fast_GET_SIZE(seq));
                    double* out = buf.begin_vector(len);
                    for (size_t j = 0; j < len; ++j) {
                        PyObject* x = PySequence_Fast_GET_ITEM(seq, Py_ssize_t(j));
                        if (!plain_number(x, out[j])) { // the list changed under us
                            PyErr_Format(PyExc_TypeError, "must be real number, not %.200s",
                                         Py_TYPE(x)->tp_name);
                            raise_pending();
                        }
                    }
                    buf.commit(len);
                }
            }
            Py_ssize_t end = PyList_GET_SIZE(chunks_.ptr());
            if (PyList_SetSlice(chunks_.ptr(), end, end, chunks.ptr()) != 0) raise_pending();
        } catch (...) {
            buf.truncate(mark);
            throw;
        }
        return kx::ok(ids);
    } catch (...) {
        return guarded_err();
    }
}

nb::object InMemoryVectorStore::remove(nb::handle ids) {
    try {
        nb::object wanted = nb::steal(PySet_New(ids.ptr()));
        if (!wanted.is_valid()) raise_pending();
        for (;;) {
            // Reading ids and testing them may run Python code, which may change the store:
            // decide on a snapshot and start again if the store moved on meanwhile.
            nb::list chunks = chunks_;
            std::shared_ptr<VectorBuffer> seen = vectors_;
            const size_t n = seen->size();
            std::vector<uint8_t> keep(n);
            size_t kept = 0;
            for (size_t i = 0; i < n; ++i) {
                nb::object id = chunk_id(PyList_GET_ITEM(chunks.ptr(), Py_ssize_t(i)));
                int hit = PySet_Contains(wanted.ptr(), id.ptr());
                if (hit < 0) raise_pending();
                keep[i] = !hit;
                kept += !hit;
            }
            if (chunks.ptr() != chunks_.ptr() || seen != vectors_ ||
                size_t(PyList_GET_SIZE(chunks_.ptr())) != n)
                continue;
            if (kept == n) return kx::ok(nb::none());

            nb::object fresh = nb::steal(PyList_New(Py_ssize_t(kept)));
            if (!fresh.is_valid()) raise_pending();
            std::shared_ptr<VectorBuffer> next;
            if (seen.use_count() > 2) { // a search holds it besides `seen` and vectors_
                next = std::make_shared<VectorBuffer>(*seen);
                next->retain(keep);
            }
            // No Python code runs from here until both are replaced.
            size_t j = 0;
            for (size_t i = 0; i < n; ++i) {
                if (!keep[i]) continue;
                PyObject* c = PyList_GET_ITEM(chunks.ptr(), Py_ssize_t(i));
                Py_INCREF(c);
                PyList_SET_ITEM(fresh.ptr(), Py_ssize_t(j++), c);
            }
            if (next)
                vectors_ = next;
            else
                vectors_->retain(keep);
            chunks_ = nb::borrow<nb::list>(fresh);
            return kx::ok(nb::none());
        }
    } catch (...) {
        return guarded_err();
    }
}

namespace {

int store_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    InMemoryVectorStore* s = nb::inst_ptr<InMemoryVectorStore>(self);
    Py_VISIT(s->chunks_.ptr());
    return 0;
}

int store_clear(PyObject* self) {
    if (!nb::inst_ready(self)) return 0;
    InMemoryVectorStore* s = nb::inst_ptr<InMemoryVectorStore>(self);
    s->chunks_ = nb::list();
    s->vectors_ = std::make_shared<VectorBuffer>();
    return 0;
}

PyType_Slot store_slots[] = {
    {Py_tp_traverse, (void*)store_traverse}, {Py_tp_clear, (void*)store_clear}, {0, nullptr}};

double cosine_of(nb::handle a, nb::handle b) {
    std::vector<double> x = query_values(a), y = query_values(b);
    return cosine(x.data(), x.size(), norm(x.data(), x.size()), y.data(), y.size(),
                  norm(y.data(), y.size()));
}

} // namespace

} // namespace kx::vector_stores

KX_MODULE(korvex_infrastructure_vector_stores_in_memory) {
    using kx::vector_stores::InMemoryVectorStore;
    using Trampoline = kx::interfaces::VectorStoreTrampoline<InMemoryVectorStore>;
    kx::errors::load();
    kx::import("korvex.domain.interfaces.vector_store");

    m.def("_cosine", &kx::vector_stores::cosine_of, nb::arg("a").none(), nb::arg("b").none());
    m.def(
        "_matches_filter",
        [](nb::handle chunk, nb::handle f) {
            if (f.is_none()) return true;
            return kx::vector_stores::passes(kx::vector_stores::read_filter(f), chunk);
        },
        nb::arg("chunk").none(), nb::arg("f").none());

    nb::class_<InMemoryVectorStore, kx::interfaces::VectorStoreAdapter, Trampoline> cls(
        m, "InMemoryVectorStore", kx::vector_stores::kDoc, nb::type_slots(kx::vector_stores::store_slots));
    cls.def(nb::init<nb::kwargs>());
    cls.def_prop_ro("_chunks", [](InMemoryVectorStore& s) {
        return nb::steal(PyList_GetSlice(s.chunks_.ptr(), 0, PyList_GET_SIZE(s.chunks_.ptr())));
    });
    cls.def_prop_ro("_embeddings", [](InMemoryVectorStore& s) {
        const kx::vector_stores::VectorBuffer& buf = *s.vectors_;
        nb::list out;
        for (size_t i = 0; i < buf.size(); ++i) {
            nb::object row = nb::steal(PyList_New(Py_ssize_t(buf.length(i))));
            const double* v = buf.data(i);
            for (size_t j = 0; j < buf.length(i); ++j)
                PyList_SET_ITEM(row.ptr(), Py_ssize_t(j), PyFloat_FromDouble(v[j]));
            out.append(row);
        }
        return out;
    });
    kx::interfaces::bind_vector_store(cls);

    kx::registry::vector_store().attr("register")("in-memory", cls);
    kx::set_all(m, {"InMemoryVectorStore"});
}
