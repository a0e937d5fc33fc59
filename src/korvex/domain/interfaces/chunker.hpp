// The chunker port of korvex.domain.interfaces.chunker: one Document in, a Result holding its
// list of Chunk records (or Err(ChunkingError)) out. Synchronous: it runs on the caller's thread.
//
// A C++ chunker derives from the port and binds its operation for Python:
//
//   struct TextChunker final : kx::interfaces::BaseChunker {
//       nb::object chunk(nb::object document) override;
//   };
//   kx::import("korvex.domain.interfaces.chunker");            // the port is bound first
//   nb::class_<TextChunker, kx::interfaces::BaseChunker> cls(m, "TextChunker", nb::is_final());
//   cls.def(nb::init<...>());
//   kx::interfaces::bind_chunker(cls);
//
// A chunker that Python may subclass takes kx::interfaces::ChunkerTrampoline<TextChunker> as its
// trampoline instead of nb::is_final().
#pragma once

#include "runtime/port.hpp"

namespace kx::interfaces {
namespace nb = nanobind;

inline constexpr const char* kChunkDoc = "Split document into chunks synchronously.";

/// Contract for text chunkers: split a Document into Chunks.
struct BaseChunker {
    virtual ~BaseChunker() = default;
    /// Ok(list of Chunk) or Err(ChunkingError). The port's own body gives None.
    virtual nb::object chunk(nb::object document) = 0;
};

/// Trampoline of BaseChunker or of a C++ chunker `Base`.
template <class Base = BaseChunker> struct ChunkerTrampoline : Base {
    NB_TRAMPOLINE(Base);
    nb::object chunk(nb::object document) override {
        KX_OVERRIDE(nb::object, "chunk", Base::chunk(document), document);
    }
};

/// The port's operation for Python, bound to `C`'s own body: declared once for the port and
/// every chunker.
template <class C, class Cls> void def_chunker_ops(Cls& cls) {
    cls.def("chunk", KX_OWN_BODY(C, chunk), nb::arg("document").none(), kChunkDoc);
}

/// Binds `chunk` of the C++ chunker class `C` (its own body); marks it concrete.
template <class C, class... Opts> void bind_chunker(nb::class_<C, Opts...>& cls) {
    def_chunker_ops<C>(cls);
    kx::port::make_concrete(cls);
}

} // namespace kx::interfaces
