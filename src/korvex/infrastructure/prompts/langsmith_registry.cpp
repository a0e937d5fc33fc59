// korvex.infrastructure.prompts.langsmith_registry: LangSmithPromptRegistry, prompt templates
// pulled by name from the LangSmith prompt hub and kept in a read-through cache for the life of
// the registry. The langsmith client library is imported by the constructor, never when the
// module loads. A pull blocks the caller's thread (the event loop's, when a stage calls); its
// ordinary errors become Err(PromptError), interrupts pass. GIL held throughout.
#include "application/wire.hpp"
#include "domain/entities/records.hpp"
#include "infrastructure/model_support.hpp"
#include "runtime/module.hpp"
#include "shared/errors.hpp"
#include "shared/result.hpp"

#include <string>

namespace kx::prompts {

struct LangSmithPromptRegistry {
    nb::object client_; ///< langsmith.Client, made by the constructor, never replaced or closed
    nb::object cache_;  ///< dict name -> PromptTemplate; entries never expire

    nb::object get(nb::handle name) {
        PyObject* found = PyDict_GetItemWithError(cache_.ptr(), name.ptr());
        if (found) return kx::ok(nb::handle(found));
        if (PyErr_Occurred()) throw nb::python_error();
        nb::object failure;
        try {
            nb::object prompt = client_.attr("pull_prompt")(name);
            nb::object text;
            if (nb::hasattr(prompt, "template"))
                text = prompt.attr("template");
            else
                text = nb::str(prompt);
            nb::object tmpl = nb::borrow(kx::entities::prompt_template_type())(
                nb::arg("name") = name, nb::arg("template") = text);
            if (PyDict_SetItem(cache_.ptr(), name.ptr(), tmpl.ptr()) != 0)
                throw nb::python_error();
            return kx::ok(tmpl);
        } catch (nb::python_error& e) {
            if (!kx::infrastructure::is_ordinary(e)) throw;
            failure = nb::borrow(e.value());
        }
        return kx::err(kx::make_error(kx::errors::PromptError,
                                      "LangSmith lookup failed for '" + kx::to_text(name) +
                                          "': " + without_key(kx::to_text(failure))));
    }

    /// `text` with the client's API key, wherever it appears whole, replaced by "***".
    std::string without_key(std::string text) const {
        PyObject* key = PyObject_GetAttrString(client_.ptr(), "api_key");
        if (!key) {
            PyErr_Clear();
            return text;
        }
        nb::object held = nb::steal(key);
        if (!PyUnicode_Check(key) || PyUnicode_GetLength(key) < 4) return text;
        std::string secret = kx::to_text(held);
        for (size_t at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at + 3))
            text.replace(at, secret.size(), "***");
        return text;
    }

    void register_(nb::handle tmpl) {
        nb::object name = tmpl.attr("name");
        if (PyDict_SetItem(cache_.ptr(), name.ptr(), tmpl.ptr()) != 0) throw nb::python_error();
    }
};

} // namespace kx::prompts

KX_MODULE(korvex_infrastructure_prompts_langsmith_registry) {
    using kx::prompts::LangSmithPromptRegistry;
    using namespace nb::literals;
    kx::errors::load();
    kx::result::load();
    using Gc = kx::application::GcSlots<LangSmithPromptRegistry, &LangSmithPromptRegistry::client_,
                                 &LangSmithPromptRegistry::cache_>;
    nb::class_<LangSmithPromptRegistry>(
        m, "LangSmithPromptRegistry",
        "Prompt registry backed by the LangSmith prompt hub, with an in-memory cache.\n\n"
        "Responsibility: pull PromptTemplate records from LangSmith and cache them.\n"
        "Pattern: Strategy",
        nb::type_slots(Gc::slots))
        .def(
            "__init__",
            [](LangSmithPromptRegistry* self, nb::object api_key, nb::object cache_ttl_seconds) {
                nb::object Client = kx::infrastructure::import_entry("langsmith", "Client", "langsmith",
                                                            "LangSmithPromptRegistry");
                bool has_key = !api_key.is_none() && kx::application::truthy(api_key);
                nb::object client = Client("api_key"_a = has_key ? api_key : nb::none());
                new (self) LangSmithPromptRegistry{client, nb::dict()};
            },
            "api_key"_a.none() = "", "cache_ttl_seconds"_a.none() = 300)
        .def("get", &LangSmithPromptRegistry::get, "name"_a.none())
        .def("register", &LangSmithPromptRegistry::register_, "template"_a.none())
        .def_prop_ro("_client", [](LangSmithPromptRegistry& r) { return r.client_; })
        .def_prop_ro("_cache", [](LangSmithPromptRegistry& r) { return r.cache_; });
    kx::set_all(m, {"LangSmithPromptRegistry"});
}
