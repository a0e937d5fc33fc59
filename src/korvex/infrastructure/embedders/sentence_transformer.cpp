// korvex.infrastructure.embedders.sentence_transformer: SentenceTransformerEmbedder, texts to
// vectors with a sentence-transformers model run in the process. sentence_transformers is
// imported, and the model built, by the first embedding job on the embedder's one worker; the
// constructor and the module touch neither. Registered as "sentence-transformer".
#include "infrastructure/kit/model.hpp"
#include "runtime/module.hpp"

namespace kx::embedders {
namespace {
using namespace nb::literals;

constexpr const char* kDoc =
    "Local embedder using sentence-transformers.\n"
    "SRP: converts texts to vectors with a SentenceTransformer model. Does NOT store them.\n"
    "Model loads lazily on first call; blocking encode runs in a threadpool.\n"
    "Pattern: Adapter.";

/// `_encode_sync(self, texts)`, on the worker: one encode of the whole batch through the model
/// that `self._load()` gives, as nested lists of floats.
nb::object encode_sync(nb::handle self, nb::handle texts) {
    nb::object model = kx::call_method(self, KX_ID(_load));
    nb::object array =
        kx::call_method(model, KX_ID(encode), texts, kx::kw(KX_ID(convert_to_numpy), true));
    return kx::call_method(array, KX_ID(tolist));
}

struct SentenceTransformerEmbedder : kx::kit::InProcess<kx::kit::Embedder> {
    static constexpr kx::kit::AdapterInfo info{"SentenceTransformerEmbedder",
                                               "sentence-transformer", kDoc};
    nb::object model_name_; ///< `_model_name`, handed to SentenceTransformer unchanged
    nb::object device_;     ///< `_device`, handed to SentenceTransformer as `device`

    KX_PY_FIELDS(InProcess, model_name_, device_)

    SentenceTransformerEmbedder(nb::object model_name, nb::object device)
        : model_name_(std::move(model_name)), device_(std::move(device)) {}

    /// `_load`, on the worker: the model, built by the first call that succeeds.
    nb::object load() {
        return load_once([&] {
            nb::object cls = kx::kit::import_entry("sentence_transformers", "SentenceTransformer",
                                                   "sentence-transformers", info.name);
            return kx::call(cls, model_name_, kx::kw(KX_ID(device), device_));
        });
    }

    Task<nb::object> embed_documents(nb::object texts) override {
        return run(nb::find(this), executor_, "_encode_sync", std::move(texts));
    }

    Task<nb::object> embed_query(nb::object text) override {
        return kx::kit::embed_query_by_batch(*this, std::move(text));
    }
};

} // namespace
} // namespace kx::embedders

KX_MODULE(korvex_infrastructure_embedders_sentence_transformer) {
    using Embedder = kx::embedders::SentenceTransformerEmbedder;
    using namespace nb::literals;
    auto cls = kx::kit::declare<Embedder>(m);
    // `model` and `api_key` are the options a configuration document passes to every embedder:
    // a non-empty `model` names the model; there is no key to use.
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<Embedder> v, nb::object model_name, nb::object device,
           nb::object model, nb::object /*api_key*/) {
            bool named = !model.is_none() && kx::truthy(model);
            kx::kit::construct<Embedder>(v, named ? model : model_name, std::move(device));
        },
        "model_name"_a.none() = "all-MiniLM-L6-v2", "device"_a.none() = "cpu", nb::kw_only(),
        "model"_a.none() = "", "api_key"_a.none() = "");
    cls.def_ro("_model_name", &Embedder::model_name_);
    cls.def_ro("_device", &Embedder::device_);
    cls.def_ro("_model", &Embedder::model_);
    cls.def_ro("_executor", &Embedder::executor_);
    cls.def("_load", &Embedder::load);
    cls.def("_encode_sync", &kx::embedders::encode_sync, "texts"_a.none());
}
