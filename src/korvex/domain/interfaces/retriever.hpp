// The retriever port of korvex.domain.interfaces.retriever: a query text in, ranked chunks out,
// as a Result whose Err holds a RetrievalError.
//
// A C++ retriever derives from the port (through the kit, infrastructure/kit/adapter.hpp) and
// overrides `aretrieve`; kx::kit::declare binds it for Python. The operation is declared once, in
// KX_RETRIEVER_OPS (see runtime/port.hpp), from which the virtual, the trampoline and the binding
// follow.
#pragma once

#include "runtime/port.hpp"
#include "runtime/task.hpp"

namespace kx::interfaces {
namespace nb = nanobind;

/// aretrieve(query, top_k=20, metadata_filter=None): Ok(at most top_k chunks, most relevant
/// first) or Err. The port's own body gives None; the trampoline passes every argument by name.
#define KX_RETRIEVER_OPS(OP)                                                                       \
    OP(async, aretrieve, "Return up to top_k chunks relevant to query.", (key, query),             \
       (key, top_k, 20), (key, metadata_filter, nb::none()))

/// Contract for retrievers: retrieve ranked chunks for a query.
struct BaseRetriever {
    virtual ~BaseRetriever() = default;
    KX_RETRIEVER_OPS(KX_PORT_VIRTUAL)
};

/// Trampoline of BaseRetriever or of a C++ retriever `Base`.
template <class Base = BaseRetriever> struct RetrieverTrampoline : Base {
    NB_TRAMPOLINE(Base);
    KX_RETRIEVER_OPS(KX_PORT_OVERRIDE)
};

/// The port's operation for Python, bound to `Own`'s own body.
template <class Own, class Cls> void def_retriever_ops(Cls& cls) {
    using Port = BaseRetriever;
    KX_RETRIEVER_OPS(KX_PORT_DEF)
}

/// Binds the operations of the C++ adapter class `R` (its own bodies); marks it concrete.
template <class R, class... Opts> void bind_retriever(nb::class_<R, Opts...>& cls) {
    def_retriever_ops<R>(cls);
    kx::port::make_concrete(cls);
}

} // namespace kx::interfaces
