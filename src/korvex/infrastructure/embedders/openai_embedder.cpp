// korvex.infrastructure.embedders.openai_embedder: OpenAIEmbedder, texts to vectors through the
// OpenAI embeddings operation. The client (openai.AsyncOpenAI) is built by the constructor and
// held for the embedder's life; each operation is one awaited request on the caller's loop.
// Failures of the request or of reading its reply return Err(EmbeddingError), the key taken
// out of the text. Registered as "openai".
#include "infrastructure/hosted.hpp"
#include "infrastructure/kit/hosted.hpp"
#include "infrastructure/model_support.hpp"
#include "runtime/module.hpp"

namespace kx::embedders {
namespace {
using namespace nb::literals;

constexpr const char* kDoc = "Embedder using OpenAI's text-embedding models. Pattern: Adapter.";

struct OpenAIEmbedder : kx::kit::HostedEmbedder {
    static constexpr kx::kit::AdapterInfo info{"OpenAIEmbedder", "openai", kDoc};
    nb::object model_; ///< `_model`, sent with every request; fixed at construction

    KX_PY_FIELDS(kx::kit::HostedEmbedder, model_)

    OpenAIEmbedder(nb::object model, nb::object client, kx::kit::Secrets secrets)
        : model_(std::move(model)) {
        client_ = std::move(client);
        secrets_ = std::move(secrets);
    }

    /// `client.embeddings.create(model=_model, input=input)`, awaited.
    Task<kx::Outcome> create(nb::object input) {
        auto send = [&] {
            nb::object embeddings = kx::attr(client_, KX_ID(embeddings));
            return kx::call_method(embeddings, KX_ID(create), kx::kw(KX_ID(model), model_),
                                   kx::kw(KX_ID(input), input));
        };
        co_return co_await kx::attempt(send);
    }

    Task<nb::object> embed_query(nb::object text) override {
        nb::list input;
        input.append(text);
        kx::Outcome reply = co_await create(input);
        if (!reply) co_return port_err(reply);
        auto first = [&] {
            nb::object item = kx::infrastructure::at(kx::attr(*reply, KX_ID(data)), 0);
            return kx::attr(item, KX_ID(embedding));
        };
        kx::Outcome vector = kx::capture(first);
        if (!vector) co_return port_err(vector);
        co_return kx::ok(*vector);
    }

    Task<nb::object> embed_documents(nb::object texts) override {
        kx::Outcome reply = co_await create(texts);
        if (!reply) co_return port_err(reply);
        auto all = [&] {
            nb::list vectors;
            for (nb::handle item : kx::attr(*reply, KX_ID(data)))
                vectors.append(kx::attr(item, KX_ID(embedding)));
            return vectors;
        };
        kx::Outcome vectors = kx::capture(all);
        if (!vectors) co_return port_err(vectors);
        co_return kx::ok(*vectors);
    }
};

} // namespace
} // namespace kx::embedders

KX_MODULE(korvex_infrastructure_embedders_openai_embedder) {
    using kx::embedders::OpenAIEmbedder;
    using namespace nb::literals;
    auto cls = kx::kit::declare<OpenAIEmbedder>(m);
    cls.attr("DEFAULT_MODEL") = "text-embedding-3-small";
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<OpenAIEmbedder> v, nb::object model, nb::object api_key,
           nb::kwargs) {
            nb::module_ openai = kx::kit::import_client("openai", "openai", "OpenAIEmbedder");
            nb::object chosen = kx::infrastructure::model_or_default(v.h, model);
            nb::object client = kx::call(kx::attr(openai, KX_ID(AsyncOpenAI)),
                                         kx::kw(KX_ID(api_key),
                                                kx::infrastructure::key_or_none(api_key)));
            kx::kit::construct<OpenAIEmbedder>(v, std::move(chosen), std::move(client),
                                               kx::kit::Secrets{api_key});
        },
        "model"_a.none() = "", "api_key"_a.none() = "", "kwargs"_a);
    cls.def_ro("_model", &OpenAIEmbedder::model_);
    cls.def_ro("_client", &OpenAIEmbedder::client_);
}
