// The vector store port of korvex.domain.interfaces.vector_store: chunks stored with their
// vectors, searched by closeness to a query vector, deleted by id. Every operation gives a
// Result whose Err holds a VectorStoreError; none raises for a failure of the store.
//
// A C++ store derives from the port and binds its operations for Python:
//
//   struct InMemoryVectorStore final : kx::interfaces::VectorStoreAdapter {
//       kx::Task<nb::object> asimilarity_search(nb::object embedding, nb::object top_k,
//                                               nb::object metadata_filter) override;
//       kx::Task<nb::object> aadd_chunks(nb::object chunks, nb::object embeddings) override;
//       kx::Task<nb::object> adelete(nb::object ids) override;
//   };
//   kx::import("korvex.domain.interfaces.vector_store");       // the port is bound first
//   nb::class_<InMemoryVectorStore, kx::interfaces::VectorStoreAdapter> cls(m, "InMemoryVectorStore",
//                                                                       nb::is_final());
//   cls.def(nb::init<...>());
//   kx::interfaces::bind_vector_store(cls);  // names, defaults (top_k=20, metadata_filter=None), docs
//
// Arguments arrive as the caller gave them (top_k is any object; convert with nb::cast<int>).
// A store that Python may subclass takes kx::interfaces::VectorStoreTrampoline<Store> as its
// trampoline instead of nb::is_final(). The trampoline passes the search's arguments by name.
#pragma once

#include "runtime/port.hpp"
#include "runtime/task.hpp"

namespace kx::interfaces {
namespace nb = nanobind;

inline constexpr const char* kSimilaritySearchDoc =
    "Return up to top_k chunks closest to the query embedding.";
inline constexpr const char* kAddChunksDoc =
    "Upsert chunks with pre-computed embeddings. Returns stored IDs.";
inline constexpr const char* kDeleteDoc = "Remove chunks by ID.";

/// Contract for all vector stores: store and retrieve dense-vector-indexed chunks.
struct VectorStoreAdapter {
    virtual ~VectorStoreAdapter() = default;
    /// Ok(at most top_k chunks, closest first) or Err. The port's own body gives None.
    virtual Task<nb::object> asimilarity_search(nb::object embedding, nb::object top_k,
                                                nb::object metadata_filter) = 0;
    /// Ok(stored ids, in chunk order) or Err. The port's own body gives None.
    virtual Task<nb::object> aadd_chunks(nb::object chunks, nb::object embeddings) = 0;
    /// Ok(None) or Err. The port's own body gives None.
    virtual Task<nb::object> adelete(nb::object ids) = 0;
};

/// Trampoline of VectorStoreAdapter or of a C++ store `Base`.
template <class Base = VectorStoreAdapter> struct VectorStoreTrampoline : Base {
    NB_TRAMPOLINE(Base);
    Task<nb::object> asimilarity_search(nb::object embedding, nb::object top_k,
                                        nb::object metadata_filter) override {
        using namespace nanobind::literals;
        KX_OVERRIDE(Task<nb::object>, "asimilarity_search",
                    Base::asimilarity_search(embedding, top_k, metadata_filter),
                    "embedding"_a = embedding, "top_k"_a = top_k,
                    "metadata_filter"_a = metadata_filter);
    }
    Task<nb::object> aadd_chunks(nb::object chunks, nb::object embeddings) override {
        KX_OVERRIDE(Task<nb::object>, "aadd_chunks", Base::aadd_chunks(chunks, embeddings), chunks,
                    embeddings);
    }
    Task<nb::object> adelete(nb::object ids) override {
        KX_OVERRIDE(Task<nb::object>, "adelete", Base::adelete(ids), ids);
    }
};

/// The port's operations for Python, bound to `V`'s own bodies: names, parameters, defaults
/// and documentation, declared once for the port and every adapter of it.
template <class V, class Cls> void def_vector_store_ops(Cls& cls) {
    using P = VectorStoreAdapter;
    kx::port::def_op<P, V>(cls, "asimilarity_search", KX_OWN_BODY(V, asimilarity_search),
                           nb::arg("embedding").none(), nb::arg("top_k").none() = 20,
                           nb::arg("metadata_filter").none() = nb::none(), kSimilaritySearchDoc);
    kx::port::def_op<P, V>(cls, "aadd_chunks", KX_OWN_BODY(V, aadd_chunks),
                           nb::arg("chunks").none(), nb::arg("embeddings").none(), kAddChunksDoc);
    kx::port::def_op<P, V>(cls, "adelete", KX_OWN_BODY(V, adelete), nb::arg("ids").none(),
                           kDeleteDoc);
}

/// Binds the operations of the C++ adapter class `V` (its own bodies); marks it concrete.
template <class V, class... Opts> void bind_vector_store(nb::class_<V, Opts...>& cls) {
    def_vector_store_ops<V>(cls);
    kx::port::make_concrete(cls);
}

} // namespace kx::interfaces
