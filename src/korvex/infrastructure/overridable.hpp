// The trampolines of concrete C++ adapters that Python may subclass are the ports' own
// (kx::interfaces::*Trampoline<Adapter>): one family, one override macro (KX_OVERRIDE). These
// names stay for the adapters written before the kit; new adapters use kx::kit::declare and
// kx::kit::construct (infrastructure/kit/adapter.hpp). GIL held throughout.
#pragma once

#include "domain/interfaces/embedder.hpp"
#include "domain/interfaces/llm.hpp"
#include "domain/interfaces/reranker.hpp"

#include <nanobind/nanobind.h>

#include <utility>

namespace kx::infrastructure {
namespace nb = nanobind;

template <class P> using OverridableLLM = kx::interfaces::LLMProviderTrampoline<P>;
template <class E> using OverridableEmbedder = kx::interfaces::EmbedderTrampoline<E>;
template <class R> using OverridableReranker = kx::interfaces::RerankerTrampoline<R>;

/// In a bound `__init__`: builds the adapter `T` in the instance's storage, or its trampoline
/// `Alias` when the instance belongs to a Python subclass.
template <class T, class Alias, class... A> void construct(nb::pointer_and_handle<T> v, A&&... a) {
    if ((PyObject*)Py_TYPE(v.h.ptr()) == nb::type<T>().ptr())
        new (v.p) T(std::forward<A>(a)...);
    else
        new ((Alias*)v.p) Alias(std::forward<A>(a)...);
}

} // namespace kx::infrastructure
