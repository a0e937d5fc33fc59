// korvex.infrastructure.embedders.huggingface_embedder: HuggingFaceEmbedder, texts to vectors
// with a transformers "feature-extraction" pipeline run in the process, one pipeline call per
// text, its token rows mean-pooled into one vector. transformers is imported, and the pipeline
// built, by the first job on the embedder's one worker; the constructor and the module touch
// neither. Registered as "huggingface".
#include "domain/interfaces/embedder.hpp"
#include "infrastructure/model_support.hpp"
#include "infrastructure/overridable.hpp"
#include "runtime/module.hpp"
#include "shared/errors.hpp"
#include "shared/registry.hpp"
#include "shared/result.hpp"

#include <algorithm>
#include <vector>

namespace kx::embedders {
namespace {
namespace nb = nanobind;
using namespace nb::literals;

/// The mean over `rows` (a sequence of equal-length number sequences), column by column, in
/// double precision; only the columns present in every row are pooled; no rows give [].
nb::object mean_pool(nb::handle rows) {
    nb::object seq = nb::steal(PySequence_Fast(rows.ptr(), "token rows must be a sequence"));
    if (!seq.is_valid()) throw nb::python_error();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    std::vector<double> sums;
    Py_ssize_t width = -1;
    for (Py_ssize_t r = 0; r < n; ++r) {
        nb::object row = nb::steal(
            PySequence_Fast(PySequence_Fast_GET_ITEM(seq.ptr(), r), "a token row must be a sequence"));
        if (!row.is_valid()) throw nb::python_error();
        const Py_ssize_t len = PySequence_Fast_GET_SIZE(row.ptr());
        width = width < 0 ? len : std::min(width, len);
        if ((Py_ssize_t)sums.size() < len) sums.resize(len, 0.0);
        for (Py_ssize_t d = 0; d < len; ++d) {
            double v = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(row.ptr(), d));
            if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
            sums[d] += v;
        }
    }
    nb::list out;
    for (Py_ssize_t d = 0; d < std::max<Py_ssize_t>(width, 0); ++d)
        out.append(nb::steal(PyFloat_FromDouble(sums[d] / (double)n)));
    return out;
}

struct HuggingFaceEmbedder : kx::interfaces::BaseEmbedder {
    nb::object model_name_; ///< `_model_name`, handed to the pipeline as `model`
    nb::object device_;     ///< `_device`, handed to the pipeline as `device`
    /// `_pipeline`: None until a load succeeds; written once, only on the worker thread.
    nb::object pipeline_;
    /// `_executor`: the one-worker pool that runs every load and encode of this embedder.
    nb::object executor_;

    HuggingFaceEmbedder(nb::object model_name, nb::object device)
        : model_name_(std::move(model_name)), device_(std::move(device)), pipeline_(nb::none()),
          executor_(kx::infrastructure::make_pool()) {}

    /// `_load`, on the worker: the pipeline, built by the first call that succeeds.
    nb::object load() {
        if (!pipeline_.is_none()) return pipeline_;
        // The install message names two packages: "Install 'transformers' and 'torch' ...".
        nb::object pipeline = kx::infrastructure::import_entry("transformers", "pipeline",
                                                      "transformers' and 'torch",
                                                      "HuggingFaceEmbedder");
        nb::object built = pipeline("feature-extraction", "model"_a = model_name_,
                                    "device"_a = device_);
        pipeline_ = built;
        return built;
    }

    /// `_encode_sync`, on the worker: one pipeline call per text, each mean-pooled at once.
    nb::object encode_sync(nb::handle self, nb::handle texts) {
        nb::object pipe = self.attr("_load")();
        nb::list vectors;
        for (nb::handle text : texts)
            vectors.append(mean_pool(kx::infrastructure::at(pipe(text), 0)));
        return vectors;
    }

    Task<nb::object> embed_documents(nb::object texts) override {
        return documents(nb::find(this), executor_, std::move(texts));
    }
    Task<nb::object> embed_query(nb::object text) override {
        return query(this, std::move(text));
    }

    static Task<nb::object> documents(nb::object self, nb::object executor, nb::object texts) {
        kx::errors::load();
        co_return co_await kx::infrastructure::run_job(std::move(executor), std::move(self), "_encode_sync",
                                              std::move(texts), kx::errors::EmbeddingError);
    }

    static Task<nb::object> query(kx::interfaces::BaseEmbedder* embedder, nb::object text) {
        nb::list batch;
        batch.append(text);
        nb::object result = co_await embedder->embed_documents(std::move(batch));
        if (!kx::is_ok(result)) co_return result;
        co_return kx::ok(kx::infrastructure::at(kx::ok_value(result), 0));
    }
};

int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    auto* e = nb::inst_ptr<HuggingFaceEmbedder>(self);
    Py_VISIT(e->pipeline_.ptr());
    Py_VISIT(e->executor_.ptr());
    return 0;
}

PyType_Slot slots[] = {{Py_tp_traverse, (void*)traverse}, {0, nullptr}};

} // namespace
} // namespace kx::embedders

KX_MODULE(korvex_infrastructure_embedders_huggingface_embedder) {
    using namespace kx::embedders;
    using namespace nb::literals;
    using Embedder = HuggingFaceEmbedder;
    using Alias = kx::infrastructure::OverridableEmbedder<Embedder>;
    kx::import("korvex.domain.interfaces.embedder");

    nb::class_<Embedder, kx::interfaces::BaseEmbedder, Alias> cls(
        m, "HuggingFaceEmbedder",
        "Local embedder using a HuggingFace transformers feature-extraction pipeline.\n"
        "SRP: converts texts to mean-pooled vectors. Does NOT store them.\n"
        "Pipeline loads lazily on first call; blocking inference runs in a threadpool.\n"
        "Pattern: Adapter.",
        nb::type_slots(slots));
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
        "model_name"_a.none() = "sentence-transformers/all-MiniLM-L6-v2",
        "device"_a.none() = "cpu", nb::kw_only(), "model"_a.none() = "",
        "api_key"_a.none() = "");
    cls.def_ro("_model_name", &Embedder::model_name_);
    cls.def_ro("_device", &Embedder::device_);
    cls.def_ro("_pipeline", &Embedder::pipeline_);
    cls.def_ro("_executor", &Embedder::executor_);
    cls.def("_load", &Embedder::load);
    cls.def(
        "_encode_sync",
        [](nb::pointer_and_handle<Embedder> v, nb::handle texts) {
            return v.p->encode_sync(v.h, texts);
        },
        "texts"_a.none());
    kx::interfaces::bind_embedder(cls);
    kx::registry::embedder().attr("register")("huggingface", cls);
    kx::set_all(m, {"HuggingFaceEmbedder"});
}
