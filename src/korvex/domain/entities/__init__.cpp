// korvex.domain.entities: the domain records under one path. Loading it loads the record
// modules in order (chunk, document, query, config, response, prompt, route) and re-exports the
// very types they define; RerankerConfig stays in its own module.
#include "domain/entities/records.hpp"
#include "runtime/reexport.hpp"
#include "runtime/module.hpp"

namespace kx::entities::detail {

PyObject* define(nb::module_ m, const kx::rec::TypeSpec& spec) {
    nb::object type = kx::rec::make_type(spec);
    m.attr(spec.name) = type;
    return type.release().ptr();
}

PyObject* loaded(PyObject* const* slot, const char* module) {
    if (*slot) return *slot;
    if (kx::released()) {
        PyErr_Format(PyExc_RuntimeError, "the records of %s are gone: the interpreter is finalising",
                     module);
        throw nb::python_error();
    }
    kx::import(module);
    if (!*slot) {
        PyErr_Format(PyExc_RuntimeError, "module %s did not define its records", module);
        throw nb::python_error();
    }
    return *slot;
}

} // namespace kx::entities::detail

KX_MODULE(korvex_domain_entities) {
    kx::reexport(
        m, {
               {"korvex.domain.entities.chunk", {"Chunk"}},
               {"korvex.domain.entities.document", {"Document"}},
               {"korvex.domain.entities.query", {"Query", "MetadataFilter", "QueryContext"}},
               {"korvex.domain.entities.config",
                {"AgentConfig", "RetrievalConfig", "OutputConfig", "MemoryConfig", "OutputMode"}},
               {"korvex.domain.entities.response", {"AgentResponse"}},
               {"korvex.domain.entities.prompt", {"PromptTemplate"}},
               {"korvex.domain.entities.route", {"RouteDecision"}},
           });
}
