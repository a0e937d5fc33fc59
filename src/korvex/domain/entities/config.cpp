// korvex.domain.entities.config: the configuration of one agent (AgentConfig) with its parts
// RetrievalConfig, OutputConfig, MemoryConfig and the enum.Enum OutputMode. Plain mutable records;
// a left-out `retrieval` or `output` is a new record for each AgentConfig. Loading the module
// loads pydantic, whose model classes serve as OutputConfig.schema.
#include "domain/entities/records.hpp"
#include "runtime/module.hpp"

namespace kx::entities {
namespace {
PyObject* OutputMode = nullptr;      ///< set once when the module loads
PyObject* RetrievalConfig = nullptr; ///< set once when the module loads
PyObject* OutputConfig = nullptr;    ///< set once when the module loads
PyObject* MemoryConfig = nullptr;    ///< set once when the module loads
PyObject* AgentConfig = nullptr;     ///< set once when the module loads
constexpr const char* kModule = "korvex.domain.entities.config";
} // namespace

PyObject* output_mode_type() { return detail::loaded(&OutputMode, kModule); }
PyObject* retrieval_config_type() { return detail::loaded(&RetrievalConfig, kModule); }
PyObject* output_config_type() { return detail::loaded(&OutputConfig, kModule); }
PyObject* memory_config_type() { return detail::loaded(&MemoryConfig, kModule); }
PyObject* agent_config_type() { return detail::loaded(&AgentConfig, kModule); }

nb::object output_mode(const char* member) { return nb::handle(output_mode_type()).attr(member); }
} // namespace kx::entities

KX_MODULE(korvex_domain_entities_config) {
    namespace rec = kx::rec;
    using kx::entities::detail::define;
    using namespace nb::literals;
    nb::module_::import_("pydantic").attr("BaseModel");
    const char* module = kx::entities::kModule;

    nb::list members;
    members.append(nb::make_tuple("OFF", "off"));
    members.append(nb::make_tuple("ENFORCE", "enforce"));
    members.append(nb::make_tuple("BEST_EFFORT", "best_effort"));
    nb::object mode = nb::module_::import_("enum").attr("Enum")(
        "OutputMode", members, "module"_a = module, "qualname"_a = "OutputMode");
    mode.attr("__doc__") = "How strictly the answer is parsed into the output schema.";
    m.attr("OutputMode") = mode;
    kx::keep(&kx::entities::OutputMode, mode.release().ptr());

    kx::keep(&kx::entities::RetrievalConfig, define(m, rec::TypeSpec{module,
                                "RetrievalConfig",
                                {rec::with_default("top_k", nb::int_(20), "int"),
                                 rec::with_default("top_n", nb::int_(5), "int"),
                                 rec::with_default("score_threshold", nb::float_(0.45), "float"),
                                 rec::with_default("min_results", nb::int_(1), "int")}}));
    kx::keep(&kx::entities::OutputConfig, define(
        m,
        rec::TypeSpec{module,
                      "OutputConfig",
                      {rec::with_default("schema", nb::none(), "type[BaseModel] | None"),
                       rec::with_default("mode", kx::entities::output_mode("OFF"), "OutputMode")}}));
    kx::keep(&kx::entities::MemoryConfig, define(
        m,
        rec::TypeSpec{module,
                      "MemoryConfig",
                      {rec::with_default("summary_prompt", nb::str("memory-summarizer-v1"), "str"),
                       rec::with_default("max_turns_before_summary", nb::int_(6), "int")}}));
    kx::keep(&kx::entities::AgentConfig, define(
        m, rec::TypeSpec{
               module,
               "AgentConfig",
               {rec::required("name", "str"), rec::required("prompt_name", "str"),
                rec::with_factory("retrieval", nb::borrow(kx::entities::RetrievalConfig),
                                  "RetrievalConfig"),
                rec::with_factory("output", nb::borrow(kx::entities::OutputConfig), "OutputConfig"),
                rec::with_default("memory", nb::none(), "MemoryConfig | None"),
                rec::with_default("stream", nb::bool_(false), "bool"),
                rec::with_default("accept_agent_input", nb::bool_(false), "bool")}}));
    kx::set_all(m,
                {"OutputMode", "RetrievalConfig", "OutputConfig", "MemoryConfig", "AgentConfig"});
}
