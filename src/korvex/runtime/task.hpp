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
#pragma once

#include <nanobind/nanobind.h>

#include <optional>

namespace kx {
namespace nb = nanobind;

template <class T = nb::object> class Task;
template <class T = nb::object> class AsyncGen;

Task<std::optional<nb::object>> anext(nb::object async_iterator);
bool is_coroutine(nb::handle obj);
bool is_coroutine_function(nb::handle fn);

} // namespace kx
