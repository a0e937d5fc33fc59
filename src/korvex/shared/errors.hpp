// The library's error classes, created when korvex.shared.errors loads. The pointers are owned
// references kept for the life of the process; read them only after that module has loaded
// (kx::errors::load() imports it when needed).
#pragma once

#include <Python.h>

namespace kx::errors {

extern PyObject* KorvexError;
extern PyObject* ConfigError;
extern PyObject* GraphConfigError;
extern PyObject* GraphError;
extern PyObject* GraphRecursionError;
extern PyObject* PipelineError;
extern PyObject* RetrievalError;
extern PyObject* GenerationError;
extern PyObject* EmbeddingError;
extern PyObject* VectorStoreError;
extern PyObject* RerankError;
extern PyObject* ChunkingError;
extern PyObject* PromptError;
extern PyObject* RouterError;
extern PyObject* CheckpointError;
extern PyObject* RegistryError;

/// Imports korvex.shared.errors if it has not loaded yet.
void load();

} // namespace kx::errors
