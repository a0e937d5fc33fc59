// korvex.shared.registry: name -> factory tables, one per adapter kind. Registration happens
// while adapter modules load; lookups follow on the caller's thread. No lock: both run under the GIL.
#include "runtime/lifetime.hpp"
#include "shared/registry.hpp"
#include "runtime/module.hpp"
#include "shared/errors.hpp"

#include <nanobind/stl/string.h>

namespace kx::registry {

// Each instance pairs a label with a dict of factories, one instance per adapter kind.
struct TypedRegistry {
    nb::object label_;   ///< kind shown in the unknown-name message, as given; fixed at construction
    nb::dict factories_; ///< name -> factory; entries are only added or replaced

    // The label may be any object, None included; it is turned into text only when an unknown-name
    // message is built.
    explicit TypedRegistry(nb::object label) : label_(std::move(label)) {}

    /// GC support: a factory may refer back to the registry (a lambda whose module holds it).
    static int traverse(PyObject* self, visitproc visit, void* arg) {
        Py_VISIT(Py_TYPE(self));
        // Before construction finishes, the C++ fields do not exist yet, so only the type is
        // visited.
        if (!nb::inst_ready(self)) return 0;
        TypedRegistry* r = nb::inst_ptr<TypedRegistry>(self);
        Py_VISIT(r->label_.ptr());
        Py_VISIT(r->factories_.ptr());
        return 0;
    }
    static int clear(PyObject* self) {
        if (!nb::inst_ready(self)) return 0;
        TypedRegistry* r = nb::inst_ptr<TypedRegistry>(self);
        // Breaking a cycle leaves a usable but empty registry, whose label is then None.
        r->label_ = nb::none();
        r->factories_.clear();
        return 0;
    }
    static inline PyType_Slot gc_slots[] = {
        {Py_tp_traverse, (void*)&traverse}, {Py_tp_clear, (void*)&clear}, {0, nullptr}};

    nb::list names() const {
        nb::list out;
        for (auto kv : factories_) out.append(kv.first);
        out.sort();
        return out;
    }

    nb::object create(nb::handle name, nb::kwargs options) {
        // The lookup returns a borrowed pointer; null without an error means an absent name, while
        // null with an error (for example an unhashable name) is raised as is.
        PyObject* factory = PyDict_GetItemWithError(factories_.ptr(), name.ptr());
        if (!factory) {
            if (PyErr_Occurred()) throw nb::python_error();
            // With label 'LLMProvider', name 'x' and names 'a' and 'b' registered, the message
            // reads: Unknown LLMProvider 'x'. Available: ['a', 'b']; with nothing registered, the
            // list is [].
            std::string msg = "Unknown " + kx::to_text(label_) + " '" + kx::to_text(name) +
                              "'. Available: [";
            bool first = true;
            for (nb::handle n : names()) {
                if (!first) msg += ", ";
                first = false;
                msg += "'" + kx::to_text(n) + "'";
            }
            msg += "]";
            // RegistryError must be loaded before it can be raised.
            errors::load();
            kx::raise(errors::RegistryError, msg);
        }
        // The factory is held for the call, because a register() made during it can replace the
        // dict entry and drop the dict's reference.
        return nb::borrow(factory)(**options);
    }
};

namespace {
/// The six registries, owned references kept until the interpreter finalises.
PyObject* g_registries[6] = {};

// The first call imports the module, whose body fills g_registries; once the interpreter
// finalises, it raises instead of importing again.
nb::object member(int i) {
    if (!g_registries[i]) {
        if (kx::released()) {
            PyErr_SetString(PyExc_RuntimeError, "the registries are gone: the interpreter is finalising");
            throw nb::python_error();
        }
        kx::import("korvex.shared.registry");
    }
    return nb::borrow(g_registries[i]);
}
} // namespace

// The indexes follow the order of the members table in the module body.
nb::object llm() { return member(0); }
nb::object embedder() { return member(1); }
nb::object vector_store() { return member(2); }
nb::object reranker() { return member(3); }
nb::object chunker() { return member(4); }
nb::object retriever() { return member(5); }

} // namespace kx::registry

