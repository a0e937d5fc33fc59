// korvex.application.agents.rag_agent: RAGAgent, which runs one query through a compiled graph
// and turns the outcome into an AgentResponse. An agent never changes after construction; its
// graph and configuration are shared by every call, also by calls running at the same time.
// A conversation thread's checkpoint is written after each completed run, but a run always
// starts from the state built for its own query: the agent runs a CompiledGraph without a thread
// and saves the final state through the graph's own save step (after a stream read to its end, the
// last state handed to the consumer; a stream closed early saves nothing). Any other graph object
// is given the thread id by name and keeps its threads itself.
#include "application/graph/compiled.hpp"
#include "domain/entities/records.hpp"
#include "runtime/call.hpp"
#include "runtime/class_ref.hpp"
#include "runtime/gc.hpp"
#include "runtime/module.hpp"
#include "runtime/task.hpp"
#include "shared/result.hpp"

namespace kx::agents {
namespace {

using namespace nanobind::literals;

struct RAGAgent {
    nb::object graph_;  ///< the compiled graph every query runs through; set once
    nb::object config_; ///< the AgentConfig placed in every run state; set once
};

/// RAGState, taken from its module when this module loads.
kx::ClassRef rag_state_type{"korvex.application.agents.rag_agent"};

/// The run state of one call: a new QueryContext and RAGState, the agent's own config.
nb::object build_state(nb::handle config, nb::handle query, nb::handle history) {
    nb::object session_id = kx::attr(query, KX_ID(session_id));
    nb::object hist =
        (!history.is_none() && kx::truthy(history)) ? nb::borrow(history) : nb::object(nb::list());
    nb::object ctx = kx::call(kx::entities::query_context_type(), kx::kw(KX_ID(query), query),
                              kx::kw(KX_ID(session_id), session_id), kx::kw(KX_ID(history), hist));
    nb::object metadata_filter = kx::attr(query, KX_ID(metadata_filter));
    return kx::call(rag_state_type.get(), kx::kw(KX_ID(query_context), ctx),
                    kx::kw(KX_ID(agent_config), config),
                    kx::kw(KX_ID(metadata_filter), metadata_filter));
}

/// True when the agent keeps the graph's threads itself: the graph is a CompiledGraph.
bool saves_for_graph(nb::handle graph) {
    return PyObject_TypeCheck(graph.ptr(), (PyTypeObject*)kx::graph::CompiledGraphType) != 0;
}

/// Stores `state` as the thread's checkpoint the way the graph stores it at the end of a run.
Task<nb::object> save_thread(nb::object graph, nb::object state, nb::object thread_id) {
    nb::object saved = kx::call_method(graph, KX_ID(_save_checkpoint), state, thread_id);
    co_await saved;
    co_return nb::none();
}

Task<nb::object> ainvoke(nb::object graph, nb::object config, nb::object query,
                         nb::object thread_id, nb::object history) {
    nb::object state = build_state(config, query, history);
    const bool saves = saves_for_graph(graph);
    nb::object run = kx::call_method(graph, KX_ID(ainvoke), state,
                                     kx::kw(KX_ID(thread_id), saves ? nb::none() : thread_id));
    nb::object result = co_await run;
    PyObject* response = kx::entities::agent_response_type();
    if (kx::is_ok(result)) {
        nb::object final_state = kx::attr(result, KX_ID(value));
        if (saves && !thread_id.is_none()) co_await save_thread(graph, final_state, thread_id);
        nb::object answer = kx::attr(final_state, KX_ID(answer));
        nb::object structured = kx::attr(final_state, KX_ID(structured_answer));
        nb::object chunks = kx::attr(final_state, KX_ID(chunks));
        nb::object warnings = kx::attr(final_state, KX_ID(warnings));
        co_return kx::call(response, kx::kw(KX_ID(output), answer),
                           kx::kw(KX_ID(structured), structured), kx::kw(KX_ID(chunks), chunks),
                           kx::kw(KX_ID(warnings), warnings));
    }
    nb::object error = kx::attr(result, KX_ID(error));
    nb::dict metadata;
    metadata["error"] = nb::str(error);
    co_return kx::call(response, kx::kw(KX_ID(warnings), nb::list()),
                       kx::kw(KX_ID(metadata), metadata));
}

AsyncGen<nb::object> astream(nb::object graph, nb::object config, nb::object query,
                             nb::object thread_id, nb::object history) {
    nb::object state = build_state(config, query, history);
    const bool saves = saves_for_graph(graph);
    nb::object stream = kx::call_method(graph, KX_ID(astream), state,
                                        kx::kw(KX_ID(thread_id), saves ? nb::none() : thread_id));
    nb::object it = kx::call_method(stream, KX_ID(__aiter__));
    nb::object last = state;
    while (true) {
        std::optional<nb::object> item = co_await kx::anext(it);
        if (!item) break;
        last = *item;
        co_yield std::move(*item);
    }
    if (saves && !thread_id.is_none()) co_await save_thread(graph, last, thread_id);
}

using AgentGc = kx::GcSlots<RAGAgent, &RAGAgent::graph_, &RAGAgent::config_>;

} // namespace
} // namespace kx::agents

KX_MODULE(korvex_application_agents_rag_agent) {
    using namespace kx::agents;
    using namespace nanobind::literals;
    for (const char* dep :
         {"korvex.shared.result", "korvex.domain.entities.query", "korvex.domain.entities.response",
          "korvex.application.graph.state", "korvex.application.graph.compiled"})
        kx::import(dep);
    rag_state_type.set(kx::attr_of("korvex.application.graph.state", "RAGState").ptr());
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
