// Task<T> and AsyncGen<T>: the library's only coroutine types, seen from Python as a coroutine
// object and an async generator. Inside, `co_await` takes any Python awaitable (delegating like
// `yield from`) or another Task (no Python object on that path). asyncio is the only scheduler.
// Rules: coroutine parameters by value; no capturing lambda inside a co_await expression (name
// it first); no co_await/co_yield inside a catch block; catch CancelledError only to clean up,
// then rethrow.
//
// Public surface (implementation below this comment block):
//
//   kx::Task<T>            lazy coroutine returning T (default nb::object). A nanobind-bound
//                          function returning Task<T> gives Python a coroutine object; a
//                          Task<T> parameter accepts any Python awaitable. A trampoline override
//                          declared as returning Task<T> awaits the Python override's coroutine.
//   co_await <nb::handle>  -> nb::object   (any awaitable: coroutine, Future, Task, CoTask, ...)
//   co_await Task<U>       -> U
//   kx::AsyncGen<T>        async generator yielding T; `co_yield v;` plus co_await as above.
//                          Python sees __aiter__/__anext__/aclose/athrow.
//   kx::anext(it)          Task<std::optional<nb::object>>: next item of a Python async
//                          iterator, nullopt at StopAsyncIteration (no C++ throw).
//   kx::is_coroutine(o)    true for Python coroutines and the library's coroutine objects.
//   kx::is_coroutine_function(f)
//                          true for `async def` functions (also through functools.partial and
//                          bound methods), functions marked by inspect.markcoroutinefunction,
//                          and the library's own async callables.
//   kx::async_function(f)  wraps a nanobind function that returns Task<T> so that it is an
//                          "async callable" (is_coroutine_function true; inspect and asyncio agree
//                          where the interpreter allows it). Use kx::def_async for methods.
//
// How it runs. Every chain of C++ frames that Python can see has one Driver: the coroutine
// object (for a Task returned to Python) or the async generator object owns it. The Driver
// resumes frames in a loop (trampolined transfer: a frame never resumes another one on its own
// stack), so the stack stays bounded at any optimisation level. `co_await <python object>`
// sends into the awaitable once, eagerly, inside await_ready: a result that is ready needs no
// suspension at all; a yielded value (usually a Future) parks the iterator in the Driver and the
// whole C++ chain suspends while the value travels out to the event loop, exactly like
// `yield from`. `co_await Task<U>` starts the child on the parent's Driver; no Python object is
// made. An unstarted library coroutine object awaited from C++ has its frame run in place; no
// Python frame or C stack grows on that path, so the chain counts its frames itself, and running
// one more frame in place beyond the interpreter's recursion limit raises RecursionError (a
// plain function that returns its caller's own coroutine object would recurse without bound).
//
// Exceptions. A Python error reaches C++ as nb::python_error and leaves to Python as the very
// same exception object. Any other C++ exception leaves through nanobind's exception
// translators. StopIteration (and StopAsyncIteration in a generator) leaving C++ becomes
// RuntimeError, as PEP 479 says. close(), aclose() and deallocation destroy the suspended frames:
// C++ destructors run, C++ catch blocks do not.
//
// Async callables. nanobind function objects take no new attributes, so kx::async_function
// wraps one in a small native callable type (`korvex._runtime.AsyncFunction`): it forwards calls
// by vectorcall, binds as a method like a Python function (it is a method descriptor), names the
// coroutine objects it returns, and carries the markers the interpreter's own checks read:
// `_is_coroutine_marker` (inspect.iscoroutinefunction on 3.12+) and `_is_coroutine`
// (asyncio.iscoroutinefunction on 3.10 and 3.11). Other attributes (__doc__, __module__,
// __nb_signature__, ...) come from the wrapped function. A name bound with def_async has no
// overloads.
//
// Limits. C++ frames are invisible to the cycle collector: a task suspended forever inside a
// reference cycle is not collected (asyncio.run cancels what is left at shutdown). There are no
// async generator hooks; a generator is finalized when it is closed or deallocated.
#pragma once

