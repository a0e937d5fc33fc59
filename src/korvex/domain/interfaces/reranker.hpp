// The reranker port of korvex.domain.interfaces.reranker: candidate chunks scored against a
// query, cut to top_n and filtered by score_threshold (a score equal to it stays), best first,
// each carrying its new score; a Result whose Err holds a RerankError.
//
// A C++ reranker derives from the port and binds its operation for Python:
//
//   struct NoOpReranker final : kx::interfaces::BaseReranker {
//       kx::Task<nb::object> arerank(nb::object query, nb::object chunks, nb::object top_n,
//                                    nb::object score_threshold) override;
//   };
//   kx::import("korvex.domain.interfaces.reranker");           // the port is bound first
//   nb::class_<NoOpReranker, kx::interfaces::BaseReranker> cls(m, "NoOpReranker", nb::is_final());
//   cls.def(nb::init<>());
//   kx::interfaces::bind_reranker(cls);       // names, defaults (score_threshold=0.0), docs
//
// A reranker that Python may subclass takes kx::interfaces::RerankerTrampoline<NoOpReranker> as
// its trampoline instead of nb::is_final(). The trampoline passes every argument by name.
#pragma once

#include "runtime/port.hpp"
#include "runtime/task.hpp"

namespace kx::interfaces {
namespace nb = nanobind;

inline constexpr const char* kRerankDoc =
    "Return up to top_n chunks, filtered by score_threshold, best-first.";

/// Contract for reranking providers: score and re-order chunks by relevance to a query.
struct BaseReranker {
    virtual ~BaseReranker() = default;
    /// Ok(at most top_n chunks, best first) or Err. The port's own body gives None.
    virtual Task<nb::object> arerank(nb::object query, nb::object chunks, nb::object top_n,
                                     nb::object score_threshold) = 0;
};

/// Trampoline of BaseReranker or of a C++ reranker `Base`.
template <class Base = BaseReranker> struct RerankerTrampoline : Base {
    NB_TRAMPOLINE(Base);
    Task<nb::object> arerank(nb::object query, nb::object chunks, nb::object top_n,
                             nb::object score_threshold) override {
        using namespace nanobind::literals;
        KX_OVERRIDE(Task<nb::object>, "arerank",
                    Base::arerank(query, chunks, top_n, score_threshold), "query"_a = query,
                    "chunks"_a = chunks, "top_n"_a = top_n, "score_threshold"_a = score_threshold);
    }
};

/// The port's operations for Python, bound to `R`'s own bodies: names, parameters, defaults
/// and documentation, declared once for the port and every adapter of it.
template <class R, class Cls> void def_reranker_ops(Cls& cls) {
    kx::port::def_op<BaseReranker, R>(cls, "arerank", KX_OWN_BODY(R, arerank),
                                      nb::arg("query").none(), nb::arg("chunks").none(),
                                      nb::arg("top_n").none(),
                                      nb::arg("score_threshold").none() = 0.0, kRerankDoc);
}

/// Binds the operations of the C++ adapter class `R` (its own bodies); marks it concrete.
template <class R, class... Opts> void bind_reranker(nb::class_<R, Opts...>& cls) {
    def_reranker_ops<R>(cls);
    kx::port::make_concrete(cls);
}

} // namespace kx::interfaces
