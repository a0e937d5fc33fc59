// korvex.infrastructure.rerankers.cross_encoder: CrossEncoderReranker, chunks reordered by the
// scores of a cross-encoder model run in the process. sentence_transformers is imported, and the
// model built, by the first scoring job on the reranker's one worker; the constructor and the
// module touch neither. Ordering, cut and threshold run on the event loop over plain doubles.
// Registered as "cross-encoder".
#include "infrastructure/kit/model.hpp"
#include "infrastructure/rerankers/ranking.hpp"
#include "runtime/module.hpp"

#include <vector>

namespace kx::rerankers {
namespace {
namespace nb = nanobind;
using namespace nb::literals;

constexpr const char* kDefaultModel = "cross-encoder/ms-marco-MiniLM-L-6-v2";
constexpr const char* kDoc =
    "Reranker over a local cross-encoder model (sentence-transformers CrossEncoder).\n"
    "SRP: scores (query, chunk) pairs and re-orders chunks best first. Does NOT retrieve.\n"
    "Model loads lazily on first call; blocking inference runs in a threadpool.\n"
    "Pattern: Adapter.";

/// A number as a double (float(), without its string parsing); TypeError for anything else.
double as_double(nb::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return d;
}

/// `_score_sync(self, pairs)`, on the worker: one predict over all pairs with the model that
/// `self._load()` gives, as a list of floats.
nb::object score_sync(nb::handle self, nb::handle pairs) {
    nb::object model = kx::call_method(self, KX_ID(_load));
    nb::object scores = kx::call_method(kx::call_method(model, KX_ID(predict), pairs),
                                        KX_ID(tolist));
    nb::list out;
    for (nb::handle s : scores) {
        PyObject* f = PyNumber_Float(s.ptr());
        if (!f) throw nb::python_error();
        out.append(nb::steal(f));
    }
    return out;
}

struct CrossEncoderReranker : kx::kit::InProcess<kx::kit::Reranker> {
    static constexpr kx::kit::AdapterInfo info{"CrossEncoderReranker", "cross-encoder", kDoc};
    nb::object model_name_; ///< `_model_name`, handed to CrossEncoder unchanged
    nb::object device_;     ///< `_device`, handed to CrossEncoder as `device`

    KX_PY_FIELDS(InProcess, model_name_, device_)

    CrossEncoderReranker(nb::object model_name, nb::object device)
        : model_name_(std::move(model_name)), device_(std::move(device)) {}

    /// `_load`, on the worker: the model, built by the first call that succeeds.
    nb::object load() {
        return load_once([&] {
            nb::object cls = kx::kit::import_entry("sentence_transformers", "CrossEncoder",
                                                   "sentence-transformers", info.name);
            return kx::call(cls, model_name_, kx::kw(KX_ID(device), device_));
        });
    }

    Task<nb::object> arerank(nb::object query, nb::object chunks, nb::object top_n,
                             nb::object score_threshold) override {
        return rerank(nb::find(this), executor_, std::move(query), std::move(chunks),
                      std::move(top_n), std::move(score_threshold));
    }

    static Task<nb::object> rerank(nb::object self, nb::object executor, nb::object query,
                                   nb::object chunks, nb::object top_n,
                                   nb::object score_threshold) {
        std::vector<nb::object> items;
        for (nb::handle c : chunks) items.push_back(nb::borrow(c));
        if (items.empty()) co_return kx::ok(nb::list());

        nb::list pairs;
        for (const nb::object& c : items) pairs.append(nb::make_tuple(query, c.attr("content")));

        nb::object scored = co_await run(std::move(self), std::move(executor), "_score_sync",
                                         std::move(pairs));
        if (!kx::is_ok(scored)) co_return scored;

        std::vector<double> values;
        for (nb::handle s : kx::ok_value(scored)) {
            if (values.size() == items.size()) break;
            values.push_back(as_double(s));
        }
        const double threshold = as_double(score_threshold);
        const size_t limit = top_k_count(top_n, values.size());
        nb::list out;
        for (size_t i : best_first(values, (long long)limit, threshold))
            out.append(kx::call_method(items[i], KX_ID(with_score), values[i]));
        co_return kx::ok(out);
    }
};

} // namespace
} // namespace kx::rerankers

KX_MODULE(korvex_infrastructure_rerankers_cross_encoder) {
    using namespace kx::rerankers;
    using Reranker = CrossEncoderReranker;
    auto cls = kx::kit::declare<Reranker>(m);
    // `model` and `api_key` are the options a configuration document passes to every reranker:
    // a non-empty `model` names the model; there is no key to use.
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<Reranker> v, nb::object model_name, nb::object device,
           nb::object model, nb::object /*api_key*/) {
            bool named = !model.is_none() && kx::truthy(model);
            kx::kit::construct<Reranker>(v, named ? model : model_name, std::move(device));
        },
        "model_name"_a.none() = kDefaultModel, "device"_a.none() = "cpu", nb::kw_only(),
        "model"_a.none() = "", "api_key"_a.none() = "");
    cls.def_ro("_model_name", &Reranker::model_name_);
    cls.def_ro("_device", &Reranker::device_);
    cls.def_ro("_model", &Reranker::model_);
    cls.def_ro("_executor", &Reranker::executor_);
    cls.def("_load", &Reranker::load);
    cls.def("_score_sync", &kx::rerankers::score_sync, "pairs"_a.none());
}
