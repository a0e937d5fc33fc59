// The embedder port of korvex.domain.interfaces.embedder: texts in, dense vectors out, as
// Results (Ok(vector) / Ok(list of vectors, one per text in order) or Err(EmbeddingError)).
//
// A C++ embedder derives from the port (through the kit, infrastructure/kit/adapter.hpp) and
// overrides both operations; kx::kit::declare binds them for Python. The operations are declared
// once, in KX_EMBEDDER_OPS (see runtime/port.hpp), from which the virtuals, the trampoline and
// the bindings follow. C++ callers use the virtuals, which reach Python overrides:
//
//   nb::object result = co_await nb::cast<BaseEmbedder&>(embedder).embed_documents(texts);
#pragma once

#include "runtime/port.hpp"
#include "runtime/task.hpp"

namespace kx::interfaces {
namespace nb = nanobind;

/// embed_query(text): Ok(vector) or Err(EmbeddingError).
/// embed_documents(texts): Ok(one vector per text, in order) or Err(EmbeddingError).
/// The port's own bodies give None; the trampoline passes the arguments by position.
#define KX_EMBEDDER_OPS(OP)                                                                        \
    OP(async, embed_query, "Embed a single query string.", (pos, text))                            \
    OP(async, embed_documents, "Embed a batch of document strings.", (pos, texts))

/// Contract for all embedding providers: converts text to dense vectors.
struct BaseEmbedder {
    virtual ~BaseEmbedder() = default;
    KX_EMBEDDER_OPS(KX_PORT_VIRTUAL)
};

/// Trampoline of BaseEmbedder or of a C++ embedder `Base`.
template <class Base = BaseEmbedder> struct EmbedderTrampoline : Base {
    NB_TRAMPOLINE(Base);
    KX_EMBEDDER_OPS(KX_PORT_OVERRIDE)
};

/// The port's operations for Python, bound to `Own`'s own bodies.
template <class Own, class Cls> void def_embedder_ops(Cls& cls) {
    using Port = BaseEmbedder;
    KX_EMBEDDER_OPS(KX_PORT_DEF)
}

/// Binds the operations of the C++ adapter class `E` (its own bodies); marks it concrete.
template <class E, class... Opts> void bind_embedder(nb::class_<E, Opts...>& cls) {
    def_embedder_ops<E>(cls);
    kx::port::make_concrete(cls);
}

} // namespace kx::interfaces
