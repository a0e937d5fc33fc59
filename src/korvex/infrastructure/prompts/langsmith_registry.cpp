// korvex.infrastructure.prompts.langsmith_registry: LangSmithPromptRegistry, prompt templates
// pulled by name from the LangSmith prompt hub and kept in a read-through cache for the life of
// the registry. The langsmith client library is imported by the constructor, never when the
// module loads. A pull blocks the caller's thread (the event loop's, when a stage calls); its
// ordinary errors become Err(PromptError) with the key taken out of the text, interrupts pass.
// GIL held throughout.
#include "domain/entities/records.hpp"
#include "infrastructure/hosted.hpp"
#include "infrastructure/kit/hosted.hpp"
#include "runtime/call.hpp"
#include "runtime/failure.hpp"
#include "runtime/gc.hpp"
#include "runtime/module.hpp"
#include "shared/errors.hpp"
#include "shared/result.hpp"

namespace kx::prompts {

struct LangSmithPromptRegistry {
    nb::object client_;             ///< langsmith.Client, made by the constructor, never closed
    nb::object cache_;              ///< dict name -> PromptTemplate; entries never expire
    kx::kit::Secrets secrets_;      ///< the API key, only to take it out of failure texts

    nb::object get(nb::handle name) {
        PyObject* found = PyDict_GetItemWithError(cache_.ptr(), name.ptr());
        if (found) return kx::ok(nb::handle(found));
        if (PyErr_Occurred()) throw nb::python_error();
        kx::Outcome pulled = kx::capture([&] {
            nb::object prompt = kx::call_method(client_, KX_ID(pull_prompt), name);
            nb::object text = nb::hasattr(prompt, "template") ? kx::attr(prompt, KX_ID(template))
                                                              : nb::object(nb::str(prompt));
            nb::object tmpl = kx::call(nb::handle(kx::entities::prompt_template_type()),
                                       kx::kw("name", name), kx::kw("template", text));
            if (PyDict_SetItem(cache_.ptr(), name.ptr(), tmpl.ptr()) != 0)
                throw nb::python_error();
            return tmpl;
        });
        if (pulled) return kx::ok(pulled.value);
        return kx::port_err(kx::errors::PromptError, "LangSmith lookup failed for '" +
                                                         kx::to_text(name) + "': " +
                                                         secrets_.text_of(pulled.error));
    }

    void register_(nb::handle tmpl) {
        nb::object name = kx::attr(tmpl, KX_ID(name));
        if (PyDict_SetItem(cache_.ptr(), name.ptr(), tmpl.ptr()) != 0) throw nb::python_error();
    }
};

} // namespace kx::prompts

KX_MODULE(korvex_infrastructure_prompts_langsmith_registry) {
    using kx::prompts::LangSmithPromptRegistry;
    using namespace nb::literals;
    using Gc = kx::GcSlots<LangSmithPromptRegistry, &LangSmithPromptRegistry::client_,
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
                nb::object Client = kx::kit::import_entry("langsmith", "Client", "langsmith",
                                                          "LangSmithPromptRegistry");
                nb::object key = kx::infrastructure::key_or_none(api_key);
                nb::object client = kx::call(Client, kx::kw("api_key", key));
                // the key given, or the one the client found in its own settings
                kx::kit::Secrets secrets{key};
                if (nb::hasattr(client, "api_key")) secrets.add(client.attr("api_key"));
                new (self) LangSmithPromptRegistry{client, nb::dict(), std::move(secrets)};
            },
            "api_key"_a.none() = "", "cache_ttl_seconds"_a.none() = 300)
        .def("get", &LangSmithPromptRegistry::get, "name"_a.none(),
             "Return Ok(PromptTemplate) for name, pulled from LangSmith on the first request "
             "and cached, or Err(PromptError) when the pull fails.")
        .def("register", &LangSmithPromptRegistry::register_, "template"_a.none(),
             "Cache template under its own name, replacing any of that name; nothing is sent "
             "to LangSmith. Returns None.")
        .def_prop_ro("_client", [](LangSmithPromptRegistry& r) { return r.client_; })
        .def_prop_ro("_cache", [](LangSmithPromptRegistry& r) { return r.cache_; });
    kx::set_all(m, {"LangSmithPromptRegistry"});
}
