// korvex.shared.errors: the error hierarchy rooted at KorvexError. The classes are the
// interpreter's own exception classes (identity equality, message as text form); C++ code raises
// them through kx::raise / kx::make_error.
#include "shared/errors.hpp"
#include "runtime/module.hpp"

namespace kx::errors {

// Creates the library's sixteen exception classes when this module loads, each with its base,
// docstring and qualified name. Each new class is stored in its ClassRef so C++ code can raise it,
// and also set on the module and listed in __all__. load() imports the module only when the root
// class is not stored yet.
ClassRef KorvexError{"korvex.shared.errors"};
ClassRef ConfigError{"korvex.shared.errors"};
ClassRef GraphConfigError{"korvex.shared.errors"};
ClassRef GraphError{"korvex.shared.errors"};
ClassRef GraphRecursionError{"korvex.shared.errors"};
ClassRef PipelineError{"korvex.shared.errors"};
ClassRef RetrievalError{"korvex.shared.errors"};
ClassRef GenerationError{"korvex.shared.errors"};
ClassRef EmbeddingError{"korvex.shared.errors"};
ClassRef VectorStoreError{"korvex.shared.errors"};
ClassRef RerankError{"korvex.shared.errors"};
ClassRef ChunkingError{"korvex.shared.errors"};
ClassRef PromptError{"korvex.shared.errors"};
ClassRef RouterError{"korvex.shared.errors"};
ClassRef CheckpointError{"korvex.shared.errors"};
ClassRef RegistryError{"korvex.shared.errors"};

void load() {
    // Only the root is checked, because module init fills every slot in the same pass that creates
    // KorvexError.
    if (!KorvexError.loaded()) kx::import("korvex.shared.errors");
}

} // namespace kx::errors

KX_MODULE(korvex_shared_errors) {
    using namespace kx::errors;
    struct Def {
        ClassRef* slot;
        const char* name;
        ClassRef* base; ///< nullptr: Exception
        const char* doc;
    };
    // A class must come after its base, because its base's slot is read when the class is created.
    // For example, GraphRecursionError reads GraphError's slot, which is filled two entries
    // earlier.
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
        // A null base means the class derives directly from Exception; only KorvexError does.
        PyObject* base = d.base ? d.base->slot : PyExc_Exception;
        // The dotted name sets the class's __module__ to "korvex.shared.errors" and its __name__
        // to the part after the last dot.
        PyObject* cls = PyErr_NewExceptionWithDoc(qual.c_str(), d.doc, base, nullptr);
        // A failed creation leaves the Python error set and aborts loading the whole module.
        if (!cls) throw nb::python_error();
        m.attr(d.name) = nb::steal(cls);
        d.slot->set(cls); // kept for the life of the process
        all.append(d.name);
    }
    m.attr("__all__") = all;
}
