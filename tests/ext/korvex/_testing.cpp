// korvex._testing: probes that let the test suite drive the async bridge from Python (await an
// awaitable, loop over awaits, relay and yield from C++ generators, raise C++ errors, count live
// frames and RAII probes). Test infrastructure only; nothing in the library uses it.
#include "korvex_testing.hpp"
#include "runtime/module.hpp"
#include "runtime/task.hpp"
#include "shared/event_bus.hpp"

#include <nanobind/trampoline.h>

#include <stdexcept>

namespace {

namespace nb = nanobind;
using namespace nanobind::literals;
using kx::AsyncGen;
using kx::Task;

/// Live Probe objects; a Probe lives in a frame so leaks and skipped destructors show.
long live_probes = 0;

struct Probe {
    Probe() { ++live_probes; }
    Probe(const Probe&) = delete;
    ~Probe() { --live_probes; }
};

Task<nb::object> await_it(nb::object awaitable) {
    Probe p;
    co_return co_await awaitable;
}

/// Awaits `each()` for every callable of `fns`, `n` times over; returns the number of awaits.
Task<long> await_each(nb::list fns, long n) {
    long count = 0;
    for (long i = 0; i < n; ++i)
        for (nb::handle f : fns) {
            co_await f();
            ++count;
        }
    co_return count;
}

Task<nb::object> value(nb::object v) { co_return v; }

Task<long> one() { co_return 1; }

/// `n` C++ awaits of a C++ task that completes at once.
Task<long> sync_loop(long n) {
    long total = 0;
    for (long i = 0; i < n; ++i)
        total += co_await one();
    co_return total;
}

Task<long> recurse(long n) {
    if (n == 0) co_return 0;
    co_return 1 + co_await recurse(n - 1);
}

Task<void> raise_error(std::string kind, std::string message) {
    Probe p;
    if (kind == "runtime") throw std::runtime_error(message);
    if (kind == "value") throw std::invalid_argument(message);
    if (kind == "index") throw std::out_of_range(message);
    if (kind == "stop") throw nb::stop_iteration(message.c_str());
    if (kind == "key") throw nb::key_error(message.c_str());
    co_return;
}

/// Awaits `awaitable`; a Python error is noted in `log` and rethrown.
Task<nb::object> rethrow_after(nb::object awaitable, nb::list log) {
    Probe p;
    try {
        co_return co_await awaitable;
    } catch (nb::python_error& e) {
        log.append(nb::borrow(e.value()));
        throw;
    }
}

/// Yields 0..n-1, awaiting `tick()` before each item when tick is not None.
AsyncGen<nb::object> count(long n, nb::object tick) {
    Probe p;
    for (long i = 0; i < n; ++i) {
        if (!tick.is_none()) co_await tick();
        co_yield nb::int_(i);
    }
}

/// Yields the items of a Python async iterator, read through kx::anext.
AsyncGen<nb::object> relay(nb::object it) {
    Probe p;
    while (std::optional<nb::object> x = co_await kx::anext(it))
        co_yield std::move(*x);
}

/// Yields 0..n-1; an exception thrown in at a yield is caught and its repr yielded.
AsyncGen<nb::object> resilient(long n) {
    Probe p;
    for (long i = 0; i < n; ++i) {
        nb::object caught;
        try {
            co_yield nb::int_(i);
        } catch (nb::python_error& e) {
            caught = nb::repr(e.value());
        }
        if (caught.is_valid()) co_yield caught;
    }
}

AsyncGen<long> squares(long n) {
    for (long i = 0; i < n; ++i)
        co_yield i* i;
}

Task<nb::list> collect(nb::object it) {
    nb::list out;
    while (std::optional<nb::object> x = co_await kx::anext(it))
        out.append(*x);
    co_return out;
}

Task<void> nothing() { co_return; }

/// Awaits a Task parameter (any Python awaitable converts to one) and adds one.
Task<long> plus_one(Task<long> t) { co_return co_await std::move(t) + 1; }

/// A port-like class whose Python subclasses override `run` with `async def`.
struct Node {
    virtual ~Node() = default;
    virtual Task<nb::object> run(nb::object x) = 0;
};

struct PyNode : Node {
    NB_TRAMPOLINE(Node, 1);
    Task<nb::object> run(nb::object x) override { NB_OVERRIDE_PURE(run, x); }
};

Task<nb::object> call_run(nb::object node, nb::object x) {
    co_return co_await nb::cast<Node&>(node).run(x);
}

struct Thing {};

Task<nb::object> thing_run(nb::object self, nb::object x) { co_return x; }

} // namespace

KX_MODULE(korvex__testing) {
    m.def("live_frames", [] { return kx::detail::live_frames; });
    m.def("live_probes", [] { return live_probes; });
    m.def("await_it", &await_it, "awaitable"_a.none());
    m.def("await_each", &await_each, "fns"_a, "n"_a);
    m.def("value", &value, "v"_a.none());
    m.def("sync_loop", &sync_loop, "n"_a);
    m.def("recurse", &recurse, "n"_a);
    m.def("raise_error", &raise_error, "kind"_a, "message"_a);
    m.def("rethrow_after", &rethrow_after, "awaitable"_a.none(), "log"_a);
    m.def("count", &count, "n"_a, "tick"_a.none() = nb::none());
    m.def("relay", &relay, "it"_a);
    m.def("resilient", &resilient, "n"_a);
    m.def("squares", &squares, "n"_a);
    m.def("collect", &collect, "it"_a);
    m.def("nothing", &nothing);
    m.def("plus_one", &plus_one, "t"_a.none());
    m.def("emit_event", &kx::emit_event, "bus"_a, "event"_a.none());
    m.def("is_coroutine", [](nb::handle o) { return kx::is_coroutine(o); }, "o"_a.none());
    m.def(
        "is_coroutine_function", [](nb::handle f) { return kx::is_coroutine_function(f); },
        "f"_a.none());
    kx::def_async(m, "async_value", &value, "v"_a.none());

    nb::class_<Node, PyNode>(m, "Node").def(nb::init<>());
    m.def("call_run", &call_run, "node"_a, "x"_a.none());

    auto thing = nb::class_<Thing>(m, "Thing").def(nb::init<>());
    kx::def_async(thing, "run", &thing_run, "x"_a.none());

    m.def("module_names", [] { // every module korvex serves, in start-up order, then this one's
        nb::list names;
        for (const kx::ModuleEntry& e : kx::module_table())
            names.append(e.name);
        for (const kx::ModuleEntry& e : kx::testing_module_table())
            names.append(e.name);
        return names;
    });
}
