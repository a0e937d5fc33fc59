// korvex.application.stages.prompt_loader: PromptLoaderStage, a pre-flight node that checks that
// the agent's prompt exists in a registry and records a warning when the registry does not give
// it. It never suspends and keeps nothing: the generator looks the name up again on its own.
#include "application/stages/node.hpp"
#include "application/stages/support.hpp"
#include "runtime/module.hpp"

namespace kx::stages {

class PromptLoaderStage : public StageBase {
  public:
    explicit PromptLoaderStage(nb::object registry) : registry_(std::move(registry)) {}

    Task<nb::object> run(nb::object state) override {
        check(state);
        co_return state;
    }

    void check(nb::handle state) {
        nb::object name = attr(attr(state, KX_ID(agent_config)), KX_ID(prompt_name));
        nb::object result = call_method(KX_ID(get), {registry_, name});
        if (outcome(result) == Outcome::err)
            add_warning(state, "Prompt not found: ", payload(result, Outcome::err),
                        "PromptLoaderStage");
    }

    /// BasePromptRegistry; set once by the constructor, shared with whoever built it.
    nb::object registry_;
};

} // namespace kx::stages

KX_MODULE(korvex_application_stages_prompt_loader) {
    using namespace kx::stages;
    auto cls = bind_stage<PromptLoaderStage>(
        m, "PromptLoaderStage",
        "Graph node that checks that the agent's prompt exists in the registry.\n\n"
        "SRP: prompt pre-flight only; records a warning when the prompt is missing and keeps "
        "nothing. Pattern: Adapter (BasePromptRegistry as a graph node).",
        nb::type_slots(kx::GcSlots<PromptLoaderStage, &PromptLoaderStage::registry_>::slots));
    cls.def(nb::init<nb::object>(), nb::arg("registry").none())
        .def_ro("_registry", &PromptLoaderStage::registry_);
    kx::set_all(m, {"PromptLoaderStage"});
}