KX_MODULE(korvex_shared_registry) {
    using namespace kx::registry;
    using namespace nanobind::literals;
    kx::errors::load();
    nb::object generic_alias = kx::import("types").attr("GenericAlias");
    nb::object classmethod = nb::module_::import_("builtins").attr("classmethod");
    nb::object T = kx::import("typing").attr("TypeVar")("T");
    T.attr("__module__") = "korvex.shared.registry";
    m.attr("T") = T;

    auto tr = nb::class_<TypedRegistry>(m, "TypedRegistry",
                                        "Maps string keys to factories that produce instances of T.",
                                        nb::type_slots(TypedRegistry::gc_slots))
        .def(nb::init<nb::object>(), "label"_a.none())
        .def_prop_ro("_label", [](TypedRegistry& r) { return r.label_; })
        .def_prop_ro("_factories", [](TypedRegistry& r) { return r.factories_; })
        .def("register",
             [](TypedRegistry& r, nb::handle name, nb::handle factory) {
                 // A later registration under the same name replaces the earlier one, and an
                 // unhashable name raises from the dict.
                 r.factories_[name] = factory;
             },
             "name"_a.none(), "factory"_a.none(),
             "Store factory (an adapter class or any callable) under name. Returns None.\n\n"
             "A later registration under the same name replaces the earlier one.")
        .def("create", &TypedRegistry::create, "name"_a.none(), "options"_a,
             "Call the factory registered under name with the keyword options and return what "
             "it makes.\n\n"
             "Raises RegistryError when nothing is registered under name; errors of the factory "
             "pass unchanged.")
        .def("names", &TypedRegistry::names,
             "Return the registered names as a new list, sorted by code point.")
        .def("has",
             [](TypedRegistry& r, nb::handle name) {
                 // A result of -1 signals a lookup error such as an unhashable name.
                 int rc = PyDict_Contains(r.factories_.ptr(), name.ptr());
                 if (rc < 0) {
                     // unhashable names are simply not registered
                     PyErr_Clear();
                     return false;
                 }
                 return rc == 1;
             },
             "name"_a.none(), "Return whether a factory is registered under exactly name.");
    // TypedRegistry[X] builds a types.GenericAlias, in the same way as the builtin generic
    // classes.
    tr.attr("__class_getitem__") = classmethod(generic_alias);
    tr.attr("__parameters__") = nb::make_tuple(T); // generic in T, the product of its factories

    // It holds no C++ state: the registries are class attributes set below.
    struct AdapterRegistry {};
    auto ar = nb::class_<AdapterRegistry>(
        m, "AdapterRegistry",
        "Global registries keyed by adapter category.\n\n"
        "Infrastructure adapters self-register at import time.");
    ar.def(nb::init<>()); // a plain class: instances work, though nothing needs one
    const char* members[6][3] = {
        {"_llm", "llm", "LLMProvider"},       {"_embedder", "embedder", "Embedder"},
        {"_vector_store", "vector_store", "VectorStore"}, {"_reranker", "reranker", "Reranker"},
        {"_chunker", "chunker", "Chunker"},   {"_retriever", "retriever", "Retriever"},
    };
    for (int i = 0; i < 6; ++i) {
        // The third column is the label each registry shows in its unknown-name message.
        nb::object reg = tr(members[i][2]);
        // g_registries takes its own reference, because reg's reference is dropped at the end of
        // each iteration; keep holds it until finalisation.
        kx::keep(&g_registries[i], reg.inc_ref().ptr());
        ar.attr(members[i][0]) = reg;
    }
    // The static accessors return the same objects that the _llm to _retriever class attributes
    // hold.
    ar.def_static("llm", &llm, "Return the process-wide TypedRegistry of LLM providers.")
        .def_static("embedder", &embedder, "Return the process-wide TypedRegistry of embedders.")
        .def_static("vector_store", &vector_store,
                    "Return the process-wide TypedRegistry of vector stores.")
        .def_static("reranker", &reranker, "Return the process-wide TypedRegistry of rerankers.")
        .def_static("chunker", &chunker, "Return the process-wide TypedRegistry of chunkers.")
        .def_static("retriever", &retriever,
                    "Return the process-wide TypedRegistry of retrievers.");
    kx::set_all(m, {"TypedRegistry", "AdapterRegistry"});
}
