// korvex.application.agents.rag_agent: RAGAgent, which runs one query through a compiled graph
// and turns the outcome into an AgentResponse. An agent never changes after construction; its
// graph and configuration are shared by every call, also by calls running at the same time.
// A conversation thread's checkpoint is written after each completed run, but a run always
// starts from the state built for its own query: the agent runs the graph without a thread and
// saves the final state through the graph's own save step.
#include "application/wire.hpp"
#include "runtime/module.hpp"
#include "runtime/task.hpp"

namespace kx::wire {
namespace {

using namespace nanobind::literals;

struct RAGAgent {
    nb::object graph_;  ///< the compiled graph every query runs through; set once
    nb::object config_; ///< the AgentConfig placed in every run state; set once
};

/// The run state of one call: a new QueryContext and RAGState, the agent's own config.
nb::object build_state(nb::handle config, nb::handle query, nb::handle history) {
    static PyObject* query_context = nullptr;
    static PyObject* rag_state = nullptr;
    nb::object session_id = query.attr("session_id");
    nb::object hist = (!history.is_none() && truthy(history)) ? nb::borrow(history)
                                                             : nb::object(nb::list());
    nb::object ctx = cached(query_context, "korvex.domain.entities.query", "QueryContext")(
        "query"_a = query, "session_id"_a = session_id, "history"_a = hist);
    nb::object metadata_filter = query.attr("metadata_filter");
    return cached(rag_state, "korvex.application.graph.state", "RAGState")(
        "query_context"_a = ctx, "agent_config"_a = config, "metadata_filter"_a = metadata_filter);
}

nb::handle agent_response() {
    static PyObject* t = nullptr;
    return cached(t, "korvex.domain.entities.response", "AgentResponse");
}

/// Stores `state` as the thread's checkpoint the way the graph stores it at the end of a run.
Task<nb::object> save_thread(nb::object graph, nb::object state, nb::object thread_id) {
    nb::object saved = graph.attr("_save_checkpoint")(state, thread_id);
    co_await saved;
    co_return nb::none();
}

Task<nb::object> ainvoke(nb::object graph, nb::object config, nb::object query,
                         nb::object thread_id, nb::object history) {
    nb::object state = build_state(config, query, history);
    nb::object run = graph.attr("ainvoke")(state, "thread_id"_a = nb::none());
    nb::object result = co_await run;
    if (is_ok(result)) {
        nb::object final_state = result.attr("value");
        if (!thread_id.is_none()) co_await save_thread(graph, final_state, thread_id);
        co_return agent_response()("output"_a = final_state.attr("answer"),
                                   "structured"_a = final_state.attr("structured_answer"),
                                   "chunks"_a = final_state.attr("chunks"),
                                   "warnings"_a = final_state.attr("warnings"));
    }
    nb::object error = result.attr("error");
    nb::dict metadata;
    metadata["error"] = nb::str(error);
    co_return agent_response()("warnings"_a = nb::list(), "metadata"_a = metadata);
}

AsyncGen<nb::object> astream(nb::object graph, nb::object config, nb::object query,
                             nb::object thread_id, nb::object history) {
    nb::object state = build_state(config, query, history);
    nb::object stream = graph.attr("astream")(state, "thread_id"_a = nb::none());
    nb::object it = stream.attr("__aiter__")();
    nb::object last = state;
    while (true) {
        std::optional<nb::object> item = co_await kx::anext(it);
        if (!item) break;
        last = *item;
        co_yield std::move(*item);
    }
    if (!thread_id.is_none()) co_await save_thread(graph, last, thread_id);
}

using AgentGc = GcSlots<RAGAgent, &RAGAgent::graph_, &RAGAgent::config_>;

} // namespace
} // namespace kx::wire

KX_MODULE(korvex_application_agents_rag_agent) {
    using namespace kx::wire;
    using namespace nanobind::literals;
    for (const char* dep : {"korvex.shared.result", "korvex.domain.entities.query",
                            "korvex.domain.entities.response", "korvex.application.graph.state"})
        kx::import(dep);
    auto cls = nb::class_<RAGAgent>(
        m, "RAGAgent", nb::type_slots(AgentGc::slots),
        "Answers one query by running it through a compiled graph.\n\n"
        "Single responsibility: prepare the run state of a query and turn the outcome of the run "
        "into an AgentResponse; it does not build the graph.\n"
        "Pattern: Facade over a CompiledGraph.");
    cls.def(
           "__init__",
           [](RAGAgent* self, nb::object graph, nb::object config) {
               new (self) RAGAgent{std::move(graph), std::move(config)};
           },
           "graph"_a.none(), "config"_a.none())
        .def_prop_ro("_graph", [](RAGAgent& a) { return a.graph_; })
        .def_prop_ro("_config", [](RAGAgent& a) { return a.config_; });
    kx::def_async(
        cls, "ainvoke",
        [](RAGAgent& a, nb::object query, nb::object thread_id, nb::object history) {
            return ainvoke(a.graph_, a.config_, std::move(query), std::move(thread_id),
                           std::move(history));
        },
        "query"_a.none(), nb::kw_only(), "thread_id"_a.none() = nb::none(),
        "history"_a.none() = nb::none(),
        "Run the query through the graph and return an AgentResponse; a failed run is reported "
        "under metadata['error'].");
    cls.def(
        "astream",
        [](RAGAgent& a, nb::object query, nb::object thread_id, nb::object history) {
            return astream(a.graph_, a.config_, std::move(query), std::move(thread_id),
                           std::move(history));
        },
        "query"_a.none(), nb::kw_only(), "thread_id"_a.none() = nb::none(),
        "history"_a.none() = nb::none(),
        "Run the query through the graph, yielding a copy of the state after every node.");
    kx::set_all(m, {"RAGAgent"});
}
