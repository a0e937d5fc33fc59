// The finder/loader on sys.meta_path that turns a module table into real modules: every module
// gets a ModuleSpec, a place in sys.modules and an attribute on its parent package. A module body
// runs at most once per process; reload is refused because the body registers native types.
#include "runtime/importer.hpp"
#include "runtime/introspect.hpp"
#include "runtime/lifetime.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include <string>
#include <string_view>
#include <unordered_set>

namespace kx {

using namespace nanobind::literals;

namespace {

const ModuleEntry* find_entry(ModuleTable table, std::string_view name) {
    for (const ModuleEntry& e : table())
        if (name == e.name) return &e;
    return nullptr;
}

/// PEP 562 hook of a package: a submodule of the table imports on attribute access.
nb::object package_getattr(ModuleTable table, nb::handle pkgname, nb::handle attr) {
    std::string full = nb::cast<std::string>(pkgname) + "." + nb::cast<std::string>(attr);
    if (find_entry(table, full) && nb::cast<std::string>(attr).rfind("__", 0) != 0)
        return import(full.c_str());
    PyErr_Format(PyExc_AttributeError, "module '%U' has no attribute '%U'", pkgname.ptr(),
                 attr.ptr());
    throw nb::python_error();
}

void make_package(ModuleTable table, nb::module_ m, const char* name) {
    m.attr("__path__") = nb::list();
    nb::object spec = nb::getattr(m, "__spec__", nb::none());
    if (!spec.is_none()) spec.attr("submodule_search_locations") = nb::list();
    nb::object fn = nb::cpp_function(
        [table, n = std::string(name)](nb::handle attr) {
            nb::str pkg(n.c_str());
            return package_getattr(table, pkg, attr);
        },
        nb::name("__getattr__"));
    m.attr("__getattr__") = fn;
}

/// Serves one module table; korvex's own and the test extension's are instances of it.
struct Importer {
    ModuleTable table = nullptr;
    std::string origin;    ///< path of the shared library the table lives in
    bool packages = false; ///< package bodies get a __path__ and lazy submodule attributes
    std::unordered_set<std::string> executed; ///< names whose body has started (GIL held)

    nb::object find_spec(nb::str fullname, nb::handle, nb::handle) {
        const ModuleEntry* e = find_entry(table, nb::cast<std::string_view>(fullname));
        if (!e) return nb::none();
        nb::module_ machinery = nb::module_::import_("importlib.machinery");
        nb::object self = nb::find(this);
        nb::object spec = machinery.attr("ModuleSpec")(fullname, self, "origin"_a = origin,
                                                       "is_package"_a = e->package);
        spec.attr("has_location") = true;
        return spec;
    }

    nb::object create_module(nb::handle) { return nb::none(); }

    void exec_module(nb::module_ m) {
        std::string name = nb::cast<std::string>(m.attr("__name__"));
        const ModuleEntry* e = find_entry(table, name);
        if (!e) {
            PyErr_Format(PyExc_ImportError, "No module named '%s'", name.c_str());
            throw nb::python_error();
        }
        if (!executed.insert(name).second) {
            PyErr_Format(PyExc_ImportError, "module %s cannot be reloaded", name.c_str());
            throw nb::python_error();
        }
        try {
            m.attr("__file__") = origin.c_str();
            if (packages && e->package) make_package(table, m, e->name);
            e->init(m);
        } catch (...) {
            executed.erase(name); // a failed body may run again on the next import
            throw;
        }
    }

    bool is_package(nb::str fullname) {
        const ModuleEntry* e = find_entry(table, nb::cast<std::string_view>(fullname));
        return e && e->package;
    }
};

Importer& append_importer(ModuleTable table, std::string origin, bool packages) {
    nb::object importer = nb::cast(Importer{table, std::move(origin), packages, {}},
                                    nb::rv_policy::move);
    nb::module_::import_("sys").attr("meta_path").attr("append")(importer);
    return nb::cast<Importer&>(importer); // sys.meta_path keeps it alive
}

} // namespace

void set_all(nb::module_ m, std::initializer_list<const char*> names) {
    nb::list all;
    for (const char* n : names) all.append(nb::str(n));
    m.attr("__all__") = all;
}

nb::module_ import(const char* name) { return nb::module_::import_(name); }

void install_importer(ModuleTable table, std::string origin, bool packages) {
    append_importer(table, std::move(origin), packages);
}

void boot_package(nb::module_ root) {
#if !defined(KORVEX_TESTING)
    nb::set_leak_warnings(false); // test builds report leaks (and fail on them)
#endif
    install_release();
    install_function_introspection();
    root.attr("__package__") = "korvex";
    std::string origin = nb::cast<std::string>(root.attr("__file__"));
    make_package(module_table, root, "korvex");

    nb::class_<Importer>(root, "_Importer")
        .def("find_spec", &Importer::find_spec, "fullname"_a, "path"_a.none() = nb::none(),
             "target"_a.none() = nb::none())
        .def("create_module", &Importer::create_module, "spec"_a)
        .def("exec_module", &Importer::exec_module, "module"_a)
        .def("is_package", &Importer::is_package, "fullname"_a);
    install_class_introspection(root.attr("_Importer"));
    nb::delattr(root, "_Importer");
    Importer& importer = append_importer(module_table, origin, true);

    const ModuleEntry* self = find_entry(module_table, "korvex");
    importer.executed.insert("korvex");
    for (const ModuleEntry& e : module_table())
        if (e.eager && e.init != self->init) import(e.name);
    if (self && self->init) self->init(root);
}

} // namespace kx
