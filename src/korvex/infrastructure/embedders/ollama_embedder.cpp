// korvex.infrastructure.embedders.ollama_embedder: OllamaEmbedder, texts to vectors through the
// /api/embeddings endpoint of a running Ollama server. The embedder holds no client: each
// operation imports httpx (a missing library is raised, not returned), opens one
// httpx.AsyncClient, posts one request per text in order and closes the client before it
// returns, on success, failure and cancellation alike. Registered as "ollama".
#include "application/wire.hpp"
#include "domain/interfaces/embedder.hpp"
#include "infrastructure/hosted.hpp"
#include "infrastructure/overridable.hpp"
#include "runtime/module.hpp"
#include "shared/errors.hpp"
#include "shared/registry.hpp"

#include <optional>

namespace kx::embedders {
namespace {
namespace nb = nanobind;
using namespace nb::literals;

struct OllamaEmbedder : kx::interfaces::BaseEmbedder {
    nb::object model_;    ///< `_model`, sent in every request body; fixed at construction
    nb::object base_url_; ///< `_base_url`, without trailing "/"; fixed at construction

    OllamaEmbedder(nb::object model, nb::object base_url)
        : model_(std::move(model)), base_url_(std::move(base_url)) {}

    Task<nb::object> embed_documents(nb::object texts) override {
        return documents(model_, base_url_, std::move(texts));
    }
    Task<nb::object> embed_query(nb::object text) override {
        return query(this, std::move(text));
    }

    static Task<nb::object> documents(nb::object model, nb::object base_url, nb::object texts) {
        kx::errors::load();
        nb::module_ httpx = kx::require_module("httpx", "httpx", "OllamaEmbedder");
        nb::object url = nb::steal(PyUnicode_Concat(base_url.ptr(), nb::str("/api/embeddings").ptr()));
        if (!url.is_valid()) throw nb::python_error();

        nb::object manager = httpx.attr("AsyncClient")();
        kx::infrastructure::Outcome entered = co_await kx::infrastructure::attempt(manager.attr("__aenter__")());
        if (!entered) co_return kx::infrastructure::err_from(kx::errors::EmbeddingError, entered.error);
        nb::object client = entered.value;

        nb::list vectors;
        nb::object failure;                      // an ordinary error: the result becomes Err
        std::optional<nb::python_error> escape;  // anything else: raised once the client closes
        try {
            nb::object items = nb::steal(PySequence_List(texts.ptr()));
            if (!items.is_valid()) throw nb::python_error();
            for (nb::handle text : items) {
                nb::dict body;
                body["model"] = model;
                body["prompt"] = text;
                nb::object response = co_await client.attr("post")(url, "json"_a = body);
                response.attr("raise_for_status")();
                vectors.append(kx::infrastructure::item(response.attr("json")(), "embedding"));
            }
        } catch (nb::python_error& e) {
            if (kx::infrastructure::is_ordinary(e))
                failure = nb::borrow(e.value());
            else
                escape.emplace(std::move(e));
        }

        nb::object raised = failure.is_valid() ? failure
                            : escape          ? nb::borrow(escape->value())
                                              : nb::object();
        nb::object exit_call;
        if (raised.is_valid()) {
            nb::object tb = nb::steal(PyException_GetTraceback(raised.ptr()));
            exit_call = manager.attr("__aexit__")(nb::handle((PyObject*)Py_TYPE(raised.ptr())),
                                                  raised, tb.is_valid() ? tb : nb::none());
        } else {
            exit_call = manager.attr("__aexit__")(nb::none(), nb::none(), nb::none());
        }
        kx::infrastructure::Outcome closed = co_await kx::infrastructure::attempt(std::move(exit_call));
        if (escape) throw std::move(*escape);
        if (failure.is_valid()) co_return kx::infrastructure::err_from(kx::errors::EmbeddingError, failure);
        if (!closed) co_return kx::infrastructure::err_from(kx::errors::EmbeddingError, closed.error);
        co_return kx::ok(vectors);
    }

    static Task<nb::object> query(kx::interfaces::BaseEmbedder* self, nb::object text) {
        nb::list batch;
        batch.append(text);
        nb::object result = co_await self->embed_documents(batch);
        if (!kx::application::is_ok(result)) co_return result;
        co_return kx::ok(kx::infrastructure::at(kx::ok_value(result), 0));
    }
};

} // namespace
} // namespace kx::embedders

KX_MODULE(korvex_infrastructure_embedders_ollama_embedder) {
    using namespace kx::embedders;
    using namespace nb::literals;
    using Embedder = OllamaEmbedder;
    using Alias = kx::infrastructure::OverridableEmbedder<Embedder>;
    kx::import("korvex.domain.interfaces.embedder");

    nb::class_<Embedder, kx::interfaces::BaseEmbedder, Alias> cls(
        m, "OllamaEmbedder",
        "Local embedder via Ollama's /api/embeddings HTTP endpoint.\n"
        "SRP: wraps Ollama embed into BaseEmbedder. Does NOT manage the Ollama process.\n"
        "Pattern: Adapter.",
        nb::type_slots(kx::application::GcSlots<Embedder, &Embedder::model_, &Embedder::base_url_>::slots));
    cls.attr("DEFAULT_MODEL") = "nomic-embed-text";
    // `api_key` and any other option of a configuration document are accepted and ignored.
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<Embedder> v, nb::object model, nb::object base_url,
           nb::kwargs) {
            nb::object chosen = kx::infrastructure::model_or_default(v.h, model);
            nb::object trimmed = base_url.attr("rstrip")("/");
            kx::infrastructure::construct<Embedder, Alias>(v, std::move(chosen), std::move(trimmed));
        },
        "model"_a.none() = "", "base_url"_a.none() = "http://localhost:11434", "kwargs"_a);
    cls.def_ro("_model", &Embedder::model_);
    cls.def_ro("_base_url", &Embedder::base_url_);
    kx::interfaces::bind_embedder(cls);
    kx::registry::embedder().attr("register")("ollama", cls);
    kx::set_all(m, {"OllamaEmbedder"});
}
