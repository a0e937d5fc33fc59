// The vector-store kit: what every store adapter does with its inputs before it talks to its
// database, and with the rows it gets back.
// - Embeddings: read_vector() takes a float64 buffer (a numpy row), a list or tuple of numbers or
//   any iterable of numbers; vector_list() gives a Python list of floats for client libraries.
// - Chunks and batches: read_batch() reads the chunks and embeddings of aadd_chunks once and
//   checks that they pair one to one; when they do not, it gives the
//   Err(VectorStoreError("aadd_chunks got N chunks and M embeddings; each chunk needs one."))
//   to return before anything is written. read_chunk() / to_chunk() map a Chunk to the fields
//   a database row stores and back.
// - Filters: read_filter() reads a MetadataFilter's must / should / must_not groups once, as
//   (key, value) pairs in their order; translate<Db>() hands them to the database's own
//   translation `static auto Db::translate(const kx::kit::Filter&) -> nb::object` (called only for
//   a filter with at least one pair; None otherwise).
// GIL held throughout. Reading may run Python code (iterators, __float__, mappings).
#pragma once

#include "infrastructure/kit/adapter.hpp"
#include "infrastructure/vector_stores/filter_match.hpp"

#include <nanobind/nanobind.h>

#include <optional>
#include <utility>
#include <vector>

namespace kx::kit {
namespace nb = nanobind;

/// A contiguous 1-D buffer of C doubles, when an object exports one (a float64 numpy row).
struct DoubleView {
    Py_buffer view{};
    bool held = false;
    DoubleView() = default;
    DoubleView(const DoubleView&) = delete;
    DoubleView(DoubleView&& o) noexcept : view(o.view), held(o.held) { o.held = false; }
    ~DoubleView() {
        if (held) PyBuffer_Release(&view);
    }
    /// True when `obj` exports such a buffer (now held); false, with no error set, otherwise.
    bool take(PyObject* obj);
    const double* data() const { return static_cast<const double*>(view.buf); }
    size_t size() const { return size_t(view.len) / sizeof(double); }
};

/// The value of an exact float or int without running Python code; false for anything else.
/// An int too large for a double raises OverflowError.
bool plain_number(PyObject* item, double& out);

/// Any number-like item, as float(x) takes it (may run Python code).
double any_number(PyObject* item);

/// A list or tuple as it is (no copy), anything else iterated into a new list; the error of a
/// non-iterable object is the interpreter's own ("'int' object is not iterable").
nb::object as_sequence(nb::handle items);

/// One embedding as doubles.
std::vector<double> read_vector(nb::handle embedding);

/// One embedding as a new list of Python floats.
nb::list vector_list(nb::handle embedding);

/// One embedding as a list of floats for a client library: a list of exact floats as it is (no
/// copy), any other vector (a numpy row, a tuple, ints) converted by vector_list().
nb::object plain_vector(nb::handle embedding);

/// The groups of a MetadataFilter, each a list of (key, value) pairs in the mapping's order.
using FilterPairs = std::vector<std::pair<nb::object, nb::object>>;
struct Filter : kx::vector_stores::FilterGroups<nb::object, nb::object> {
    bool empty() const { return must.empty() && should.empty() && must_not.empty(); }
};

/// Reads `metadata_filter` (None gives an empty Filter). Any object with mapping attributes
/// `must`, `should`, `must_not` is read.
Filter read_filter(nb::handle metadata_filter);

/// The database's own filter for `metadata_filter`: Db::translate(groups), or None when the
/// filter is None or has no pair.
template <class Db> nb::object translate(nb::handle metadata_filter) {
    if (metadata_filter.is_none()) return nb::none();
    Filter f = read_filter(metadata_filter);
    if (f.empty()) return nb::none();
    return Db::translate(f);
}

/// The fields of a Chunk that a database row stores (borrowed from the chunk or read by
/// attribute from any object that has them).
struct ChunkRecord {
    nb::object id;
    nb::object content;
    nb::object document_id;
    nb::object metadata;
};
ChunkRecord read_chunk(nb::handle chunk);

/// A chunk's `id` (a record field read when the chunk is a Chunk).
nb::object chunk_id(nb::handle chunk);
/// A chunk's `metadata` (likewise).
nb::object chunk_metadata(nb::handle chunk);

/// A new Chunk from a stored row, carrying the search's score.
nb::object to_chunk(nb::handle id, nb::handle content, nb::handle document_id,
                    nb::handle metadata, double score);

/// The same with the score as the client gave it (kept as it is).
nb::object to_chunk(nb::handle id, nb::handle content, nb::handle document_id,
                    nb::handle metadata, nb::handle score);

/// `chunk` with `score`: Chunk.with_score for a Chunk, the object's own with_score otherwise.
nb::object scored(nb::handle chunk, double score);

/// The chunks and embeddings of one aadd_chunks call, read once.
struct Batch {
    nb::object chunks;     ///< a list or tuple
    nb::object embeddings; ///< a list or tuple of the same length
    Py_ssize_t size = 0;

    nb::handle chunk(Py_ssize_t i) const { return PySequence_Fast_GET_ITEM(chunks.ptr(), i); }
    nb::handle embedding(Py_ssize_t i) const {
        return PySequence_Fast_GET_ITEM(embeddings.ptr(), i);
    }
    /// The ids of the chunks, in order (what aadd_chunks returns).
    nb::list ids() const;
    /// Every embedding as a plain_vector(), in order; an unreadable one raises before the caller
    /// writes anything.
    nb::list vectors() const;
};

/// Reads the two lists of aadd_chunks. Returns the Err to give back unchanged when their
/// lengths differ (nothing may be written then), or nullopt with `out` filled.
std::optional<nb::object> read_batch(nb::handle chunks, nb::handle embeddings, Batch& out);

} // namespace kx::kit