#include <nanobind/nanobind.h>

#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <typeinfo>
#include <utility>

/// Marks a function on the per-run path of awaiting: the compiler places such functions together,
/// so a run's code shares instruction-cache lines instead of being spread over the module.
#if defined(__GNUC__)
#define KX_HOT [[gnu::hot]]
#else
#define KX_HOT
#endif

namespace kx {
namespace nb = nanobind;

template <class T = nb::object> class Task;
template <class T = nb::object> class AsyncGen;

Task<std::optional<nb::object>> anext(nb::object async_iterator);
bool is_coroutine(nb::handle obj);
bool is_coroutine_function(nb::handle fn);

/// A direct entry of an async callable for its common calls: the coroutine object (a new
/// reference), nullptr with an error set, or nullptr without one when the call is not one it
/// takes, which then goes to the wrapped function as usual (and gets its errors).
using FastEntry = PyObject* (*)(PyObject* const* args, size_t nargsf, PyObject* kwnames);

/// Wraps `fn` (a callable returning a library coroutine object, usually a nanobind function
/// returning Task<T>) in the library's async callable type. Name and qualname come from `fn`.
/// `fast`, when given, is tried first on every call (see FastEntry).
nb::object async_function(nb::handle fn, FastEntry fast = nullptr);

/// Call policy of a method whose Task or AsyncGen works on `self`'s C++ object: the returned
/// coroutine or async generator holds `self` until it is freed, in a field the cycle collector
/// sees (nb::keep_alive<0, 1>() would hide that reference from it, so that a cycle through the
/// coroutine, e.g. an exception kept by the method's own function, could never be collected).
/// Any other result gets nb::keep_alive's weak-reference form. Pass `kx::hold_self()`.
struct HoldSelf {
    static void precall(PyObject**, size_t, nb::detail::cleanup_list*) noexcept {}
    static void postcall(PyObject** args, size_t nargs, PyObject* result);
};
using hold_self = nb::call_policy<HoldSelf>;

/// `scope.def(name, fn, extra...)` (a class or a module), then replaces the bound function by
/// its async callable wrapper. The function must return Task<T>.
template <class Scope, class Fn, class... Extra>
void def_async(Scope& scope, const char* name, Fn&& fn, const Extra&... extra) {
    scope.def(name, std::forward<Fn>(fn), extra...);
    nb::object f = nb::getattr(scope, name);
    nb::setattr(scope, name, async_function(f));
}

/// def_async with a direct entry for the common calls (see FastEntry): a hot method skips the
/// binding layer's argument matching, while signature, docs and errors stay the bound function's.
template <class Scope, class Fn, class... Extra>
void def_async_fast(Scope& scope, const char* name, FastEntry fast, Fn&& fn,
                    const Extra&... extra) {
    scope.def(name, std::forward<Fn>(fn), extra...);
    nb::object f = nb::getattr(scope, name);
    nb::setattr(scope, name, async_function(f, fast));
}

namespace detail {

struct Driver;
struct PyAwait;

/// Number of live C++ coroutine frames (Task and AsyncGen); read by the leak tests. Counted in
/// test builds only (KORVEX_TESTING), off the release hot path.
inline std::size_t live_frames = 0;

/// Freed coroutine frames, kept by size for the next frame of that size: most frames are
/// short-lived, and a run makes and frees one per call. Frames up to CLASSES * GRAIN bytes, at
/// most DEPTH of a size; the rest goes to the heap. Frames are made and freed only with the GIL
/// held (they hold Python objects), so one pool serves the process, guarded by the GIL the way
/// CPython's own free lists are: a thread-local pool would cost a TLS lookup per frame in a
/// shared library. Without a GIL each thread has its own. The frames it keeps at exit stay
/// reachable from it and are given back to the system with the process.
struct FramePool {
    static constexpr std::size_t GRAIN = 64, CLASSES = 24, DEPTH = 8;
    void* free_[CLASSES][DEPTH];
    unsigned count_[CLASSES];
    /// The size class of an `n`-byte frame, or CLASSES when frames of that size are not kept.
    static std::size_t class_of(std::size_t n) noexcept { return (n - 1) / GRAIN; }

