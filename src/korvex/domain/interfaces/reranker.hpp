// The reranker port of korvex.domain.interfaces.reranker: candidate chunks scored against a
// query, cut to top_n and filtered by score_threshold (a score equal to it stays), best first,
// each carrying its new score; a Result whose Err holds a RerankError.
//
// A C++ reranker derives from the port (through the kit, infrastructure/kit/adapter.hpp) and
// overrides `arerank`; kx::kit::declare binds it for Python. The operation is declared once, in
// KX_RERANKER_OPS (see runtime/port.hpp), from which the virtual, the trampoline and the binding
// follow.
#pragma once

#include "runtime/port.hpp"
#include "runtime/task.hpp"

namespace kx::interfaces {
namespace nb = nanobind;

/// arerank(query, chunks, top_n, score_threshold=0.0): Ok(at most top_n chunks, best first) or
/// Err. The port's own body gives None; the trampoline passes every argument by name.
#define KX_RERANKER_OPS(OP)                                                                        \
    OP(async, arerank, "Return up to top_n chunks, filtered by score_threshold, best-first.",     \
       (key, query), (key, chunks), (key, top_n), (key, score_threshold, 0.0))

/// Contract for reranking providers: score and re-order chunks by relevance to a query.
struct BaseReranker {
    virtual ~BaseReranker() = default;
    KX_RERANKER_OPS(KX_PORT_VIRTUAL)
};

/// Trampoline of BaseReranker or of a C++ reranker `Base`.
template <class Base = BaseReranker> struct RerankerTrampoline : Base {
    NB_TRAMPOLINE(Base);
    KX_RERANKER_OPS(KX_PORT_OVERRIDE)
};

/// The port's operation for Python, bound to `Own`'s own body.
template <class Own, class Cls> void def_reranker_ops(Cls& cls) {
    using Port = BaseReranker;
    KX_RERANKER_OPS(KX_PORT_DEF)
}

/// Binds the operations of the C++ adapter class `R` (its own bodies); marks it concrete.
template <class R, class... Opts> void bind_reranker(nb::class_<R, Opts...>& cls) {
    def_reranker_ops<R>(cls);
    kx::port::make_concrete(cls);
}

} // namespace kx::interfaces
