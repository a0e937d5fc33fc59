// What HuggingFacePipelineProvider and LlamaCppProvider share: one design built twice. The model
// loads lazily, on the provider's one-worker pool, at the first generation; the chat messages
// become one prompt text on the event loop; each generation is one blocking job on the worker,
// awaited without blocking the loop; astream yields the whole answer of ainvoke as one piece.
// The model field is written only on the worker, once, by a load that succeeded (GIL held).
#pragma once

#include "domain/interfaces/llm.hpp"
#include "runtime/task.hpp"

#include <nanobind/nanobind.h>

namespace kx::llm_providers {
namespace nb = nanobind;

/// ainvoke of an in-process provider `self`: `self._format_messages(messages)` on the loop (its
/// failure raises), then `self._invoke_sync(prompt)` as one job on `executor`. Ok(answer), or
/// Err(GenerationError(text)) for an ordinary error of the job; cancellation passes through.
Task<nb::object> in_process_ainvoke(nb::object self, nb::object executor, nb::object messages);

/// astream of an in-process provider: awaits `provider->ainvoke` (the virtual, so a Python
/// subclass's override is used) and yields its Ok value as the only piece, or raises
/// GenerationError with the text of its Err.
nb::object in_process_astream(nb::object self, kx::interfaces::BaseLLMProvider* provider,
                              nb::object messages, nb::kwargs kwargs);

/// The prompt of a message list: one line per message ("role: content", or "[ROLE]: content"
/// with `bracketed`), a missing role read as "user" and a missing content as "", the lines
/// joined by line feeds, then a line feed and `cue`.
nb::object flatten_messages(nb::handle messages, bool bracketed, const char* cue);

/// Binds what the in-process providers show alike besides the port's operations (which
/// kx::kit::declare binds): `_executor`, `_load`, `_format_messages` (flatten_messages with
/// `bracketed` and `cue`), `_invoke_sync`. `P` has `executor_`, `load()` and
/// `invoke_sync(self, prompt)`.
template <class P, class... Opts>
void bind_in_process(nb::class_<P, Opts...>& cls, bool bracketed, const char* cue) {
    cls.def_ro("_executor", &P::executor_);
    cls.def("_load", &P::load);
    cls.def(
        "_format_messages",
        [bracketed, cue](P&, nb::handle messages) {
            return flatten_messages(messages, bracketed, cue);
        },
        nb::arg("messages").none());
    cls.def(
        "_invoke_sync",
        [](nb::pointer_and_handle<P> v, nb::handle prompt) {
            return v.p->invoke_sync(v.h, prompt);
        },
        nb::arg("prompt").none());
}

} // namespace kx::llm_providers