    void* take(std::size_t n) {
        std::size_t c = class_of(n);
        if (c >= CLASSES) return ::operator new(n);
        if (count_[c]) return free_[c][--count_[c]];
        return ::operator new((c + 1) * GRAIN);
    }
    void give(void* p, std::size_t n) noexcept {
        std::size_t c = class_of(n);
        if (c < CLASSES && count_[c] < DEPTH)
            free_[c][count_[c]++] = p;
        else
            ::operator delete(p);
    }
    void release() noexcept {
        for (std::size_t c = 0; c < CLASSES; ++c)
            while (count_[c])
                ::operator delete(free_[c][--count_[c]]);
    }
};

#ifdef Py_GIL_DISABLED
struct ThreadFramePool : FramePool {
    ~ThreadFramePool() { release(); }
};
inline thread_local ThreadFramePool frame_pool{};
#else
inline constinit FramePool frame_pool{};
#endif

/// What every promise starts with. Written by the frame's owner before the frame first runs.
struct PromiseBase {
    static void* operator new(std::size_t n) { return frame_pool.take(n); }
    static void operator delete(void* p, std::size_t n) noexcept { frame_pool.give(p, n); }

    Driver* drv_ = nullptr;                ///< the chain's driver; set when the frame starts
    std::coroutine_handle<> continuation_; ///< resumed after this frame ends; null for a root
    std::exception_ptr exc_;               ///< what the body raised, read by the awaiter
    unsigned depth_ = 0;                   ///< frames between this one and its root

#ifdef KORVEX_TESTING
    PromiseBase() noexcept { ++live_frames; }
    ~PromiseBase() { --live_frames; }
#else
    PromiseBase() noexcept = default;
    ~PromiseBase() = default;
#endif
    PromiseBase(const PromiseBase&) = delete;
    PromiseBase& operator=(const PromiseBase&) = delete;
};

/// Steps one chain of C++ frames for Python. Touched only with the GIL held, by the object
/// that owns it (coroutine or async generator object).
struct Driver {
    PyObject* pending = nullptr;  ///< iterator the parked leaf delegates to (strong)
    PyAwait* waiter = nullptr;    ///< the parked leaf's awaiter, valid while `pending` is set
    std::coroutine_handle<> leaf; ///< the frame suspended in `waiter`
    PyObject* to_loop = nullptr;  ///< value the chain hands out to the event loop (strong)
    std::coroutine_handle<> next; ///< frame to resume next (trampoline)

    /// Resumes frames until none is scheduled.
    void run() noexcept {
        while (next) {
            std::coroutine_handle<> h = next;
            next = nullptr;
            h.resume();
        }
    }
    /// Sends `arg` into the pending iterator. False: it yielded again (*out is the value).
    /// True: C++ ran and stopped again (check to_loop).
    bool send(PyObject* arg, PyObject** out) noexcept;
    /// Throws `exc` (borrowed) into the pending iterator, like `yield from`. Same results.
    bool throw_into(PyObject* exc, PyObject** out) noexcept;
    /// Closes and drops the pending iterator. Returns -1 with an error set if its close() failed.
    int drop_pending() noexcept;
};

/// Awaits a Python awaitable (see the file comment). The first send runs in await_ready.
struct PyAwait {
    Driver* drv;
    unsigned depth;             ///< depth of the awaiting frame
    nb::object src;             ///< the awaitable
    PyObject* result = nullptr; ///< strong: the value, or the exception when `failed`
    PyObject* stolen = nullptr; ///< library coroutine object whose frame runs in place (strong)
    bool failed = false;
    bool stop_to_empty = false; ///< StopAsyncIteration gives an empty object instead of a throw

