// Trampolines for concrete C++ adapters that Python may subclass. A C++ caller reaches an
// adapter through the port's virtuals; for an instance of a Python subclass these trampolines
// forward to the subclass's override when it has one and to the adapter's own body otherwise,
// so an `async def ainvoke` in a subclass is what the generator stage awaits. Plain instances
// of the adapter are built without a trampoline (see construct()). GIL held throughout.
#pragma once

#include "domain/interfaces/embedder.hpp"
#include "domain/interfaces/llm.hpp"
#include "domain/interfaces/reranker.hpp"
#include "runtime/task.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/trampoline.h>

#include <utility>

namespace kx::infrastructure {
namespace nb = nanobind;

/// Looks up a Python override of `name` on the trampoline's instance. Evaluates to the override
/// call's result (converted to `ret`) when there is one, else runs `fallback`.
#define KX_OVERRIDE_OR(ret, name, fallback, ...)                                                   \
    ::nanobind::detail::ticket nb_ticket(nb_trampoline, name, ::nanobind::detail::str_hash(name),  \
                                         false);                                                   \
    if (nb_ticket.key.is_valid())                                                                  \
        return ::nanobind::cast<ret>(nb_trampoline.base().attr(nb_ticket.key)(__VA_ARGS__));       \
    return fallback

/// Trampoline of an LLM provider class P (derived from BaseLLMProvider).
template <class P> struct OverridableLLM : P {
    NB_TRAMPOLINE(P);
    Task<nb::object> ainvoke(nb::object messages, nb::kwargs kwargs) override {
        KX_OVERRIDE_OR(Task<nb::object>, "ainvoke",
                       P::ainvoke(std::move(messages), std::move(kwargs)), messages, **kwargs);
    }
    nb::object astream(nb::object messages, nb::kwargs kwargs) override {
        KX_OVERRIDE_OR(nb::object, "astream", P::astream(std::move(messages), std::move(kwargs)),
                       messages, **kwargs);
    }
};

/// Trampoline of an embedder class E (derived from BaseEmbedder).
template <class E> struct OverridableEmbedder : E {
    NB_TRAMPOLINE(E);
    Task<nb::object> embed_query(nb::object text) override {
        KX_OVERRIDE_OR(Task<nb::object>, "embed_query", E::embed_query(std::move(text)), text);
    }
    Task<nb::object> embed_documents(nb::object texts) override {
        KX_OVERRIDE_OR(Task<nb::object>, "embed_documents", E::embed_documents(std::move(texts)),
                       texts);
    }
};

/// Trampoline of a reranker class R (derived from BaseReranker). Overrides get every argument
/// by name, as the rerank stage passes them.
template <class R> struct OverridableReranker : R {
    NB_TRAMPOLINE(R);
    Task<nb::object> arerank(nb::object query, nb::object chunks, nb::object top_n,
                             nb::object score_threshold) override {
        using namespace nb::literals;
        KX_OVERRIDE_OR(Task<nb::object>, "arerank",
                       R::arerank(std::move(query), std::move(chunks), std::move(top_n),
                                  std::move(score_threshold)),
                       "query"_a = query, "chunks"_a = chunks, "top_n"_a = top_n,
                       "score_threshold"_a = score_threshold);
    }
};

/// In a bound `__init__`: builds the adapter `T` in the instance's storage, or its trampoline
/// `Alias` when the instance belongs to a Python subclass.
template <class T, class Alias, class... A> void construct(nb::pointer_and_handle<T> v, A&&... a) {
    if ((PyObject*)Py_TYPE(v.h.ptr()) == nb::type<T>().ptr())
        new (v.p) T(std::forward<A>(a)...);
    else
        new ((Alias*)v.p) Alias(std::forward<A>(a)...);
}

} // namespace kx::infrastructure
