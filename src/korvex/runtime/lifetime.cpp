// The release of lifetime.hpp. It runs as an atexit function registered while the package loads:
// after the program's own exit functions (registered later, run first) and before the
// interpreter clears the modules, so that everything the references held up is collected with
// the modules. A later point (a capsule dropped with the package's namespace) comes after the
// collections that would free what it releases.
#include "runtime/lifetime.hpp"

#include <nanobind/nanobind.h>

#include <vector>

namespace kx {
namespace nb = nanobind;
namespace {

/// One registered reference or cache: exactly one of the two is set.
struct Entry {
    PyObject** slot;
    void (*fn)();
};

/// Registered entries in registration order; touched only with the GIL held.
std::vector<Entry>& entries() {
    static auto* v = new std::vector<Entry>();
    return *v;
}

bool g_released = false; ///< set once by release(); read with the GIL held

void release() {
    g_released = true;
    // An entry's release may run code that registers more: take the list first, and repeat.
    while (!entries().empty()) {
        std::vector<Entry> now;
        now.swap(entries());
        for (auto it = now.rbegin(); it != now.rend(); ++it) {
            if (it->fn) {
                it->fn();
            } else if (PyObject* o = *it->slot) {
                *it->slot = nullptr;
                Py_DECREF(o);
            }
        }
    }
}

PyObject* release_at_exit(PyObject*, PyObject*) {
    release();
    Py_RETURN_NONE;
}

PyMethodDef release_def = {"_release", release_at_exit, METH_NOARGS,
                           "Drops korvex's process-lifetime references (run by atexit)."};

} // namespace

PyObject* keep(PyObject** slot, PyObject* value) noexcept {
    PyObject* old = *slot;
    *slot = value;
    if (old)
        Py_DECREF(old); // registered when it was filled
    else
        entries().push_back(Entry{slot, nullptr});
    return value;
}

void on_release(void (*fn)()) noexcept { entries().push_back(Entry{nullptr, fn}); }

bool released() noexcept { return g_released; }

void install_release() {
    nb::object fn = nb::steal(PyCFunction_New(&release_def, nullptr));
    if (!fn.is_valid()) throw nb::python_error();
    nb::module_::import_("atexit").attr("register")(fn);
}

} // namespace kx
