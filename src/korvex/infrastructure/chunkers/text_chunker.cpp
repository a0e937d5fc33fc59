// korvex.infrastructure.chunkers.text_chunker: TextChunker, fixed windows of code points with a
// fixed overlap, one Chunk per window (windows.hpp cuts them). Slices of a str are taken from
// the string's own storage, so a window never splits a code point; content that is another
// kind of sequence is sliced the way Python slices it. chunk() is synchronous, keeps no state
// and may run on several threads at once; it needs the GIL. Errors of ordinary Exception
// classes become Err(ChunkingError(text)); anything else passes.
#include "domain/entities/records.hpp"
#include "infrastructure/chunkers/windows.hpp"
#include "infrastructure/kit/adapter.hpp"
#include "runtime/call.hpp"
#include "runtime/failure.hpp"
#include "runtime/module.hpp"
#include "shared/errors.hpp"
#include "shared/registry.hpp"
#include "shared/result.hpp"

#include <algorithm>
#include <string>

namespace kx::chunkers {

namespace {

/// A Python int as a non-negative size, saturating at PY_SSIZE_T_MAX.
size_t saturated(nb::handle value) {
    Py_ssize_t v = PyNumber_AsSsize_t(value.ptr(), nullptr);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v < 0 ? 0 : size_t(v);
}

bool less_than(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object field(nb::handle document, Py_ssize_t index, const char* name) {
    if ((PyObject*)Py_TYPE(document.ptr()) == kx::entities::document_type())
        return nb::borrow(kx::rec::get(document.ptr(), index));
    return nb::getattr(document, name);
}

/// `{**metadata, "chunk_start": start, "chunk_end": end}`.
nb::object window_metadata(nb::handle metadata, nb::handle start, nb::handle end,
                           PyObject* start_key, PyObject* end_key) {
    nb::object out;
    if (PyDict_CheckExact(metadata.ptr())) {
        out = nb::steal(PyDict_Copy(metadata.ptr()));
        if (!out.is_valid()) throw nb::python_error();
    } else {
        if (!PyDict_Check(metadata.ptr()) && !nb::hasattr(metadata, "keys")) {
            PyErr_Format(PyExc_TypeError, "'%.200s' object is not a mapping",
                         Py_TYPE(metadata.ptr())->tp_name);
            throw nb::python_error();
        }
        out = nb::steal(PyDict_New());
        if (!out.is_valid() || PyDict_Merge(out.ptr(), metadata.ptr(), 1) != 0)
            throw nb::python_error();
    }
    if (PyDict_SetItem(out.ptr(), start_key, start.ptr()) != 0 ||
        PyDict_SetItem(out.ptr(), end_key, end.ptr()) != 0)
        throw nb::python_error();
    return out;
}

} // namespace

struct TextChunker : kx::kit::Chunker {
    static constexpr kx::kit::AdapterInfo info{
        "TextChunker", "text",
        "Splits a document into fixed-size character windows with overlap.\n\n"
        "Pattern: Strategy."};

    nb::object chunk_size_;    ///< the size as given (an int > 0); fixed at construction
    nb::object chunk_overlap_; ///< the overlap as given (0 <= overlap < size)
    nb::object step_;          ///< chunk_size_ - chunk_overlap_, at least 1
    size_t size_ = 0;          ///< chunk_size_, saturated to PY_SSIZE_T_MAX
    size_t stride_ = 0;        ///< step_, saturated to PY_SSIZE_T_MAX
    KX_PY_FIELDS(kx::kit::Chunker, chunk_size_, chunk_overlap_, step_)

