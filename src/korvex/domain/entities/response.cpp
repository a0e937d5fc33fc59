// korvex.domain.entities.response: AgentResponse, what an agent run gives back. A plain mutable
// record holding model objects of the application's output schema without looking into them.
// Loading the module loads pydantic (the output schema's base model), as the library requires.
#include "domain/entities/records.hpp"
#include "runtime/module.hpp"

namespace kx::entities {
namespace {
PyObject* AgentResponse = nullptr; ///< set once when the module loads
} // namespace

PyObject* agent_response_type() {
    return detail::loaded(&AgentResponse, "korvex.domain.entities.response");
}
} // namespace kx::entities

KX_MODULE(korvex_domain_entities_response) {
    namespace rec = kx::rec;
    nb::module_::import_("pydantic").attr("BaseModel");
    nb::object dict = nb::borrow((PyObject*)&PyDict_Type);
    nb::object list = nb::borrow((PyObject*)&PyList_Type);
    kx::keep(&kx::entities::AgentResponse, kx::entities::detail::define(
        m, rec::TypeSpec{"korvex.domain.entities.response",
                         "AgentResponse",
                         {rec::with_default("output", nb::none(), "str | BaseModel | None"),
                          rec::with_default("structured", nb::none(), "BaseModel | None"),
                          rec::with_factory("chunks", list, "list[Chunk]"),
                          rec::with_factory("warnings", list, "list[PipelineWarning]"),
                          rec::with_factory("metadata", dict, "dict[str, Any]")},
                         false,
                         "The final output produced by a RAGAgent run."}));
    kx::set_all(m, {"AgentResponse"});
}
