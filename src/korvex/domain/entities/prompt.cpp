// korvex.domain.entities.prompt: PromptTemplate, a named prompt text with placeholders. A plain
// mutable record; `format` fills the template with the interpreter's own str.format rules and
// errors (named arguments only; `variables` describes the placeholders and is never consulted).
#include "domain/entities/records.hpp"
#include "runtime/module.hpp"

namespace kx::entities {
namespace {
PyObject* PromptTemplate = nullptr; ///< set once when the module loads

/// template.format(**kwargs): only named arguments, so "{}" and "{0}" raise IndexError.
nb::object format(nb::handle self, nb::kwargs kwargs) {
    PyObject* value = PyType_IsSubtype(Py_TYPE(self.ptr()), (PyTypeObject*)PromptTemplate)
                          ? kx::rec::peek(self.ptr(), prompt_template::template_)
                          : nullptr; // not a PromptTemplate: read `template` by attribute
    nb::object text = value ? nb::borrow(value) : nb::getattr(self, "template");
    nb::object method = text.attr("format");
    PyObject* result = PyObject_Call(method.ptr(), nb::tuple().ptr(), kwargs.ptr());
    if (!result) throw nb::python_error();
    return nb::steal(result);
}
} // namespace

PyObject* prompt_template_type() {
    return detail::loaded(&PromptTemplate, "korvex.domain.entities.prompt");
}
} // namespace kx::entities

KX_MODULE(korvex_domain_entities_prompt) {
    namespace rec = kx::rec;
    PyObject* type = kx::entities::detail::define(
        m, rec::TypeSpec{
               "korvex.domain.entities.prompt",
               "PromptTemplate",
               {rec::required("name", "str"), rec::required("template", "str"),
                rec::with_factory("variables", nb::borrow((PyObject*)&PyList_Type), "list[str]")},
               false,
               "A named prompt template with variable placeholders."});
    rec::def_method(type, "format", &kx::entities::format,
                    "Fill the template's placeholders with the named values given.");
    kx::keep(&kx::entities::PromptTemplate, type);
    kx::set_all(m, {"PromptTemplate"});
}
