// korvex.infrastructure.llm_providers.openai_compatible: OpenAICompatibleProvider, the base of
// the services that speak the OpenAI chat-completions interface. It fills an empty model and
// endpoint from the class constants of the object's own class and hands over to OpenAIProvider;
// requests, replies and failures are OpenAIProvider's. Not registered under any name.
#include "infrastructure/llm_providers/openai_compatible.hpp"

namespace kx::llm_providers {

CompatibleArgs compatible_args(nb::handle self, nb::handle model, nb::handle api_key,
                               nb::handle base_url, nb::dict& extras) {
    CompatibleArgs a;
    a.model = is_empty(model) ? nb::getattr(self, "DEFAULT_MODEL") : nb::borrow(model);
    if (!is_empty(base_url))
        a.base_url = nb::borrow(base_url);
    else {
        nb::object fallback = nb::getattr(self, "BASE_URL");
        a.base_url = is_empty(fallback) ? nb::none() : fallback;
    }
    if (!is_empty(api_key))
        a.api_key = nb::borrow(api_key);
    else
        a.api_key = a.base_url.is_none() ? nb::object(nb::none()) : nb::object(nb::str(""));
    // `organization` is a client option of OpenAIProvider's, not a request option.
    a.organization = nb::none();
    if (PyObject* org = PyDict_GetItemString(extras.ptr(), "organization")) {
        a.organization = nb::borrow(org);
        if (PyDict_DelItemString(extras.ptr(), "organization") < 0) throw nb::python_error();
    }
    return a;
}

} // namespace kx::llm_providers

KX_MODULE(korvex_infrastructure_llm_providers_openai_compatible) {
    using namespace kx::llm_providers;
    using namespace nb::literals;
    kx::import("korvex.infrastructure.llm_providers.openai_provider");
    auto cls = kx::kit::declare<OpenAICompatibleProvider, OpenAIProvider>(m);
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<OpenAICompatibleProvider> v, nb::object model,
           nb::object api_key, nb::object base_url, nb::kwargs kwargs) {
            nb::dict extras = nb::borrow<nb::dict>(kwargs);
            construct_compatible<OpenAICompatibleProvider>(
                v, compatible_args(v.h, model, api_key, base_url, extras), extras);
        },
        "model"_a.none() = "", "api_key"_a.none() = "", "base_url"_a.none() = "", "kwargs"_a);
    cls.attr("DEFAULT_MODEL") = "";
    cls.attr("BASE_URL") = "";
}
