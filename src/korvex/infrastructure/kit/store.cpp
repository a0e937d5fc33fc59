// Helpers of store.hpp.
#include "infrastructure/kit/store.hpp"

#include "domain/entities/records.hpp"
#include "shared/errors.hpp"
#include "shared/result.hpp"

#include <string>

namespace kx::kit {

namespace {
[[noreturn]] void raise_pending() { throw nb::python_error(); }
} // namespace

bool DoubleView::take(PyObject* obj) {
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

double any_number(PyObject* item) {
    double v;
    if (plain_number(item, v)) return v;
    v = PyFloat_AsDouble(item);
    if (v == -1.0 && PyErr_Occurred()) raise_pending();
    return v;
}

nb::object as_sequence(nb::handle obj) {
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) return nb::borrow(obj);
    nb::object it = nb::steal(PyObject_GetIter(obj.ptr()));
    if (!it.is_valid()) raise_pending();
    nb::object seq = nb::steal(PySequence_List(it.ptr()));
    if (!seq.is_valid()) raise_pending();
    return seq;
}

std::vector<double> read_vector(nb::handle embedding) {
    DoubleView view;
    if (view.take(embedding.ptr()))
        return std::vector<double>(view.data(), view.data() + view.size());
    nb::object seq = as_sequence(embedding);
    std::vector<double> out;
    out.reserve(size_t(PySequence_Fast_GET_SIZE(seq.ptr())));
    // converting may run Python code that changes a list: read its size every time
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i)
        out.push_back(any_number(PySequence_Fast_GET_ITEM(seq.ptr(), i)));
    return out;
}

nb::list vector_list(nb::handle embedding) {
    std::vector<double> values = read_vector(embedding);
    nb::object out = nb::steal(PyList_New(Py_ssize_t(values.size())));
    if (!out.is_valid()) raise_pending();
    for (size_t i = 0; i < values.size(); ++i) {
        PyObject* f = PyFloat_FromDouble(values[i]);
        if (!f) raise_pending();
        PyList_SET_ITEM(out.ptr(), Py_ssize_t(i), f);
    }
    return nb::borrow<nb::list>(out);
}

nb::object plain_vector(nb::handle embedding) {
    PyObject* v = embedding.ptr();
    if (PyList_CheckExact(v)) {
        bool plain = true;
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(v); i < n && plain; ++i)
            plain = PyFloat_CheckExact(PyList_GET_ITEM(v, i));
        if (plain) return nb::borrow(embedding);
    }
    return vector_list(embedding);
}

namespace {
void read_group(nb::handle f, const char* name, FilterPairs& out) {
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
} // namespace

Filter read_filter(nb::handle f) {
    Filter groups;
    if (f.is_none()) return groups;
    read_group(f, "must", groups.must);
    read_group(f, "should", groups.should);
    read_group(f, "must_not", groups.must_not);
    return groups;
}

namespace {
bool is_chunk(nb::handle obj) {
    return (PyObject*)Py_TYPE(obj.ptr()) == kx::entities::chunk_type();
}
nb::object field(nb::handle chunk, Py_ssize_t index, const char* name) {
    if (is_chunk(chunk)) {
        PyObject* v = kx::rec::get(chunk.ptr(), index);
        if (v) return nb::borrow(v);
    }
    return nb::getattr(chunk, name);
}
} // namespace

nb::object chunk_id(nb::handle chunk) { return field(chunk, kx::entities::chunk::id, "id"); }

nb::object chunk_metadata(nb::handle chunk) {
    return field(chunk, kx::entities::chunk::metadata, "metadata");
}

ChunkRecord read_chunk(nb::handle chunk) {
    namespace c = kx::entities::chunk;
    return ChunkRecord{field(chunk, c::id, "id"), field(chunk, c::content, "content"),
                       field(chunk, c::document_id, "document_id"),
                       field(chunk, c::metadata, "metadata")};
}

nb::object to_chunk(nb::handle id, nb::handle content, nb::handle document_id,
                    nb::handle metadata, double score) {
    nb::object s = nb::steal(PyFloat_FromDouble(score));
    if (!s.is_valid()) raise_pending();
    nb::object md = metadata.is_valid() && !metadata.is_none() ? nb::borrow(metadata) : nb::dict();
    return kx::entities::make_chunk(id, content, document_id, s, md);
}

nb::object to_chunk(nb::handle id, nb::handle content, nb::handle document_id,
                    nb::handle metadata, nb::handle score) {
    nb::object md = metadata.is_valid() && !metadata.is_none() ? nb::borrow(metadata) : nb::dict();
    return kx::entities::make_chunk(id, content, document_id, score, md);
}

nb::object scored(nb::handle chunk, double score) {
    nb::object s = nb::steal(PyFloat_FromDouble(score));
    if (!s.is_valid()) raise_pending();
    if (is_chunk(chunk)) return kx::entities::with_score(chunk, s);
    return chunk.attr("with_score")(s);
}

nb::list Batch::ids() const {
    nb::list out;
    for (Py_ssize_t i = 0; i < size; ++i) out.append(chunk_id(chunk(i)));
    return out;
}

nb::list Batch::vectors() const {
    // converting may run Python code that changes a list: read its size every time
    nb::list out;
    for (Py_ssize_t i = 0; i < size && i < PySequence_Fast_GET_SIZE(embeddings.ptr()); ++i)
        out.append(plain_vector(nb::borrow(embedding(i))));
    return out;
}

std::optional<nb::object> read_batch(nb::handle chunks, nb::handle embeddings, Batch& out) {
    out.chunks = as_sequence(chunks);
    out.embeddings = as_sequence(embeddings);
    Py_ssize_t count = PySequence_Fast_GET_SIZE(out.chunks.ptr());
    Py_ssize_t vcount = PySequence_Fast_GET_SIZE(out.embeddings.ptr());
    if (count != vcount)
        return kx::port_err(kx::errors::VectorStoreError,
                            "aadd_chunks got " + std::to_string(count) + " chunks and " +
                                std::to_string(vcount) + " embeddings; each chunk needs one.");
    out.size = count;
    return std::nullopt;
}

} // namespace kx::kit
