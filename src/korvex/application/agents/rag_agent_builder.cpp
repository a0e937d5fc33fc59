// korvex.application.agents.rag_agent_builder: RAGAgentBuilder, the fluent assembly of a
// RAGAgent from a compiled graph and settings. The builder holds references to what its setters
// were given and copies nothing; build() leaves it unchanged.
#include "domain/entities/records.hpp"
#include "runtime/call.hpp"
#include "runtime/gc.hpp"
#include "runtime/module.hpp"
#include "shared/errors.hpp"

namespace kx::agents {
namespace {

using namespace nanobind::literals;

// Each field holds the very object a setter or `__init__` put there, so a config the caller
// changes after passing it is seen by a later build; BuilderGc lists all nine so the garbage
// collector can traverse them.
struct RAGAgentBuilder {
    nb::object name_;         ///< agent name, or None until set
    nb::object prompt_;       ///< prompt name, or None until set
    nb::object pipeline_;     ///< compiled graph, or None until set
    // Made once per builder in `__init__`, so every agent built from one builder without a
    // `retrieval()` call gets this same RetrievalConfig object.
    nb::object retrieval_;    ///< RetrievalConfig; a builder's own default
    nb::object output_;       ///< OutputConfig; a builder's own default
    nb::object memory_;       ///< MemoryConfig or None
    // Passed to AgentConfig as given: `stream(None)` stores None, not False.
    nb::object stream_;       ///< streaming flag
    nb::object checkpointer_; ///< kept for the caller; reaches no agent
    nb::object event_bus_;    ///< kept for the caller; reaches no agent
};

using B = RAGAgentBuilder;
using BuilderGc = kx::GcSlots<B, &B::name_, &B::prompt_, &B::pipeline_, &B::retrieval_, &B::output_,
                              &B::memory_, &B::stream_, &B::checkpointer_, &B::event_bus_>;

// Only None counts as missing, so an empty-string name or prompt passes; `errors::load` runs first
// so ConfigError is available to `raise`.
nb::object build(B& b) {
    kx::errors::load();
    // Checks run name, then prompt, then pipeline; the first None one raises and the rest go
    // unchecked.
    if (b.name_.is_none()) kx::raise(kx::errors::ConfigError, "RAGAgentBuilder requires a name.");
    if (b.prompt_.is_none())
        kx::raise(kx::errors::ConfigError, "RAGAgentBuilder requires a prompt name.");
    if (b.pipeline_.is_none())
        kx::raise(kx::errors::ConfigError, "RAGAgentBuilder requires a compiled pipeline/graph.");
    // The checkpointer and event bus are left out here, which is why their setters say the values
    // never reach the agent.
    nb::object config =
        kx::call(kx::entities::agent_config_type(), kx::kw(KX_ID(name), b.name_),
                 kx::kw(KX_ID(prompt_name), b.prompt_), kx::kw(KX_ID(retrieval), b.retrieval_),
                 kx::kw(KX_ID(output), b.output_), kx::kw(KX_ID(memory), b.memory_),
                 kx::kw(KX_ID(stream), b.stream_));
    // RAGAgent is looked up in its module at every build; the builder's fields are not reset, so
    // build can be called again for another agent over the same graph.
    return kx::call(kx::attr_of("korvex.application.agents.rag_agent", "RAGAgent"),
                    kx::kw(KX_ID(graph), b.pipeline_), kx::kw(KX_ID(config), config));
}

/// Binds a setter that stores its one argument in `member` and returns the builder itself.
template <nb::object B::*member>
void setter(nb::class_<B>& cls, const char* name, const char* param, const char* doc) {
    // `.none()` lets a setter store None, which for name, prompt or pipeline makes the next build
    // fail.
    cls.def(
        name,
        [](B& b, nb::object value) {
            // `member` is a template argument, so each bound setter writes one fixed field.
            b.*member = std::move(value);
            // `nb::find` returns the Python object already wrapping this builder, so chained calls
            // keep acting on the same instance.
            return nb::find(&b);
        },
        nb::arg(param).none(), doc);
}

} // namespace
} // namespace kx::agents

