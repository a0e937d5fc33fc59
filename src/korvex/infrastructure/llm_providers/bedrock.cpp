// korvex.infrastructure.llm_providers.bedrock: BedrockProvider, Anthropic models on the Amazon
// Bedrock runtime through aioboto3 (invoke_model with a JSON body of its own). The provider
// holds configuration only: every ainvoke makes a new session and "bedrock-runtime" client and
// closes that client before it returns. aioboto3 is bound at the first call; a missing library
// is an Err of every call. astream yields the whole answer as one piece. The secret key never
// appears in an error text.
#include "infrastructure/kit/hosted.hpp"
#include "infrastructure/model_support.hpp"
#include "runtime/module.hpp"

#include <utility>

namespace kx::llm_providers {
namespace {
using namespace nb::literals;

struct BedrockProvider : kx::kit::HostedLLM {
    static constexpr kx::kit::AdapterInfo info{
        "BedrockProvider", "bedrock",
        "LLM adapter for AWS Bedrock (Claude on Bedrock).\n"
        "SRP: wraps aioboto3 bedrock-runtime. Not OpenAI-compatible \u2014 own adapter.\n"
        "Pattern: Adapter."};
    static constexpr const char* DEFAULT_MODEL = "anthropic.claude-3-5-sonnet-20241022-v2:0";

    nb::object model_;                 ///< `_model`: the modelId of every request
    nb::object region_;                ///< `_region`: region_name of the service client
    nb::object aws_access_key_id_;     ///< `_aws_access_key_id`: None when not given
    nb::object aws_secret_access_key_; ///< `_aws_secret_access_key`: None when not given
    nb::dict kwargs_;                  ///< `_kwargs`: accepted, read by no operation
    // No client_: every call opens its own.

    KX_PY_FIELDS(kx::kit::HostedLLM, model_, region_, aws_access_key_id_, aws_secret_access_key_,
                 kwargs_)

    BedrockProvider(nb::object model, nb::object region, nb::object key_id, nb::object secret,
                    nb::dict kwargs)
        : model_(std::move(model)), region_(std::move(region)),
          aws_access_key_id_(std::move(key_id)), aws_secret_access_key_(std::move(secret)),
          kwargs_(std::move(kwargs)) {
        secrets_.add(aws_secret_access_key_);
    }

