// The embedder port of korvex.domain.interfaces.embedder: texts in, dense vectors out, as
// Results (Ok(vector) / Ok(list of vectors, one per text in order) or Err(EmbeddingError)).
//
// A C++ embedder derives from the port and binds its operations for Python:
//
//   struct MyEmbedder final : kx::interfaces::BaseEmbedder {
//       kx::Task<nb::object> embed_query(nb::object text) override;       // parameters by value
//       kx::Task<nb::object> embed_documents(nb::object texts) override;
//   };
//   kx::import("korvex.domain.interfaces.embedder");           // the port is bound first
//   nb::class_<MyEmbedder, kx::interfaces::BaseEmbedder> cls(m, "MyEmbedder", nb::is_final());
//   cls.def(nb::init<...>());
//   kx::interfaces::bind_embedder(cls);        // Python-facing operations = MyEmbedder's own bodies
//
// An embedder that Python may subclass (a decorator such as a cache) takes
// kx::interfaces::EmbedderTrampoline<MyEmbedder> as its trampoline instead of nb::is_final().
#pragma once

#include "runtime/port.hpp"
#include "runtime/task.hpp"

namespace kx::interfaces {
namespace nb = nanobind;

inline constexpr const char* kEmbedQueryDoc = "Embed a single query string.";
inline constexpr const char* kEmbedDocumentsDoc = "Embed a batch of document strings.";

/// Contract for all embedding providers: converts text to dense vectors.
struct BaseEmbedder {
    virtual ~BaseEmbedder() = default;
    /// Ok(vector) or Err(EmbeddingError). The port's own body gives None.
    virtual Task<nb::object> embed_query(nb::object text) = 0;
    /// Ok(one vector per text, in order) or Err(EmbeddingError). The port's own body gives None.
    virtual Task<nb::object> embed_documents(nb::object texts) = 0;
};

/// Trampoline of BaseEmbedder or of a C++ embedder `Base`: arguments by position.
template <class Base = BaseEmbedder> struct EmbedderTrampoline : Base {
    NB_TRAMPOLINE(Base);
    Task<nb::object> embed_query(nb::object text) override {
        KX_OVERRIDE(Task<nb::object>, "embed_query", Base::embed_query(text), text);
    }
    Task<nb::object> embed_documents(nb::object texts) override {
        KX_OVERRIDE(Task<nb::object>, "embed_documents", Base::embed_documents(texts), texts);
    }
};

/// The port's operations for Python, bound to `E`'s own bodies: names, parameters, defaults
/// and documentation, declared once for the port and every adapter of it.
template <class E, class Cls> void def_embedder_ops(Cls& cls) {
    kx::port::def_op<BaseEmbedder, E>(cls, "embed_query", KX_OWN_BODY(E, embed_query),
                                      nb::arg("text").none(), kEmbedQueryDoc);
    kx::port::def_op<BaseEmbedder, E>(cls, "embed_documents", KX_OWN_BODY(E, embed_documents),
                                      nb::arg("texts").none(), kEmbedDocumentsDoc);
}

/// Binds the operations of the C++ adapter class `E` (its own bodies); marks it concrete.
template <class E, class... Opts> void bind_embedder(nb::class_<E, Opts...>& cls) {
    def_embedder_ops<E>(cls);
    kx::port::make_concrete(cls);
}

} // namespace kx::interfaces
