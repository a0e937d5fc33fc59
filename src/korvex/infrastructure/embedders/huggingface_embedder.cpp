// korvex.infrastructure.embedders.huggingface_embedder: HuggingFaceEmbedder, texts to vectors
// with a transformers "feature-extraction" pipeline run in the process, one pipeline call per
// text, its token rows mean-pooled into one vector. transformers is imported, and the pipeline
// built, by the first job on the embedder's one worker; the constructor and the module touch
// neither. Registered as "huggingface".
#include "infrastructure/kit/model.hpp"
#include "runtime/module.hpp"

#include <algorithm>
#include <vector>

namespace kx::embedders {
namespace {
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
        nb::object row = nb::steal(PySequence_Fast(PySequence_Fast_GET_ITEM(seq.ptr(), r),
                                                   "a token row must be a sequence"));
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

/// `_encode_sync(self, texts)`, on the worker: one call per text of the pipeline that
/// `self._load()` gives, each mean-pooled at once.
nb::object encode_sync(nb::handle self, nb::handle texts) {
    nb::object pipe = kx::call_method(self, KX_ID(_load));
    nb::list vectors;
    for (nb::handle text : texts)
        vectors.append(mean_pool(kx::infrastructure::at(kx::call(pipe, text), 0)));
    return vectors;
}

constexpr const char* kDoc =
    "Local embedder using a HuggingFace transformers feature-extraction pipeline.\n"
    "SRP: converts texts to mean-pooled vectors. Does NOT store them.\n"
    "Pipeline loads lazily on first call; blocking inference runs in a threadpool.\n"
    "Pattern: Adapter.";

struct HuggingFaceEmbedder : kx::kit::InProcess<kx::kit::Embedder> {
    static constexpr kx::kit::AdapterInfo info{"HuggingFaceEmbedder", "huggingface", kDoc};
    nb::object model_name_; ///< `_model_name`, handed to the pipeline as `model`
    nb::object device_;     ///< `_device`, handed to the pipeline as `device`

    KX_PY_FIELDS(InProcess, model_name_, device_)

    HuggingFaceEmbedder(nb::object model_name, nb::object device)
        : model_name_(std::move(model_name)), device_(std::move(device)) {}

    /// `_load`, on the worker: the pipeline (`_pipeline`), built by the first call that
    /// succeeds.
    nb::object load() {
        return load_once([&] {
            // The install message names two packages: "Install 'transformers' and 'torch' ...".
            nb::object pipeline = kx::kit::import_entry("transformers", "pipeline",
                                                        "transformers' and 'torch", info.name);
            return kx::call(pipeline, "feature-extraction", kx::kw(KX_ID(model), model_name_),
                            kx::kw(KX_ID(device), device_));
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

KX_MODULE(korvex_infrastructure_embedders_huggingface_embedder) {
    using kx::embedders::HuggingFaceEmbedder;
    using Embedder = HuggingFaceEmbedder;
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
        "model_name"_a.none() = "sentence-transformers/all-MiniLM-L6-v2",
        "device"_a.none() = "cpu", nb::kw_only(), "model"_a.none() = "",
        "api_key"_a.none() = "");
    cls.def_ro("_model_name", &Embedder::model_name_);
    cls.def_ro("_device", &Embedder::device_);
    cls.def_ro("_pipeline", &Embedder::model_);
    cls.def_ro("_executor", &Embedder::executor_);
    cls.def("_load", &Embedder::load);
    cls.def("_encode_sync", &kx::embedders::encode_sync, "texts"_a.none());
}
