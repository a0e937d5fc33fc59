// korvex.infrastructure.embedders.sentence_transformer: SentenceTransformerEmbedder, texts to
// vectors with a sentence-transformers model run in the process. sentence_transformers is
// imported, and the model built, by the first embedding job on the embedder's one worker; the
// constructor and the module touch neither. Registered as "sentence-transformer".
#include "domain/interfaces/embedder.hpp"
#include "infrastructure/model_support.hpp"
#include "infrastructure/overridable.hpp"
#include "runtime/module.hpp"
#include "shared/errors.hpp"
#include "shared/registry.hpp"
#include "shared/result.hpp"

namespace kx::embedders {
namespace {
namespace nb = nanobind;
using namespace nb::literals;

struct SentenceTransformerEmbedder : kx::interfaces::BaseEmbedder {
    nb::object model_name_; ///< `_model_name`, handed to SentenceTransformer unchanged
    nb::object device_;     ///< `_device`, handed to SentenceTransformer as `device`
    /// `_model`: None until a load succeeds; written once, only on the worker thread.
    nb::object model_;
    /// `_executor`: the one-worker pool that runs every load and encode of this embedder.
    nb::object executor_;

    SentenceTransformerEmbedder(nb::object model_name, nb::object device)
        : model_name_(std::move(model_name)), device_(std::move(device)), model_(nb::none()),
          executor_(kx::infrastructure::make_pool()) {}

    /// `_load`, on the worker: the model, built by the first call that succeeds.
    nb::object load() {
        if (!model_.is_none()) return model_;
        nb::object cls =
            kx::infrastructure::import_entry("sentence_transformers", "SentenceTransformer",
                                    "sentence-transformers", "SentenceTransformerEmbedder");
        nb::object built = cls(model_name_, "device"_a = device_);
        model_ = built;
        return built;
    }

    /// `_encode_sync`, on the worker: one encode of the whole batch, as nested lists of floats.
    nb::object encode_sync(nb::handle self, nb::handle texts) {
        nb::object model = self.attr("_load")();
        nb::object array = model.attr("encode")(texts, "convert_to_numpy"_a = true);
        return array.attr("tolist")();
    }

    Task<nb::object> embed_documents(nb::object texts) override {
        return documents(nb::find(this), executor_, std::move(texts));
    }
    Task<nb::object> embed_query(nb::object text) override {
        return query(nb::find(this), this, std::move(text));
    }

    static Task<nb::object> documents(nb::object self, nb::object executor, nb::object texts) {
        kx::errors::load();
        co_return co_await kx::infrastructure::run_job(std::move(executor), std::move(self), "_encode_sync",
                                              std::move(texts), kx::errors::EmbeddingError);
    }

    static Task<nb::object> query(nb::object self, kx::interfaces::BaseEmbedder* embedder,
                                  nb::object text) {
        nb::list batch;
        batch.append(text);
        nb::object result = co_await embedder->embed_documents(std::move(batch));
        if (!kx::is_ok(result)) co_return result;
        co_return kx::ok(kx::infrastructure::at(kx::ok_value(result), 0));
    }
};

} // namespace
} // namespace kx::embedders

KX_MODULE(korvex_infrastructure_embedders_sentence_transformer) {
    using namespace kx::embedders;
    using namespace nb::literals;
    using Embedder = SentenceTransformerEmbedder;
    using Alias = kx::infrastructure::OverridableEmbedder<Embedder>;
    kx::import("korvex.domain.interfaces.embedder");

    nb::class_<Embedder, kx::interfaces::BaseEmbedder, Alias> cls(
        m, "SentenceTransformerEmbedder",
        "Local embedder using sentence-transformers.\n"
        "SRP: converts texts to vectors with a SentenceTransformer model. Does NOT store them.\n"
        "Model loads lazily on first call; blocking encode runs in a threadpool.\n"
        "Pattern: Adapter.");
    // `model` and `api_key` are the options a configuration document passes to every embedder:
    // a non-empty `model` names the model; there is no key to use.
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<Embedder> v, nb::object model_name, nb::object device,
           nb::object model, nb::object /*api_key*/) {
            int named = model.is_none() ? 0 : PyObject_IsTrue(model.ptr());
            if (named < 0) throw nb::python_error();
            kx::infrastructure::construct<Embedder, Alias>(v, named ? model : model_name,
                                                          std::move(device));
        },
        "model_name"_a.none() = "all-MiniLM-L6-v2", "device"_a.none() = "cpu", nb::kw_only(),
        "model"_a.none() = "", "api_key"_a.none() = "");
    cls.def_ro("_model_name", &Embedder::model_name_);
    cls.def_ro("_device", &Embedder::device_);
    cls.def_ro("_model", &Embedder::model_);
    cls.def_ro("_executor", &Embedder::executor_);
    cls.def("_load", &Embedder::load);
    cls.def(
        "_encode_sync",
        [](nb::pointer_and_handle<Embedder> v, nb::handle texts) {
            return v.p->encode_sync(v.h, texts);
        },
        "texts"_a.none());
    kx::interfaces::bind_embedder(cls);
    kx::registry::embedder().attr("register")("sentence-transformer", cls);
    kx::set_all(m, {"SentenceTransformerEmbedder"});
}
