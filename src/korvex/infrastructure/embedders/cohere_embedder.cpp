// korvex.infrastructure.embedders.cohere_embedder: CohereEmbedder, texts to vectors through
// Cohere's embed operation (cohere.AsyncClientV2, built by the constructor and held for the
// embedder's life). One awaited request per call, always with input_type "search_document".
// The vectors are read from the reply's `embeddings.float_` (the client's current name),
// falling back to `embeddings.float`; failures, and a query reply without a vector, return
// Err(EmbeddingError). Registered as "cohere".
#include "infrastructure/hosted.hpp"
#include "infrastructure/kit/hosted.hpp"
#include "infrastructure/model_support.hpp"
#include "runtime/module.hpp"

namespace kx::embedders {
namespace {
using namespace nb::literals;

constexpr const char* kDoc = "Embedder using Cohere's embed API. Pattern: Adapter.";

/// The float vectors of an embed reply.
nb::object float_vectors(nb::handle reply) {
    nb::object embeddings = kx::attr(reply, KX_ID(embeddings));
    if (nb::hasattr(embeddings, "float_")) return kx::attr(embeddings, KX_ID(float_));
    return kx::attr(embeddings, KX_ID(float));
}

struct CohereEmbedder : kx::kit::HostedEmbedder {
    static constexpr kx::kit::AdapterInfo info{"CohereEmbedder", "cohere", kDoc};
    nb::object model_; ///< `_model`, sent with every request; fixed at construction

    KX_PY_FIELDS(kx::kit::HostedEmbedder, model_)

    CohereEmbedder(nb::object model, nb::object client, kx::kit::Secrets secrets)
        : model_(std::move(model)) {
        client_ = std::move(client);
        secrets_ = std::move(secrets);
    }

    Task<nb::object> embed_documents(nb::object texts) override {
        auto send = [&] {
            return kx::call_method(client_, KX_ID(embed), kx::kw(KX_ID(texts), texts),
                                   kx::kw(KX_ID(model), model_),
                                   kx::kw(KX_ID(input_type), "search_document"));
        };
        kx::Outcome reply = co_await kx::attempt(send);
        if (!reply) co_return port_err(reply);
        auto read = [&] { return float_vectors(*reply); };
        kx::Outcome vectors = kx::capture(read);
        if (!vectors) co_return port_err(vectors);
        co_return kx::ok(*vectors);
    }

    Task<nb::object> embed_query(nb::object text) override {
        nb::list batch;
        batch.append(text);
        nb::object result = co_await embed_documents(batch); // a subclass's override included
        if (!kx::is_ok(result)) co_return result;
        auto first = [&] { return kx::infrastructure::at(kx::ok_value(result), 0); };
        kx::Outcome vector = kx::capture(first);
        if (!vector) co_return port_err(vector);
        co_return kx::ok(*vector);
    }
};

} // namespace
} // namespace kx::embedders

KX_MODULE(korvex_infrastructure_embedders_cohere_embedder) {
    using kx::embedders::CohereEmbedder;
    using namespace nb::literals;
    auto cls = kx::kit::declare<CohereEmbedder>(m);
    cls.attr("DEFAULT_MODEL") = "embed-english-v3.0";
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<CohereEmbedder> v, nb::object model, nb::object api_key,
           nb::kwargs) {
            nb::object client = kx::infrastructure::cohere_client(api_key, "CohereEmbedder");
            nb::object chosen = kx::infrastructure::model_or_default(v.h, model);
            kx::kit::construct<CohereEmbedder>(v, std::move(chosen), std::move(client),
                                               kx::kit::Secrets{api_key});
        },
        "model"_a.none() = "", "api_key"_a.none() = "", "kwargs"_a);
    cls.def_ro("_model", &CohereEmbedder::model_);
    cls.def_ro("_client", &CohereEmbedder::client_);
}
