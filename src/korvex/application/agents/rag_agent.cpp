// korvex.application.agents.rag_agent: RAGAgent, which runs one query through a compiled graph
// and turns the outcome into an AgentResponse. An agent never changes after construction; its
// graph and configuration are shared by every call, also by calls running at the same time.
// A conversation thread's checkpoint is written after each completed run, but a run always
// starts from the state built for its own query: the agent runs a CompiledGraph without a thread
// and saves the final state through the graph's own save step (after a stream read to its end, the
// last state handed to the consumer; a stream closed early saves nothing). Any other graph object
// is given the thread id by name and keeps its threads itself.
#include "application/graph/compiled.hpp"
#include "application/wire.hpp"
#include "runtime/module.hpp"
#include "runtime/task.hpp"

namespace kx::agents {
using namespace kx::application;
namespace {

using namespace nanobind::literals;

struct RAGAgent {
    nb::object graph_;  ///< the compiled graph every query runs through; set once
    nb::object config_; ///< the AgentConfig placed in every run state; set once
};

/// Interned names and keyword tuples, made on first use and kept for the process.
struct Names {
    PyObject *session_id, *metadata_filter, *ainvoke, *astream, *aiter, *value, *error, *answer,
        *structured_answer, *chunks, *warnings, *save_checkpoint;
    PyObject *context_kw, *state_kw, *response_kw, *failed_kw, *thread_kw;
    PyObject *query_context, *rag_state, *agent_response;
};

const Names& names() {
    static const Names* n = [] {
        auto* p = new Names{};
        p->session_id = kx::intern("session_id");
        p->metadata_filter = kx::intern("metadata_filter");
        p->ainvoke = kx::intern("ainvoke");
        p->astream = kx::intern("astream");
        p->aiter = kx::intern("__aiter__");
        p->value = kx::intern("value");
        p->error = kx::intern("error");
        p->answer = kx::intern("answer");
        p->structured_answer = kx::intern("structured_answer");
        p->chunks = kx::intern("chunks");
        p->warnings = kx::intern("warnings");
        p->save_checkpoint = kx::intern("_save_checkpoint");
        p->context_kw = kwnames({"query", "session_id", "history"});
        p->state_kw = kwnames({"query_context", "agent_config", "metadata_filter"});
        p->response_kw = kwnames({"output", "structured", "chunks", "warnings"});
        p->failed_kw = kwnames({"warnings", "metadata"});
        p->thread_kw = kwnames({"thread_id"});
        p->query_context = attr_of("korvex.domain.entities.query", "QueryContext").release().ptr();
        p->rag_state = attr_of("korvex.application.graph.state", "RAGState").release().ptr();
        p->agent_response =
            attr_of("korvex.domain.entities.response", "AgentResponse").release().ptr();
        return p;
    }();
    return *n;
}

/// The run state of one call: a new QueryContext and RAGState, the agent's own config.
nb::object build_state(nb::handle config, nb::handle query, nb::handle history) {
    const Names& n = names();
    nb::object session_id = get_attr(query, n.session_id);
    nb::object hist =
        (!history.is_none() && truthy(history)) ? nb::borrow(history) : nb::object(nb::list());
    nb::object ctx = vcall(n.query_context, {query, session_id, hist}, n.context_kw);
    nb::object metadata_filter = get_attr(query, n.metadata_filter);
    return vcall(n.rag_state, {ctx, config, metadata_filter}, n.state_kw);
}

/// True when the agent keeps the graph's threads itself: the graph is a CompiledGraph.
bool saves_for_graph(nb::handle graph) {
    return PyObject_TypeCheck(graph.ptr(), (PyTypeObject*)kx::graph::CompiledGraphType) != 0;
}

/// Stores `state` as the thread's checkpoint the way the graph stores it at the end of a run.
Task<nb::object> save_thread(nb::object graph, nb::object state, nb::object thread_id) {
    nb::object saved = vcall_method(graph, names().save_checkpoint, {state, thread_id}, nullptr);
    co_await saved;
    co_return nb::none();
}

Task<nb::object> ainvoke(nb::object graph, nb::object config, nb::object query,
                         nb::object thread_id, nb::object history) {
    const Names& n = names();
    nb::object state = build_state(config, query, history);
    const bool saves = saves_for_graph(graph);
    nb::object run =
        vcall_method(graph, n.ainvoke, {state, saves ? nb::none() : thread_id}, n.thread_kw);
    nb::object result = co_await run;
    if (is_ok(result)) {
        nb::object final_state = get_attr(result, n.value);
        if (saves && !thread_id.is_none()) co_await save_thread(graph, final_state, thread_id);
        nb::object answer = get_attr(final_state, n.answer);
        nb::object structured = get_attr(final_state, n.structured_answer);
        nb::object chunks = get_attr(final_state, n.chunks);
        nb::object warnings = get_attr(final_state, n.warnings);
        co_return vcall(n.agent_response, {answer, structured, chunks, warnings}, n.response_kw);
    }
    nb::object error = get_attr(result, n.error);
    nb::dict metadata;
    metadata["error"] = nb::str(error);
    co_return vcall(n.agent_response, {nb::list(), metadata}, n.failed_kw);
}

AsyncGen<nb::object> astream(nb::object graph, nb::object config, nb::object query,
                             nb::object thread_id, nb::object history) {
    const Names& n = names();
    nb::object state = build_state(config, query, history);
    const bool saves = saves_for_graph(graph);
    nb::object stream =
        vcall_method(graph, n.astream, {state, saves ? nb::none() : thread_id}, n.thread_kw);
    nb::object it = vcall_method(stream, n.aiter, {}, nullptr);
    nb::object last = state;
    while (true) {
        std::optional<nb::object> item = co_await kx::anext(it);
        if (!item) break;
        last = *item;
        co_yield std::move(*item);
    }
    if (saves && !thread_id.is_none()) co_await save_thread(graph, last, thread_id);
}

using AgentGc = GcSlots<RAGAgent, &RAGAgent::graph_, &RAGAgent::config_>;

} // namespace
} // namespace kx::agents

KX_MODULE(korvex_application_agents_rag_agent) {
    using namespace kx::agents;
    using namespace kx::application;
    using namespace nanobind::literals;
    for (const char* dep :
         {"korvex.shared.result", "korvex.domain.entities.query", "korvex.domain.entities.response",
          "korvex.application.graph.state", "korvex.application.graph.compiled"})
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
