// korvex.infrastructure.embedders.cohere_embedder: CohereEmbedder, texts to vectors through
// Cohere's embed operation (cohere.AsyncClientV2, built by the constructor and held for the
// embedder's life). One awaited request per call, always with input_type "search_document".
// The vectors are read from the reply's `embeddings.float_` (the client's current name),
// falling back to `embeddings.float`; failures return Err(EmbeddingError). Registered as
// "cohere".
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

/// The float vectors of an embed reply.
nb::object float_vectors(nb::handle reply) {
    nb::object embeddings = reply.attr("embeddings");
    if (nb::hasattr(embeddings, "float_")) return embeddings.attr("float_");
    return embeddings.attr("float");
}

struct CohereEmbedder : kx::interfaces::BaseEmbedder {
    nb::object model_;  ///< `_model`, sent with every request; fixed at construction
    nb::object client_; ///< `_client`, the AsyncClientV2 owned by this embedder; never closed

    CohereEmbedder(nb::object model, nb::object client)
        : model_(std::move(model)), client_(std::move(client)) {}

    Task<nb::object> embed_documents(nb::object texts) override {
        return documents(client_, model_, std::move(texts));
    }
    Task<nb::object> embed_query(nb::object text) override {
        return query(this, std::move(text));
    }

    static Task<nb::object> documents(nb::object client, nb::object model, nb::object texts) {
        kx::errors::load();
        nb::object call = client.attr("embed")("texts"_a = texts, "model"_a = model,
                                               "input_type"_a = "search_document");
        kx::infrastructure::Outcome reply = co_await kx::infrastructure::attempt(std::move(call));
        if (!reply) co_return kx::infrastructure::err_from(kx::errors::EmbeddingError, reply.error);
        co_return kx::infrastructure::guarded(kx::errors::EmbeddingError,
                                      [&] { return kx::ok(float_vectors(reply.value)); });
    }

    static Task<nb::object> query(kx::interfaces::BaseEmbedder* self, nb::object text) {
        nb::list batch;
        batch.append(text);
        nb::object result = co_await self->embed_documents(batch);
        if (!kx::application::is_ok(result)) co_return result;
        // A reply without a vector is an Err, not an exception.
        co_return kx::infrastructure::guarded(kx::errors::EmbeddingError, [&] {
            return kx::ok(kx::infrastructure::at(kx::ok_value(result), 0));
        });
    }
};

} // namespace
} // namespace kx::embedders

KX_MODULE(korvex_infrastructure_embedders_cohere_embedder) {
    using namespace kx::embedders;
    using namespace nb::literals;
    using Embedder = CohereEmbedder;
    using Alias = kx::infrastructure::OverridableEmbedder<Embedder>;
    kx::import("korvex.domain.interfaces.embedder");

    nb::class_<Embedder, kx::interfaces::BaseEmbedder, Alias> cls(
        m, "CohereEmbedder", "Embedder using Cohere's embed API. Pattern: Adapter.",
        nb::type_slots(kx::application::GcSlots<Embedder, &Embedder::model_, &Embedder::client_>::slots));
    cls.attr("DEFAULT_MODEL") = "embed-english-v3.0";
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<Embedder> v, nb::object model, nb::object api_key,
           nb::kwargs) {
            nb::object client = kx::infrastructure::cohere_client(api_key, "CohereEmbedder");
            nb::object chosen = kx::infrastructure::model_or_default(v.h, model);
            kx::infrastructure::construct<Embedder, Alias>(v, std::move(chosen), std::move(client));
        },
        "model"_a.none() = "", "api_key"_a.none() = "", "kwargs"_a);
    cls.def_ro("_model", &Embedder::model_);
    cls.def_ro("_client", &Embedder::client_);
    kx::interfaces::bind_embedder(cls);
    kx::registry::embedder().attr("register")("cohere", cls);
    kx::set_all(m, {"CohereEmbedder"});
}
