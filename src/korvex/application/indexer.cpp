// korvex.application.indexer: Indexer, the write path (chunk, embed, store). Work is cut into
// batches: one embedding request and one store write per batch, strictly one after the other on
// the caller's event loop. The first Err ends an operation; nothing already written is undone.
// A batch is written only when the embedder returned exactly one vector per text.
#include "runtime/call.hpp"
#include "runtime/gc.hpp"
#include "runtime/module.hpp"
#include "runtime/task.hpp"
#include "shared/errors.hpp"
#include "shared/result.hpp"

#include <string>

namespace kx::application {
namespace {

using namespace nanobind::literals;

struct Indexer {
    nb::object embedder_;        ///< BaseEmbedder; shared, not owned
    nb::object store_;           ///< VectorStoreAdapter; shared, not owned
    nb::object chunker_;         ///< BaseChunker or None; only index() needs it
    Py_ssize_t batch_size_ = 64; ///< chunks per request and per write; >= 1, set once
};

using IndexerGc = kx::GcSlots<Indexer, &Indexer::embedder_, &Indexer::store_, &Indexer::chunker_>;

[[noreturn]] void bad_batch_size(Py_ssize_t size) {
    kx::raise(PyExc_ValueError, "batch_size must be >= 1, got " + std::to_string(size) + ".");
}

/// Consecutive slices of `items`, `size` items each (the last one shorter); None or 0 for
/// `size` means the indexer's own batch size `own`.
nb::list batched(Py_ssize_t own, nb::handle items, nb::handle size) {
    Py_ssize_t n = own;
    if (!size.is_none()) {
        // any integer (an index), however large: one beyond the machine's range is one batch
        nb::object index = nb::steal(PyNumber_Index(size.ptr()));
        if (!index.is_valid()) throw nb::python_error();
        int overflow = 0;
        long long given = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        if (given == -1 && PyErr_Occurred()) throw nb::python_error();
        if (overflow > 0 || given > PY_SSIZE_T_MAX) {
            n = PY_SSIZE_T_MAX;
        } else if (overflow < 0) {
            kx::raise(PyExc_ValueError,
                      "batch_size must be >= 1, got " + kx::to_text(nb::str(index)) + ".");
        } else if (given != 0) {
            n = (Py_ssize_t)given;
        }
    }
    if (n < 1) bad_batch_size(n);
    Py_ssize_t len = PyObject_Length(items.ptr());
    if (len < 0) throw nb::python_error();
    nb::list out;
    for (Py_ssize_t start = 0; start < len; start += n) {
        Py_ssize_t stop = start + n < len ? start + n : len;
        PyObject* part = PyList_Check(items.ptr()) ? PyList_GetSlice(items.ptr(), start, stop)
                                                   : PySequence_GetSlice(items.ptr(), start, stop);
        if (!part) throw nb::python_error();
        nb::object batch = nb::steal(part);
        if (!PyList_Check(part)) batch = nb::list(batch);
        out.append(batch);
    }
    return out;
}

PyTypeObject* indexer_type = nullptr; ///< the Indexer class itself; set when the module loads

/// What an operation works with. `self` is the instance when it is of a subclass, whose own
/// index, index_chunks and _batched are then called in place of these; otherwise invalid.
struct Ports {
    nb::object embedder, store, chunker;
    Py_ssize_t batch_size;
    nb::object self;
};

Ports ports_of(Indexer& ix) {
    nb::object self = nb::find(&ix);
    if (Py_TYPE(self.ptr()) == indexer_type) self = nb::object();
    return Ports{ix.embedder_, ix.store_, ix.chunker_, ix.batch_size_, std::move(self)};
}

/// `p.self.<name>(arg)` for an instance of a subclass.
nb::object call_own(const Ports& p, PyObject* name, nb::handle arg) {
    return kx::call_method(p.self, name, arg);
}

Task<nb::object> index_chunks(Ports p, nb::object chunks) {
    if (chunks.is_none() || !kx::truthy(chunks)) co_return kx::ok(nb::list());
    nb::list ids;
    nb::object batches = p.self.is_valid() ? call_own(p, KX_ID(_batched), chunks)
                                           : nb::object(batched(p.batch_size, chunks, nb::none()));
    for (nb::handle batch : batches) {
        nb::list texts;
        for (nb::handle chunk : batch)
            texts.append(kx::attr(chunk, KX_ID(content)));
        nb::object embedding = kx::call_method(p.embedder, KX_ID(embed_documents), texts);
        nb::object embedded = co_await embedding;
        if (!kx::is_ok(embedded)) co_return embedded;
        nb::object vectors = kx::attr(embedded, KX_ID(value));
        Py_ssize_t got = PyObject_Length(vectors.ptr());
        if (got < 0) throw nb::python_error();
        Py_ssize_t want = (Py_ssize_t)nb::len(texts);
        if (got != want) {
            kx::errors::load();
            co_return kx::err(kx::make_error(kx::errors::EmbeddingError,
                                             "Embedder returned " + std::to_string(got) +
                                                 " vectors for " + std::to_string(want) +
                                                 " texts."));
        }
        nb::object writing = kx::call_method(p.store, KX_ID(aadd_chunks), batch, vectors);
        nb::object written = co_await writing;
        if (!kx::is_ok(written)) co_return written;
        nb::object stored = kx::attr(written, KX_ID(value));
        for (nb::handle id : stored)
            ids.append(id);
    }
    co_return kx::ok(ids);
}

constexpr const char* kNoChunker =
    "Indexer.index() requires a chunker. Pass chunker= at construction, or call index_chunks() "
    "with pre-made chunks.";

Task<nb::object> index(Ports p, nb::object document) {
    if (p.chunker.is_none()) kx::raise(PyExc_ValueError, kNoChunker);
    nb::object chunked = kx::call_method(p.chunker, KX_ID(chunk), document);
    if (!kx::is_ok(chunked)) co_return chunked;
    nb::object chunks = kx::attr(chunked, KX_ID(value));
    if (p.self.is_valid()) {
        nb::object own = call_own(p, KX_ID(index_chunks), chunks);
        co_return co_await own;
    }
    co_return co_await index_chunks(p, chunks);
}

Task<nb::object> index_many(Ports p, nb::object documents) {
    nb::list ids;
    nb::object it = nb::steal(PyObject_GetIter(documents.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object document = nb::steal(raw);
        nb::object result;
        if (p.self.is_valid()) {
            nb::object own = call_own(p, KX_ID(index), document);
            result = co_await own;
        } else {
            result = co_await index(p, document);
        }
        if (!kx::is_ok(result)) co_return result;
        nb::object stored = kx::attr(result, KX_ID(value));
        for (nb::handle id : stored)
            ids.append(id);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    co_return kx::ok(ids);
}

} // namespace
} // namespace kx::application

KX_MODULE(korvex_application_indexer) {
    using namespace kx::application;
    using namespace nanobind::literals;
    kx::import("korvex.shared.result");
    kx::errors::load();
    auto cls = nb::class_<Indexer>(
        m, "Indexer", nb::type_slots(IndexerGc::slots),
        "Writes documents into a vector store: chunk, embed, store.\n\n"
        "Single responsibility: orchestrate the write path only, without querying or reranking; "
        "it never searches the store nor deletes from it.\n"
        "Pattern: Template Method over the chunker, embedder and store ports.");
    cls.def(
           "__init__",
           [](Indexer* self, nb::object embedder, nb::object store, nb::object chunker,
              Py_ssize_t batch_size) {
               if (batch_size < 1) bad_batch_size(batch_size);
               new (self)
                   Indexer{std::move(embedder), std::move(store), std::move(chunker), batch_size};
           },
           "embedder"_a.none(), "store"_a.none(), "chunker"_a.none() = nb::none(),
           "batch_size"_a = 64)
        .def_prop_ro("_embedder", [](Indexer& ix) { return ix.embedder_; })
        .def_prop_ro("_store", [](Indexer& ix) { return ix.store_; })
        .def_prop_ro("_chunker", [](Indexer& ix) { return ix.chunker_; })
        .def_prop_ro("_batch_size", [](Indexer& ix) { return ix.batch_size_; });
    kx::def_async(
        cls, "index_chunks",
        [](Indexer& ix, nb::object chunks) { return index_chunks(ports_of(ix), chunks); },
        "chunks"_a.none(), "Embed and store pre-made chunks, batch by batch.");
    kx::def_async(
        cls, "index",
        [](Indexer& ix, nb::object document) { return index(ports_of(ix), document); },
        "document"_a.none(), "Chunk one document, then embed and store its chunks.");
    kx::def_async(
        cls, "index_many",
        [](Indexer& ix, nb::object documents) { return index_many(ports_of(ix), documents); },
        "documents"_a.none(), "Index the documents one after another.");
    cls.def(
        "_batched",
        [](Indexer& ix, nb::object items, nb::object size) {
            return batched(ix.batch_size_, items, size);
        },
        "items"_a.none(), "size"_a.none() = nb::none());
    kx::keep(reinterpret_cast<PyObject**>(&indexer_type), cls.inc_ref().ptr());
    kx::set_all(m, {"Indexer"});
}
