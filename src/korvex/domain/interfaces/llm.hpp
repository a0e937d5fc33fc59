// The LLM provider port of korvex.domain.interfaces.llm: a chat message list in, completion text
// out, whole (`ainvoke`, a Result) or as a stream of text pieces (`astream`, an async iterator
// returned at once, not awaited; it raises GenerationError at the failing step).
//
// A C++ provider derives from the port (through the kit, infrastructure/kit/adapter.hpp) and
// overrides both operations; kx::kit::declare binds them for Python. A provider's `astream`
// usually returns its own async generator:
//
//   nb::object astream(nb::object messages, nb::kwargs kwargs) override {
//       return nb::cast(stream(std::move(messages), std::move(kwargs)));
//   }
//
// The operations are declared once, in KX_LLM_PROVIDER_OPS (see runtime/port.hpp), from which the
// virtuals, the trampoline and the bindings follow. C++ callers use the virtuals:
//
//   nb::object result = co_await nb::cast<BaseLLMProvider&>(llm).ainvoke(messages, {});
#pragma once

#include "runtime/port.hpp"
#include "runtime/task.hpp"

namespace kx::interfaces {
namespace nb = nanobind;

/// ainvoke(messages, **kwargs): Ok(completion text) or Err(GenerationError); the port's own body
/// gives None. astream(messages, **kwargs): an async iterator of text pieces, nothing sent before
/// its first step; the port's own body gives an empty stream. Messages by position, options by
/// name.
#define KX_LLM_PROVIDER_OPS(OP)                                                                    \
    OP(async, ainvoke, "Generate a completion. Returns Ok(text) or Err(GenerationError).",         \
       (pos, messages), (kwargs, kwargs))                                                          \
    OP(iter, astream, "Stream tokens. Yields str chunks until exhausted.", (pos, messages),        \
       (kwargs, kwargs))

/// Contract for all LLM providers: generate text from a message list.
struct BaseLLMProvider {
    virtual ~BaseLLMProvider() = default;
    KX_LLM_PROVIDER_OPS(KX_PORT_VIRTUAL)
};

/// Trampoline of BaseLLMProvider or of a C++ provider `Base`.
template <class Base = BaseLLMProvider> struct LLMProviderTrampoline : Base {
    NB_TRAMPOLINE(Base);
    KX_LLM_PROVIDER_OPS(KX_PORT_OVERRIDE)
};

/// The port's operations for Python, bound to `Own`'s own bodies.
template <class Own, class Cls> void def_llm_provider_ops(Cls& cls) {
    using Port = BaseLLMProvider;
    KX_LLM_PROVIDER_OPS(KX_PORT_DEF)
}

/// Binds the operations of the C++ adapter class `P` (its own bodies); marks it concrete.
template <class P, class... Opts> void bind_llm_provider(nb::class_<P, Opts...>& cls) {
    def_llm_provider_ops<P>(cls);
    kx::port::make_concrete(cls);
}

} // namespace kx::interfaces
