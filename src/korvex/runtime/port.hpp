// Ports: the abstract interfaces that adapters, graph nodes and routers implement. A nominal port
// is a nanobind class with a trampoline. Python subclasses override its operations (usually with
// `async def`); C++ adapters derive from the C++ class. Construction happens in the port's
// `__new__`, which refuses abstract classes with the interpreter's own TypeError text, so a
// subclass's `__init__` need not call `super().__init__()`. `__init_subclass__` keeps
// `__abstractmethods__` right the way abc.ABCMeta does. A structural port is a runtime-checkable
// typing.Protocol made here. Everything here runs with the GIL held.
//
// Binding a port (see domain/interfaces/*.cpp):
//
//   auto cls = kx::port::bind<BaseNode, NodeTrampoline<>>(m, "BaseNode", nb::is_generic(), doc);
//   kx::def_async(cls, "run", KX_OWN_BODY(BaseNode, run), "state"_a.none()); // non-virtual
//   kx::port::make_abstract(cls, {"run"});
//
// A trampoline method forwards to the Python override with any call form, else to the body:
//
//   Task<nb::object> run(nb::object state) override {
//       KX_OVERRIDE(Task<nb::object>, "run", Base::run(state), state);
//   }
//   ... KX_OVERRIDE(Task<nb::object>, "aretrieve", Base::aretrieve(query, top_k, filter),
//                   "query"_a = query, "top_k"_a = top_k, "metadata_filter"_a = filter);
//
// Python-facing methods are bound to the class's own body, never to the virtual: a Python
// override that calls `super().op()` must reach the base body and not itself again.
#pragma once

#include "runtime/task.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/trampoline.h>

#include <initializer_list>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace kx::port {
namespace nb = nanobind;

namespace detail {
/// object.__new__'s checks for an instance of `cls` made by `port`'s __new__: a subtype,
/// excess arguments, then abstract methods.
void check_new(nb::handle port, nb::handle cls, bool has_args);
/// object.__init__ of a port: refuses excess arguments as the interpreter does.
void object_init(nb::handle self, nb::args args, nb::kwargs kwargs);
/// Records the port's own __new__/__init__ so that overrides can be told from them.
void register_constructors(nb::handle port);
/// Gives `cls` a placeholder nanobind function under `name`, which a following .def() replaces.
void shadow(nb::handle cls, const char* name);
} // namespace detail

/// Binds the nominal port `Port` with its trampoline `Trampoline` in `scope`. Its `__new__`
/// checks for abstract methods and builds the trampoline for Python subclasses; for a class
/// derived in C++ it returns the bare instance that the class's own `__init__` constructs.
/// `extra` is passed to nb::class_ (docstring, nb::is_generic() for `Port[T]` subscripts).
template <class Port, class Trampoline, class... Extra>
nb::class_<Port, Trampoline> bind(nb::handle scope, const char* name, const Extra&... extra) {
    nb::class_<Port, Trampoline> cls(scope, name, extra...);
    cls.def_static("__new__", [](nb::handle type, nb::args args, nb::kwargs kwargs) {
        detail::check_new(nb::type<Port>(), type, args.size() != 0 || kwargs.size() != 0);
        nb::object self = nb::inst_alloc(type);
        if (nb::type_info(type) == typeid(Port)) {
            new (nb::inst_ptr<Trampoline>(self)) Trampoline();
            nb::inst_mark_ready(self);
        }
        return self;
    });
    cls.def("__init__", &detail::object_init);
    detail::register_constructors(cls);
    return cls;
}

/// Declares the port's abstract operations (already bound on `port`): sets __abstractmethods__,
/// remembers the bound stubs and installs the __init_subclass__ that recomputes the abstract set
/// of every Python subclass.
void make_abstract(nb::handle port, std::initializer_list<const char*> names);

/// Marks a class derived from a port in C++ (an adapter) as concrete:
/// `__abstractmethods__ == frozenset()`, as for a complete subclass of an abc.ABC.
void make_concrete(nb::handle cls);

