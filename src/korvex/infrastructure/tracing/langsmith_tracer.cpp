// korvex.infrastructure.tracing.langsmith_tracer: LangSmithTracer, an observer that subscribes
// three handlers on a PipelineEventBus. The handlers complete at once and do nothing, so an
// attached tracer leaves every run as it was; the LangSmith client is made by the constructor
// (the library is imported then, never when the module loads) and is not used afterwards.
// GIL held throughout.
#include "infrastructure/hosted.hpp"
#include "infrastructure/kit/hosted.hpp"
#include "runtime/call.hpp"
#include "runtime/gc.hpp"
#include "runtime/module.hpp"
#include "runtime/task.hpp"

namespace kx::tracing {

struct LangSmithTracer {
    nb::object client_;  ///< langsmith.Client, made by the constructor, never closed
    nb::object project_; ///< the project name as given
};

namespace {

/// The three handlers: no effect, no suspension.
Task<nb::object> on_event(nb::object event) { co_return nb::none(); }

} // namespace
} // namespace kx::tracing

KX_MODULE(korvex_infrastructure_tracing_langsmith_tracer) {
    using kx::tracing::LangSmithTracer;
    using namespace nb::literals;
    using Gc = kx::GcSlots<LangSmithTracer, &LangSmithTracer::client_, &LangSmithTracer::project_>;
    nb::class_<LangSmithTracer> cls(
        m, "LangSmithTracer",
        "Tracer that observes pipeline events for LangSmith.\n\n"
        "Responsibility: subscribe handlers for node and graph events on an event bus.\n"
        "Pattern: Observer",
        nb::type_slots(Gc::slots));
    cls.def(
        "__init__",
        [](LangSmithTracer* self, nb::object project_name, nb::object api_key) {
            nb::object Client =
                kx::kit::import_entry("langsmith", "Client", "langsmith", "LangSmithTracer");
            nb::object client =
                kx::call(Client, kx::kw("api_key", kx::infrastructure::key_or_none(api_key)));
            new (self) LangSmithTracer{client, project_name};
        },
        "project_name"_a.none() = "korvex", "api_key"_a.none() = "");
    cls.def_prop_ro("_client", [](LangSmithTracer& t) { return t.client_; });
    cls.def_prop_ro("_project", [](LangSmithTracer& t) { return t.project_; });
    cls.def(
        "attach",
        [](LangSmithTracer& t, nb::handle bus) {
            nb::object self = nb::find(&t);
            nb::module_ events = kx::import("korvex.shared.events");
            nb::object subscribe = bus.attr("subscribe");
            subscribe(events.attr("NodeStarted"), self.attr("_on_node_started"));
            subscribe(events.attr("NodeCompleted"), self.attr("_on_node_completed"));
            subscribe(events.attr("GraphCompleted"), self.attr("_on_graph_completed"));
        },
        "bus"_a.none(),
        "Subscribe the tracer's handlers to NodeStarted, NodeCompleted and GraphCompleted on "
        "bus. Returns None.");
    for (const char* name : {"_on_node_started", "_on_node_completed", "_on_graph_completed"})
        kx::def_async(
            cls, name,
            [](LangSmithTracer&, nb::object event) { return kx::tracing::on_event(event); },
            "event"_a.none());
    kx::set_all(m, {"LangSmithTracer"});
}
