// korvex.infrastructure.llm_providers.bedrock: BedrockProvider, Anthropic models on the Amazon
// Bedrock runtime through aioboto3 (invoke_model with a JSON body of its own). The provider
// holds configuration only: every ainvoke makes a new session and "bedrock-runtime" client and
// closes that client before it returns. aioboto3 is bound at the first call; a missing library
// is an Err of every call. astream yields the whole answer as one piece.
#include "domain/interfaces/llm.hpp"
#include "infrastructure/model_support.hpp"
#include "infrastructure/overridable.hpp"
#include "runtime/module.hpp"
#include "shared/errors.hpp"
#include "shared/registry.hpp"
#include "shared/result.hpp"

#include <utility>

namespace kx::llm_providers {
namespace {
namespace nb = nanobind;
using namespace nb::literals;

struct BedrockProvider : kx::interfaces::BaseLLMProvider {
    static constexpr const char* DEFAULT_MODEL = "anthropic.claude-3-5-sonnet-20241022-v2:0";

    nb::object model_;                 ///< `_model`: the modelId of every request
    nb::object region_;                ///< `_region`: region_name of the service client
    nb::object aws_access_key_id_;     ///< `_aws_access_key_id`: None when not given
    nb::object aws_secret_access_key_; ///< `_aws_secret_access_key`: None when not given
    nb::dict kwargs_;                  ///< `_kwargs`: accepted, read by no operation

    BedrockProvider(nb::object model, nb::object region, nb::object key_id, nb::object secret,
                    nb::dict kwargs)
        : model_(std::move(model)), region_(std::move(region)),
          aws_access_key_id_(std::move(key_id)), aws_secret_access_key_(std::move(secret)),
          kwargs_(std::move(kwargs)) {}

