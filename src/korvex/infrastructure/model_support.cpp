// Helpers of model_support.hpp.
#include "infrastructure/model_support.hpp"

#include "runtime/common.hpp"
#include "runtime/module_table.hpp"
#include "runtime/failure.hpp"
#include "runtime/lifetime.hpp"
#include "shared/result.hpp"

#include <string>

namespace kx::infrastructure {

// With one worker, jobs submitted to the same pool run one after another, in the order they were
// submitted.
nb::object make_pool() {
    nb::object executor = kx::import("concurrent.futures").attr("ThreadPoolExecutor");
    return executor(nb::arg("max_workers") = 1);
}

nb::object running_loop() { return kx::import("asyncio").attr("get_running_loop")(); }

// run_in_executor passes `arg` to `fn` as its only positional argument.
nb::object submit(nb::handle loop, nb::handle pool, nb::handle fn, nb::handle arg) {
    return loop.attr("run_in_executor")(pool, fn, arg);
}

Task<nb::object> run_job(nb::object pool, nb::object self, const char* method, nb::object arg,
                         PyObject* error_cls) {
    // This lookup sits outside attempt, so a missing running loop raises RuntimeError instead of
    // becoming an Err.
    nb::object loop = running_loop();
    // The method lookup happens inside the lambda, so a missing attribute is turned into an Err
    // along with any failure of the hand-over.
    auto start = [&] { return submit(loop, pool, self.attr(method), arg); };
    kx::Outcome done = co_await kx::attempt(start);
    if (!done) co_return kx::port_err(error_cls, done);
    co_return kx::ok(*done);
}

namespace {

/// The install error for `user`, chained to `cause`, raised.
[[noreturn]] void raise_install(const char* package, const char* user, nb::handle cause) {
    // For example, package "pyyaml" and user "FilePromptRegistry" give "Install 'pyyaml' to use
    // FilePromptRegistry.".
    std::string msg = std::string("Install '") + package + "' to use " + user + ".";
    raise_from(PyExc_ImportError, msg, cause);
}

/// What the interpreter writes for a callable in call errors: "module.qualname()".
std::string function_text(nb::handle fn) {
    nb::object qualname = nb::steal(PyObject_GetAttrString(fn.ptr(), "__qualname__"));
    // A missing or non-text __qualname__ clears the lookup error and falls back to the callable's
    // plain text form.
    if (!qualname.is_valid() || !PyUnicode_Check(qualname.ptr())) {
        PyErr_Clear();
        return kx::to_text(fn);
    }
    nb::object module = nb::steal(PyObject_GetAttrString(fn.ptr(), "__module__"));
    if (!module.is_valid()) PyErr_Clear();
    std::string text;
    // The "builtins." prefix is dropped, as the interpreter does. Module "m" with qualname "C.f"
    // gives "m.C.f()", while builtin len gives "len()".
    if (module.is_valid() && PyUnicode_Check(module.ptr()) &&
        PyUnicode_CompareWithASCIIString(module.ptr(), "builtins") != 0)
        text = kx::to_text(module) + ".";
    return text + kx::to_text(qualname) + "()";
}

} // namespace

nb::object import_entry(const char* module, const char* name, const char* package,
                        const char* user) {
    nb::object mod;
    try {
        mod = nb::module_::import_(module);
    } catch (nb::python_error& e) {
        // ImportError and its subclasses, such as ModuleNotFoundError, become the install message.
        // Every other error is rethrown unchanged.
        if (!e.matches(PyExc_ImportError)) throw;
        raise_install(package, user, e.value());
    }
    PyObject* entry = PyObject_GetAttrString(mod.ptr(), name);
    if (entry) return nb::steal(entry);
    // Built with no arguments, it fetches the error that PyObject_GetAttrString left pending.
    nb::python_error failure;
    if (failure.matches(PyExc_ImportError)) raise_install(package, user, failure.value());
    if (!failure.matches(PyExc_AttributeError)) throw failure;
    // Builds the cause in the interpreter's own wording for a failed `from m import name`, so the
    // chain reads like a Python import.
    std::string text = std::string("cannot import name '") + name + "' from '" + module + "'";
    nb::object cause = nb::borrow(PyExc_ImportError)(nb::str(text.c_str()));
    raise_install(package, user, cause);
}

void raise_from(PyObject* cls, std::string_view message, nb::handle cause) {
    raise_from(nb::borrow(cls)(nb::str(message.data(), message.size())), cause);
}

void raise_from(nb::handle exc, nb::handle cause) {
    if (cause.is_valid()) {
        // SetCause and SetContext each take over a reference, so each gets a new one.
        PyException_SetCause(exc.ptr(), nb::borrow(cause).release().ptr());
        PyException_SetContext(exc.ptr(), nb::borrow(cause).release().ptr());
    }
    // Sets the instance as the pending error; python_error then carries it into C++.
    PyErr_SetObject((PyObject*)Py_TYPE(exc.ptr()), exc.ptr());
    throw nb::python_error();
}

nb::dict merge_options(nb::handle fn,
                       std::initializer_list<std::pair<const char*, nb::handle>> fixed,
                       nb::handle extras) {
    nb::dict options;
    for (const auto& [name, value] : fixed)
        options[name] = value;
    // An invalid or None extras leaves only the fixed options.
    if (!extras.is_valid() || extras.is_none()) return options;
    for (auto [key, value] : nb::borrow<nb::dict>(extras)) {
        // Example: fixed {"model": m} with extras {"model": x} raises TypeError before anything is
        // called.
        int dup = PyDict_Contains(options.ptr(), key.ptr());
        if (dup < 0) throw nb::python_error();
        if (dup) {
            std::string msg = function_text(fn) + " got multiple values for keyword argument '" +
                              kx::to_text(key) + "'";
            kx::raise(PyExc_TypeError, msg);
        }
        options[key] = value;
    }
    return options;
}

nb::object call_with_extras(nb::handle fn, nb::handle args,
                            std::initializer_list<std::pair<const char*, nb::handle>> fixed,
                            nb::handle extras) {
    nb::dict options = merge_options(fn, fixed, extras);
    // An invalid `args` stands for no positional arguments, an empty tuple.
    nb::object tuple = args.is_valid() ? nb::borrow(args) : nb::steal(PyTuple_New(0));
    PyObject* r = PyObject_Call(fn.ptr(), tuple.ptr(), options.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object item(nb::handle obj, nb::handle key) {
    PyObject* r = PyObject_GetItem(obj.ptr(), key.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object at(nb::handle obj, Py_ssize_t index) {
    // The index goes through PyObject_GetItem, so -1 on a list gives its last item, as in Python.
    nb::object key = nb::steal(PyLong_FromSsize_t(index));
    return item(obj, key);
}

nb::object item(nb::handle obj, const char* key) { return item(obj, nb::str(key)); }

nb::object error_from(PyObject* cls, nb::handle error) { return nb::borrow(cls)(nb::str(error)); }

namespace {

/// Tasks started by close_later, held until done (the loop keeps only weak references to
/// tasks). Made on first use and kept until the interpreter finalises; null after that.
PyObject* closing_tasks() {
    static PyObject* tasks = nullptr;
    // After kx::released() reports finalisation, the set is never recreated, so null is returned.
    if (!tasks && !kx::released()) kx::keep(&tasks, PySet_New(nullptr));
    return tasks;
}

} // namespace

void close_later(nb::handle closer) noexcept {
    PyObject *type, *value, *trace;
    // Saves any pending error so that it survives whatever the scheduling below raises; it is
    // restored on every path.
    PyErr_Fetch(&type, &value, &trace);
    try {
        PyObject* tasks = closing_tasks();
        // _get_running_loop returns None outside a loop instead of raising. Nothing is asked of
        // asyncio once the task set is gone.
        PyObject* loop = tasks ? PyObject_CallNoArgs(
                                     kx::import("asyncio").attr("_get_running_loop").ptr())
                               : nullptr;
        if (loop && loop != Py_None) {
            nb::object owner = nb::steal(loop);
            nb::object pending = nb::borrow(closer)();
            nb::object task = kx::import("asyncio").attr("ensure_future")(pending,
                                                                          nb::arg("loop") = owner);
            // The set holds a strong reference until the task finishes; the discard callback then
            // drops it.
            if (PySet_Add(tasks, task.ptr()) < 0) throw nb::python_error();
            task.attr("add_done_callback")(nb::borrow(tasks).attr("discard"));
        } else {
            // Releases the None reference or does nothing when the call was never made.
            Py_XDECREF(loop);
        }
    } catch (...) {
    }
    // Drops any error raised while scheduling before restoring the saved one.
    PyErr_Clear();
    PyErr_Restore(type, value, trace);
}

} // namespace kx::infrastructure
