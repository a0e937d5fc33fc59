// korvex.application.stages.reranker: RerankerStage, the node that has a reranker reorder and cut
// the run's chunks and records each returned chunk's score. The override record, when given, is
// read at every run, so changes to it take effect at the next run.
#include "application/stages/node.hpp"
#include "application/stages/support.hpp"
#include "runtime/module.hpp"

namespace kx::stages {

class RerankerStage : public StageBase {
  public:
    RerankerStage(nb::object reranker, nb::object config)
        : reranker_(std::move(reranker)), config_(std::move(config)) {}

    Task<nb::object> run(nb::object state) override {
        nb::object chunks = attr(state, KX_ID(chunks));
        if (chunks.is_none() || !truthy(chunks)) co_return state;
        nb::object retrieval = attr(attr(state, KX_ID(agent_config)), KX_ID(retrieval));
        // The cut and the threshold always come from the same record.
        nb::handle settings = config_.is_none() ? nb::handle(retrieval) : nb::handle(config_);
        nb::object top_n = attr(settings, KX_ID(top_n));
        nb::object threshold = attr(settings, KX_ID(score_threshold));
        nb::object text = attr(attr(attr(state, KX_ID(query_context)), KX_ID(query)), KX_ID(text));
        static PyObject* keys_ = nullptr;
        PyObject* keys = kwnames(&keys_, {"query", "chunks", "top_n", "score_threshold"});
        nb::object pending =
            call_method(KX_ID(arerank), {reranker_, text, chunks, top_n, threshold}, keys);
        nb::object result = co_await pending;
        Outcome kind = outcome(result);
        if (kind == Outcome::ok) {
            nb::object ranked = payload(result, kind);
            // The scores are read before anything is written, so a malformed chunk leaves the
            // state as it was.
            nb::object scores = nb::steal(PyDict_New());
            nb::object it = nb::steal(PyObject_GetIter(ranked.ptr()));
            if (!it.is_valid()) throw nb::python_error();
            while (PyObject* c = PyIter_Next(it.ptr())) {
                nb::object chunk = nb::steal(c);
                nb::object id = attr(chunk, KX_ID(id));
                nb::object score = attr(chunk, KX_ID(score));
                if (PyDict_SetItem(scores.ptr(), id.ptr(), score.ptr()) != 0)
                    throw nb::python_error();
            }
            if (PyErr_Occurred()) throw nb::python_error();
            set_attr(state, KX_ID(chunks), ranked);
            set_attr(state, KX_ID(reranker_scores), scores);
        } else if (kind == Outcome::err) {
            add_warning(state, "Reranking failed: ", payload(result, kind), "RerankerStage");
        }
        co_return state;
    }

    /// BaseReranker; set once by the constructor, shared with whoever built it.
    nb::object reranker_;
    /// RerankerConfig or None; set once by the constructor, read (not copied) at every run.
    nb::object config_;
};

} // namespace kx::stages

KX_MODULE(korvex_application_stages_reranker) {
    using namespace kx::stages;
    kx::import("korvex.domain.entities.reranker_config"); // the stage's optional settings record
    auto cls = bind_stage<RerankerStage>(
        m, "RerankerStage",
        "Graph node that reranks the run's chunks and records their scores.\n\n"
        "SRP: reranking only; does NOT retrieve or generate. "
        "Pattern: Adapter (BaseReranker as a graph node).",
        nb::type_slots(
            kx::GcSlots<RerankerStage, &RerankerStage::reranker_, &RerankerStage::config_>::slots));
    cls.def(nb::init<nb::object, nb::object>(), nb::arg("reranker").none(),
            nb::arg("config").none() = nb::none())
        .def_ro("_reranker", &RerankerStage::reranker_)
        .def_ro("_config", &RerankerStage::config_);
    kx::set_all(m, {"RerankerStage"});
}