/// Creates a runtime-checkable typing.Protocol class `name` in `module` whose members are
/// `ops` (functions made with nb::is_method(), bound as methods on instances of subclasses).
nb::object make_protocol(const char* module, const char* name, const char* doc,
                         std::initializer_list<std::pair<const char*, nb::object>> ops);

/// kx::def_async for a class whose base already binds `name` as an async callable (an adapter
/// re-binding a port's operation): nanobind refuses to overload a non-function attribute, so
/// the inherited one is first shadowed by a placeholder function.
template <class Cls, class F, class... Extra>
void def_async(Cls& cls, const char* name, F&& fn, const Extra&... extra) {
    detail::shadow(cls, name);
    kx::def_async(cls, name, std::forward<F>(fn), extra...);
}

/// Binds the asynchronous operation `name` of the port `Port` on `cls`, the class `Own`: the port
/// itself, or a class derived from it (which first shadows the inherited one and keeps `self`
/// alive while the returned coroutine lives). Each port declares its operations once, in one
/// function of such calls, used for the port and for every adapter of it.
template <class Port, class Own, class Cls, class F, class... Extra>
void def_op(Cls& cls, const char* name, F&& fn, const Extra&... extra) {
    if constexpr (std::is_same_v<Port, Own>)
        kx::def_async(cls, name, std::forward<F>(fn), extra...);
    else
        def_async(cls, name, std::forward<F>(fn), nb::keep_alive<0, 1>(), extra...);
}

/// As def_op() for a synchronous operation (no shadowing needed).
template <class Port, class Own, class Cls, class F, class... Extra>
void def_sync_op(Cls& cls, const char* name, F&& fn, const Extra&... extra) {
    if constexpr (std::is_same_v<Port, Own>)
        cls.def(name, std::forward<F>(fn), extra...);
    else
        cls.def(name, std::forward<F>(fn), nb::keep_alive<0, 1>(), extra...);
}

/// A function `fn(self, ...)` bound as a method on the instances of the class whose namespace
/// receives it (for make_protocol).
template <class F, class... Extra>
nb::object method(const char* name, F&& fn, const Extra&... extra) {
    return nb::cpp_function(std::forward<F>(fn), nb::name(name), nb::is_method(), extra...);
}

/// As method(), for `fn` returning Task<T>: the method is a coroutine function.
template <class F, class... Extra>
nb::object async_method(const char* name, F&& fn, const Extra&... extra) {
    return kx::async_function(method(name, std::forward<F>(fn), extra...));
}

/// A task that completes at once with None: the body of a declared asynchronous operation.
Task<nb::object> done();

/// Turns `body`, a callable (Cls& self, args...) that calls the qualified member, into a
/// function with the member's exact parameter types, for binding with .def().
template <class Cls, class R, class Owner, class... A, class Body>
auto own_body(R (Owner::*)(A...), Body body) {
    return [body](Cls& self, A... a) -> R { return body(self, std::move(a)...); };
}

} // namespace kx::port

/// The body of `Cls::op` itself (a non-virtual call), bindable with .def(). Adapters bind their
/// operations this way so that a Python subclass's `super().op()` reaches them and not itself.
#define KX_OWN_BODY(Cls, op)                                                                       \
    ::kx::port::own_body<Cls>(&Cls::op, [](Cls& self, auto&&... a) {                               \
        return self.Cls::op(std::forward<decltype(a)>(a)...);                                      \
    })

/// In a trampoline method: calls the Python override of `name`, if the object's class has one,
/// with the given call arguments (positional values, `"x"_a = v`, `**kwargs`) and converts its
/// result to `ret`; otherwise evaluates `fallback` (the C++ body, a qualified call).
#define KX_OVERRIDE(ret, name, fallback, ...)                                                      \
    ::nanobind::detail::ticket nb_ticket(nb_trampoline, name, ::nanobind::detail::str_hash(name),  \
                                         false);                                                   \
    if (nb_ticket.key.is_valid())                                                                  \
        return ::nanobind::cast<ret>(nb_trampoline.base().attr(nb_ticket.key)(__VA_ARGS__));       \
    return fallback
