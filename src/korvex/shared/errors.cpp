// korvex.shared.errors: the error hierarchy rooted at KorvexError. The classes are the
// interpreter's own exception classes (identity equality, message as text form); C++ code raises
// them through kx::raise / kx::make_error.
#include "shared/errors.hpp"
#include "runtime/module.hpp"

namespace kx::errors {

PyObject* KorvexError = nullptr;
PyObject* ConfigError = nullptr;
PyObject* GraphConfigError = nullptr;
PyObject* GraphError = nullptr;
PyObject* GraphRecursionError = nullptr;
PyObject* PipelineError = nullptr;
PyObject* RetrievalError = nullptr;
PyObject* GenerationError = nullptr;
PyObject* EmbeddingError = nullptr;
PyObject* VectorStoreError = nullptr;
PyObject* RerankError = nullptr;
PyObject* ChunkingError = nullptr;
PyObject* PromptError = nullptr;
PyObject* RouterError = nullptr;
PyObject* CheckpointError = nullptr;
PyObject* RegistryError = nullptr;

void load() {
    if (!KorvexError) kx::import("korvex.shared.errors");
}

} // namespace kx::errors

KX_MODULE(korvex_shared_errors) {
    using namespace kx::errors;
    struct Def {
        PyObject** slot;
        const char* name;
        PyObject** base; ///< nullptr: Exception
        const char* doc;
    };
    const Def defs[] = {
        {&KorvexError, "KorvexError", nullptr, "Base error for all korvex failures."},
        {&ConfigError, "ConfigError", &KorvexError, "Invalid configuration."},
        {&GraphConfigError, "GraphConfigError", &ConfigError,
         "Invalid graph structure detected at compile time."},
        {&GraphError, "GraphError", &KorvexError, "Graph execution failed."},
        {&GraphRecursionError, "GraphRecursionError", &GraphError,
         "Graph exceeded max_steps without reaching END."},
        {&PipelineError, "PipelineError", &KorvexError, "Generic pipeline execution failure."},
        {&RetrievalError, "RetrievalError", &KorvexError, "Retrieval stage failure."},
        {&GenerationError, "GenerationError", &KorvexError, "LLM generation failure."},
        {&EmbeddingError, "EmbeddingError", &KorvexError, "Embedder failure."},
        {&VectorStoreError, "VectorStoreError", &KorvexError, "Vector store operation failure."},
        {&RerankError, "RerankError", &KorvexError, "Reranker failure."},
        {&ChunkingError, "ChunkingError", &KorvexError, "Chunker failure."},
        {&PromptError, "PromptError", &KorvexError, "Prompt registry lookup failure."},
        {&RouterError, "RouterError", &KorvexError, "Router failure."},
        {&CheckpointError, "CheckpointError", &KorvexError, "Checkpointer I/O failure."},
        {&RegistryError, "RegistryError", &KorvexError, "Unknown name in a TypedRegistry lookup."},
    };
    nb::list all;
    for (const Def& d : defs) {
        std::string qual = std::string("korvex.shared.errors.") + d.name;
        PyObject* base = d.base ? *d.base : PyExc_Exception;
        PyObject* cls = PyErr_NewExceptionWithDoc(qual.c_str(), d.doc, base, nullptr);
        if (!cls) throw nb::python_error();
        *d.slot = cls; // kept for the life of the process
        m.attr(d.name) = nb::borrow(cls);
        all.append(d.name);
    }
    m.attr("__all__") = all;
}
