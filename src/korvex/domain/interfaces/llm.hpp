// The LLM provider port of korvex.domain.interfaces.llm: a chat message list in, completion text
// out, whole (`ainvoke`, a Result) or as a stream of text pieces (`astream`, an async iterator
// returned at once, not awaited; it raises GenerationError at the failing step).
//
// A C++ provider derives from the port and binds its operations for Python:
//
//   struct MyProvider final : kx::interfaces::BaseLLMProvider {
//       kx::Task<nb::object> ainvoke(nb::object messages, nb::kwargs kwargs) override;
//       nb::object astream(nb::object messages, nb::kwargs kwargs) override {
//           return nb::cast(stream(std::move(messages), std::move(kwargs)));
//       }
//       kx::AsyncGen<nb::object> stream(nb::object messages, nb::kwargs kwargs);
//   };
//   kx::import("korvex.domain.interfaces.llm");                // the port is bound first
//   nb::class_<MyProvider, kx::interfaces::BaseLLMProvider> cls(m, "MyProvider", nb::is_final());
//   cls.def(nb::init<...>());
//   kx::interfaces::bind_llm_provider(cls);     // Python-facing operations = MyProvider's own bodies
//
// A provider that Python may subclass takes kx::interfaces::LLMProviderTrampoline<MyProvider> as its
// trampoline instead of nb::is_final(). C++ callers use the virtuals:
//
//   nb::object result = co_await nb::cast<BaseLLMProvider&>(llm).ainvoke(messages, {});
#pragma once

#include "runtime/port.hpp"
#include "runtime/task.hpp"

namespace kx::interfaces {
namespace nb = nanobind;

inline constexpr const char* kAinvokeDoc =
    "Generate a completion. Returns Ok(text) or Err(GenerationError).";
inline constexpr const char* kAstreamDoc = "Stream tokens. Yields str chunks until exhausted.";

/// Contract for all LLM providers: generate text from a message list.
struct BaseLLMProvider {
    virtual ~BaseLLMProvider() = default;
    /// Ok(completion text) or Err(GenerationError). The port's own body gives None.
    virtual Task<nb::object> ainvoke(nb::object messages, nb::kwargs kwargs) = 0;
    /// An async iterator of text pieces; nothing is sent before its first step. The port's own
    /// body gives an empty stream.
    virtual nb::object astream(nb::object messages, nb::kwargs kwargs) = 0;
};

/// Trampoline of BaseLLMProvider or of a C++ provider `Base`: messages by position, options
/// by name.
template <class Base = BaseLLMProvider> struct LLMProviderTrampoline : Base {
    NB_TRAMPOLINE(Base);
    Task<nb::object> ainvoke(nb::object messages, nb::kwargs kwargs) override {
        KX_OVERRIDE(Task<nb::object>, "ainvoke", Base::ainvoke(messages, kwargs), messages,
                    **kwargs);
    }
    nb::object astream(nb::object messages, nb::kwargs kwargs) override {
        KX_OVERRIDE(nb::object, "astream", Base::astream(messages, kwargs), messages, **kwargs);
    }
};

/// The port's operations for Python, bound to `P`'s own bodies: names, parameters, defaults
/// and documentation, declared once for the port and every adapter of it.
template <class P, class Cls> void def_llm_provider_ops(Cls& cls) {
    kx::port::def_op<BaseLLMProvider, P>(cls, "ainvoke", KX_OWN_BODY(P, ainvoke),
                                         nb::arg("messages").none(), nb::arg("kwargs"),
                                         kAinvokeDoc);
    kx::port::def_sync_op<BaseLLMProvider, P>(cls, "astream", KX_OWN_BODY(P, astream),
                                              nb::arg("messages").none(), nb::arg("kwargs"),
                                              kAstreamDoc);
}

/// Binds the operations of the C++ adapter class `P` (its own bodies); marks it concrete.
template <class P, class... Opts> void bind_llm_provider(nb::class_<P, Opts...>& cls) {
    def_llm_provider_ops<P>(cls);
    kx::port::make_concrete(cls);
}

} // namespace kx::interfaces
