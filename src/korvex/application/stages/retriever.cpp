// korvex.application.stages.retriever: RetrieverStage, the node that fills the run state with the
// chunks a retriever finds for the query. A retriever's Err becomes a warning and an empty chunk
// list; an exception leaves run() before anything is written.
#include "application/stages/node.hpp"
#include "application/stages/support.hpp"
#include "runtime/module.hpp"

namespace kx::stages {

class RetrieverStage : public StageBase {
  public:
    explicit RetrieverStage(nb::object retriever) : retriever_(std::move(retriever)) {}

    Task<nb::object> run(nb::object state) override {
        nb::object query = attr(attr(state, KX_ID(query_context)), KX_ID(query));
        nb::object text = attr(query, KX_ID(text));
        nb::object top_k = attr(attr(attr(state, KX_ID(agent_config)), KX_ID(retrieval)), KX_ID(top_k));
        nb::object filter = attr(state, KX_ID(metadata_filter));
        static PyObject* keys_ = nullptr;
        PyObject* keys = kwnames(&keys_, {"query", "top_k", "metadata_filter"});
        nb::object pending = call_method(KX_ID(aretrieve), {retriever_, text, top_k, filter}, keys);
        nb::object result = co_await pending;
        Outcome kind = outcome(result);
        if (kind == Outcome::ok) {
            set_attr(state, KX_ID(chunks), payload(result, kind));
        } else if (kind == Outcome::err) {
            add_warning(state, "Retrieval failed: ", payload(result, kind), "RetrieverStage");
            set_attr(state, KX_ID(chunks), nb::list());
        }
        co_return state;
    }

    /// BaseRetriever; set once by the constructor, shared with whoever built it.
    nb::object retriever_;
};

} // namespace kx::stages

KX_MODULE(korvex_application_stages_retriever) {
    using namespace kx::stages;
    auto cls = bind_stage<RetrieverStage>(
        m, "RetrieverStage",
        "Graph node that retrieves the chunks for the query into the run state.\n\n"
        "SRP: retrieval only; does NOT rerank, generate or manage prompts. "
        "Pattern: Adapter (BaseRetriever as a graph node).",
        nb::type_slots(kx::GcSlots<RetrieverStage, &RetrieverStage::retriever_>::slots));
    cls.def(nb::init<nb::object>(), nb::arg("retriever").none())
        .def_ro("_retriever", &RetrieverStage::retriever_);
    kx::set_all(m, {"RetrieverStage"});
}
