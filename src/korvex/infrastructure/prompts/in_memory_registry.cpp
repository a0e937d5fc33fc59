// korvex.infrastructure.prompts.in_memory_registry: InMemoryPromptRegistry, prompt templates by
// exact name in a dict, seeded with the library's two built-in prompts (_DEFAULT_PROMPTS, made
// once when the module loads and shared by every registry). Records are stored and handed out
// as they are, never copied. Runs on the caller's thread with the GIL held.
#include "domain/entities/records.hpp"
#include "runtime/module.hpp"
#include "shared/errors.hpp"
#include "shared/result.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace kx::prompts {

namespace {

/// _DEFAULT_PROMPTS, a list owned until the interpreter finalises; set when the module loads.
PyObject* g_default_prompts = nullptr;

nb::object template_name(nb::handle tmpl) {
    if ((PyObject*)Py_TYPE(tmpl.ptr()) == kx::entities::prompt_template_type())
        return nb::borrow(kx::rec::get(tmpl.ptr(), kx::entities::prompt_template::name));
    return nb::getattr(tmpl, "name");
}

/// repr() of a name inside the list of a miss message: 'name' for ordinary names.
std::string quoted(nb::handle name) { return kx::to_text(nb::repr(name)); }

} // namespace

struct InMemoryPromptRegistry {
    nb::dict store_; ///< name -> PromptTemplate; entries are added or replaced, never removed

    InMemoryPromptRegistry() {
        if (!g_default_prompts) {
            PyErr_SetString(PyExc_RuntimeError, "korvex is gone: the interpreter is finalising");
            throw nb::python_error();
        }
        nb::handle defaults(g_default_prompts);
        for (nb::handle t : defaults)
            store_[template_name(t)] = t;
    }

    nb::object get(nb::handle name) {
        PyObject* found = PyDict_GetItemWithError(store_.ptr(), name.ptr());
        if (found) return kx::ok(nb::handle(found));
        if (PyErr_Occurred()) throw nb::python_error();
        // Names sorted by code point, each written as the interpreter writes a str.
        nb::object names = nb::steal(PyDict_Keys(store_.ptr()));
        if (!names.is_valid() || PyList_Sort(names.ptr()) != 0) throw nb::python_error();
        std::string message = "Prompt '" + kx::to_text(name) + "' not found. Available: [";
        bool first = true;
        for (nb::handle n : names) {
            if (!first) message += ", ";
            first = false;
            message += quoted(n);
        }
        message += "]";
        return kx::err(kx::make_error(kx::errors::PromptError, message));
    }

    void register_(nb::handle tmpl) { store_[template_name(tmpl)] = tmpl; }
};

namespace {

int registry_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    Py_VISIT(nb::inst_ptr<InMemoryPromptRegistry>(self)->store_.ptr());
    return 0;
}

int registry_clear(PyObject* self) {
    if (!nb::inst_ready(self)) return 0;
    nb::inst_ptr<InMemoryPromptRegistry>(self)->store_ = nb::dict();
    return 0;
}

PyType_Slot registry_slots[] = {
    {Py_tp_traverse, (void*)registry_traverse}, {Py_tp_clear, (void*)registry_clear}, {0, nullptr}};

} // namespace

} // namespace kx::prompts

KX_MODULE(korvex_infrastructure_prompts_in_memory_registry) {
    using kx::prompts::InMemoryPromptRegistry;
    kx::errors::load();
    kx::result::load();

    nb::handle tmpl_type = kx::entities::prompt_template_type();
    nb::list defaults;
    defaults.append(
        tmpl_type("default-rag",
                  "You are a helpful assistant. Answer the user's question using ONLY the provided "
                  "context. If the context does not contain enough information, say so."));
    defaults.append(tmpl_type("memory-summarizer-v1",
                              "Summarise the conversation history into a single concise "
                              "paragraph that captures the key topics discussed."));
    kx::keep(&kx::prompts::g_default_prompts, defaults.inc_ref().ptr());
    m.attr("_DEFAULT_PROMPTS") = defaults;

    nb::class_<InMemoryPromptRegistry>(
        m, "InMemoryPromptRegistry",
        "Prompt registry held in memory, seeded with the built-in prompts.\n\n"
        "Responsibility: get and register PromptTemplate by name.\n"
        "Pattern: Strategy (the source of prompts is interchangeable).",
        nb::type_slots(kx::prompts::registry_slots))
        .def(nb::init<>())
        .def("get", &InMemoryPromptRegistry::get, nb::arg("name").none(),
             "Return Ok(PromptTemplate) registered under name, or Err(PromptError) when there "
             "is none.")
        .def("register", &InMemoryPromptRegistry::register_, nb::arg("template").none(),
             "Store template under its own name, replacing any template of that name. "
             "Returns None.")
        .def_prop_ro("_store", [](InMemoryPromptRegistry& r) { return r.store_; });
    kx::set_all(m, {"InMemoryPromptRegistry"});
}