KX_MODULE(korvex_application_agents_rag_agent_builder) {
    using namespace kx::agents;
    using namespace nanobind::literals;
    kx::errors::load();
    kx::import("korvex.domain.entities.config");
    auto cls = nb::class_<B>(m, "RAGAgentBuilder", nb::type_slots(BuilderGc::slots),
                             "Assembles a RAGAgent step by step.\n\n"
                             "Single responsibility: collect an agent's name, prompt name, "
                             "compiled graph and settings, and check the required ones; it runs "
                             "no query and compiles no graph.\n"
                             "Pattern: Builder.");
    // The brace order must match the field order of RAGAgentBuilder, since aggregate
    // initialization assigns by position.
    cls.def("__init__", [](B* self) {
        nb::object retrieval = kx::call(kx::entities::retrieval_config_type());
        nb::object output = kx::call(kx::entities::output_config_type());
        // Name, prompt and pipeline start as None so build can tell they were never set; streaming
        // starts False.
        new (self) B{nb::none(), nb::none(), nb::none(),  retrieval, output,
                     nb::none(), nb::bool_(false), nb::none(), nb::none()};
    });
    setter<&B::name_>(cls, "name", "name",
                      "Set the agent's name (required). Returns the builder.");
    setter<&B::prompt_>(cls, "prompt", "prompt_name",
                        "Set the name of the system prompt the generator looks up (required). "
                        "Returns the builder.");
    setter<&B::pipeline_>(cls, "pipeline", "compiled",
                          "Set the CompiledGraph that answers the queries (required), as "
                          "PipelineBuilder.build or GraphBuilder.compile return it. Returns the "
                          "builder.");
    setter<&B::retrieval_>(cls, "retrieval", "config",
                           "Set the RetrievalConfig (default RetrievalConfig()). Returns the "
                           "builder.");
    setter<&B::output_>(cls, "output", "config",
                        "Set the OutputConfig: schema and mode of structured answers (default "
                        "OutputConfig()). Returns the builder.");
    setter<&B::memory_>(cls, "memory", "config",
                        "Set the MemoryConfig, or None for none (the default). Returns the "
                        "builder.");
    // Bound by hand rather than through `setter`, because its argument has a default: `stream()`
    // alone turns streaming on.
    cls.def(
        "stream",
        [](B& b, nb::object enabled) {
            b.stream_ = std::move(enabled);
            return nb::find(&b);
        },
        "enabled"_a.none() = true,
        "Turn streaming on or off (default off): when on, the generate node keeps the "
        "provider's stream in state.stream_gen. Returns the builder.");
    setter<&B::checkpointer_>(cls, "checkpointer", "cp",
                              "Record a checkpointer. Returns the builder.\n\n"
                              "The agent runs with the checkpointer its graph was compiled with "
                              "(PipelineBuilder.build or GraphBuilder.compile); this value does "
                              "not reach it.");
    setter<&B::event_bus_>(cls, "event_bus", "bus",
                           "Record an event bus. Returns the builder.\n\n"
                           "The agent publishes on the bus its graph was compiled with "
                           "(PipelineBuilder.build or GraphBuilder.compile); this value does "
                           "not reach it.");
    cls.def("build", &build, "Check the required values and return a new RAGAgent.");
    // `fields[i]` names the property for `members[i]`; the two arrays must stay in the same order,
    // and the loop bound of 9 must equal their length.
    const char* fields[] = {"_name",   "_prompt", "_pipeline",     "_retrieval", "_output",
                            "_memory", "_stream", "_checkpointer", "_event_bus"};
    nb::object B::*members[] = {&B::name_,   &B::prompt_, &B::pipeline_,     &B::retrieval_,
                                &B::output_, &B::memory_, &B::stream_, &B::checkpointer_,
                                &B::event_bus_};
    for (int i = 0; i < 9; ++i) {
        nb::object B::*mp = members[i];
        // The lambda captures the member pointer by value, so each property keeps its own field
        // after the loop moves on.
        cls.def_prop_ro(fields[i], [mp](B& b) { return b.*mp; });
    }
    kx::set_all(m, {"RAGAgentBuilder"});
}
