// korvex.infrastructure.prompts.file_registry: FilePromptRegistry, prompt templates read from the
// YAML files of one directory at the first lookup and answered from a dict afterwards. The YAML
// parser is imported by that first lookup, and files are parsed with its safe loader only, so a
// file can make nothing but plain data. A load that fails part-way keeps what it read and runs
// again, from a fresh listing, at the next lookup. Blocking reads happen on the caller's thread;
// GIL held throughout.
#include "domain/entities/records.hpp"
#include "infrastructure/kit/hosted.hpp"
#include "runtime/call.hpp"
#include "runtime/failure.hpp"
#include "runtime/gc.hpp"
#include "runtime/module.hpp"
#include "shared/errors.hpp"
#include "shared/result.hpp"

namespace kx::prompts {
namespace {
/// `file.close()` while another error is on its way out: a failure to close is dropped.
void close_quietly(nb::handle file) {
    PyObject* r = PyObject_CallMethod(file.ptr(), "close", nullptr);
    if (!r) PyErr_Clear();
    Py_XDECREF(r);
}
} // namespace

struct FilePromptRegistry {
    nb::object directory_; ///< the directory as given; written once by the constructor
    nb::object cache_;     ///< dict name -> PromptTemplate, filled by loads and by register
    bool loaded_ = false;  ///< set once a load has gone through every entry of the directory

    /// Reads every prompt file of the directory unless a load has completed.
    void load_all() {
        if (loaded_) return;
        nb::module_ yaml = kx::kit::import_client("yaml", "pyyaml", "FilePromptRegistry");
        nb::object safe_load = yaml.attr("safe_load");
        nb::module_ os = kx::import("os");
        nb::object join = os.attr("path").attr("join");
        nb::object open = kx::import("builtins").attr("open");
        nb::object names = os.attr("listdir")(directory_);
        nb::object ext = nb::make_tuple(".yaml", ".yml");
        for (nb::handle name : names) {
            if (!PyUnicode_Check(name.ptr())) continue; // a bytes listing matches no suffix
            if (!kx::truthy(name.attr("endswith")(ext))) continue;
            nb::object file = open(join(directory_, name));
            // `with open(path) as f: doc = yaml.safe_load(f)`: the file is closed whatever
            // happens; an ordinary error of the parse (a C++ one included) leaves as that error.
            nb::object enter = file.attr("__enter__")();
            kx::Outcome doc;
            try {
                doc = kx::capture([&] { return safe_load(enter); });
            } catch (...) { // cancellation and other BaseExceptions pass through
                close_quietly(file);
                throw;
            }
            if (!doc) {
                close_quietly(file);
                kx::raise_caught(doc.error);
            }
            file.attr("close")();
            store(*doc);
        }
        loaded_ = true;
    }

    /// A mapping that holds `name` and `template` becomes a PromptTemplate under its name.
    void store(nb::handle doc) {
        if (!PyDict_Check(doc.ptr())) return;
        nb::dict d = nb::borrow<nb::dict>(doc);
        if (!d.contains("name") || !d.contains("template")) return;
        nb::object variables = d.contains("variables") ? nb::object(d["variables"])
                                                       : nb::object(nb::list());
        nb::object name = d["name"];
        nb::object tmpl = nb::borrow(kx::entities::prompt_template_type())(
            nb::arg("name") = name, nb::arg("template") = d["template"],
            nb::arg("variables") = variables);
        if (PyDict_SetItem(cache_.ptr(), name.ptr(), tmpl.ptr()) != 0) throw nb::python_error();
    }

    nb::object get(nb::handle name) {
        load_all();
        PyObject* found = PyDict_GetItemWithError(cache_.ptr(), name.ptr());
        if (found) return kx::ok(nb::handle(found));
        if (PyErr_Occurred()) throw nb::python_error();
        return kx::err(kx::make_error(kx::errors::PromptError,
                                      "Prompt '" + kx::to_text(name) + "' not found in directory '" +
                                          kx::to_text(directory_) + "'."));
    }

    void register_(nb::handle tmpl) {
        nb::object name = tmpl.attr("name");
        if (PyDict_SetItem(cache_.ptr(), name.ptr(), tmpl.ptr()) != 0) throw nb::python_error();
    }
};

} // namespace kx::prompts

KX_MODULE(korvex_infrastructure_prompts_file_registry) {
    using kx::prompts::FilePromptRegistry;
    using namespace nb::literals;
    using Gc = kx::GcSlots<FilePromptRegistry, &FilePromptRegistry::directory_,
                           &FilePromptRegistry::cache_>;
    nb::class_<FilePromptRegistry>(
        m, "FilePromptRegistry",
        "Prompt registry that reads PromptTemplate records from YAML files in a directory.\n\n"
        "Responsibility: load and cache PromptTemplate records from disk.\n"
        "Pattern: Strategy",
        nb::type_slots(Gc::slots))
        .def(
            "__init__",
            [](FilePromptRegistry* self, nb::object directory) {
                new (self) FilePromptRegistry{directory, nb::dict(), false};
            },
            "directory"_a.none())
        .def("get", &FilePromptRegistry::get, "name"_a.none(),
             "Return Ok(PromptTemplate) for name, or Err(PromptError) when no prompt file "
             "declares it.\n\n"
             "The first call reads the YAML files of the directory; a failure to read them is "
             "raised, not returned.")
        .def("register", &FilePromptRegistry::register_, "template"_a.none(),
             "Store template under its own name in this registry, replacing any of that name; "
             "nothing is written to disk. Returns None.")
        .def("_load_all", &FilePromptRegistry::load_all)
        .def_prop_ro("_directory", [](FilePromptRegistry& r) { return r.directory_; })
        .def_prop_ro("_cache", [](FilePromptRegistry& r) { return r.cache_; })
        .def_prop_ro("_loaded", [](FilePromptRegistry& r) { return r.loaded_; });
    kx::set_all(m, {"FilePromptRegistry"});
}