    PyAwait(Driver* d, unsigned depth_of_awaiter, nb::object s, bool stop = false) noexcept
        : drv(d), depth(depth_of_awaiter), src(std::move(s)), stop_to_empty(stop) {}
    PyAwait(PyAwait&& o) noexcept
        : drv(o.drv), depth(o.depth), src(std::move(o.src)),
          result(std::exchange(o.result, nullptr)), stolen(std::exchange(o.stolen, nullptr)),
          failed(o.failed), stop_to_empty(o.stop_to_empty) {}
    ~PyAwait() {
        Py_XDECREF(result);
        if (stolen) drop_stolen();
    }

    bool await_ready() noexcept;
    void await_suspend(std::coroutine_handle<> h) noexcept;
    nb::object await_resume() {
        if (!failed && !stolen && result) return nb::steal(std::exchange(result, nullptr));
        return resume_slow();
    }
    nb::object resume_slow();
    /// The awaiting frame is destroyed before the stolen frame finished: destroy that too.
    void drop_stolen() noexcept;

    /// Called by the driver when the parked iterator finished: `v` (strong) is its value.
    void set_value(PyObject* v) noexcept { result = v; }
    /// Called by the driver: the parked iterator raised; takes the current Python error.
    void set_error() noexcept;
};

/// Operand of `co_await` that maps StopAsyncIteration to an empty nb::object.
struct AwaitOrStop {
    nb::object awaitable;
};

struct FinalAwait {
    bool await_ready() noexcept { return false; }
    template <class P> void await_suspend(std::coroutine_handle<P> h) noexcept {
        PromiseBase& p = h.promise();
        if (p.continuation_) p.drv_->next = p.continuation_;
    }
    void await_resume() noexcept {}
};

struct PromiseCommon : PromiseBase {
    std::suspend_always initial_suspend() noexcept { return {}; }
    FinalAwait final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { exc_ = std::current_exception(); }

