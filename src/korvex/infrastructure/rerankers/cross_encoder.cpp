// korvex.infrastructure.rerankers.cross_encoder: CrossEncoderReranker, chunks reordered by the
// scores of a cross-encoder model run in the process. sentence_transformers is imported, and the
// model built, by the first scoring job on the reranker's one worker; the constructor and the
// module touch neither. Ordering, cut and threshold run on the event loop over plain doubles.
// Registered as "cross-encoder".
#include "domain/interfaces/reranker.hpp"
#include "infrastructure/model_support.hpp"
#include "infrastructure/overridable.hpp"
#include "infrastructure/rerankers/ranking.hpp"
#include "runtime/module.hpp"
#include "shared/errors.hpp"
#include "shared/registry.hpp"
#include "shared/result.hpp"

#include <vector>

namespace kx::rerankers {
namespace {
namespace nb = nanobind;
using namespace nb::literals;

constexpr const char* kDefaultModel = "cross-encoder/ms-marco-MiniLM-L-6-v2";

/// A number as a double (float(), without its string parsing); TypeError for anything else.
double as_double(nb::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return d;
}

/// `top_n` as the bound of a slice `[:top_n]` over `count` items: None keeps all; anything
/// without __index__ raises the interpreter's TypeError.
long long slice_bound(nb::handle top_n, long long count) {
    if (top_n.is_none()) return count;
    nb::object index = nb::steal(PyNumber_Index(top_n.ptr()));
    if (!index.is_valid()) {
        PyErr_Clear();
        kx::raise(PyExc_TypeError,
                  "slice indices must be integers or None or have an __index__ method");
    }
    Py_ssize_t k = PyNumber_AsSsize_t(index.ptr(), nullptr);
    if (k == -1 && PyErr_Occurred()) throw nb::python_error();
    return k;
}

struct CrossEncoderReranker : kx::interfaces::BaseReranker {
    nb::object model_name_; ///< `_model_name`, handed to CrossEncoder unchanged
    nb::object device_;     ///< `_device`, handed to CrossEncoder as `device`
    /// `_model`: None until a load succeeds; written once, only on the worker thread.
    nb::object model_;
    /// `_executor`: the one-worker pool that runs every load and scoring of this reranker.
    nb::object executor_;

    CrossEncoderReranker(nb::object model_name, nb::object device)
        : model_name_(std::move(model_name)), device_(std::move(device)), model_(nb::none()),
          executor_(kx::infrastructure::make_pool()) {}

    /// `_load`, on the worker: the model, built by the first call that succeeds.
    nb::object load() {
        if (!model_.is_none()) return model_;
        nb::object cls = kx::infrastructure::import_entry("sentence_transformers", "CrossEncoder",
                                                 "sentence-transformers", "CrossEncoderReranker");
        nb::object built = cls(model_name_, "device"_a = device_);
        model_ = built;
        return built;
    }

    /// `_score_sync`, on the worker: one predict over all pairs, as a list of floats.
    nb::object score_sync(nb::handle self, nb::handle pairs) {
        nb::object model = self.attr("_load")();
        nb::object scores = model.attr("predict")(pairs).attr("tolist")();
        nb::list out;
        for (nb::handle s : scores) {
            PyObject* f = PyNumber_Float(s.ptr());
            if (!f) throw nb::python_error();
            out.append(nb::steal(f));
        }
        return out;
    }

    Task<nb::object> arerank(nb::object query, nb::object chunks, nb::object top_n,
                             nb::object score_threshold) override {
        return rerank(nb::find(this), executor_, std::move(query), std::move(chunks),
                      std::move(top_n), std::move(score_threshold));
    }

    static Task<nb::object> rerank(nb::object self, nb::object executor, nb::object query,
                                   nb::object chunks, nb::object top_n,
                                   nb::object score_threshold) {
        kx::errors::load();
        std::vector<nb::object> items;
        for (nb::handle c : chunks)
            items.push_back(nb::borrow(c));
        if (items.empty()) co_return kx::ok(nb::list());

        nb::list pairs;
        for (const nb::object& c : items)
            pairs.append(nb::make_tuple(query, c.attr("content")));

        nb::object scored =
            co_await kx::infrastructure::run_job(std::move(executor), std::move(self), "_score_sync",
                                        std::move(pairs), kx::errors::RerankError);
        if (!kx::is_ok(scored)) co_return scored;
        nb::object scores = nb::borrow(kx::ok_value(scored));

        std::vector<double> values;
        for (nb::handle s : scores) {
            if (values.size() == items.size()) break;
            values.push_back(as_double(s));
        }
        const double threshold = as_double(score_threshold);
        const long long limit = slice_bound(top_n, (long long)values.size());
        nb::list out;
        for (size_t i : best_first(values, limit, threshold))
            out.append(items[i].attr("with_score")(values[i]));
        co_return kx::ok(out);
    }
};

} // namespace
} // namespace kx::rerankers

KX_MODULE(korvex_infrastructure_rerankers_cross_encoder) {
    using namespace kx::rerankers;
    using namespace nb::literals;
    using Reranker = CrossEncoderReranker;
    using Alias = kx::infrastructure::OverridableReranker<Reranker>;
    kx::import("korvex.domain.interfaces.reranker");

    nb::class_<Reranker, kx::interfaces::BaseReranker, Alias> cls(
        m, "CrossEncoderReranker",
        "Reranker over a local cross-encoder model (sentence-transformers CrossEncoder).\n"
        "SRP: scores (query, chunk) pairs and re-orders chunks best first. Does NOT retrieve.\n"
        "Model loads lazily on first call; blocking inference runs in a threadpool.\n"
        "Pattern: Adapter.");
    // `model` and `api_key` are the options a configuration document passes to every reranker:
    // a non-empty `model` names the model; there is no key to use.
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<Reranker> v, nb::object model_name, nb::object device,
           nb::object model, nb::object /*api_key*/) {
            int named = model.is_none() ? 0 : PyObject_IsTrue(model.ptr());
            if (named < 0) throw nb::python_error();
            kx::infrastructure::construct<Reranker, Alias>(v, named ? model : model_name,
                                                    std::move(device));
        },
        "model_name"_a.none() = kDefaultModel, "device"_a.none() = "cpu", nb::kw_only(),
        "model"_a.none() = "", "api_key"_a.none() = "");
    cls.def_ro("_model_name", &Reranker::model_name_);
    cls.def_ro("_device", &Reranker::device_);
    cls.def_ro("_model", &Reranker::model_);
    cls.def_ro("_executor", &Reranker::executor_);
    cls.def("_load", &Reranker::load);
    cls.def(
        "_score_sync",
        [](nb::pointer_and_handle<Reranker> v, nb::handle pairs) {
            return v.p->score_sync(v.h, pairs);
        },
        "pairs"_a.none());
    kx::interfaces::bind_reranker(cls);
    kx::registry::reranker().attr("register")("cross-encoder", cls);
    kx::set_all(m, {"CrossEncoderReranker"});
}
