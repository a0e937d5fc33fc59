// korvex.infrastructure.embedders.openai_embedder: OpenAIEmbedder, texts to vectors through the
// OpenAI embeddings operation. The client (openai.AsyncOpenAI) is built by the constructor and
// held for the embedder's life; each operation is one awaited request on the caller's loop.
// Failures of the request or of reading its reply return Err(EmbeddingError). Registered as
// "openai".
#include "application/wire.hpp"
#include "domain/interfaces/embedder.hpp"
#include "infrastructure/hosted.hpp"
#include "infrastructure/overridable.hpp"
#include "runtime/module.hpp"
#include "shared/errors.hpp"
#include "shared/registry.hpp"

namespace kx::embedders {
namespace {
namespace nb = nanobind;
using namespace nb::literals;

struct OpenAIEmbedder : kx::interfaces::BaseEmbedder {
    nb::object model_;  ///< `_model`, sent with every request; fixed at construction
    nb::object client_; ///< `_client`, the AsyncOpenAI owned by this embedder; never closed

    OpenAIEmbedder(nb::object model, nb::object client)
        : model_(std::move(model)), client_(std::move(client)) {}

    /// `client.embeddings.create(model=..., input=texts)`, awaited.
    static Task<kx::infrastructure::Outcome> create(nb::object client, nb::object model, nb::object input) {
        nb::object call = client.attr("embeddings").attr("create")("model"_a = model,
                                                                    "input"_a = input);
        co_return co_await kx::infrastructure::attempt(std::move(call));
    }

    Task<nb::object> embed_query(nb::object text) override {
        return query(client_, model_, std::move(text));
    }
    Task<nb::object> embed_documents(nb::object texts) override {
        return documents(client_, model_, std::move(texts));
    }

    static Task<nb::object> query(nb::object client, nb::object model, nb::object text) {
        kx::errors::load();
        nb::list input;
        input.append(text);
        kx::infrastructure::Outcome reply = co_await create(std::move(client), std::move(model), input);
        if (!reply) co_return kx::infrastructure::err_from(kx::errors::EmbeddingError, reply.error);
        co_return kx::infrastructure::guarded(kx::errors::EmbeddingError, [&] {
            nb::object first = kx::infrastructure::at(reply.value.attr("data"), 0);
            return kx::ok(first.attr("embedding"));
        });
    }

    static Task<nb::object> documents(nb::object client, nb::object model, nb::object texts) {
        kx::errors::load();
        kx::infrastructure::Outcome reply = co_await create(std::move(client), std::move(model), texts);
        if (!reply) co_return kx::infrastructure::err_from(kx::errors::EmbeddingError, reply.error);
        co_return kx::infrastructure::guarded(kx::errors::EmbeddingError, [&] {
            nb::list vectors;
            for (nb::handle item : reply.value.attr("data"))
                vectors.append(item.attr("embedding"));
            return kx::ok(vectors);
        });
    }
};

} // namespace
} // namespace kx::embedders

KX_MODULE(korvex_infrastructure_embedders_openai_embedder) {
    using namespace kx::embedders;
    using namespace nb::literals;
    using Embedder = OpenAIEmbedder;
    using Alias = kx::infrastructure::OverridableEmbedder<Embedder>;
    kx::import("korvex.domain.interfaces.embedder");

    nb::class_<Embedder, kx::interfaces::BaseEmbedder, Alias> cls(
        m, "OpenAIEmbedder", "Embedder using OpenAI's text-embedding models. Pattern: Adapter.",
        nb::type_slots(kx::application::GcSlots<Embedder, &Embedder::model_, &Embedder::client_>::slots));
    cls.attr("DEFAULT_MODEL") = "text-embedding-3-small";
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<Embedder> v, nb::object model, nb::object api_key,
           nb::kwargs) {
            nb::module_ openai = kx::require_module("openai", "openai", "OpenAIEmbedder");
            nb::object chosen = kx::infrastructure::model_or_default(v.h, model);
            nb::object client =
                openai.attr("AsyncOpenAI")("api_key"_a = kx::infrastructure::key_or_none(api_key));
            kx::infrastructure::construct<Embedder, Alias>(v, std::move(chosen), std::move(client));
        },
        "model"_a.none() = "", "api_key"_a.none() = "", "kwargs"_a);
    cls.def_ro("_model", &Embedder::model_);
    cls.def_ro("_client", &Embedder::client_);
    kx::interfaces::bind_embedder(cls);
    kx::registry::embedder().attr("register")("openai", cls);
    kx::set_all(m, {"OpenAIEmbedder"});
}
