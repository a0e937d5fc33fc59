// korvex_testing: the extension of the test-only modules (korvex._testing, ...), built by the
// test targets next to korvex and never shipped. It links against the korvex extension itself
// (loaded first, by `import korvex`), so the probes reach the runtime's own state, and it shares
// korvex's nanobind domain, so its classes derive from korvex's ports. Importing it puts a finder
// on sys.meta_path that serves its modules under their korvex.* names, each body run on first
// import like korvex's own.
#include "korvex_testing.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include <string>
#include <string_view>
#include <unordered_set>

namespace {

namespace nb = nanobind;
using namespace nanobind::literals;

const kx::ModuleEntry* find_entry(std::string_view name) {
    for (const kx::ModuleEntry& e : kx::testing_module_table())
        if (name == e.name) return &e;
    return nullptr;
}

struct TestImporter {
    std::string origin; ///< path of this extension
    std::unordered_set<std::string> executed;

    nb::object find_spec(nb::str fullname, nb::handle, nb::handle) {
        const kx::ModuleEntry* e = find_entry(nb::cast<std::string_view>(fullname));
        if (!e) return nb::none();
        nb::object spec = nb::module_::import_("importlib.machinery")
                              .attr("ModuleSpec")(fullname, nb::find(this), "origin"_a = origin,
                                                  "is_package"_a = e->package);
        spec.attr("has_location") = true;
        return spec;
    }

    nb::object create_module(nb::handle) { return nb::none(); }

    void exec_module(nb::module_ m) {
        std::string name = nb::cast<std::string>(m.attr("__name__"));
        const kx::ModuleEntry* e = find_entry(name);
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
            e->init(m);
        } catch (...) {
            executed.erase(name); // a failed body may run again on the next import
            throw;
        }
    }
};

} // namespace

NB_MODULE(korvex_testing, m) {
    // The loader took korvex from this extension's own folder: a korvex imported from elsewhere
    // would be a second copy of the runtime, with state of its own.
    nb::module_ korvex = nb::module_::import_("korvex");
    nb::module_ os_path = nb::module_::import_("os.path");
    nb::object here = os_path.attr("dirname")(os_path.attr("realpath")(m.attr("__file__")));
    nb::object there = os_path.attr("dirname")(os_path.attr("realpath")(korvex.attr("__file__")));
    if (!here.equal(there)) {
        PyErr_Format(PyExc_ImportError,
                     "korvex_testing must be imported with the korvex beside it (%U), not %U",
                     here.ptr(), korvex.attr("__file__").ptr());
        throw nb::python_error();
    }
    nb::class_<TestImporter>(m, "_TestImporter")
        .def(nb::init<>())
        .def("find_spec", &TestImporter::find_spec, "fullname"_a, "path"_a.none() = nb::none(),
             "target"_a.none() = nb::none())
        .def("create_module", &TestImporter::create_module, "spec"_a)
        .def("exec_module", &TestImporter::exec_module, "module"_a);
    nb::object importer = m.attr("_TestImporter")();
    nb::cast<TestImporter&>(importer).origin = nb::cast<std::string>(m.attr("__file__"));
    nb::module_::import_("sys").attr("meta_path").attr("append")(importer);

    nb::list names;
    for (const kx::ModuleEntry& e : kx::testing_module_table())
        names.append(e.name);
    m.attr("module_names") = nb::tuple(names);
}
