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
// - Ordinary errors (Python or C++) become Err(VectorStoreError(text)); anything else
//   (cancellation, KeyboardInterrupt, SystemExit) passes.
#include "infrastructure/kit/store.hpp"
#include "infrastructure/vector_stores/cosine.hpp"
#include "infrastructure/vector_stores/search.hpp"
#include "infrastructure/vector_stores/vector_buffer.hpp"
#include "runtime/module.hpp"

#include <memory>
#include <utility>
#include <vector>

namespace kx::vector_stores {

namespace {

constexpr const char* kDoc = "In-process vector store backed by a plain list.\n"
                             "Supports full MetadataFilter (must / should / must_not).\n"
                             "Suitable for testing and small datasets. Not persistent.\n"
                             "Pattern: Adapter.";

using kx::kit::DoubleView;

[[noreturn]] void raise_pending() { throw nb::python_error(); }

/// `bool(a == b)` / `bool(a != b)` exactly as the operators give it (no identity shortcut).
bool compare(PyObject* a, PyObject* b, int op) {
    nb::object r = nb::steal(PyObject_RichCompare(a, b, op));
    if (!r.is_valid()) raise_pending();
    int t = PyObject_IsTrue(r.ptr());
    if (t < 0) raise_pending();
    return t == 1;
}

/// `meta.get(key)`: None for a missing key.
nb::object meta_get(nb::handle meta, nb::handle key) {
    if (PyDict_CheckExact(meta.ptr())) {
        PyObject* v = PyDict_GetItemWithError(meta.ptr(), key.ptr());
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) raise_pending();
        return nb::none();
    }
    return kx::call_method(meta, KX_ID(get), key);
}

bool passes(const kx::kit::Filter& f, nb::handle chunk) {
    nb::object meta = kx::kit::chunk_metadata(chunk);
    auto get = [&](const nb::object& key) { return meta_get(meta, key); };
    auto equal = [](const nb::object& a, const nb::object& b) {
        return compare(a.ptr(), b.ptr(), Py_EQ);
    };
    auto differs = [](const nb::object& a, const nb::object& b) {
        return compare(a.ptr(), b.ptr(), Py_NE);
    };
    return matches_filter(f, get, equal, differs);
}

} // namespace

/// The in-memory store. Touched only with the GIL held, except the buffer that a search
/// snapshot holds, which is then read (never written) without it.
struct InMemoryVectorStore : kx::kit::Store {
    static constexpr kx::kit::AdapterInfo info{"InMemoryVectorStore", "in-memory", kDoc};

    /// Stored chunks in storage order; grows in place by appends, replaced whole by deletes.
    /// Entry i pairs with vector i of vectors_. Never handed out (readers get a copy).
    nb::list chunks_;
    /// Stored vectors, parallel to chunks_. Shared with running searches; written in place only
    /// while nobody else holds it.
    std::shared_ptr<VectorBuffer> vectors_ = std::make_shared<VectorBuffer>();

    KX_PY_FIELDS(kx::kit::Store, chunks_)
    /// After the collector cleared chunks_: the vectors go too, so both stay parallel.
    void gc_cleared() { vectors_ = std::make_shared<VectorBuffer>(); }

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
            kx::kit::Filter f = kx::kit::read_filter(metadata_filter);
            mask.assign(n, 0);
            candidates = 0;
            for (size_t i = 0; i < n; ++i) {
                bool ok = passes(f, PyList_GET_ITEM(chunks.ptr(), Py_ssize_t(i)));
                mask[i] = ok;
                candidates += ok;
            }
        }
        if (candidates == 0) return kx::ok(nb::list());

        SearchRequest rq;
        rq.query = kx::kit::read_vector(embedding);
        rq.mask = std::move(mask);
        rq.limit = top_k_count(top_k, candidates);

        std::vector<Scored> best;
        {
            nb::gil_scoped_release unlocked;
            best = kx::vector_stores::search(vectors, std::move(rq));
        }
        nb::list out;
        for (const Scored& s : best)
            out.append(kx::kit::scored(PyList_GET_ITEM(chunks.ptr(), Py_ssize_t(s.index)), s.score));
        return kx::ok(out);
    } catch (...) {
        return port_err(kx::caught());
    }
}

nb::object InMemoryVectorStore::add(nb::handle chunks_in, nb::handle embeddings_in) {
    try {
        // Everything that may run Python code comes first; the store is not touched yet.
        kx::kit::Batch batch;
        if (auto unequal = kx::kit::read_batch(chunks_in, embeddings_in, batch)) return *unequal;
        const nb::object& chunks = batch.chunks;
        const Py_ssize_t count = batch.size;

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
            PyObject* e = batch.embedding(i).ptr();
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
            row.values = kx::kit::read_vector(e);
            row.kind = 2;
        }
        nb::list ids = batch.ids();
        // adelete finds chunks by their ids in a set: an unhashable id could never be deleted,
        // and would make every later adelete fail
        for (nb::handle id : ids)
            if (PyObject_Hash(id.ptr()) == -1) raise_pending();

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
                        if (!kx::kit::plain_number(x, out[j])) { // the list changed under us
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
        return port_err(kx::caught());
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
                nb::object id = kx::kit::chunk_id(PyList_GET_ITEM(chunks.ptr(), Py_ssize_t(i)));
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
        return port_err(kx::caught());
    }
}

namespace {

double cosine_of(nb::handle a, nb::handle b) {
    std::vector<double> x = kx::kit::read_vector(a), y = kx::kit::read_vector(b);
    return cosine(x.data(), x.size(), norm(x.data(), x.size()), y.data(), y.size(),
                  norm(y.data(), y.size()));
}

} // namespace

} // namespace kx::vector_stores

KX_MODULE(korvex_infrastructure_vector_stores_in_memory) {
    using kx::vector_stores::InMemoryVectorStore;
    m.def("_cosine", &kx::vector_stores::cosine_of, nb::arg("a").none(), nb::arg("b").none());
    m.def(
        "_matches_filter",
        [](nb::handle chunk, nb::handle f) {
            if (f.is_none()) return true;
            return kx::vector_stores::passes(kx::kit::read_filter(f), chunk);
        },
        nb::arg("chunk").none(), nb::arg("f").none());

    auto cls = kx::kit::declare<InMemoryVectorStore>(m);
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
}
