// korvex.infrastructure.cache.cached_prompt_registry: CachedPromptRegistry, a decorator that
// answers repeated prompt lookups from memory for a limited time and passes everything else to
// the registry it wraps. Synchronous, on the caller's thread; no lock. Entries are
// (template, stored_at) pairs in a dict keyed by the requested name; stamps are readings of
// time.monotonic(), looked up at each read.
#include "runtime/call.hpp"
#include "runtime/gc.hpp"
#include "runtime/module.hpp"
#include "shared/result.hpp"

namespace kx::cache {
namespace {
namespace nb = nanobind;
using namespace nb::literals;

// Returns a reading of the process's monotonic clock in seconds, taken through Python's time
// module, so a stamp is comparable only with other readings from the same process.
double clock_now() {
    static PyObject* time_module = nullptr; // leaked on purpose: kept for the process
    // The module is imported on the first call and reused afterwards, but the monotonic attribute
    // is looked up again on every call.
    if (!time_module) time_module = kx::import("time").release().ptr();
    nb::object reading = nb::handle(time_module).attr("monotonic")();
    // PyFloat_AsDouble reports failure as -1.0 with an error set, so a real reading of -1.0 is
    // told apart by checking PyErr_Occurred.
    double v = PyFloat_AsDouble(reading.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

struct CachedPromptRegistry {
    nb::object inner_; ///< `_inner`, the wrapped registry; never replaced
    nb::object ttl_;   ///< `_ttl` as given; 0 or less: entries never expire
    nb::object cache_; ///< `_cache`: dict name -> (template, stored_at)

    CachedPromptRegistry(nb::object inner, nb::object ttl)
        : inner_(std::move(inner)), ttl_(std::move(ttl)), cache_(nb::dict()) {}

    // The limit is read again from _ttl on every check. Example: with ttl 300 and an entry stored
    // at 1000.0, a read at 1299.9 gives 299.9 < 300 and counts as fresh, while a read at 1300.0
    // counts as stale.
    bool is_fresh(nb::handle stored_at) const {
        double ttl = PyFloat_AsDouble(ttl_.ptr());
        if (ttl == -1.0 && PyErr_Occurred()) throw nb::python_error();
        // When ttl is at or below zero the check returns before stored_at is converted or the
        // clock is read.
        if (ttl <= 0) return true;
        double at = PyFloat_AsDouble(stored_at.ptr());
        if (at == -1.0 && PyErr_Occurred()) throw nb::python_error();
        return clock_now() - at < ttl;
    }

    // Replaces any earlier entry for name, so the entry's age starts again from now.
    void store(nb::handle name, nb::handle tmpl) {
        nb::object entry = nb::make_tuple(tmpl, clock_now());
        if (PyDict_SetItem(cache_.ptr(), name.ptr(), entry.ptr()) < 0) throw nb::python_error();
    }

    // The inner registry is called first, so if it raises nothing is cached. The entry is keyed by
    // the template's name attribute.
    void register_(nb::handle tmpl) {
        inner_.attr("register")(tmpl);
        store(tmpl.attr("name"), tmpl);
    }

    // A hit returns without calling the inner registry and leaves the stamp unchanged, so repeated
    // hits never extend an entry's life.
    nb::object get(nb::handle name) {
        PyObject* entry = PyDict_GetItemWithError(cache_.ptr(), name.ptr());
        if (!entry && PyErr_Occurred()) throw nb::python_error();
        // An entry that is not a two-item tuple is treated as a miss, not as an error.
        if (entry && PyTuple_Check(entry) && PyTuple_GET_SIZE(entry) == 2 &&
            is_fresh(PyTuple_GET_ITEM(entry, 1)))
            return kx::ok(PyTuple_GET_ITEM(entry, 0));
        // A stale or missing entry is fetched from the inner registry. Only an Ok result is
        // cached, so a failure is returned to the caller and fetched again on the next get.
        nb::object result = inner_.attr("get")(name);
        if (kx::is_ok(result)) store(name, kx::ok_value(result));
        return result;
    }

    void invalidate(nb::handle name) {
        // Invalidating a name that is not cached does nothing. PyDict_Contains returns -1 on
        // error, and the check that follows turns that into an exception.
        if (PyDict_Contains(cache_.ptr(), name.ptr()) == 1 &&
            PyDict_DelItem(cache_.ptr(), name.ptr()) < 0)
            throw nb::python_error();
        if (PyErr_Occurred()) throw nb::python_error();
    }
};

using Gc = kx::GcSlots<CachedPromptRegistry, &CachedPromptRegistry::inner_,
                       &CachedPromptRegistry::ttl_, &CachedPromptRegistry::cache_>;

} // namespace
} // namespace kx::cache

KX_MODULE(korvex_infrastructure_cache_cached_prompt_registry) {
    using kx::cache::CachedPromptRegistry;
    using namespace nb::literals;

    nb::class_<CachedPromptRegistry> cls(
        m, "CachedPromptRegistry",
        "Decorator that caches prompt lookups with a configurable TTL.\n\n"
        "SRP: caching layer only. Does NOT fetch prompts itself; delegates to the inner "
        "registry.\n"
        "Pattern: Decorator. Wraps any BasePromptRegistry, especially LangSmithPromptRegistry,\n"
        "to avoid a remote call on every pipeline run.\n"
        "ttl_seconds defaults to 300; 0 means cache forever.",
        nb::type_slots(kx::cache::Gc::slots));
    // ttl_seconds is kept as given and converted to a float only when an entry is checked.
    cls.def(nb::init<nb::object, nb::object>(), "inner"_a.none(), "ttl_seconds"_a.none() = 300.0);
    cls.def_ro("_inner", &CachedPromptRegistry::inner_);
    cls.def_ro("_ttl", &CachedPromptRegistry::ttl_);
    cls.def_ro("_cache", &CachedPromptRegistry::cache_);
    cls.def("_is_fresh", &CachedPromptRegistry::is_fresh, "stored_at"_a.none());
    cls.def("register", &CachedPromptRegistry::register_, "template"_a.none(),
            "Register template with the inner registry and cache it. Returns None.");
    cls.def("get", &CachedPromptRegistry::get, "name"_a.none(),
            "Return the cached Ok(PromptTemplate) for name while it is fresh; otherwise ask the "
            "inner registry, cache an Ok and return its result unchanged.");
    cls.def("invalidate", &CachedPromptRegistry::invalidate, "name"_a.none(),
            "Force the next get() to re-fetch from the inner registry.");
    cls.def("clear_cache", [](CachedPromptRegistry& r) { PyDict_Clear(r.cache_.ptr()); },
            "Remove every cached template. Returns None.");
    // Stale entries stay in the dict until they are replaced, invalidated or cleared, so they are
    // still counted here.
    cls.def(
        "cache_size", [](CachedPromptRegistry& r) { return PyDict_Size(r.cache_.ptr()); },
        "Return the number of cached templates, stale ones included.");
    kx::set_all(m, {"CachedPromptRegistry"});
}
