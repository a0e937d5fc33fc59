// korvex.application.factories: one factory per adapter kind, creating adapters by their
// registered names. The factories know no concrete adapter class and keep nothing: every call
// reads the kind's registry of AdapterRegistry anew, so what can be created is what is registered
// at the moment of the call.
#include "runtime/module.hpp"
#include "shared/registry.hpp"

namespace kx::application {
namespace {

using namespace nanobind::literals;

struct LLMFactory {};
struct EmbedderFactory {};
struct VectorStoreFactory {};
struct RerankerFactory {};
struct ChunkerFactory {};

template <class F>
void bind_factory(nb::module_ m, const char* name, nb::object (*registry)(), const char* doc) {
    nb::class_<F>(m, name, doc)
        .def(nb::init<>()) // a plain class: every operation is class-level, instances are inert
        .def_static(
            "create",
            [registry](nb::object adapter_name, nb::kwargs options) {
                return registry().attr("create")(adapter_name, **options);
            },
            "name"_a.none(), "options"_a,
            "Create the adapter registered under `name` with the given keyword options.")
        .def_static(
            "names", [registry]() { return registry().attr("names")(); },
            "The registered names, sorted.");
}

} // namespace
} // namespace kx::application

KX_MODULE(korvex_application_factories) {
    using namespace kx::application;
    namespace reg = kx::registry;
    kx::import("korvex.shared.registry");
    bind_factory<LLMFactory>(
        m, "LLMFactory", &reg::llm,
        "Creates BaseLLMProvider instances by name.\n\n"
        "Single responsibility: name resolution and instantiation. It does not know the concrete "
        "classes, which register themselves in the AdapterRegistry when their modules load.\n"
        "Pattern: Factory over a Registry.");
    bind_factory<EmbedderFactory>(m, "EmbedderFactory", &reg::embedder,
                                  "Creates BaseEmbedder instances by name (see LLMFactory).");
    bind_factory<VectorStoreFactory>(
        m, "VectorStoreFactory", &reg::vector_store,
        "Creates VectorStoreAdapter instances by name (see LLMFactory).");
    bind_factory<RerankerFactory>(m, "RerankerFactory", &reg::reranker,
                                  "Creates BaseReranker instances by name (see LLMFactory).");
    bind_factory<ChunkerFactory>(m, "ChunkerFactory", &reg::chunker,
                                 "Creates BaseChunker instances by name (see LLMFactory).");
    kx::set_all(m, {"LLMFactory", "EmbedderFactory", "VectorStoreFactory", "RerankerFactory",
                    "ChunkerFactory"});
}