    TextChunker(nb::int_ chunk_size, nb::int_ chunk_overlap) {
        nb::int_ zero(0);
        if (!less_than(zero, chunk_size)) throw nb::value_error("chunk_size must be > 0.");
        if (less_than(chunk_overlap, zero) || !less_than(chunk_overlap, chunk_size))
            throw nb::value_error("chunk_overlap must be >= 0 and < chunk_size.");
        nb::object step = nb::steal(PyNumber_Subtract(chunk_size.ptr(), chunk_overlap.ptr()));
        if (!step.is_valid()) throw nb::python_error();
        size_ = saturated(chunk_size);
        stride_ = saturated(step);
        chunk_size_ = chunk_size;
        chunk_overlap_ = chunk_overlap;
        step_ = step;
    }

    nb::object chunk(nb::object document) override {
        kx::Outcome chunks = kx::capture([&] { return cut(document); });
        if (!chunks) return kx::port_err(kx::errors::ChunkingError, chunks);
        return std::move(chunks.value);
    }

    nb::object cut(nb::handle document) const {
        nb::object content = field(document, kx::entities::document::content, "content");
        const bool text = PyUnicode_Check(content.ptr());
        Py_ssize_t length =
            text ? PyUnicode_GET_LENGTH(content.ptr()) : PyObject_Length(content.ptr());
        if (length < 0) throw nb::python_error();

        std::vector<Window> windows = cut_windows(size_t(length), size_, stride_);
        nb::object out = nb::steal(PyList_New(Py_ssize_t(windows.size())));
        if (!out.is_valid()) throw nb::python_error();
        nb::object score = nb::float_(0.0);
        // Ids come from random bytes drawn for a block of windows at a time (one lock each).
        constexpr size_t kIdsPerDraw = 256;
        unsigned char random[16 * kIdsPerDraw];
        nb::object last_end;
        size_t last_end_value = 0;
        Py_ssize_t k = 0;
        for (const Window& w : windows) {
            const size_t slot = size_t(k) % kIdsPerDraw;
            if (slot == 0)
                kx::random_bytes(random, 16 * std::min(kIdsPerDraw, windows.size() - size_t(k)));
            nb::object id = kx::uuid4_text(random + 16 * slot);
            nb::object document_id = field(document, kx::entities::document::id, "id");
            // Without overlap a window starts where the one before ended: share that int.
            nb::object start = w.start == last_end_value && last_end.is_valid()
                                   ? last_end
                                   : nb::steal(PyLong_FromSize_t(w.start));
            nb::object end = nb::steal(PyLong_FromSize_t(w.end));
            if (!start.is_valid() || !end.is_valid()) throw nb::python_error();
            nb::object metadata =
                window_metadata(field(document, kx::entities::document::metadata, "metadata"),
                                start, end, KX_ID(chunk_start), KX_ID(chunk_end));
            last_end = end;
            last_end_value = w.end;
            nb::object piece = nb::steal(
                text ? PyUnicode_Substring(content.ptr(), Py_ssize_t(w.start), Py_ssize_t(w.end))
                     : PySequence_GetSlice(content.ptr(), Py_ssize_t(w.start), Py_ssize_t(w.end)));
            if (!piece.is_valid()) throw nb::python_error();
            nb::object c = kx::entities::make_chunk(id, piece, document_id, score, metadata);
            PyList_SET_ITEM(out.ptr(), k++, c.release().ptr());
        }
        return kx::ok(out);
    }
};

} // namespace kx::chunkers

KX_MODULE(korvex_infrastructure_chunkers_text_chunker) {
    using kx::chunkers::TextChunker;
    kx::errors::load();
    kx::result::load();
    auto cls = kx::kit::declare<TextChunker>(m);
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<TextChunker> v, nb::int_ chunk_size, nb::int_ chunk_overlap) {
            kx::kit::construct<TextChunker>(v, std::move(chunk_size), std::move(chunk_overlap));
        },
        nb::arg("chunk_size") = 1000, nb::arg("chunk_overlap") = 0);
    cls.def_prop_ro("_chunk_size", [](TextChunker& c) { return c.chunk_size_; });
    cls.def_prop_ro("_chunk_overlap", [](TextChunker& c) { return c.chunk_overlap_; });
    cls.def_prop_ro("_step", [](TextChunker& c) { return c.step_; });
}
