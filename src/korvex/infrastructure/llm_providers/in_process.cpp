// Helpers of in_process.hpp.
#include "infrastructure/llm_providers/in_process.hpp"

#include "infrastructure/model_support.hpp"
#include "shared/errors.hpp"
#include "shared/result.hpp"

namespace kx::llm_providers {

// The prompt is formatted on the event loop, so a failing _format_messages raises to the caller
// rather than becoming an Err. Only the blocking _invoke_sync goes to the worker.
Task<nb::object> in_process_ainvoke(nb::object self, nb::object executor, nb::object messages) {
    // Binds GenerationError before it is read below.
    kx::errors::load();
    nb::object prompt = self.attr("_format_messages")(messages);
    co_return co_await kx::infrastructure::run_job(std::move(executor), std::move(self), "_invoke_sync",
                                          std::move(prompt), kx::errors::GenerationError);
}

namespace {
AsyncGen<nb::object> whole_answer(nb::object self, kx::interfaces::BaseLLMProvider* provider,
                                  nb::object messages, nb::kwargs kwargs) {
    kx::errors::load();
    // Calls the virtual ainvoke, so a Python subclass's override is the one awaited.
    nb::object result = co_await provider->ainvoke(std::move(messages), std::move(kwargs));
    if (kx::is_ok(result)) {
        nb::object piece = nb::borrow(kx::ok_value(result));
        co_yield piece;
        co_return;
    }
    // The Err's error becomes a GenerationError set as the pending exception, which
    // nb::python_error carries out of the generator.
    nb::object error = kx::infrastructure::error_from(kx::errors::GenerationError, result.attr("error"));
    PyErr_SetObject(kx::errors::GenerationError, error.ptr());
    throw nb::python_error();
}
} // namespace

nb::object in_process_astream(nb::object self, kx::interfaces::BaseLLMProvider* provider,
                              nb::object messages, nb::kwargs kwargs) {
    return nb::cast(
        whole_answer(std::move(self), provider, std::move(messages), std::move(kwargs)));
}

// For [{"role": "system", "content": "Be brief"}, {"content": "Hi"}], plain with cue "assistant:"
// gives "system: Be brief\nuser: Hi\nassistant:", and bracketed with cue "[ASSISTANT]:" gives
// "[SYSTEM]: Be brief\n[USER]: Hi\n[ASSISTANT]:".
nb::object flatten_messages(nb::handle messages, bool bracketed, const char* cue) {
    nb::str user("user"), empty("");
    nb::list lines;
    for (nb::handle message : messages) {
        nb::object get = message.attr("get");
        nb::object role = get("role", user);
        nb::object content = get("content", empty);
        PyObject* line;
        if (bracketed) {
            nb::object upper = role.attr("upper")();
            // %S formats with str(), so content that is not text is written as its str().
            line = PyUnicode_FromFormat("[%S]: %S", upper.ptr(), content.ptr());
        } else {
            line = PyUnicode_FromFormat("%S: %S", role.ptr(), content.ptr());
        }
        if (!line) throw nb::python_error();
        lines.append(nb::steal(line));
    }
    nb::str sep("\n");
    nb::object body = nb::steal(PyUnicode_Join(sep.ptr(), lines.ptr()));
    // An empty message list leaves body empty, so the prompt is a line feed followed by the cue.
    if (!body.is_valid()) throw nb::python_error();
    PyObject* prompt = PyUnicode_FromFormat("%U\n%s", body.ptr(), cue);
    if (!prompt) throw nb::python_error();
    return nb::steal(prompt);
}

} // namespace kx::llm_providers
