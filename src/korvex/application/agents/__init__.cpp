// korvex.application.agents: RAGAgent and RAGAgentBuilder, loaded in this order.
#include "runtime/module.hpp"

KX_MODULE(korvex_application_agents) {
    m.attr("RAGAgent") = kx::import("korvex.application.agents.rag_agent").attr("RAGAgent");
    m.attr("RAGAgentBuilder") =
        kx::import("korvex.application.agents.rag_agent_builder").attr("RAGAgentBuilder");
    kx::set_all(m, {"RAGAgent", "RAGAgentBuilder"});
}