    template <class U>
        requires std::is_base_of_v<nb::handle, std::remove_cvref_t<U>>
    PyAwait await_transform(U&& obj) noexcept {
        return PyAwait(drv_, depth_, nb::borrow<nb::object>(obj));
    }
    PyAwait await_transform(AwaitOrStop& a) noexcept {
        return PyAwait(drv_, depth_, std::move(a.awaitable), true);
    }
    template <class A>
        requires(!std::is_base_of_v<nb::handle, std::remove_cvref_t<A>>)
    A&& await_transform(A&& a) noexcept {
        return std::forward<A>(a);
    }
};

template <class T> struct TaskPromise : PromiseCommon {
    std::optional<T> value_; ///< the result, moved out by the awaiter or the coroutine object
    Task<T> get_return_object() noexcept;
    template <class V>
        requires std::is_constructible_v<T, V&&>
    void return_value(V&& v) {
        value_.emplace(std::forward<V>(v));
    }
};

template <> struct TaskPromise<void> : PromiseCommon {
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
};

/// Converts a finished root's result to a new Python reference; nullptr with an error set.
using ResultFn = PyObject* (*)(PromiseBase*) noexcept;

/// Sets the Python error for a C++ exception leaving a root (translators, PEP 479).
/// `what` is "coroutine" or "async generator".
void set_python_error(std::exception_ptr e, const char* what) noexcept;

template <class T> PyObject* task_result(PromiseBase* base) noexcept {
    if constexpr (std::is_void_v<T>) {
        (void)base;
        Py_RETURN_NONE;
    } else {
        auto* p = static_cast<TaskPromise<T>*>(base);
        try {
            if constexpr (std::is_same_v<T, nb::object>)
                return std::move(*p->value_).release().ptr();
            else
                return nb::cast(std::move(*p->value_), nb::rv_policy::move).release().ptr();
        } catch (...) {
            set_python_error(std::current_exception(), "coroutine");
            return nullptr;
        }
    }
}

/// A new coroutine object that owns the frame `h` (never started).
PyObject* make_coroutine(std::coroutine_handle<> h, PromiseBase* p, ResultFn fn) noexcept;

/// The start of a coroutine object made by make_started_later(), run as a plain function on its
/// first send with the objects it was made with (borrowed): the result (a new reference); or
/// nullptr with an error set; or nullptr without one and `*rest` set, the frame that goes on
/// from there (run on the object's driver from then on). For work that usually ends without
/// awaiting anything, which then makes no coroutine frame at all.
using StartFn = PyObject* (*)(PyObject* const* args, Task<nb::object>* rest) noexcept;

/// A new coroutine object that runs `start(args)` when first sent to; holds a, b and c until
/// then. Seen from Python like any other: awaited, closed or never awaited alike.
PyObject* make_started_later(StartFn start, PyObject* a, PyObject* b, PyObject* c) noexcept;

template <class T> Task<T> await_as(nb::object awaitable);

/// Raises TypeError: an awaited Python result does not convert to the declared C++ type.
[[noreturn]] void bad_result(nb::handle value);

/// Base of AsyncGen promises: the item slot's state and the exception thrown in at a yield.
struct GenPromiseBase : PromiseCommon {
    bool has_item_ = false;      ///< set at co_yield, cleared when the item is taken
    PyObject* thrown_ = nullptr; ///< strong; raised at the yield point when resumed
    ~GenPromiseBase() { Py_XDECREF(thrown_); }
};

struct YieldAwait {
    GenPromiseBase* p;
    bool await_ready() noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) noexcept { p->has_item_ = true; }
    void await_resume() {
        if (p->thrown_) resume_thrown();
    }
    [[noreturn]] void resume_thrown();
};

template <class T> struct GenPromise : GenPromiseBase {
    std::optional<T> item_;
    AsyncGen<T> get_return_object() noexcept;
    template <class V>
        requires std::is_constructible_v<T, V&&>
    YieldAwait yield_value(V&& v) {
        item_.emplace(std::forward<V>(v));
        return YieldAwait{this};
    }
    void return_void() noexcept {}
};

using ItemFn = PyObject* (*)(GenPromiseBase*) noexcept;

template <class T> PyObject* gen_item(GenPromiseBase* base) noexcept {
    auto* p = static_cast<GenPromise<T>*>(base);
    try {
        PyObject* r;
        if constexpr (std::is_same_v<T, nb::object>)
            r = std::move(*p->item_).release().ptr();
        else
            r = nb::cast(std::move(*p->item_), nb::rv_policy::move).release().ptr();
        p->item_.reset();
        return r;
    } catch (...) {
        p->item_.reset();
        set_python_error(std::current_exception(), "async generator");
        return nullptr;
    }
}

/// A new async generator object that owns the frame `h` (never started).
PyObject* make_async_gen(std::coroutine_handle<> h, GenPromiseBase* p, ItemFn fn) noexcept;

} // namespace detail

