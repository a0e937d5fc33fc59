// korvex.infrastructure.embedders.ollama_embedder: OllamaEmbedder, texts to vectors through the
// /api/embeddings endpoint of a running Ollama server. The embedder holds no client: each
// operation imports httpx (a missing library is raised, not returned), opens one
// httpx.AsyncClient, posts one request per text in order and closes the client before it
// returns, on success, failure and cancellation alike. Registered as "ollama".
#include "infrastructure/hosted.hpp"
#include "infrastructure/kit/hosted.hpp"
#include "infrastructure/model_support.hpp"
#include "runtime/module.hpp"

#include <optional>

namespace kx::embedders {
namespace {
using namespace nb::literals;

constexpr const char* kDoc =
    "Local embedder via Ollama's /api/embeddings HTTP endpoint.\n"
    "SRP: wraps Ollama embed into BaseEmbedder. Does NOT manage the Ollama process.\n"
    "Pattern: Adapter.";

/// `manager.__aexit__(type, value, traceback)` for `raised`, or with three Nones.
nb::object exit_call(nb::handle manager, nb::handle raised) {
    if (!raised.is_valid())
        return kx::call_method(manager, KX_ID(__aexit__), nb::none(), nb::none(), nb::none());
    nb::object tb = nb::steal(PyException_GetTraceback(raised.ptr()));
    return kx::call_method(manager, KX_ID(__aexit__), nb::handle((PyObject*)Py_TYPE(raised.ptr())),
                           raised, tb.is_valid() ? tb : nb::none());
}

struct OllamaEmbedder : kx::kit::Embedder {
    static constexpr kx::kit::AdapterInfo info{"OllamaEmbedder", "ollama", kDoc};
    nb::object model_;    ///< `_model`, sent in every request body; fixed at construction
    nb::object base_url_; ///< `_base_url`, without trailing "/"; fixed at construction

    KX_PY_FIELDS(kx::kit::Embedder, model_, base_url_)

    OllamaEmbedder(nb::object model, nb::object base_url)
        : model_(std::move(model)), base_url_(std::move(base_url)) {}

    Task<nb::object> embed_documents(nb::object texts) override {
        nb::module_ httpx = kx::kit::import_client("httpx", "httpx", info.name);
        nb::object url =
            nb::steal(PyUnicode_Concat(base_url_.ptr(), nb::str("/api/embeddings").ptr()));
        if (!url.is_valid()) throw nb::python_error();

        nb::object manager = kx::call(kx::attr(httpx, KX_ID(AsyncClient)));
        kx::Outcome entered = co_await kx::attempt(kx::call_method(manager, KX_ID(__aenter__)));
        if (!entered) co_return port_err(entered);
        nb::object client = *entered;

        nb::list vectors;
        nb::object failure;                     // an ordinary error: the result becomes Err
        std::optional<nb::python_error> escape; // anything else: raised once the client closes
        try {
            nb::object items = nb::steal(PySequence_List(texts.ptr()));
            if (!items.is_valid()) throw nb::python_error();
            for (nb::handle text : items) {
                nb::dict body;
                body["model"] = model_;
                body["prompt"] = text;
                nb::object sent =
                    kx::call_method(client, KX_ID(post), url, kx::kw(KX_ID(json), body));
                nb::object response = co_await std::move(sent);
                kx::call_method(response, KX_ID(raise_for_status));
                nb::object decoded = kx::call_method(response, KX_ID(json));
                vectors.append(kx::infrastructure::item(decoded, "embedding"));
            }
        } catch (...) {
            try {
                failure = kx::caught();
            } catch (nb::python_error& e) { // caught() rethrows only what is not ordinary
                escape.emplace(std::move(e));
            }
        }

        nb::object raised = failure.is_valid() ? failure
                            : escape          ? nb::borrow(escape->value())
                                              : nb::object();
        kx::Outcome closed = co_await kx::attempt(exit_call(manager, raised));
        if (escape) throw std::move(*escape);
        if (failure.is_valid()) co_return port_err(failure);
        if (!closed) co_return port_err(closed);
        co_return kx::ok(vectors);
    }

    Task<nb::object> embed_query(nb::object text) override {
        return kx::kit::embed_query_by_batch(*this, std::move(text));
    }
};

} // namespace
} // namespace kx::embedders

KX_MODULE(korvex_infrastructure_embedders_ollama_embedder) {
    using kx::embedders::OllamaEmbedder;
    using namespace nb::literals;
    auto cls = kx::kit::declare<OllamaEmbedder>(m);
    cls.attr("DEFAULT_MODEL") = "nomic-embed-text";
    // `api_key` and any other option of a configuration document are accepted and ignored.
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<OllamaEmbedder> v, nb::object model, nb::object base_url,
           nb::kwargs) {
            nb::object chosen = kx::infrastructure::model_or_default(v.h, model);
            nb::object trimmed = kx::call_method(base_url, KX_ID(rstrip), "/");
            kx::kit::construct<OllamaEmbedder>(v, std::move(chosen), std::move(trimmed));
        },
        "model"_a.none() = "", "base_url"_a.none() = "http://localhost:11434", "kwargs"_a);
    cls.def_ro("_model", &OllamaEmbedder::model_);
    cls.def_ro("_base_url", &OllamaEmbedder::base_url_);
}
