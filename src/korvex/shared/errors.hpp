// The library's error classes, created when korvex.shared.errors loads. Each is a kx::ClassRef:
// use it where a PyObject* class is wanted (`kx::raise(kx::errors::VectorStoreError, text)`);
// the first use imports the module. Owned for the life of the process.
#pragma once

#include "runtime/class_ref.hpp"

namespace kx::errors {

extern ClassRef KorvexError;
extern ClassRef ConfigError;
extern ClassRef GraphConfigError;
extern ClassRef GraphError;
extern ClassRef GraphRecursionError;
extern ClassRef PipelineError;
extern ClassRef RetrievalError;
extern ClassRef GenerationError;
extern ClassRef EmbeddingError;
extern ClassRef VectorStoreError;
extern ClassRef RerankError;
extern ClassRef ChunkingError;
extern ClassRef PromptError;
extern ClassRef RouterError;
extern ClassRef CheckpointError;
extern ClassRef RegistryError;

/// Imports korvex.shared.errors if it has not loaded yet. Never needed: every class above loads
/// it on first use.
void load();

} // namespace kx::errors