/// A lazy C++ coroutine returning T. Owns its frame until it is handed to Python.
template <class T> class Task {
  public:
    using promise_type = detail::TaskPromise<T>;
    using handle_type = std::coroutine_handle<promise_type>;

    Task() noexcept = default;
    explicit Task(handle_type h) noexcept : h_(h) {}
    Task(Task&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Task& operator=(Task&& o) noexcept {
        if (this != &o) {
            if (h_) h_.destroy();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    ~Task() {
        if (h_) h_.destroy();
    }

    bool valid() const noexcept { return bool(h_); }
    handle_type release() noexcept { return std::exchange(h_, nullptr); }

    struct Awaiter {
        handle_type h;
        bool await_ready() const noexcept { return !h || h.done(); }
        template <class P> void await_suspend(std::coroutine_handle<P> parent) noexcept {
            promise_type& cp = h.promise();
            cp.drv_ = parent.promise().drv_;
            cp.depth_ = parent.promise().depth_ + 1;
            cp.continuation_ = parent;
            cp.drv_->next = h;
        }
        T await_resume() {
            if (!h) reused();
            promise_type& p = h.promise();
            if (p.exc_) std::rethrow_exception(std::exchange(p.exc_, nullptr));
            if constexpr (!std::is_void_v<T>) {
                if (!p.value_) reused();
                T v = std::move(*p.value_);
                p.value_.reset();
                return v;
            }
        }
        [[noreturn]] static void reused() {
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
            throw nb::python_error();
        }
    };
    Awaiter operator co_await() & noexcept { return Awaiter{h_}; }
    Awaiter operator co_await() && noexcept { return Awaiter{h_}; }

  private:
    handle_type h_;
};

/// A C++ async generator yielding T; Python sees an async generator object.
template <class T> class AsyncGen {
  public:
    using promise_type = detail::GenPromise<T>;
    using handle_type = std::coroutine_handle<promise_type>;

    AsyncGen() noexcept = default;
    explicit AsyncGen(handle_type h) noexcept : h_(h) {}
    AsyncGen(AsyncGen&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    AsyncGen& operator=(AsyncGen&& o) noexcept {
        if (this != &o) {
            if (h_) h_.destroy();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    ~AsyncGen() {
        if (h_) h_.destroy();
    }
    handle_type release() noexcept { return std::exchange(h_, nullptr); }

  private:
    handle_type h_;
};

namespace detail {

template <class T> Task<T> TaskPromise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}
template <class T> AsyncGen<T> GenPromise<T>::get_return_object() noexcept {
    return AsyncGen<T>(std::coroutine_handle<GenPromise<T>>::from_promise(*this));
}

template <class T> Task<T> await_as(nb::object awaitable) {
    nb::object r = co_await awaitable;
    if constexpr (std::is_void_v<T>)
        co_return;
    else if constexpr (std::is_same_v<T, nb::object>)
        co_return r;
    else {
        try {
            co_return nb::cast<T>(r);
        } catch (const nb::cast_error&) {
            bad_result(r);
        }
    }
}

template <class T> PyObject* task_to_python(Task<T>&& t) noexcept {
    auto h = t.release();
    if (!h) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return nullptr;
    }
    return make_coroutine(h, &h.promise(), &task_result<T>);
}

template <class T> PyObject* gen_to_python(AsyncGen<T>&& g) noexcept {
    auto h = g.release();
    if (!h) {
        PyErr_SetString(PyExc_RuntimeError, "async generator already handed out");
        return nullptr;
    }
    return make_async_gen(h, &h.promise(), &gen_item<T>);
}

} // namespace detail
} // namespace kx

namespace nanobind::detail {

template <class T> struct type_caster<kx::Task<T>> {
    NB_TYPE_CASTER(kx::Task<T>, const_name("collections.abc.Awaitable"))

    bool from_python(handle src, uint8_t, cleanup_list*) noexcept {
        try {
            value = kx::detail::await_as<T>(borrow<object>(src));
            return true;
        } catch (...) {
            return false;
        }
    }
    static handle from_cpp(kx::Task<T>&& t, rv_policy, cleanup_list*) noexcept {
        return kx::detail::task_to_python(std::move(t));
    }
    static handle from_cpp(kx::Task<T>& t, rv_policy, cleanup_list*) noexcept {
        return kx::detail::task_to_python(std::move(t));
    }
};

template <class T> struct type_caster<kx::AsyncGen<T>> {
    NB_TYPE_CASTER(kx::AsyncGen<T>, const_name("collections.abc.AsyncIterator"))

    bool from_python(handle, uint8_t, cleanup_list*) noexcept { return false; }
    static handle from_cpp(kx::AsyncGen<T>&& g, rv_policy, cleanup_list*) noexcept {
        return kx::detail::gen_to_python(std::move(g));
    }
    static handle from_cpp(kx::AsyncGen<T>& g, rv_policy, cleanup_list*) noexcept {
        return kx::detail::gen_to_python(std::move(g));
    }
};

} // namespace nanobind::detail
