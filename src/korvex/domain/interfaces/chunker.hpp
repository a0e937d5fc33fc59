// The chunker port of korvex.domain.interfaces.chunker: one Document in, a Result holding its
// list of Chunk records (or Err(ChunkingError)) out. Synchronous: it runs on the caller's thread.
//
// A C++ chunker derives from the port (through the kit, infrastructure/kit/adapter.hpp) and
// overrides `chunk`; kx::kit::declare binds it for Python. The operation is declared once, in
// KX_CHUNKER_OPS (see runtime/port.hpp), from which the virtual, the trampoline and the binding
// follow.
#pragma once

#include "runtime/port.hpp"

namespace kx::interfaces {
namespace nb = nanobind;

/// chunk(document): Ok(list of Chunk) or Err(ChunkingError). The port's own body gives None.
#define KX_CHUNKER_OPS(OP) OP(sync, chunk, "Split document into chunks synchronously.", (pos, document))

/// Contract for text chunkers: split a Document into Chunks.
struct BaseChunker {
    virtual ~BaseChunker() = default;
    KX_CHUNKER_OPS(KX_PORT_VIRTUAL)
};

/// Trampoline of BaseChunker or of a C++ chunker `Base`: the document by position.
template <class Base = BaseChunker> struct ChunkerTrampoline : Base {
    NB_TRAMPOLINE(Base);
    KX_CHUNKER_OPS(KX_PORT_OVERRIDE)
};

/// The port's operation for Python, bound to `Own`'s own body.
template <class Own, class Cls> void def_chunker_ops(Cls& cls) {
    using Port = BaseChunker;
    KX_CHUNKER_OPS(KX_PORT_DEF)
}

/// Binds `chunk` of the C++ chunker class `C` (its own body); marks it concrete.
template <class C, class... Opts> void bind_chunker(nb::class_<C, Opts...>& cls) {
    def_chunker_ops<C>(cls);
    kx::port::make_concrete(cls);
}

} // namespace kx::interfaces