    Task<nb::object> ainvoke(nb::object messages, nb::kwargs kwargs) override;
    nb::object astream(nb::object messages, nb::kwargs kwargs) override;
};

nb::object none_if_empty(nb::handle value) {
    return value.is_none() || !kx::truthy(value) ? nb::none() : nb::borrow(value);
}

/// A new aioboto3 Session, given the keys that are set and nothing else.
nb::object get_session(const BedrockProvider& p) {
    nb::object session =
        kx::kit::import_entry("aioboto3", "Session", "aioboto3", "BedrockProvider");
    nb::dict options;
    if (!p.aws_access_key_id_.is_none()) options["aws_access_key_id"] = p.aws_access_key_id_;
    if (!p.aws_secret_access_key_.is_none())
        options["aws_secret_access_key"] = p.aws_secret_access_key_;
    return kx::call_with(session, nb::handle(), options);
}

/// The request body as JSON text: anthropic_version, max_tokens, messages (role and content of
/// each non-system message), then system when the last system message's content is non-empty.
/// A non-system message without "role" or "content" raises the KeyError naming it.
nb::object build_body(nb::handle messages) {
    nb::object system = nb::str("");
    nb::list turns;
    nb::str role_key("role"), content_key("content");
    for (nb::handle message : nb::iter(messages)) {
        int has_role = PySequence_Contains(message.ptr(), role_key.ptr());
        if (has_role < 0) throw nb::python_error();
        if (has_role &&
            kx::infrastructure::item(message, role_key).equal(nb::str("system"))) {
            int has_content = PySequence_Contains(message.ptr(), content_key.ptr());
            if (has_content < 0) throw nb::python_error();
            system = has_content ? kx::infrastructure::item(message, content_key) : nb::str("");
            continue;
        }
        nb::dict turn;
        turn["role"] = kx::infrastructure::item(message, role_key);
        turn["content"] = kx::infrastructure::item(message, content_key);
        turns.append(turn);
    }
    nb::dict body;
    body["anthropic_version"] = "bedrock-2023-05-31";
    body["max_tokens"] = 4096;
    body["messages"] = turns;
    if (kx::truthy(system)) body["system"] = system;
    return kx::call(kx::attr(kx::import("json"), KX_ID(dumps)), body);
}

/// The answer of one invoke_model reply: content[0].text of its JSON body.
Task<nb::object> read_answer(nb::object reply) {
    nb::object reading = kx::call_method(kx::infrastructure::item(reply, "body"), KX_ID(read));
    nb::object raw = co_await reading;
    nb::object parsed = kx::call(kx::attr(kx::import("json"), KX_ID(loads)), raw);
    co_return kx::infrastructure::item(
        kx::infrastructure::at(kx::infrastructure::item(parsed, "content"), 0), "text");
}

Task<nb::object> invoke(nb::object self, nb::object messages) {
    const auto& p = nb::cast<const BedrockProvider&>(self);
    // Leaves the client context when the call is cancelled while it is open.
    kx::infrastructure::CloseOnDrop guard;
    auto open = [&] {
        nb::object session = kx::call_method(self, KX_ID(_get_session));
        return kx::call_method(session, KX_ID(client), "bedrock-runtime",
                               kx::kw(KX_ID(region_name), p.region_));
    };
    kx::Outcome context = co_await kx::attempt(open, false);
    if (!context) co_return p.port_err(context);
    auto enter = [&] { return kx::call_method(*context, KX_ID(__aenter__)); };
    kx::Outcome client = co_await kx::attempt(enter);
    if (!client) co_return p.port_err(client);
    guard.closer = kx::call(kx::attr(kx::import("functools"), KX_ID(partial)),
                            kx::attr(*context, KX_ID(__aexit__)), nb::none(), nb::none(),
                            nb::none());
    auto send = [&] {
        nb::object body = kx::call_method(self, KX_ID(_build_body), messages);
        return kx::call_method(*client, KX_ID(invoke_model), kx::kw(KX_ID(modelId), p.model_),
                               kx::kw(KX_ID(body), body),
                               kx::kw(KX_ID(contentType), "application/json"),
                               kx::kw(KX_ID(accept), "application/json"));
    };
    kx::Outcome reply = co_await kx::attempt(send);
    kx::Outcome text = reply;
    if (reply) text = co_await kx::attempt(read_answer(*reply));
    guard.disarm();
    auto leave = [&] {
        return kx::call_method(*context, KX_ID(__aexit__), nb::none(), nb::none(), nb::none());
    };
    kx::Outcome left = co_await kx::attempt(leave);
    if (!text) co_return p.port_err(text);
    if (!left) co_return p.port_err(left);
    co_return kx::ok(*text);
}

AsyncGen<nb::object> stream(nb::object self, nb::object messages, nb::object call_extras) {
    nb::object pending = kx::call_with(kx::attr(self, KX_ID(ainvoke)),
                                       nb::make_tuple(messages), call_extras);
    nb::object result = co_await pending;
    if (kx::is_err(result))
        kx::raise(kx::errors::GenerationError, kx::to_text(kx::attr(result, KX_ID(error))));
    co_yield kx::attr(result, KX_ID(value));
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
    auto cls = kx::kit::declare<BedrockProvider>(m);
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<BedrockProvider> v, nb::object model, nb::object region,
           nb::object aws_access_key_id, nb::object aws_secret_access_key, nb::kwargs extras) {
            nb::object resolved = none_if_empty(model).is_none()
                                      ? nb::getattr(v.h, "DEFAULT_MODEL")
                                      : model;
            kx::kit::construct<BedrockProvider>(v, std::move(resolved), std::move(region),
                                                none_if_empty(aws_access_key_id),
                                                none_if_empty(aws_secret_access_key),
                                                std::move(extras));
        },
        "model"_a.none() = "", "region"_a.none() = "us-east-1",
        "aws_access_key_id"_a.none() = "", "aws_secret_access_key"_a.none() = "", "kwargs"_a);
    cls.def("_get_session", [](BedrockProvider& p) { return get_session(p); });
    cls.def(
        "_build_body", [](BedrockProvider&, nb::object messages) { return build_body(messages); },
        "messages"_a.none());
    cls.attr("DEFAULT_MODEL") = BedrockProvider::DEFAULT_MODEL;
    cls.def_ro("_model", &BedrockProvider::model_);
    cls.def_ro("_region", &BedrockProvider::region_);
    cls.def_ro("_aws_access_key_id", &BedrockProvider::aws_access_key_id_);
    cls.def_ro("_aws_secret_access_key", &BedrockProvider::aws_secret_access_key_);
    cls.def_ro("_kwargs", &BedrockProvider::kwargs_);
}
