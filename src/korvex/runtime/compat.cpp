// Helpers of compat.hpp.
#include "runtime/compat.hpp"

namespace kx::compat {

#if PY_VERSION_HEX >= 0x030C0000

namespace {
uint64_t g_changes = 0; ///< bumped with the GIL held by the watcher
int g_watcher = -1;     ///< the watcher's id, added on first use

int on_dict_event(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    ++g_changes;
    return 0;
}
} // namespace

uint64_t dict_version(PyObject*) { return g_changes; }

bool watch_dict(PyObject* dict) noexcept {
    if (g_watcher < 0) {
        g_watcher = PyDict_AddWatcher(on_dict_event);
        if (g_watcher < 0) {
            PyErr_Clear();
            return false;
        }
    }
    bool watched = PyDict_Watch(g_watcher, dict) == 0;
    if (!watched) PyErr_Clear();
    ++g_changes; // a dict watched from now on: readings taken before no longer hold
    return watched;
}

#else

bool watch_dict(PyObject*) noexcept { return true; }

#endif

} // namespace kx::compat
