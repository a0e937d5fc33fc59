// The Python side of Task<T> and AsyncGen<T>: four small native types made with PyType_FromSpec
// (coroutine object, async generator, its __anext__/athrow/aclose awaitable, async callable),
// the driver that steps C++ frames for them, and the awaiter that delegates to Python awaitables
// like `yield from`. Everything here runs with the GIL held; the types are created on first use
// and live for the whole process (their pointers are deliberately leaked).
#include "runtime/task.hpp"
#include "runtime/lifetime.hpp"

#include <structmember.h>

#include <cstdint>
#include <new>

namespace kx {
namespace detail {
namespace {

// ---- Python errors as single objects -------------------------------------------------------

/// The current error as one normalized exception object (traceback attached); new reference.
PyObject* fetch_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    // Since 3.12 the interpreter already keeps the error as one normalized instance with its
    // traceback, so taking it is enough; the result is null when no error is set.
    return PyErr_GetRaisedException();
#else
    // Before 3.12 the error is a type, value and traceback, and the value may not yet be an
    // instance. Normalizing makes `v` one, and the traceback is attached to it so
    // restore_exception can later rebuild all three from the instance alone.
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    // No error is set: null, the same as the 3.12 branch gives.
    if (!t) return nullptr;
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb && v) PyException_SetTraceback(v, tb);
    // The type can be read again from the instance, and PyException_SetTraceback took its own
    // reference, so both fetched references are released and only the instance is returned.
    Py_XDECREF(t);
    Py_XDECREF(tb);
    return v;
#endif
}

/// Makes `exc` the current error (steals the reference).
void restore_exception(PyObject* exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    // PyErr_Restore steals all three, so each is given a new reference: the type is read from the
    // instance, the instance is the stolen `exc`, and PyException_GetTraceback returns a new
    // reference, or null when there is none.
    PyErr_Restore(Py_NewRef((PyObject*)Py_TYPE(exc)), exc, PyException_GetTraceback(exc));
#endif
}

// With the error restored as current, nanobind's python_error captures it, so C++ callers up the
// stack see the same Python exception and nanobind can raise it again on return to Python.
[[noreturn]] void throw_exception(PyObject* exc) {
    restore_exception(exc);
    throw nb::python_error();
}

/// Value of the current StopIteration (new reference); clears the error.
PyObject* fetch_stop_value() noexcept {
    // The StopIteration instance is taken out of the error state; its `value` attribute holds what
    // the finished iterator returned.
    PyObject* e = fetch_exception();
    PyObject* v = e ? PyObject_GetAttrString(e, "value") : nullptr;
    Py_XDECREF(e);
    // When no error was set, or the instance has no `value`, the result is None, as for a bare
    // `return`; PyErr_Clear drops the AttributeError from the failed lookup.
    if (!v) {
        PyErr_Clear();
        v = Py_NewRef(Py_None);
    }
    return v;
}

/// Raises StopIteration(v) (steals v).
void set_stop_iteration(PyObject* v) noexcept {
    // None needs no instance: a bare StopIteration reads back as None through fetch_stop_value.
    if (v == Py_None) {
        Py_DECREF(v);
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    // The value is wrapped in an instance first, so a tuple or an exception given as the return
    // value ends up whole in `value` instead of being read as constructor arguments or as the
    // exception itself.
    PyObject* e = PyObject_CallOneArg(PyExc_StopIteration, v);
    Py_DECREF(v);
    // Making the instance failed: that error stays set, and the caller returns null either way.
    if (!e) return;
    PyErr_SetObject(PyExc_StopIteration, e);
    Py_DECREF(e);
}

/// Result of a send step as a method's return value.
PyObject* send_result(PySendResult s, PyObject* r) noexcept {
    // The three send outcomes map onto the iterator protocol: PYGEN_NEXT hands out the yielded
    // value, PYGEN_RETURN becomes StopIteration(r) with null returned, and PYGEN_ERROR leaves the
    // already set error with null returned.
    if (s == PYGEN_NEXT) return r;
    if (s == PYGEN_RETURN) set_stop_iteration(r);
    return nullptr;
}

/// The exception object for `throw(typ[, val[, tb]])`, as generators build it; new reference.
PyObject* make_thrown(PyObject* const* args, Py_ssize_t n, const char* fname) noexcept {
    // Accepts the same argument counts as a generator's throw(): throw(typ), throw(typ, val) or
    // throw(typ, val, tb).
    if (n < 1 || n > 3) {
        PyErr_Format(PyExc_TypeError, "%s expected 1 to 3 arguments, got %zd", fname, n);
        return nullptr;
    }
    PyObject* typ = args[0];
    PyObject* val = n > 1 ? args[1] : Py_None;
    PyObject* tb = n > 2 ? args[2] : Py_None;
    // A traceback other than None must really be a traceback; it is attached to the exception at
    // the end.
    if (tb != Py_None && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    // Examples: throw(ValueError) calls ValueError(); throw(ValueError, 3) calls ValueError(3);
    // throw(ValueError, (1, 2)) calls ValueError(1, 2); throw(ValueError, err) with err already a
    // ValueError uses err as it is.
    PyObject* exc = nullptr;
    if (PyExceptionClass_Check(typ)) {
        if (val != Py_None && PyObject_TypeCheck(val, (PyTypeObject*)typ))
            exc = Py_NewRef(val);
        else if (val == Py_None)
            exc = PyObject_CallNoArgs(typ);
        else if (PyTuple_Check(val))
            exc = PyObject_Call(typ, val, nullptr);
        else
            exc = PyObject_CallOneArg(typ, val);
        if (!exc) return nullptr;
        // Calling the class runs its __new__, which may return an object that is not an exception;
        // such a result is refused.
        if (!PyExceptionInstance_Check(exc)) {
            PyErr_Format(PyExc_TypeError,
                         "calling %R should have returned an instance of BaseException, not %s",
                         typ, Py_TYPE(exc)->tp_name);
            Py_DECREF(exc);
            return nullptr;
        }
    } else if (PyExceptionInstance_Check(typ)) {
        if (val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
    } else {
        // Anything else, such as a string or an int, cannot be raised.
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    // Applied after any instance is built or chosen, so the caller's traceback replaces the one it
    // carried.
    if (tb != Py_None) PyException_SetTraceback(exc, tb);
    return exc;
}

/// Calls `it.close()` when it has one. -1 with an error set when close() raised.
int close_iter(PyObject* it) noexcept {
    // Iterators returned by __await__ need not have close(); lacking one they are simply released,
    // as `yield from` treats them.
    PyObject* meth = PyObject_GetAttrString(it, "close");
    if (!meth) {
        // Only a missing attribute means there is no close; any other error raised by the lookup
        // is reported with -1.
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    // Errors raised by close() itself are reported to the caller, who decides whether to raise or
    // write them as unraisable.
    PyObject* r = PyObject_CallNoArgs(meth);
    Py_DECREF(meth);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

/// The exception being translated by the hidden rethrowing function.
std::exception_ptr* translating = nullptr;

/// Turns a C++ exception into the current Python error through nanobind's translators: a
/// hidden nanobind function rethrows it and nanobind's dispatcher does the rest.
void translate(std::exception_ptr e) noexcept {
    // The hidden function is built on first use only and handed to kx::keep; later calls reuse it.
    static PyObject* rethrow = nullptr;
    if (!rethrow) {
        // Building a cpp_function can throw, which is caught here and reported as a SystemError
        // instead of leaving this noexcept function.
        try {
            kx::keep(&rethrow, nb::cpp_function([] { std::rethrow_exception(*translating); },
                                                nb::name("_rethrow"))
                                   .release()
                                   .ptr());
        } catch (...) {
            PyErr_SetString(PyExc_SystemError, "cannot translate a C++ exception");
            return;
        }
    }
    // The lambda takes no arguments, so the exception reaches it through the file-level pointer.
    // It points at the local `e` only during the synchronous call below and is reset right after
    // it.
    translating = &e;
    // The call goes through nanobind's dispatcher, which catches what the lambda rethrows, runs
    // the registered translators and returns null with the matching Python error set.
    PyObject* r = PyObject_CallNoArgs(rethrow);
    translating = nullptr;
    Py_XDECREF(r);
    // Guards the case where no translator set an error, so the caller never returns null without
    // an exception.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "C++ exception not translated");
}

// ---- The native types --------------------------------------------------------------------

enum : uint8_t { CO_INIT, CO_RUNNING, CO_SUSPENDED, CO_DONE, CO_STOLEN };

/// The coroutine object of a Task handed to Python. Owns the root frame until it ends.
struct CoroutineObject {
    // A C++ object inside Python-allocated memory: it is built with placement new in new_coroutine
    // and destroyed by an explicit destructor call in co_dealloc.
    PyObject_HEAD Driver drv;      ///< steps the chain under this root
    std::coroutine_handle<> frame; ///< owned root frame; null once destroyed
    // Valid only while `frame` lives; co_finish reads the result or exception from it before the
    // frame is destroyed.
    PromiseBase* promise;          ///< the root's promise (inside `frame`)
    ResultFn result_fn;            ///< converts the root's result to Python
    // Null means the default name "coroutine" is shown by __name__, __qualname__, repr and the
    // never-awaited warning.
    PyObject* name;                ///< strong or null (set by the async callable that made it)
    PyObject* qualname;            ///< strong or null
    // The weak reference list, located through __weaklistoffset__ in co_members and cleared in
    // co_dealloc.
    PyObject* weakrefs;
    PyObject* owner; ///< strong or null: the object whose C++ state the frame works on (hold_self)
    // Run by co_start on the first send, or wrapped in a frame by co_give_frame when a C++ awaiter
    // takes the object.
    StartFn start;   ///< null, or what runs first, in place of a frame (make_started_later)
    PyObject* start_args[3]; ///< strong or null: start's objects, held until it runs
    // Moves CO_INIT to CO_RUNNING on the first send, RUNNING to SUSPENDED when a value goes out to
    // the event loop, and to CO_DONE once the frame is destroyed; PyAwait::await_ready sets
    // CO_STOLEN.
    uint8_t state;           ///< CO_*; CO_STOLEN: the frame runs inside a C++ awaiter's chain
};

// AG_INIT before the first step, AG_PARKED after an item was handed out, AG_RUNNING during a step,
// AG_DONE once the frame is gone.
enum : uint8_t { AG_INIT, AG_PARKED, AG_RUNNING, AG_DONE };

/// The async generator object of an AsyncGen handed to Python.
struct AsyncGenObject {
    PyObject_HEAD Driver drv;      ///< steps the generator's chain
    std::coroutine_handle<> frame; ///< owned frame; null once destroyed
    // Points into `frame`: has_item_, exc_ and thrown_ there carry items and errors between the
    // C++ frame and the awaitables.
    GenPromiseBase* promise;
    // Converts the item the frame yielded into a Python object, in an_after.
    ItemFn item_fn;
    PyObject* weakrefs;
    PyObject* owner; ///< strong or null: the object whose C++ state the frame works on (hold_self)
    uint8_t state;   ///< AG_*; AG_RUNNING while an __anext__/athrow awaitable is in flight
    // AG_RUNNING lasts across the event loop's suspensions; `executing` is true only while a step
    // is actually on the C stack, which is what blocks a reentrant send, throw or clear.
    bool executing;  ///< C++ or the pending iterator is on the stack right now
};

// Which call made an ANextObject: __anext__, athrow or aclose.
enum : uint8_t { OP_NEXT, OP_THROW, OP_CLOSE };
// AN_INIT until the first send, AN_RUNNING while the step is suspended in the event loop, AN_DONE
// after it returned or failed.
enum : uint8_t { AN_INIT, AN_RUNNING, AN_DONE };

/// The awaitable that __anext__, athrow and aclose return.
struct ANextObject {
    PyObject_HEAD AsyncGenObject* gen; ///< strong
    // Set only for OP_THROW; an_am_send passes it to an_begin on the first step.
    PyObject* exc;                     ///< strong or null: the exception athrow raises at the yield
    uint8_t op;                        ///< OP_*
    uint8_t state;                     ///< AN_*
};

/// The library's async callable: a wrapped function plus the async markers.
struct AsyncFunctionObject {
    PyObject_HEAD PyObject* fn; ///< the wrapped callable (strong)
    PyObject* name;             ///< strong
    PyObject* qualname;         ///< strong
    // Read through __vectorcalloffset__ (af_members); async_function sets it to af_vectorcall.
    vectorcallfunc vectorcall;
    // Returns a result, or null without an error to fall back to `fn`, or null with an error that
    // is raised.
    FastEntry fast; ///< tried before `fn`, or null
};

// Process-wide state built once by create_types and reached through types().
struct Types {
    PyTypeObject* coroutine;
    PyTypeObject* async_gen;
    PyTypeObject* anext;
    PyTypeObject* async_function;
    PyObject* default_name;  ///< "coroutine"
    PyObject* abc_coroutine; ///< collections.abc.Coroutine
    PyObject* partial;       ///< functools.partial
};

// Declared before use because types() initializes its static from it.
Types* create_types();

// A function-local static: create_types runs on the first call only, and the object is never
// deleted.
Types& types() {
    static Types* t = create_types();
    return *t;
}

// Prints the pending Python error, which says why setup failed, before ending the process.
[[noreturn]] void fatal(const char* what) {
    PyErr_Print();
    Py_FatalError(what);
}

// ---- Coroutine object --------------------------------------------------------------------

/// Drops a start that has not run, and what it holds.
void co_drop_start(CoroutineObject* o) noexcept {
    // Clearing `start` first makes co_finalize and co_dealloc see no start left to drop.
    o->start = nullptr;
    for (PyObject*& a : o->start_args)
        Py_CLEAR(a);
}

// Can run more than once: the frame is swapped out before destruction, so a second call only
// resets fields. The state is set first, so Python code run by the releases below finds the object
// done.
void co_destroy_frame(CoroutineObject* o) noexcept {
    o->state = CO_DONE;
    Py_CLEAR(o->drv.pending);
    Py_CLEAR(o->drv.to_loop);
    // These point into the chain's frames, which are about to be destroyed.
    o->drv.waiter = nullptr;
    o->drv.leaf = nullptr;
    o->drv.next = nullptr;
    if (std::coroutine_handle<> h = std::exchange(o->frame, nullptr)) h.destroy();
    // start_args[0] is non-null only while a start has not run, since make_started_later fills all
    // three and co_drop_start clears them.
    if (o->start_args[0]) co_drop_start(o);
}

// Ends a root whose frame has finished: gives its result or raises its exception, and destroys the
// frame in either case.
PySendResult co_finish(CoroutineObject* o, PyObject** out) noexcept {
    PromiseBase* p = o->promise;
    // The exception is taken out of the promise before destruction; the Python error is set after
    // it, so destructors in the frame cannot overwrite it.
    if (std::exception_ptr e = std::exchange(p->exc_, nullptr)) {
        co_destroy_frame(o);
        set_python_error(std::move(e), "coroutine");
        *out = nullptr;
        return PYGEN_ERROR;
    }
    // The result is converted while the promise still exists; a conversion error is kept aside
    // across co_destroy_frame, which may run Python code.
    PyObject* r = o->result_fn(p);
    PyObject* err = r ? nullptr : fetch_exception();
    co_destroy_frame(o);
    if (err) restore_exception(err);
    *out = r;
    // PYGEN_RETURN carries the result; through send_result the caller sees StopIteration(result).
    return r ? PYGEN_RETURN : PYGEN_ERROR;
}

// After a run the driver either has a value for the event loop, so the coroutine suspends, or the
// chain has ended, so the root is finished.
PySendResult co_after(CoroutineObject* o, PyObject** out) noexcept {
    if (o->drv.to_loop) {
        *out = std::exchange(o->drv.to_loop, nullptr);
        o->state = CO_SUSPENDED;
        return PYGEN_NEXT;
    }
    return co_finish(o, out);
}

// Mirrors CPython: an ended coroutine cannot be reused (RuntimeError), and a running or stolen one
// refuses reentry (ValueError).
PySendResult co_busy(CoroutineObject* o, PyObject** out) noexcept {
    *out = nullptr;
    if (o->state == CO_DONE)
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    else
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return PYGEN_ERROR;
}

/// The first send into a coroutine object made by make_started_later().
KX_HOT PySendResult co_start(CoroutineObject* o, PyObject** out) noexcept {
    // Taken out before it runs, so a reentrant send cannot run the start twice.
    StartFn start = std::exchange(o->start, nullptr);
    o->state = CO_RUNNING;
    // The start may leave a Task here to continue with, instead of a finished result.
    Task<nb::object> rest;
    PyObject* r = start(o->start_args, &rest);
    // An error counts only when the start neither returned a result nor left a Task; it is fetched
    // before co_drop_start, whose releases may run Python code.
    PyObject* err = r || rest.valid() ? nullptr : fetch_exception(); // kept over the releases
    co_drop_start(o);
    if (err) restore_exception(err);
    auto h = rest.release();
    // No Task left: the start finished on the spot, so its result or error is the coroutine's
    // return.
    if (!h) {
        o->state = CO_DONE;
        *out = r;
        return r ? PYGEN_RETURN : PYGEN_ERROR;
    }
    // A start that leaves a Task has its immediate result discarded; the Task's result is what the
    // coroutine returns.
    Py_XDECREF(r);
    // The Task's frame becomes the root, wired up as make_coroutine does, and runs at once on this
    // send.
    o->frame = h;
    o->promise = &h.promise();
    o->result_fn = &task_result<nb::object>;
    o->promise->drv_ = &o->drv;
    o->drv.next = h;
    o->drv.run();
    return co_after(o, out);
}

// The am_send slot, which lets the interpreter and asyncio step the coroutine without looking up a
// method.
KX_HOT PySendResult co_am_send(PyObject* self, PyObject* arg, PyObject** out) {
    auto* o = (CoroutineObject*)self;
    if (o->state == CO_INIT) {
        // As with native coroutines, the first send must be None because no await is waiting to
        // receive a value.
        if (arg != Py_None) {
            PyErr_SetString(PyExc_TypeError,
                            "can't send non-None value to a just-started coroutine");
            *out = nullptr;
            return PYGEN_ERROR;
        }
        // A coroutine from make_started_later has no frame yet; co_start runs its start instead.
        if (o->start) return co_start(o, out);
        o->state = CO_RUNNING;
        o->drv.next = o->frame;
        o->drv.run();
        return co_after(o, out);
    }
    // A suspended coroutine waits on a Python iterator: Driver::send passes `arg` to it, and false
    // means it yielded again, so the value goes out and the coroutine stays suspended.
    if (o->state == CO_SUSPENDED) {
        o->state = CO_RUNNING;
        if (!o->drv.send(arg, out)) {
            o->state = CO_SUSPENDED;
            return PYGEN_NEXT;
        }
        return co_after(o, out);
    }
    // CO_RUNNING, CO_STOLEN or CO_DONE.
    return co_busy(o, out);
}

// Used by `await` and `yield from` through tp_iternext; the same as send(None).
KX_HOT PyObject* co_iternext(PyObject* self) {
    PyObject* r = nullptr;
    PySendResult s = co_am_send(self, Py_None, &r);
    return send_result(s, r);
}

KX_HOT PyObject* co_send(PyObject* self, PyObject* arg) {
    PyObject* r = nullptr;
    PySendResult s = co_am_send(self, arg, &r);
    return send_result(s, r);
}

// Throws into the awaited Python iterator when suspended; otherwise follows CPython's rules for
// throwing into a coroutine.
PyObject* co_throw(PyObject* self, PyObject* const* args, Py_ssize_t n) {
    auto* o = (CoroutineObject*)self;
    PyObject* exc = make_thrown(args, n, "throw");
    if (!exc) return nullptr;
    PyObject* out = nullptr;
    switch (o->state) {
    // A coroutine that never started is closed and the exception raised straight away, as CPython
    // does; the C++ frame is destroyed without running.
    case CO_INIT:
        co_destroy_frame(o);
        [[fallthrough]];
    case CO_DONE:
        restore_exception(exc);
        return nullptr;
    // The exception goes to the pending Python iterator first; Driver::throw_into passes it on to
    // the C++ frame when the iterator does not handle it.
    case CO_SUSPENDED: {
        o->state = CO_RUNNING;
        bool ran = o->drv.throw_into(exc, &out);
        Py_DECREF(exc);
        // The iterator caught the exception and yielded a value, so the coroutine stays suspended
        // and that value goes out.
        if (!ran) {
            o->state = CO_SUSPENDED;
            return out;
        }
        // co_after sets `out`: read it only after the call (argument order is unspecified).
        PySendResult s = co_after(o, &out);
        return send_result(s, out);
    }
    // A running or stolen coroutine refuses the throw; the exception made from the arguments is
    // released unused.
    default: {
        Py_DECREF(exc);
        PySendResult s = co_busy(o, &out);
        return send_result(s, out);
    }
    }
}

// The C++ frames are destroyed, not resumed, so apart from destructors no code in them runs after
// close.
PyObject* co_close(PyObject* self, PyObject*) {
    auto* o = (CoroutineObject*)self;
    if (o->state == CO_RUNNING || o->state == CO_STOLEN) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    // The awaited Python iterator is closed first; its error is kept aside across
    // co_destroy_frame, whose releases may run Python code.
    int rc = o->drv.drop_pending();
    PyObject* err = rc < 0 ? fetch_exception() : nullptr;
    co_destroy_frame(o);
    if (err) {
        restore_exception(err);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Used as __aiter__ of the async generator and as __await__ of the ANext awaitable: both are their
// own iterators.
PyObject* co_await_self(PyObject* self) { return Py_NewRef(self); }

/// `await coro`: a coroutine that is suspended inside an await, or whose frame a C++ chain
/// runs in place, has a waiter already; a second one would steal its results.
PyObject* co_await_check(PyObject* self) {
    // A coroutine that is new, running or done passes; sending to it then starts it or raises
    // co_busy's error.
    uint8_t state = ((CoroutineObject*)self)->state;
    if (state == CO_SUSPENDED || state == CO_STOLEN) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    return Py_NewRef(self);
}

// The tp_finalize slot, run before deallocation or by the cycle collector, which runs it once per
// object.
KX_HOT void co_finalize(PyObject* self) {
    auto* o = (CoroutineObject*)self;
    // Nothing to release: the frame is already destroyed, or neither a frame nor a start was ever
    // set.
    if (o->state == CO_DONE || (!o->frame && !o->start)) return;
    // A finalizer can run while an error is being raised, so that error is saved and restored
    // around the work here.
    PyObject* saved = PyErr_Occurred() ? fetch_exception() : nullptr;
    if (o->state == CO_INIT) {
        PyObject* qn = o->qualname ? o->qualname : types().default_name;
        // A warnings filter can turn the warning into an error; that error cannot be raised from a
        // finalizer and is written as unraisable.
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", qn) < 0)
            PyErr_WriteUnraisable(self);
    } else if (o->state == CO_SUSPENDED) {
        // A coroutine abandoned while suspended closes the Python iterator it was awaiting.
        if (o->drv.drop_pending() < 0) PyErr_WriteUnraisable(self);
    }
    co_destroy_frame(o);
    if (saved) restore_exception(saved);
}

// Visits the Python references this object owns; references held inside the C++ frames are not
// visited.
int co_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* o = (CoroutineObject*)self;
    Py_VISIT(o->drv.pending);
    Py_VISIT(o->drv.to_loop);
    Py_VISIT(o->name);
    Py_VISIT(o->qualname);
    Py_VISIT(o->owner);
    for (PyObject* a : o->start_args)
        Py_VISIT(a);
    // Instances of heap types own a reference to their type and must visit it.
    Py_VISIT(Py_TYPE(self));
    return 0;
}

// A frame that is on the C stack or inside another chain cannot be destroyed; then only the names
// are released and the owner stays.
int co_clear(PyObject* self) {
    auto* o = (CoroutineObject*)self;
    if (o->state != CO_RUNNING && o->state != CO_STOLEN) {
        co_destroy_frame(o);
        // `owner` is released only together with the frame, because the frame works on the owner's
        // C++ state.
        Py_CLEAR(o->owner); // the frame that worked on it is gone
    }
    Py_CLEAR(o->name);
    Py_CLEAR(o->qualname);
    return 0;
}

/// Freed coroutine objects, memory only (untracked, type reference dropped), reused by
/// make_coroutine the way CPython reuses freed tuples: a run makes and frees one per call.
/// Touched with the GIL held.
struct CoroutineStack {
    // At most 16 freed objects are kept; further ones are freed normally.
    static constexpr int DEPTH = 16;
    int count = 0;
    CoroutineObject* items[DEPTH];
};
#ifndef Py_GIL_DISABLED
// Only with the GIL: in free-threaded builds a shared list without locking would not be valid, so
// objects are always freed.
CoroutineStack free_coroutines;
#endif

// The tp_dealloc slot: undone coroutines run their finalizer first, then everything is released
// and the memory kept for reuse or freed.
KX_HOT void co_dealloc(PyObject* self) {
    auto* o = (CoroutineObject*)self;
    if (o->state != CO_DONE) {
        // The finalizer may have resurrected the object by storing a new reference; then
        // deallocation stops here.
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return; // resurrected
    }
    // Untracked first, so the collector never sees a half-released object.
    PyObject_GC_UnTrack(self);
    if (o->weakrefs) PyObject_ClearWeakRefs(self);
    // Safe after the finalizer, because co_destroy_frame only resets fields once the frame is
    // gone.
    co_destroy_frame(o);
    Py_CLEAR(o->owner);
    Py_CLEAR(o->name);
    Py_CLEAR(o->qualname);
    // The Driver was built with placement new, so its destructor is called by hand before the
    // memory is reused or freed.
    o->drv.~Driver();
    // The type is saved before the memory goes: instances of heap types hold a type reference,
    // released last.
    PyTypeObject* tp = Py_TYPE(self);
#ifndef Py_GIL_DISABLED
    // one whose finalizer ran keeps that mark in memory: it is freed, so the next one runs again
    if (free_coroutines.count < CoroutineStack::DEPTH && !PyObject_GC_IsFinalized(self))
        free_coroutines.items[free_coroutines.count++] = o;
    else
#endif
        PyObject_GC_Del(self);
    // Released for reused objects too, since new_coroutine's PyObject_Init takes a new type
    // reference.
    Py_DECREF(tp);
}

PyObject* co_get_name(PyObject* self, void*) {
    auto* o = (CoroutineObject*)self;
    return Py_NewRef(o->name ? o->name : types().default_name);
}

PyObject* co_get_qualname(PyObject* self, void*) {
    auto* o = (CoroutineObject*)self;
    return Py_NewRef(o->qualname ? o->qualname : types().default_name);
}

// A stolen coroutine reports false: its frame runs inside another chain, not through this object.
PyObject* co_get_running(PyObject* self, void*) {
    return PyBool_FromLong(((CoroutineObject*)self)->state == CO_RUNNING);
}

// The Python iterator the coroutine is suspended on, or None; while stolen, it is held by the
// other chain's driver.
PyObject* co_get_await(PyObject* self, void*) {
    auto* o = (CoroutineObject*)self;
    return Py_NewRef(o->drv.pending ? o->drv.pending : Py_None);
}

PyObject* co_repr(PyObject* self) {
    PyObject* qn = co_get_qualname(self, nullptr);
    PyObject* r = PyUnicode_FromFormat("<coroutine object %U at %p>", qn, self);
    Py_DECREF(qn);
    return r;
}

// send, throw and close, as on native coroutines; throw takes fast-call arguments because it
// accepts one to three.
PyMethodDef co_methods[] = {
    {"send", (PyCFunction)co_send, METH_O, nullptr},
    {"throw", (PyCFunction)(void (*)())co_throw, METH_FASTCALL, nullptr},
    {"close", (PyCFunction)co_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef co_getset[] = {
    {"__name__", co_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", co_get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", co_get_running, nullptr, nullptr, nullptr},
    {"cr_await", co_get_await, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Heap types made from a spec learn the weak reference list's offset from this member.
PyMemberDef co_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroutineObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// ---- Async generator and its awaitable ------------------------------------------------------

void gen_destroy_frame(AsyncGenObject* g) noexcept {
    // Like co_destroy_frame, minus the start: state first, then the driver's fields, then the
    // frame, at most once.
    g->state = AG_DONE;
    Py_CLEAR(g->drv.pending);
    Py_CLEAR(g->drv.to_loop);
    g->drv.waiter = nullptr;
    g->drv.leaf = nullptr;
    g->drv.next = nullptr;
    if (std::coroutine_handle<> h = std::exchange(g->frame, nullptr)) h.destroy();
}

// Names the call in the "already running" error text.
const char* op_name(uint8_t op) {
    return op == OP_NEXT ? "anext" : op == OP_THROW ? "athrow" : "aclose";
}

// Ends the awaitable with the error the caller has already set.
PySendResult an_fail(ANextObject* a, PyObject** out) noexcept {
    a->state = AN_DONE;
    *out = nullptr;
    return PYGEN_ERROR;
}

// Turns a finished step into the awaitable's outcome: a value for the event loop, an item returned
// through StopIteration, or the generator's end.
PySendResult an_after(ANextObject* a, PyObject** out) noexcept {
    AsyncGenObject* g = a->gen;
    if (g->drv.to_loop) {
        *out = std::exchange(g->drv.to_loop, nullptr);
        return PYGEN_NEXT;
    }
    a->state = AN_DONE;
    GenPromiseBase* p = g->promise;
    // has_item_ is reset so the next step starts without a stale item; the generator parks until
    // the next __anext__.
    if (p->has_item_) {
        p->has_item_ = false;
        g->state = AG_PARKED;
        PyObject* v = g->item_fn(p);
        *out = v;
        // The item comes back as PYGEN_RETURN, which for an awaitable is how `await
        // gen.__anext__()` produces the item.
        return v ? PYGEN_RETURN : PYGEN_ERROR;
    }
    // No item: the frame has ended, so the generator is destroyed and either its exception or
    // StopAsyncIteration ends the iteration.
    std::exception_ptr e = std::exchange(p->exc_, nullptr);
    gen_destroy_frame(g);
    *out = nullptr;
    if (e)
        set_python_error(std::move(e), "async generator");
    else
        PyErr_SetNone(PyExc_StopAsyncIteration);
    return PYGEN_ERROR;
}

/// First step of an __anext__/athrow/aclose awaitable; `exc` (borrowed) is thrown in at the
/// generator's pause.
PySendResult an_begin(ANextObject* a, PyObject* exc, PyObject** out) noexcept {
    // Starts an awaitable's step on the generator, after checking what the generator's state
    // allows.
    AsyncGenObject* g = a->gen;
    // Another awaitable's step is in flight on the same generator.
    if (g->state == AG_RUNNING) {
        PyErr_Format(PyExc_RuntimeError, "%s(): asynchronous generator is already running",
                     op_name(a->op));
        return an_fail(a, out);
    }
    // aclose destroys the frames in any state and returns None; no exception is thrown into the
    // C++ frames.
    if (a->op == OP_CLOSE) {
        gen_destroy_frame(g);
        a->state = AN_DONE;
        *out = Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    // `exc == a->exc` holds only when athrow is awaited plainly. Awaiting athrow on an ended
    // generator then returns None, while an exception thrown into the awaitable itself is raised.
    if (g->state == AG_DONE) {
        if (a->op == OP_THROW && exc == a->exc) {
            a->state = AN_DONE;
            *out = Py_NewRef(Py_None);
            return PYGEN_RETURN;
        }
        if (exc)
            restore_exception(Py_NewRef(exc));
        else
            PyErr_SetNone(PyExc_StopAsyncIteration);
        return an_fail(a, out);
    }
    // Throwing before the first step closes the generator and raises the exception, as for a
    // generator that has not started.
    if (exc && g->state == AG_INIT) {
        gen_destroy_frame(g);
        restore_exception(Py_NewRef(exc));
        return an_fail(a, out);
    }
    a->state = AN_RUNNING;
    g->state = AG_RUNNING;
    // The frame finds the exception in thrown_ when it resumes at its yield;
    // YieldAwait::resume_thrown raises it there.
    if (exc) g->promise->thrown_ = Py_NewRef(exc);
    // Marks the C++ step as on the stack, so reentrant sends and clears refuse to touch the
    // frames.
    g->executing = true;
    g->drv.next = g->frame;
    g->drv.run();
    g->executing = false;
    return an_after(a, out);
}

// Steps the awaitable: the first send begins the generator's step, later sends go to the Python
// iterator that step is waiting on.
PySendResult an_am_send(PyObject* self, PyObject* arg, PyObject** out) {
    auto* a = (ANextObject*)self;
    AsyncGenObject* g = a->gen;
    if (a->state == AN_INIT) return an_begin(a, a->op == OP_THROW ? a->exc : nullptr, out);
    if (a->state == AN_DONE) {
        PyErr_SetString(PyExc_RuntimeError, a->op == OP_NEXT
                                                ? "cannot reuse already awaited __anext__()/asend()"
                                                : "cannot reuse already awaited aclose()/athrow()");
        *out = nullptr;
        return PYGEN_ERROR;
    }
    // A send from inside the running step, such as from Python code it called, is refused.
    if (g->executing) {
        PyErr_SetString(PyExc_ValueError, "async generator already executing");
        *out = nullptr;
        return PYGEN_ERROR;
    }
    if (!g->drv.pending) { // the generator was torn down (cycle collection) under this step
        PyErr_SetNone(PyExc_StopAsyncIteration);
        return an_fail(a, out);
    }
    // The flag covers the send because Driver::send may resume the C++ frames when the iterator
    // finishes.
    g->executing = true;
    bool ran = g->drv.send(arg, out);
    g->executing = false;
    // The iterator yielded again, so its value goes to the event loop and the step stays in
    // flight.
    if (!ran) return PYGEN_NEXT;
    return an_after(a, out);
}

PyObject* an_iternext(PyObject* self) {
    PyObject* r = nullptr;
    PySendResult s = an_am_send(self, Py_None, &r);
    return send_result(s, r);
}

PyObject* an_send(PyObject* self, PyObject* arg) {
    PyObject* r = nullptr;
    PySendResult s = an_am_send(self, arg, &r);
    return send_result(s, r);
}

/// Closes an awaitable that is in flight: the generator's pending iterator is closed and its
/// frames are destroyed. -1 with an error set when closing the iterator failed.
int an_abandon(ANextObject* a) noexcept {
    // The awaitable is marked done first, so Python code run by closing the iterator finds it
    // finished.
    AsyncGenObject* g = a->gen;
    a->state = AN_DONE;
    int rc = g->drv.drop_pending();
    // The close error is kept aside across gen_destroy_frame, whose releases may run Python code,
    // and then restored.
    PyObject* err = rc < 0 ? fetch_exception() : nullptr;
    gen_destroy_frame(g);
    if (err) restore_exception(err);
    return rc;
}

// Throws into this awaitable: it starts the generator's step with the exception, or passes it to
// the Python iterator the step awaits.
PyObject* an_throw(PyObject* self, PyObject* const* args, Py_ssize_t n) {
    auto* a = (ANextObject*)self;
    AsyncGenObject* g = a->gen;
    PyObject* exc = make_thrown(args, n, "throw");
    if (!exc) return nullptr;
    PyObject* out = nullptr;
    PySendResult s;
    // Not started yet: an_begin throws the exception in at the generator's pause.
    if (a->state == AN_INIT) {
        s = an_begin(a, exc, &out);
    } else if (a->state == AN_DONE) {
        restore_exception(exc);
        return nullptr;
    } else if (g->executing) {
        Py_DECREF(exc);
        PyErr_SetString(PyExc_ValueError, "async generator already executing");
        return nullptr;
    } else if (!g->drv.pending) {
        a->state = AN_DONE;
        restore_exception(exc);
        return nullptr;
    } else {
        g->executing = true;
        bool ran = g->drv.throw_into(exc, &out);
        g->executing = false;
        // The iterator yielded a value in reply, so the step stays in flight.
        s = ran ? an_after(a, &out) : PYGEN_NEXT;
    }
    // an_begin and throw_into only borrow `exc`, so make_thrown's reference is released here.
    Py_DECREF(exc);
    return send_result(s, out);
}

// Closing an in-flight awaitable ends the whole generator, because its step cannot be resumed
// without this awaitable.
PyObject* an_close(PyObject* self, PyObject*) {
    auto* a = (ANextObject*)self;
    if (a->state == AN_RUNNING) {
        if (a->gen->executing) {
            PyErr_SetString(PyExc_ValueError, "async generator already executing");
            return nullptr;
        }
        if (an_abandon(a) < 0) return nullptr;
    }
    a->state = AN_DONE;
    Py_RETURN_NONE;
}

// Only an awaitable dropped in flight has cleanup: its generator is closed, with errors written as
// unraisable.
void an_finalize(PyObject* self) {
    auto* a = (ANextObject*)self;
    if (a->state != AN_RUNNING) return;
    PyObject* saved = PyErr_Occurred() ? fetch_exception() : nullptr;
    if (an_abandon(a) < 0) PyErr_WriteUnraisable(self);
    if (saved) restore_exception(saved);
}

int an_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* a = (ANextObject*)self;
    Py_VISIT((PyObject*)a->gen);
    Py_VISIT(a->exc);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int an_clear(PyObject* self) {
    auto* a = (ANextObject*)self;
    // While the step is on the stack, its frames cannot be destroyed; the references are still
    // released.
    if (a->state == AN_RUNNING && a->gen && !a->gen->executing) an_abandon(a);
    Py_CLEAR(a->exc);
    Py_CLEAR(a->gen);
    return 0;
}

// Like co_dealloc: an in-flight awaitable finalizes first, which may resurrect it.
void an_dealloc(PyObject* self) {
    auto* a = (ANextObject*)self;
    if (a->state == AN_RUNNING) {
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return;
    }
    PyObject_GC_UnTrack(self);
    Py_CLEAR(a->exc);
    Py_CLEAR(a->gen);
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_Del(self);
    Py_DECREF(tp);
}

// Takes the reference to `exc`, releasing it when allocation fails too.
PyObject* new_anext(AsyncGenObject* g, uint8_t op, PyObject* exc) {
    auto* a = PyObject_GC_New(ANextObject, types().anext);
    if (!a) {
        Py_XDECREF(exc);
        return nullptr;
    }
    // The awaitable keeps the generator alive until the awaitable itself is gone.
    a->gen = (AsyncGenObject*)Py_NewRef((PyObject*)g);
    a->exc = exc;
    a->op = op;
    a->state = AN_INIT;
    PyObject_GC_Track((PyObject*)a);
    return (PyObject*)a;
}

PyObject* gen_anext(PyObject* self) { return new_anext((AsyncGenObject*)self, OP_NEXT, nullptr); }

PyObject* gen_aclose(PyObject* self, PyObject*) {
    return new_anext((AsyncGenObject*)self, OP_CLOSE, nullptr);
}

// The exception is built when athrow is called, so bad arguments raise from athrow() itself, not
// at the await.
PyObject* gen_athrow(PyObject* self, PyObject* const* args, Py_ssize_t n) {
    PyObject* exc = make_thrown(args, n, "athrow");
    if (!exc) return nullptr;
    return new_anext((AsyncGenObject*)self, OP_THROW, exc);
}

// While a step is in flight, the frames are left to the awaitable, whose an_abandon destroys them.
void gen_finalize(PyObject* self) {
    auto* g = (AsyncGenObject*)self;
    if (!g->frame || g->state == AG_RUNNING) return;
    PyObject* saved = PyErr_Occurred() ? fetch_exception() : nullptr;
    gen_destroy_frame(g);
    if (saved) restore_exception(saved);
}

int gen_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* g = (AsyncGenObject*)self;
    Py_VISIT(g->drv.pending);
    Py_VISIT(g->drv.to_loop);
    Py_VISIT(g->owner);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

// Frames on the stack cannot be destroyed; otherwise the frames are destroyed and the owner
// released.
int gen_clear(PyObject* self) {
    auto* g = (AsyncGenObject*)self;
    if (!g->executing) {
        gen_destroy_frame(g);
        Py_CLEAR(g->owner); // the frame that worked on it is gone
    }
    return 0;
}

// A generator that still has a frame finalizes first, which may resurrect it.
void gen_dealloc(PyObject* self) {
    auto* g = (AsyncGenObject*)self;
    if (g->frame) {
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return;
    }
    PyObject_GC_UnTrack(self);
    if (g->weakrefs) PyObject_ClearWeakRefs(self);
    gen_destroy_frame(g);
    Py_CLEAR(g->owner);
    g->drv.~Driver();
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_Del(self);
    Py_DECREF(tp);
}

PyObject* gen_repr(PyObject* self) {
    return PyUnicode_FromFormat("<async_generator object at %p>", self);
}

// __anext__ is not listed: the type builds it from the am_anext slot.
PyMethodDef gen_methods[] = {
    {"aclose", (PyCFunction)gen_aclose, METH_NOARGS, nullptr},
    {"athrow", (PyCFunction)(void (*)())gen_athrow, METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef gen_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(AsyncGenObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef an_methods[] = {
    {"send", (PyCFunction)an_send, METH_O, nullptr},
    {"throw", (PyCFunction)(void (*)())an_throw, METH_FASTCALL, nullptr},
    {"close", (PyCFunction)an_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- Async callable ----------------------------------------------------------------------

PyObject* af_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // Calls the fast entry or the wrapped callable, then names a library coroutine after this
    // function.
    auto* f = (AsyncFunctionObject*)self;
    PyObject* r = nullptr;
    if (f->fast) {
        r = f->fast(args, nargsf, kwnames);
        // A null with an error means the fast entry failed; a null without one falls back to `fn`.
        if (!r && PyErr_Occurred()) return nullptr;
    }
    if (!r) r = PyObject_Vectorcall(f->fn, args, nargsf, kwnames);
    // Only the library's own coroutine type has these fields; a coroutine named already, for
    // example by an inner async function, keeps its names.
    if (r && Py_TYPE(r) == types().coroutine) {
        auto* c = (CoroutineObject*)r;
        if (!c->qualname) {
            c->name = Py_NewRef(f->name);
            c->qualname = Py_NewRef(f->qualname);
        }
    }
    return r;
}

// A descriptor like a function: accessed on an instance it gives a bound method, so `obj.f(x)`
// calls f(obj, x); accessed on the class it gives itself.
PyObject* af_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

/// Attributes the async callable does not define itself come from the wrapped function.
PyObject* af_getattro(PyObject* self, PyObject* name) {
    PyObject* r = PyObject_GenericGetAttr(self, name);
    if (r || !PyErr_ExceptionMatches(PyExc_AttributeError)) return r;
    // The first AttributeError is kept, so a name found nowhere reports this object's own error.
    PyObject* err = fetch_exception();
    r = PyObject_GetAttr(((AsyncFunctionObject*)self)->fn, name);
    if (r) {
        Py_DECREF(err);
        return r;
    }
    // The wrapped function's error is dropped in favour of the saved one.
    PyErr_Clear();
    restore_exception(err);
    return nullptr;
}

/// `module.attr` when the module is already imported, else nullptr (no error).
PyObject* loaded_attr(const char* module, const char* attr) {
    // Looks only in sys.modules and imports nothing; PyDict_GetItemString returns a borrowed
    // module.
    PyObject* mods = PyImport_GetModuleDict();
    PyObject* m = PyDict_GetItemString(mods, module);
    if (!m) return nullptr;
    PyObject* r = PyObject_GetAttrString(m, attr);
    if (!r) PyErr_Clear();
    return r;
}

/// inspect's marker of coroutine functions (3.12+), or nullptr; new reference.
PyObject* inspect_marker() {
    // Two attribute names are tried because inspect names its marker differently across Python
    // versions.
    PyObject* r = loaded_attr("inspect", "_is_coroutine_mark");
    return r ? r : loaded_attr("inspect", "_is_coroutine_marker");
}

// The closure selects which marker: null for inspect's, 1 for asyncio's. An absent marker raises
// AttributeError, so getattr with a default and hasattr report false.
PyObject* af_marker(PyObject* self, void* which) {
    PyObject* r = which ? loaded_attr("asyncio.coroutines", "_is_coroutine") : inspect_marker();
    if (!r)
        PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%s'",
                     Py_TYPE(self)->tp_name, which ? "_is_coroutine" : "_is_coroutine_marker");
    return r;
}

PyObject* af_get_name(PyObject* self, void*) {
    return Py_NewRef(((AsyncFunctionObject*)self)->name);
}
PyObject* af_get_qualname(PyObject* self, void*) {
    return Py_NewRef(((AsyncFunctionObject*)self)->qualname);
}
PyObject* af_get_doc(PyObject* self, void*) {
    // __doc__ is read from the wrapped callable on each access, not copied.
    return PyObject_GetAttrString(((AsyncFunctionObject*)self)->fn, "__doc__");
}
PyObject* af_get_module(PyObject* self, void*) {
    // A callable without __module__ gives None instead of an error.
    PyObject* r = PyObject_GetAttrString(((AsyncFunctionObject*)self)->fn, "__module__");
    if (!r && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        r = Py_NewRef(Py_None);
    }
    return r;
}

PyObject* af_repr(PyObject* self) {
    return PyUnicode_FromFormat("<async function %U>", ((AsyncFunctionObject*)self)->qualname);
}

// Not a GC type, so there is nothing to untrack; the references are released and the memory goes
// back through tp_free.
void af_dealloc(PyObject* self) {
    auto* f = (AsyncFunctionObject*)self;
    Py_XDECREF(f->fn);
    Py_XDECREF(f->name);
    Py_XDECREF(f->qualname);
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyGetSetDef af_getset[] = {
    {"__name__", af_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", af_get_qualname, nullptr, nullptr, nullptr},
    {"__doc__", af_get_doc, nullptr, nullptr, nullptr},
    {"__module__", af_get_module, nullptr, nullptr, nullptr},
    {"_is_coroutine_marker", af_marker, nullptr, nullptr, nullptr},
    {"_is_coroutine", af_marker, nullptr, nullptr, (void*)1},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Types with Py_TPFLAGS_HAVE_VECTORCALL read their per-instance call pointer from this offset.
PyMemberDef af_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(AsyncFunctionObject, vectorcall), READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// ---- Type creation -----------------------------------------------------------------------

/// The types are made only from C++: Python cannot create an instance without a frame.
PyTypeObject* make_type(const char* name, int size, unsigned flags, PyType_Slot* slots) {
    // The dotted name gives the type's module and name; failure ends the process, as nothing here
    // works without the types.
    PyType_Spec spec = {name, size, 0, flags | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) fatal("korvex: cannot create a coroutine type");
    return (PyTypeObject*)t;
}

// Builds the four types and caches the objects the rest of the file needs.
Types* create_types() {
    auto* t = new Types();
    {
        // am_send lets the interpreter step a coroutine directly; tp_iter and tp_iternext make it
        // the iterator that `await` and `yield from` use.
        PyType_Slot slots[] = {
            {Py_am_await, (void*)co_await_check},
            {Py_am_send, (void*)co_am_send},
            {Py_tp_iter, (void*)PyObject_SelfIter},
            {Py_tp_iternext, (void*)co_iternext},
            {Py_tp_methods, co_methods},
            {Py_tp_getset, co_getset},
            {Py_tp_members, co_members},
            {Py_tp_finalize, (void*)co_finalize},
            {Py_tp_traverse, (void*)co_traverse},
            {Py_tp_clear, (void*)co_clear},
            {Py_tp_dealloc, (void*)co_dealloc},
            {Py_tp_repr, (void*)co_repr},
            {0, nullptr},
        };
        t->coroutine = make_type("korvex._runtime.Coroutine", sizeof(CoroutineObject),
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots);
    }
    {
        // The async generator is its own async iterator; __anext__, athrow and aclose each return
        // an ANext awaitable.
        PyType_Slot slots[] = {
            {Py_am_aiter, (void*)co_await_self},   {Py_am_anext, (void*)gen_anext},
            {Py_tp_methods, gen_methods},          {Py_tp_members, gen_members},
            {Py_tp_finalize, (void*)gen_finalize}, {Py_tp_traverse, (void*)gen_traverse},
            {Py_tp_clear, (void*)gen_clear},       {Py_tp_dealloc, (void*)gen_dealloc},
            {Py_tp_repr, (void*)gen_repr},         {0, nullptr},
        };
        t->async_gen = make_type("korvex._runtime.AsyncGenerator", sizeof(AsyncGenObject),
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots);
    }
    {
        // The awaitable is its own __await__ iterator and steps like a coroutine through am_send.
        PyType_Slot slots[] = {
            {Py_am_await, (void*)co_await_self},
            {Py_am_send, (void*)an_am_send},
            {Py_tp_iter, (void*)PyObject_SelfIter},
            {Py_tp_iternext, (void*)an_iternext},
            {Py_tp_methods, an_methods},
            {Py_tp_finalize, (void*)an_finalize},
            {Py_tp_traverse, (void*)an_traverse},
            {Py_tp_clear, (void*)an_clear},
            {Py_tp_dealloc, (void*)an_dealloc},
            {0, nullptr},
        };
        t->anext = make_type("korvex._runtime.ANext", sizeof(ANextObject),
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots);
    }
    {
        // PyVectorcall_Call routes ordinary calls through the instance's vectorcall pointer, so
        // both call paths reach af_vectorcall.
        PyType_Slot slots[] = {
            {Py_tp_call, (void*)PyVectorcall_Call},
            {Py_tp_descr_get, (void*)af_descr_get},
            {Py_tp_getattro, (void*)af_getattro},
            {Py_tp_getset, af_getset},
            {Py_tp_members, af_members},
            {Py_tp_dealloc, (void*)af_dealloc},
            {Py_tp_repr, (void*)af_repr},
            {0, nullptr},
        };
        // Immutable, so that the interpreter's attribute lookup may specialize `obj.method(...)`
        // for the library's async methods (it trusts only descriptors of immutable types).
        t->async_function = make_type("korvex._runtime.AsyncFunction", sizeof(AsyncFunctionObject),
                                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL |
                                          Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE,
                                      slots);
    }
    // Interned once and shared by all unnamed coroutines.
    t->default_name = PyUnicode_InternFromString("coroutine");
    PyObject* abc = PyImport_ImportModule("collections.abc");
    if (!abc) fatal("korvex: cannot import collections.abc");
    t->abc_coroutine = PyObject_GetAttrString(abc, "Coroutine");
    Py_DECREF(abc);
    if (!t->abc_coroutine) fatal("korvex: no collections.abc.Coroutine");
    // Registration makes isinstance(coro, collections.abc.Coroutine) true for the library's
    // coroutines.
    PyObject* r = PyObject_CallMethod(t->abc_coroutine, "register", "O", t->coroutine);
    if (!r) fatal("korvex: cannot register the coroutine type");
    Py_DECREF(r);
    // functools.partial is kept so that is_coroutine_function can unwrap partial objects.
    PyObject* functools = PyImport_ImportModule("functools");
    if (!functools) fatal("korvex: cannot import functools");
    t->partial = PyObject_GetAttrString(functools, "partial");
    Py_DECREF(functools);
    if (!t->partial) fatal("korvex: no functools.partial");
    return t;
}

/// True for generators made by a types.coroutine function (they may be awaited).
bool is_iterable_coroutine(PyObject* o) {
    // Only exact generators count, and only those whose code carries the iterable-coroutine flag
    // set by types.coroutine.
    if (!PyGen_CheckExact(o)) return false;
    PyObject* code = PyObject_GetAttrString(o, "gi_code");
    if (!code) {
        PyErr_Clear();
        return false;
    }
    bool r = PyCode_Check(code) && (((PyCodeObject*)code)->co_flags & CO_ITERABLE_COROUTINE);
    Py_DECREF(code);
    return r;
}

/// The iterator that `await o` delegates to; new reference, or nullptr with an error set.
PyObject* awaitable_iter(PyObject* o) {
    // Native coroutines and awaitable generators are their own iterators; anything else goes
    // through its __await__.
    if (PyCoro_CheckExact(o) || is_iterable_coroutine(o)) return Py_NewRef(o);
    PyTypeObject* tp = Py_TYPE(o);
    unaryfunc getter = tp->tp_as_async ? tp->tp_as_async->am_await : nullptr;
    if (!getter) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                     tp->tp_name);
        return nullptr;
    }
    PyObject* it = getter(o);
    if (!it) return nullptr;
    // As in the interpreter, __await__ may not return a coroutine and must return an iterator.
    if (PyCoro_CheckExact(it) || is_iterable_coroutine(it)) {
        Py_DECREF(it);
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        return nullptr;
    }
    if (!PyIter_Check(it)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(it)->tp_name);
        Py_DECREF(it);
        return nullptr;
    }
    return it;
}

} // namespace

// ---- Driver ------------------------------------------------------------------------------

bool Driver::send(PyObject* arg, PyObject** out) noexcept {
    // Sends `arg` to the awaited Python iterator; true means the iterator finished and the C++
    // chain was resumed.
    PyObject* r = nullptr;
    PySendResult s = PyIter_Send(pending, arg, &r);
    // The iterator yielded: the value goes out to the event loop and the chain stays suspended.
    if (s == PYGEN_NEXT) {
        *out = r;
        return false;
    }
    // The iterator finished: its result or error goes to the awaiter in the suspended frame, the
    // iterator is released, and that frame (`leaf`) resumes on this stack through run().
    PyAwait* w = std::exchange(waiter, nullptr);
    if (s == PYGEN_RETURN)
        w->set_value(r);
    else
        w->set_error();
    Py_CLEAR(pending);
    next = std::exchange(leaf, nullptr);
    run();
    return true;
}

// Delivers a thrown exception; GeneratorExit closes the iterator and is passed to the C++ frame as
// that awaiter's error.
bool Driver::throw_into(PyObject* exc, PyObject** out) noexcept {
    PyAwait* w = waiter;
    if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
        if (drop_pending() < 0)
            w->set_error();
        else {
            w->failed = true;
            w->result = Py_NewRef(exc);
        }
    } else {
        // Other exceptions go to the iterator's own throw(), as `yield from` does.
        PyObject* meth = PyObject_GetAttrString(pending, "throw");
        if (!meth) {
            // An iterator without throw() is released and the exception is delivered straight to
            // the C++ frame.
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                w->failed = true;
                w->result = Py_NewRef(exc);
            } else {
                w->set_error();
            }
        } else {
            PyObject* r = PyObject_CallOneArg(meth, exc);
            Py_DECREF(meth);
            // The iterator caught the exception and yielded, so the chain stays suspended.
            if (r) {
                *out = r;
                return false;
            }
            // StopIteration from throw() means the iterator returned after catching, so its value
            // becomes the await's result.
            if (PyErr_ExceptionMatches(PyExc_StopIteration))
                w->set_value(fetch_stop_value());
            else
                w->set_error();
        }
        // In every other branch the iterator is done, so it is released; drop_pending already
        // released it for GeneratorExit.
        Py_CLEAR(pending);
    }
    waiter = nullptr;
    next = std::exchange(leaf, nullptr);
    run();
    return true;
}

// `pending` is cleared before close() runs, so Python code run by it finds nothing pending.
int Driver::drop_pending() noexcept {
    PyObject* it = std::exchange(pending, nullptr);
    if (!it) return 0;
    int rc = close_iter(it);
    Py_DECREF(it);
    return rc;
}

// ---- Awaiting Python objects ---------------------------------------------------------------

namespace {

/// The frame of a coroutine object made by make_started_later(): its start, then the frame that
/// the start leaves to go on, if any.
Task<nb::object> start_frame(StartFn start, nb::object a, nb::object b, nb::object c) {
    // The arguments stay alive while the frame lives, because the coroutine's parameters a, b and
    // c hold references.
    PyObject* args[3] = {a.ptr(), b.ptr(), c.ptr()};
    Task<nb::object> rest;
    PyObject* r = start(args, &rest);
    // A start that leaves a Task continues in it, and this frame returns the Task's result.
    if (rest.valid()) {
        Py_XDECREF(r);
        co_return co_await rest;
    }
    if (!r) throw nb::python_error();
    co_return nb::steal(r);
}

/// Gives a coroutine object that starts later a frame that does the start, so that an awaiter
/// may run it in place like any other. False with an error set when that failed.
bool co_give_frame(CoroutineObject* o) noexcept {
    // Making the Task may throw, so failure is reported as a Python error and false.
    try {
        Task<nb::object> t =
            start_frame(o->start, nb::borrow(o->start_args[0]), nb::borrow(o->start_args[1]),
                        nb::borrow(o->start_args[2]));
        auto h = t.release();
        o->frame = h;
        o->promise = &h.promise();
        o->result_fn = &task_result<nb::object>;
        o->promise->drv_ = &o->drv;
        // The frame's parameters now hold the start's objects, so the object's own references are
        // released.
        co_drop_start(o);
        return true;
    } catch (...) {
        set_python_error(std::current_exception(), "coroutine");
        return false;
    }
}

} // namespace

// The library's own unstarted coroutines run in place on this chain, bypassing the iterator
// protocol; any other awaitable is stepped once right away.
bool PyAwait::await_ready() noexcept {
    PyObject* o = src.ptr();
    if (Py_TYPE(o) == types().coroutine && ((CoroutineObject*)o)->state == CO_INIT) {
        // An object from make_started_later first gets a frame that runs its start.
        if (!((CoroutineObject*)o)->frame && !co_give_frame((CoroutineObject*)o)) {
            set_error();
            return true;
        }
        // `depth` counts coroutines run in place one inside another: await_suspend gives the
        // stolen one depth + 1. With a limit of 1000, an awaiter at depth 1000 raises.
        if (depth >= unsigned(Py_GetRecursionLimit())) {
            // as starting one more Python frame would: the coroutine counts as started
            co_destroy_frame((CoroutineObject*)o);
            PyErr_SetString(PyExc_RecursionError,
                            "maximum recursion depth exceeded while awaiting a coroutine");
            set_error();
            return true;
        }
        ((CoroutineObject*)o)->state = CO_STOLEN;
        stolen = Py_NewRef(o);
        return false;
    }
    PyObject* it = awaitable_iter(o);
    if (!it) {
        set_error();
        return true;
    }
    PyObject* r = nullptr;
    // The first step runs now; a yield parks the iterator in the driver and sends its value to the
    // event loop.
    PySendResult s = PyIter_Send(it, Py_None, &r);
    if (s == PYGEN_NEXT) {
        drv->pending = it;
        drv->to_loop = r;
        return false;
    }
    // The awaitable finished without suspending, so the frame goes on at once.
    if (s == PYGEN_RETURN)
        result = r;
    else
        set_error();
    Py_DECREF(it);
    return true;
}

void PyAwait::await_suspend(std::coroutine_handle<> h) noexcept {
    // The stolen frame runs next on this driver, with this frame as its continuation, so its own
    // awaits are stepped by the same chain.
    if (stolen) {
        auto* c = (CoroutineObject*)stolen;
        c->promise->drv_ = drv;
        c->promise->depth_ = depth + 1;
        c->promise->continuation_ = h;
        drv->next = c->frame;
    } else {
        // Registers this awaiter, so Driver::send and throw_into deliver the iterator's outcome
        // here and resume `h`.
        drv->waiter = this;
        drv->leaf = h;
    }
}

void PyAwait::drop_stolen() noexcept {
    co_destroy_frame((CoroutineObject*)stolen);
    Py_CLEAR(stolen);
}

// The error object and the failed flag are kept until resume_slow raises the error inside the
// frame.
void PyAwait::set_error() noexcept {
    result = fetch_exception();
    failed = true;
}

// Gives the await's outcome: the stolen coroutine's result, a stored error, or the stored value.
nb::object PyAwait::resume_slow() {
    if (stolen) {
        auto* c = (CoroutineObject*)stolen;
        PromiseBase* p = c->promise;
        // The exception is rethrown as it was caught in the stolen frame, after that frame is
        // destroyed.
        if (std::exception_ptr e = std::exchange(p->exc_, nullptr)) {
            co_destroy_frame(c);
            Py_CLEAR(stolen);
            std::rethrow_exception(e);
        }
        PyObject* r = c->result_fn(p);
        // A failed conversion is fetched before co_destroy_frame and raised after it.
        PyObject* err = r ? nullptr : fetch_exception();
        co_destroy_frame(c);
        Py_CLEAR(stolen);
        if (err) throw_exception(err);
        return nb::steal(r);
    }
    if (failed) {
        failed = false;
        PyObject* e = std::exchange(result, nullptr);
        // With stop_to_empty, StopAsyncIteration becomes an invalid object; anext uses this to
        // report the iterator's end.
        if (stop_to_empty && PyErr_GivenExceptionMatches(e, PyExc_StopAsyncIteration)) {
            Py_DECREF(e);
            return nb::object();
        }
        throw_exception(e);
    }
    // No stored result means the await produced None.
    if (!result) return nb::none();
    return nb::steal(std::exchange(result, nullptr));
}

void bad_result(nb::handle value) {
    PyErr_Format(PyExc_TypeError,
                 "awaited value of type '%.200s' cannot be converted to the declared result type",
                 Py_TYPE(value.ptr())->tp_name);
    throw nb::python_error();
}

// thrown_ is moved out so the exception set by an_begin is raised exactly once.
void YieldAwait::resume_thrown() { throw_exception(std::exchange(p->thrown_, nullptr)); }

// ---- Errors leaving a root -----------------------------------------------------------------

void set_python_error(std::exception_ptr e, const char* what) noexcept {
    // The exception is rethrown only to tell Python errors from other C++ exceptions.
    try {
        std::rethrow_exception(e);
    } catch (nb::python_error& pe) {
        // A python_error carrying no value had its error restored already.
        if (pe.value())
            restore_exception(Py_NewRef(pe.value().ptr()));
        else // restored already by C++ code that then rethrew it
            PyErr_SetString(PyExc_SystemError, "a restored Python error was raised again");
    } catch (...) {
        // Any other C++ exception goes through nanobind's translators.
        translate(std::current_exception());
    }
    // The two callers pass "coroutine" and "async generator", so a leading 'a' means a generator.
    bool gen = what[0] == 'a';
    const char* stop = nullptr;
    // StopIteration escaping a frame would read as a normal return, and StopAsyncIteration as a
    // generator's end; both become RuntimeError, as Python does for its own generators.
    if (PyErr_ExceptionMatches(PyExc_StopIteration))
        stop = "StopIteration";
    else if (gen && PyErr_ExceptionMatches(PyExc_StopAsyncIteration))
        stop = "StopAsyncIteration";
    if (!stop) return;
    // The RuntimeError is raised from the original: it becomes both the cause and the context.
    // Both setters steal a reference, hence one extra.
    PyObject* cause = fetch_exception();
    PyErr_Format(PyExc_RuntimeError, "%s raised %s", what, stop);
    PyObject* rt = fetch_exception();
    PyException_SetContext(rt, Py_NewRef(cause));
    PyException_SetCause(rt, cause);
    restore_exception(rt);
}

// ---- Making the Python objects -------------------------------------------------------------

/// A new coroutine object, from the free list when it has one, with every field empty and not
/// yet tracked by the collector; null with the error set when memory runs out.
KX_HOT inline CoroutineObject* new_coroutine() noexcept {
    // Reused memory gets its type and reference count back from PyObject_Init, including a new
    // type reference.
    CoroutineObject* o;
#ifndef Py_GIL_DISABLED
    if (free_coroutines.count > 0)
        o = (CoroutineObject*)PyObject_Init(
            (PyObject*)free_coroutines.items[--free_coroutines.count], types().coroutine);
    else
#endif
        o = PyObject_GC_New(CoroutineObject, types().coroutine);
    if (!o) return nullptr;
    // Every field is set here, because reused memory holds the previous coroutine's values.
    new (&o->drv) Driver();
    o->frame = nullptr;
    o->promise = nullptr;
    o->result_fn = nullptr;
    o->name = nullptr;
    o->qualname = nullptr;
    o->weakrefs = nullptr;
    o->owner = nullptr;
    o->start = nullptr;
    o->start_args[0] = o->start_args[1] = o->start_args[2] = nullptr;
    o->state = CO_INIT;
    return o;
}

// Takes ownership of `h`: the frame is destroyed if allocation fails.
KX_HOT PyObject* make_coroutine(std::coroutine_handle<> h, PromiseBase* p, ResultFn fn) noexcept {
    CoroutineObject* o = new_coroutine();
    if (!o) {
        h.destroy();
        return nullptr;
    }
    o->frame = h;
    o->promise = p;
    o->result_fn = fn;
    // The frame's awaits are stepped by this object's driver.
    p->drv_ = &o->drv;
    // Tracked only once every field is set, so co_traverse never reads uninitialized fields.
    PyObject_GC_Track((PyObject*)o);
    return (PyObject*)o;
}

// The start runs on the first send or when an awaiter takes the object; until then the three
// arguments are held.
KX_HOT PyObject* make_started_later(StartFn start, PyObject* a, PyObject* b, PyObject* c) noexcept {
    CoroutineObject* o = new_coroutine();
    if (!o) return nullptr;
    o->start = start;
    o->start_args[0] = Py_NewRef(a);
    o->start_args[1] = Py_NewRef(b);
    o->start_args[2] = Py_NewRef(c);
    PyObject_GC_Track((PyObject*)o);
    return (PyObject*)o;
}

// Like make_coroutine: allocation failure destroys the frame, and the generator's promise is tied
// to this driver.
PyObject* make_async_gen(std::coroutine_handle<> h, GenPromiseBase* p, ItemFn fn) noexcept {
    auto* g = PyObject_GC_New(AsyncGenObject, types().async_gen);
    if (!g) {
        h.destroy();
        return nullptr;
    }
    new (&g->drv) Driver();
    g->frame = h;
    g->promise = p;
    g->item_fn = fn;
    g->weakrefs = nullptr;
    g->owner = nullptr;
    g->state = AG_INIT;
    g->executing = false;
    p->drv_ = &g->drv;
    PyObject_GC_Track((PyObject*)g);
    return (PyObject*)g;
}

} // namespace detail

// ---- Public helpers ----------------------------------------------------------------------

void HoldSelf::postcall(PyObject** args, size_t, PyObject* result) {
    // args[0] is the bound self; for the library's coroutine and generator types it becomes the
    // owner field, released with the frame.
    PyObject* self = args[0];
    PyTypeObject* tp = Py_TYPE(result);
    PyObject** slot = tp == detail::types().coroutine   ? &((detail::CoroutineObject*)result)->owner
                      : tp == detail::types().async_gen ? &((detail::AsyncGenObject*)result)->owner
                                                        : nullptr;
    // Any other result keeps self alive through nanobind's keep_alive.
    if (!slot) {
        NB_CALL(keep_alive_py)(NB_CTX, result, self); // nb::keep_alive<0, 1>()
        return;
    }
    // The new owner is stored before the old one is released, since releasing may run Python code.
    PyObject* old = *slot;
    *slot = Py_NewRef(self);
    Py_XDECREF(old);
}

// Uses the type's am_anext slot, as the builtin anext() does, and awaits the resulting awaitable.
Task<std::optional<nb::object>> anext(nb::object async_iterator) {
    PyTypeObject* tp = Py_TYPE(async_iterator.ptr());
    unaryfunc f = tp->tp_as_async ? tp->tp_as_async->am_anext : nullptr;
    if (!f) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not an async iterator", tp->tp_name);
        throw nb::python_error();
    }
    PyObject* aw = f(async_iterator.ptr());
    if (!aw) throw nb::python_error();
    // A named operand: g++ 12 destroys a temporary with a destructor in a co_await expression
    // twice, which here released the __anext__ awaitable twice.
    detail::AwaitOrStop next{nb::steal(aw)};
    nb::object r = co_await next;
    // An invalid object marks StopAsyncIteration, which becomes nullopt instead of an exception.
    if (!r.is_valid()) co_return std::nullopt;
    co_return std::optional<nb::object>(std::move(r));
}

// Exact type checks come first; only objects with __await__ reach isinstance, which may run Python
// code and raise.
bool is_coroutine(nb::handle obj) {
    PyObject* o = obj.ptr();
    PyTypeObject* tp = Py_TYPE(o);
    if (PyCoro_CheckExact(o) || tp == detail::types().coroutine) return true;
    if (!tp->tp_as_async || !tp->tp_as_async->am_await) return false;
    int r = PyObject_IsInstance(o, detail::types().abc_coroutine);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// Unwraps bound methods and partial objects first: partial(obj.method, 1) leads to obj.method,
// then to its function.
bool is_coroutine_function(nb::handle fn) {
    nb::object f = nb::borrow(fn);
    for (;;) {
        if (PyMethod_Check(f.ptr())) {
            f = nb::borrow(PyMethod_GET_FUNCTION(f.ptr()));
            continue;
        }
        int p = PyObject_IsInstance(f.ptr(), detail::types().partial);
        if (p < 0) throw nb::python_error();
        if (p) {
            f = f.attr("func");
            continue;
        }
        break;
    }
    PyObject* o = f.ptr();
    if (Py_TYPE(o) == detail::types().async_function) return true;
    // A plain `async def` function.
    if (PyFunction_Check(o) && (((PyCodeObject*)PyFunction_GET_CODE(o))->co_flags & CO_COROUTINE))
        return true;
    // Each row gives a module, the marker's name in it, and the attribute a marked function
    // carries. Modules not yet imported are skipped, because a marker from them cannot have been
    // set.
    const char* marks[][3] = {{"inspect", "_is_coroutine_mark", "_is_coroutine_marker"},
                              {"inspect", "_is_coroutine_marker", "_is_coroutine_marker"},
                              {"asyncio.coroutines", "_is_coroutine", "_is_coroutine"}};
    for (auto& m : marks) {
        PyObject* mark = detail::loaded_attr(m[0], m[1]);
        if (!mark) continue;
        PyObject* v = PyObject_GetAttrString(o, m[2]);
        if (!v) PyErr_Clear();
        bool hit = v == mark;
        Py_XDECREF(v);
        Py_DECREF(mark);
        if (hit) return true;
    }
    return false;
}

nb::object async_function(nb::handle fn, FastEntry fast) {
    // repr and the coroutines' names format these as str: a function without a qualified name
    // (one made outside a class, __qualname__ None) goes by its plain name
    nb::object name = nb::str(nb::getattr(fn, "__name__"));
    // qualname falls back to name when it is missing or not a str.
    nb::object qualname = nb::getattr(fn, "__qualname__", nb::none());
    if (!PyUnicode_Check(qualname.ptr())) qualname = name;
    // Not a GC-tracked object; af_dealloc frees it with tp_free.
    auto* f = PyObject_New(detail::AsyncFunctionObject, detail::types().async_function);
    if (!f) throw nb::python_error();
    // The wrapped callable is held strongly; the names' references move into the object.
    f->fn = nb::borrow(fn).release().ptr();
    f->name = name.release().ptr();
    f->qualname = qualname.release().ptr();
    f->vectorcall = detail::af_vectorcall;
    f->fast = fast;
    return nb::steal((PyObject*)f);
}

} // namespace kx