    Task<nb::object> ainvoke(nb::object messages, nb::kwargs kwargs) override;
    nb::object astream(nb::object messages, nb::kwargs kwargs) override;
};

bool is_empty(nb::handle value) {
    if (value.is_none()) return true;
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw nb::python_error();
    return truth == 0;
}

/// A new aioboto3 Session, given the keys that are set and nothing else.
nb::object get_session(const BedrockProvider& p) {
    nb::object session = kx::infrastructure::import_entry("aioboto3", "Session", "aioboto3",
                                                 "BedrockProvider");
    nb::dict options;
    if (!p.aws_access_key_id_.is_none()) options["aws_access_key_id"] = p.aws_access_key_id_;
    if (!p.aws_secret_access_key_.is_none())
        options["aws_secret_access_key"] = p.aws_secret_access_key_;
    nb::object args = nb::steal(PyTuple_New(0));
    PyObject* r = PyObject_Call(session.ptr(), args.ptr(), options.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

/// The request body as JSON text: anthropic_version, max_tokens, messages (role and content of
/// each non-system message), then system when the last system message's content is non-empty.
nb::object build_body(nb::handle messages) {
    nb::object system = nb::str("");
    nb::list turns;
    nb::str role_key("role"), content_key("content"), system_role("system");
    nb::object it = nb::steal(PyObject_GetIter(messages.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object message = nb::steal(raw);
        int has_role = PySequence_Contains(message.ptr(), role_key.ptr());
        if (has_role < 0) throw nb::python_error();
        bool is_system = false;
        if (has_role) {
            nb::object role = kx::infrastructure::item(message, role_key);
            int eq = PyObject_RichCompareBool(role.ptr(), system_role.ptr(), Py_EQ);
            if (eq < 0) throw nb::python_error();
            is_system = eq == 1;
        }
        if (is_system) {
            int has_content = PySequence_Contains(message.ptr(), content_key.ptr());
            if (has_content < 0) throw nb::python_error();
            system = has_content ? kx::infrastructure::item(message, content_key) : nb::str("");
        } else {
            nb::dict turn;
            turn["role"] = kx::infrastructure::item(message, role_key);
            turn["content"] = kx::infrastructure::item(message, content_key);
            turns.append(turn);
        }
    }
    if (PyErr_Occurred()) throw nb::python_error();
    nb::dict body;
    body["anthropic_version"] = "bedrock-2023-05-31";
    body["max_tokens"] = 4096;
    body["messages"] = turns;
    int truth = PyObject_IsTrue(system.ptr());
    if (truth < 0) throw nb::python_error();
    if (truth) body["system"] = system;
    return kx::import("json").attr("dumps")(body);
}

Task<nb::object> invoke(nb::object self, nb::object messages) {
    kx::errors::load();
    nb::object context, client, text, failure;
    // Leaves the client context when the call is cancelled while it is open.
    kx::infrastructure::CloseOnDrop guard;
    try {
        auto& p = nb::cast<BedrockProvider&>(self);
        nb::object session = self.attr("_get_session")();
        context = session.attr("client")("bedrock-runtime", "region_name"_a = p.region_);
        nb::object entering = context.attr("__aenter__")();
        client = co_await entering;
        guard.closer = kx::import("functools").attr("partial")(context.attr("__aexit__"),
                                                               nb::none(), nb::none(), nb::none());
    } catch (nb::python_error& e) {
        if (!kx::infrastructure::is_ordinary(e)) throw;
        failure = nb::borrow(e.value());
    }
    if (!failure.is_valid()) {
        try {
            auto& p = nb::cast<BedrockProvider&>(self);
            nb::object body = self.attr("_build_body")(messages);
            nb::object pending = client.attr("invoke_model")(
                "modelId"_a = p.model_, "body"_a = body, "contentType"_a = "application/json",
                "accept"_a = "application/json");
            nb::object reply = co_await pending;
            nb::object reading = kx::infrastructure::item(reply, "body").attr("read")();
            nb::object raw = co_await reading;
            nb::object parsed = kx::import("json").attr("loads")(raw);
            text = kx::infrastructure::item(kx::infrastructure::at(kx::infrastructure::item(parsed, "content"), 0), "text");
        } catch (nb::python_error& e) {
            if (!kx::infrastructure::is_ordinary(e)) throw;
            failure = nb::borrow(e.value());
        }
        guard.disarm();
        try {
            nb::object leaving = context.attr("__aexit__")(nb::none(), nb::none(), nb::none());
            co_await leaving;
        } catch (nb::python_error& e) {
            if (!kx::infrastructure::is_ordinary(e)) throw;
            if (!failure.is_valid()) failure = nb::borrow(e.value());
        }
    }
    if (failure.is_valid())
        co_return kx::err(kx::infrastructure::error_from(kx::errors::GenerationError, failure));
    co_return kx::ok(text);
}

AsyncGen<nb::object> stream(nb::object self, nb::object messages, nb::object call_extras) {
    kx::errors::load();
    nb::object pending = self.attr("ainvoke")(messages, **nb::borrow<nb::dict>(call_extras));
    nb::object result = co_await pending;
    if (kx::is_err(result))
        kx::raise(kx::errors::GenerationError, kx::to_text(result.attr("error")));
    co_yield result.attr("value");
}

Task<nb::object> BedrockProvider::ainvoke(nb::object messages, nb::kwargs) {
    return invoke(nb::find(this), std::move(messages));
}

nb::object BedrockProvider::astream(nb::object messages, nb::kwargs kwargs) {
    return nb::cast(stream(nb::find(this), std::move(messages), std::move(kwargs)));
}

} // namespace
} // namespace kx::llm_providers

KX_MODULE(korvex_infrastructure_llm_providers_bedrock) {
    using namespace kx::llm_providers;
    using Alias = kx::infrastructure::OverridableLLM<BedrockProvider>;
    kx::import("korvex.domain.interfaces.llm");

    nb::class_<BedrockProvider, kx::interfaces::BaseLLMProvider, Alias> cls(
        m, "BedrockProvider",
        "LLM adapter for AWS Bedrock (Claude on Bedrock).\n"
        "SRP: wraps aioboto3 bedrock-runtime. Not OpenAI-compatible \u2014 own adapter.\n"
        "Pattern: Adapter.");
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<BedrockProvider> v, nb::object model, nb::object region,
           nb::object aws_access_key_id, nb::object aws_secret_access_key, nb::kwargs extras) {
            nb::object resolved = is_empty(model) ? nb::getattr(v.h, "DEFAULT_MODEL") : model;
            kx::infrastructure::construct<BedrockProvider, Alias>(
                v, std::move(resolved), std::move(region),
                is_empty(aws_access_key_id) ? nb::none() : aws_access_key_id,
                is_empty(aws_secret_access_key) ? nb::none() : aws_secret_access_key,
                std::move(extras));
        },
        "model"_a.none() = "", "region"_a.none() = "us-east-1",
        "aws_access_key_id"_a.none() = "", "aws_secret_access_key"_a.none() = "", "kwargs"_a);
    cls.def("_get_session", [](BedrockProvider& p) { return get_session(p); });
    cls.def("_build_body", [](BedrockProvider&, nb::object messages) {
        return build_body(messages);
    }, "messages"_a.none());
    cls.attr("DEFAULT_MODEL") = BedrockProvider::DEFAULT_MODEL;
    cls.def_ro("_model", &BedrockProvider::model_);
    cls.def_ro("_region", &BedrockProvider::region_);
    cls.def_ro("_aws_access_key_id", &BedrockProvider::aws_access_key_id_);
    cls.def_ro("_aws_secret_access_key", &BedrockProvider::aws_secret_access_key_);
    cls.def_ro("_kwargs", &BedrockProvider::kwargs_);
    kx::interfaces::bind_llm_provider(cls);
    kx::set_all(m, {"BedrockProvider"});
    kx::registry::llm().attr("register")("bedrock", cls);
}
