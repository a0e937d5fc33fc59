// korvex.domain.interfaces.prompt_registry: BasePromptRegistry, the structural port of prompt
// registries (a runtime-checkable Protocol; the registries of the library derive from nothing).
// Both operations are synchronous; their declared bodies return None.
#include "runtime/module.hpp"
#include "runtime/port.hpp"

KX_MODULE(korvex_domain_interfaces_prompt_registry) {
    using namespace nb::literals;
    auto nothing = [](nb::handle, nb::handle) { return nb::none(); };
    m.attr("BasePromptRegistry") = kx::port::make_protocol(
        "korvex.domain.interfaces.prompt_registry", "BasePromptRegistry",
        "Contract for prompt registries.\n\n"
        "SRP: resolve a name to a PromptTemplate. Source is implementation detail.",
        {{"get", kx::port::method("get", nothing, "name"_a.none(),
                                  "Return Ok(PromptTemplate) or Err(PromptError).")},
         {"register", kx::port::method("register", nothing, "template"_a.none(),
                                       "Store the template under its own name.")}});
    kx::set_all(m, {"BasePromptRegistry"});
}
