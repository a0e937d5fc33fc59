// korvex_testing: the extension of the test-only modules (korvex._testing, ...), built by the
// test targets next to korvex and never shipped. It links against the korvex extension itself
// (loaded first, by `import korvex`), so the probes reach the runtime's own state, and it shares
// korvex's nanobind domain, so its classes derive from korvex's ports. Importing it puts a finder
// on sys.meta_path that serves its modules under their korvex.* names, each body run on first
// import like korvex's own.
#include "korvex_testing.hpp"
#include "runtime/importer.hpp"

#include <nanobind/stl/string.h>

#include <string>

namespace nb = nanobind;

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
    kx::install_importer(kx::testing_module_table, nb::cast<std::string>(m.attr("__file__")),
                         false);

    nb::list names;
    for (const kx::ModuleEntry& e : kx::testing_module_table())
        names.append(e.name);
    m.attr("module_names") = nb::tuple(names);
}
