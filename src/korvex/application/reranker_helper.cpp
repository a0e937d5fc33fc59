// korvex.application.reranker_helper: `rerank`, reranking of chunks or plain texts with any
// reranker outside a pipeline. Texts become chunks with fresh random ids; the reranker's result is
// returned unchanged. Loaded only when an application imports it.
#include "application/stages/support.hpp"
#include "domain/entities/records.hpp"
#include "runtime/common.hpp"
#include "runtime/module.hpp"
#include "runtime/task.hpp"

namespace kx::application {
using namespace kx::stages;

namespace {

/// Chunk(id=<uuid4>, content=text, document_id="inline") for every text, in order.
nb::object wrap_texts(nb::handle texts) {
    static PyObject* keys_ = nullptr;
    PyObject* keys = kwnames(&keys_, {"id", "content", "document_id"});
    nb::str inline_id("inline");
    nb::object chunks = nb::steal(PyList_New(0));
    if (!chunks.is_valid()) throw nb::python_error();
    nb::object it = nb::steal(PyObject_GetIter(texts.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    while (PyObject* t = PyIter_Next(it.ptr())) {
        nb::object text = nb::steal(t);
        std::string id = kx::uuid4();
        nb::str id_text(id.data(), id.size());
        PyObject* args[] = {id_text.ptr(), text.ptr(), inline_id.ptr()};
        PyObject* c = PyObject_Vectorcall(kx::entities::chunk_type(), args, 0, keys);
        if (!c) throw nb::python_error();
        nb::object chunk = nb::steal(c);
        if (PyList_Append(chunks.ptr(), chunk.ptr()) != 0) throw nb::python_error();
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return chunks;
}

} // namespace

Task<nb::object> rerank(nb::object query, nb::object inputs, nb::object reranker,
                        nb::object config) {
    nb::object settings = config.is_none() ? nb::borrow(kx::entities::reranker_config_type())() : config;
    nb::object chunks = inputs;
    if (truthy(inputs)) {
        PyObject* first = PySequence_GetItem(inputs.ptr(), 0);
        if (!first) throw nb::python_error();
        bool texts = PyUnicode_Check(first);
        Py_DECREF(first);
        if (texts) chunks = wrap_texts(inputs);
    }
    nb::object top_n = attr(settings, KX_ID(top_n));
    nb::object threshold = attr(settings, KX_ID(score_threshold));
    static PyObject* keys_ = nullptr;
    PyObject* keys = kwnames(&keys_, {"query", "chunks", "top_n", "score_threshold"});
    nb::object pending = call_method(KX_ID(arerank), {reranker, query, chunks, top_n, threshold}, keys);
    co_return co_await pending;
}

} // namespace kx::application

KX_MODULE(korvex_application_reranker_helper) {
    // Defined in the module's own scope, so that it carries the module's name like a Python
    // function of that module would.
    kx::def_async(m, "rerank", &kx::application::rerank, nb::arg("query").none(), nb::arg("inputs").none(),
                  nb::arg("reranker").none(), nb::arg("config").none() = nb::none(),
                  "Rerank chunks, or plain texts wrapped into chunks, with any reranker.\n\n"
                  "Returns the reranker's Result unchanged.");
    kx::set_all(m, {"rerank"});
}
