// The retriever port of korvex.domain.interfaces.retriever: a query text in, ranked chunks out,
// as a Result whose Err holds a RetrievalError.
//
// A C++ retriever derives from the port and binds its operation for Python:
//
//   struct VectorRetriever final : kx::interfaces::BaseRetriever {
//       kx::Task<nb::object> aretrieve(nb::object query, nb::object top_k,
//                                      nb::object metadata_filter) override;
//   };
//   kx::import("korvex.domain.interfaces.retriever");          // the port is bound first
//   nb::class_<VectorRetriever, kx::interfaces::BaseRetriever> cls(m, "VectorRetriever",
//                                                              nb::is_final());
//   cls.def(nb::init<...>());
//   kx::interfaces::bind_retriever(cls);     // names, defaults (top_k=20, metadata_filter=None), docs
//
// A retriever that Python may subclass takes kx::interfaces::RetrieverTrampoline<VectorRetriever>
// as its trampoline instead of nb::is_final(). The trampoline passes every argument by name.
#pragma once

#include "runtime/port.hpp"
#include "runtime/task.hpp"

namespace kx::interfaces {
namespace nb = nanobind;

inline constexpr const char* kRetrieveDoc = "Return up to top_k chunks relevant to query.";

/// Contract for retrievers: retrieve ranked chunks for a query.
struct BaseRetriever {
    virtual ~BaseRetriever() = default;
    /// Ok(at most top_k chunks, most relevant first) or Err. The port's own body gives None.
    virtual Task<nb::object> aretrieve(nb::object query, nb::object top_k,
                                       nb::object metadata_filter) = 0;
};

/// Trampoline of BaseRetriever or of a C++ retriever `Base`.
template <class Base = BaseRetriever> struct RetrieverTrampoline : Base {
    NB_TRAMPOLINE(Base);
    Task<nb::object> aretrieve(nb::object query, nb::object top_k,
                               nb::object metadata_filter) override {
        using namespace nanobind::literals;
        KX_OVERRIDE(Task<nb::object>, "aretrieve", Base::aretrieve(query, top_k, metadata_filter),
                    "query"_a = query, "top_k"_a = top_k, "metadata_filter"_a = metadata_filter);
    }
};

/// The port's operations for Python, bound to `R`'s own bodies: names, parameters, defaults
/// and documentation, declared once for the port and every adapter of it.
template <class R, class Cls> void def_retriever_ops(Cls& cls) {
    kx::port::def_op<BaseRetriever, R>(cls, "aretrieve", KX_OWN_BODY(R, aretrieve),
                                       nb::arg("query").none(), nb::arg("top_k").none() = 20,
                                       nb::arg("metadata_filter").none() = nb::none(),
                                       kRetrieveDoc);
}

/// Binds the operations of the C++ adapter class `R` (its own bodies); marks it concrete.
template <class R, class... Opts> void bind_retriever(nb::class_<R, Opts...>& cls) {
    def_retriever_ops<R>(cls);
    kx::port::make_concrete(cls);
}

} // namespace kx::interfaces
