// The vector store port of korvex.domain.interfaces.vector_store: chunks stored with their
// vectors, searched by closeness to a query vector, deleted by id. Every operation gives a
// Result whose Err holds a VectorStoreError; none raises for a failure of the store.
//
// A C++ store derives from the port (through the kit, infrastructure/kit/adapter.hpp) and
// overrides the three operations; kx::kit::declare binds them for Python. Arguments arrive as the
// caller gave them (top_k is any object). The operations are declared once, in
// KX_VECTOR_STORE_OPS (see runtime/port.hpp), from which the virtuals, the trampoline and the
// bindings follow.
#pragma once

#include "runtime/port.hpp"
#include "runtime/task.hpp"

namespace kx::interfaces {
namespace nb = nanobind;

/// asimilarity_search(embedding, top_k=20, metadata_filter=None): Ok(at most top_k chunks,
/// closest first) or Err; the trampoline passes its arguments by name.
/// aadd_chunks(chunks, embeddings): Ok(stored ids, in chunk order) or Err.
/// adelete(ids): Ok(None) or Err.
/// The port's own bodies give None.
#define KX_VECTOR_STORE_OPS(OP)                                                                    \
    OP(async, asimilarity_search, "Return up to top_k chunks closest to the query embedding.",    \
       (key, embedding), (key, top_k, 20), (key, metadata_filter, nb::none()))                     \
    OP(async, aadd_chunks, "Upsert chunks with pre-computed embeddings. Returns stored IDs.",      \
       (pos, chunks), (pos, embeddings))                                                           \
    OP(async, adelete, "Remove chunks by ID.", (pos, ids))

/// Contract for all vector stores: store and retrieve dense-vector-indexed chunks.
struct VectorStoreAdapter {
    virtual ~VectorStoreAdapter() = default;
    KX_VECTOR_STORE_OPS(KX_PORT_VIRTUAL)
};

/// Trampoline of VectorStoreAdapter or of a C++ store `Base`.
template <class Base = VectorStoreAdapter> struct VectorStoreTrampoline : Base {
    NB_TRAMPOLINE(Base);
    KX_VECTOR_STORE_OPS(KX_PORT_OVERRIDE)
};

/// The port's operations for Python, bound to `Own`'s own bodies.
template <class Own, class Cls> void def_vector_store_ops(Cls& cls) {
    using Port = VectorStoreAdapter;
    KX_VECTOR_STORE_OPS(KX_PORT_DEF)
}

/// Binds the operations of the C++ adapter class `V` (its own bodies); marks it concrete.
template <class V, class... Opts> void bind_vector_store(nb::class_<V, Opts...>& cls) {
    def_vector_store_ops<V>(cls);
    kx::port::make_concrete(cls);
}

} // namespace kx::interfaces
