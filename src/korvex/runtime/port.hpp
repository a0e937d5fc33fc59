// Ports: the abstract interfaces that adapters, graph nodes and routers implement. A nominal port
// is a nanobind class with a trampoline. Python subclasses override its operations (usually with
// `async def`); C++ adapters derive from the C++ class. Construction happens in the port's
// `__new__`, which refuses abstract classes with the interpreter's own TypeError text, so a
// subclass's `__init__` need not call `super().__init__()`. `__init_subclass__` keeps
// `__abstractmethods__` right the way abc.ABCMeta does. A structural port is a runtime-checkable
// typing.Protocol made here. Everything here runs with the GIL held.
//
// A nominal port declares its operations once, in one list (an X-macro), from which its pure
// virtuals, its own (do-nothing) bodies, its trampoline's overrides, its abstract names and the
// Python binding of the port and of every adapter follow:
//
//   #define KX_RETRIEVER_OPS(OP) \ (continued on the next lines)
//       OP(async, aretrieve, "Return up to top_k chunks relevant to query.", (key, query),
//          (key, top_k, 20), (key, metadata_filter, nb::none()))
//
// Each entry is OP(kind, name, docstring, parameters...). `kind` is `async` (a coroutine: returns
// Task<nb::object>, bound as a coroutine function), `iter` (returns at once an object that lives
// on after the call, an async iterator: the adapter is kept alive with it) or `sync` (a plain
// method). A parameter is (mode, name) or (mode, name, Python default); its mode says how the
// trampoline hands it to a Python override: `pos` by position, `key` by name (both nb::object,
// None accepted), `kwargs` as **kwargs (nb::kwargs). Expanded with:
//
//   struct BaseRetriever { virtual ~BaseRetriever() = default; KX_RETRIEVER_OPS(KX_PORT_VIRTUAL) };
//   template <class Base = BaseRetriever> struct RetrieverTrampoline : Base {
//       NB_TRAMPOLINE(Base);
//       KX_RETRIEVER_OPS(KX_PORT_OVERRIDE)             // override -> Python override, else Base::
//   };
//   template <class Own, class Cls> void def_retriever_ops(Cls& cls) {
//       using Port = BaseRetriever;
//       KX_RETRIEVER_OPS(KX_PORT_DEF)                  // cls.<name> = Own's own body
//   }
//   // in the port's module (Port names the port): its own bodies and its abstract names
//   using Port = BaseRetriever;
//   KX_RETRIEVER_OPS(KX_PORT_BODY)
//   kx::port::make_abstract(cls, {KX_RETRIEVER_OPS(KX_PORT_NAME)});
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

/// Binds the `async` operation `name` of the port `Port` on `cls`, the class `Own`: the port
/// itself, or a class derived from it (which first shadows the inherited one and keeps `self`
/// alive while the returned coroutine lives: kx::hold_self). Called by KX_PORT_DEF.
template <class Port, class Own, class Cls, class F, class... Extra>
void def_async_op(Cls& cls, const char* name, F&& fn, const Extra&... extra) {
    if constexpr (std::is_same_v<Port, Own>)
        kx::def_async(cls, name, std::forward<F>(fn), extra...);
    else
        kx::port::def_async(cls, name, std::forward<F>(fn), kx::hold_self(), extra...);
}

/// As def_async_op() for an `iter` operation (no shadowing needed).
template <class Port, class Own, class Cls, class F, class... Extra>
void def_iter_op(Cls& cls, const char* name, F&& fn, const Extra&... extra) {
    if constexpr (std::is_same_v<Port, Own>)
        cls.def(name, std::forward<F>(fn), extra...);
    else
        cls.def(name, std::forward<F>(fn), kx::hold_self(), extra...);
}

/// Binds the `sync` operation `name` on `cls`: a plain method.
template <class Port, class Own, class Cls, class F, class... Extra>
void def_sync_op(Cls& cls, const char* name, F&& fn, const Extra&... extra) {
    cls.def(name, std::forward<F>(fn), extra...);
}

/// A declared parameter for Python: None accepted, with its default if it has one.
inline auto param(const char* name) { return nb::arg(name).none(); }
template <class T> auto param(const char* name, T&& value) {
    return nb::arg(name).none() = std::forward<T>(value);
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

/// The port's own bodies of each kind of operation (KX_PORT_BODY): None at once for `async`
/// and `sync`, an async iterator that ends at once for `iter`.
inline Task<nb::object> declared_async() { return done(); }
inline nb::object declared_sync() { return nb::none(); }
nb::object declared_iter();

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

// ---- One port operation, declared once (see the file comment) ----

#define KX_PP_CAT(a, b) KX_PP_CAT_(a, b)
#define KX_PP_CAT_(a, b) a##b
#define KX_PP_COUNT(...) KX_PP_COUNT_(__VA_ARGS__, 6, 5, 4, 3, 2, 1, 0)
#define KX_PP_COUNT_(_1, _2, _3, _4, _5, _6, n, ...) n
/// `M p1, M p2, ...` for parameters written as parenthesised tuples (one to six of them).
#define KX_PP_MAP(M, ...) KX_PP_CAT(KX_PP_MAP_, KX_PP_COUNT(__VA_ARGS__))(M, __VA_ARGS__)
#define KX_PP_MAP_1(M, a) M a
#define KX_PP_MAP_2(M, a, ...) M a, KX_PP_MAP_1(M, __VA_ARGS__)
#define KX_PP_MAP_3(M, a, ...) M a, KX_PP_MAP_2(M, __VA_ARGS__)
#define KX_PP_MAP_4(M, a, ...) M a, KX_PP_MAP_3(M, __VA_ARGS__)
#define KX_PP_MAP_5(M, a, ...) M a, KX_PP_MAP_4(M, __VA_ARGS__)
#define KX_PP_MAP_6(M, a, ...) M a, KX_PP_MAP_5(M, __VA_ARGS__)

#define KX_PORT_RET_async ::kx::Task<::nanobind::object>
#define KX_PORT_RET_iter ::nanobind::object
#define KX_PORT_RET_sync ::nanobind::object
#define KX_PORT_TYPE_pos ::nanobind::object
#define KX_PORT_TYPE_key ::nanobind::object
#define KX_PORT_TYPE_kwargs ::nanobind::kwargs
#define KX_PORT_PASS_pos(name) name
#define KX_PORT_PASS_key(name) ::nanobind::arg(#name) = name
#define KX_PORT_PASS_kwargs(name) **name
#define KX_PORT_ARG_pos(name, ...) ::kx::port::param(#name __VA_OPT__(, ) __VA_ARGS__)
#define KX_PORT_ARG_key(name, ...) ::kx::port::param(#name __VA_OPT__(, ) __VA_ARGS__)
#define KX_PORT_ARG_kwargs(name) ::nanobind::arg(#name)

#define KX_PORT_PARAM_DECL(mode, name, ...) KX_PORT_TYPE_##mode name
#define KX_PORT_PARAM_UNNAMED(mode, name, ...) KX_PORT_TYPE_##mode
#define KX_PORT_PARAM_NAME(mode, name, ...) name
#define KX_PORT_PARAM_PASS(mode, name, ...) KX_PORT_PASS_##mode(name)
#define KX_PORT_PARAM_ARG(mode, ...) KX_PORT_ARG_##mode(__VA_ARGS__)

/// The operation's pure virtual, in the port's struct.
#define KX_PORT_VIRTUAL(kind, op, doc, ...)                                                        \
    virtual KX_PORT_RET_##kind op(KX_PP_MAP(KX_PORT_PARAM_DECL, __VA_ARGS__)) = 0;

/// The operation's override in a trampoline (a struct deriving from `Base` with
/// NB_TRAMPOLINE(Base)): the Python override if the object's class has one, else `Base::op`.
#define KX_PORT_OVERRIDE(kind, op, doc, ...)                                                       \
    KX_PORT_RET_##kind op(KX_PP_MAP(KX_PORT_PARAM_DECL, __VA_ARGS__)) override {                   \
        KX_OVERRIDE(KX_PORT_RET_##kind, #op, Base::op(KX_PP_MAP(KX_PORT_PARAM_NAME, __VA_ARGS__)), \
                    KX_PP_MAP(KX_PORT_PARAM_PASS, __VA_ARGS__));                                   \
    }

/// The operation's Python binding on `cls` to the own body of `Own`, with its parameter names,
/// defaults and docstring, in a function where `Port` names the port.
#define KX_PORT_DEF(kind, op, doc, ...)                                                            \
    ::kx::port::def_##kind##_op<Port, Own>(cls, #op, KX_OWN_BODY(Own, op),                         \
                                           KX_PP_MAP(KX_PORT_PARAM_ARG, __VA_ARGS__), doc);

/// The port's own body of the operation (it does nothing), where `Port` names the port.
#define KX_PORT_BODY(kind, op, doc, ...)                                                           \
    KX_PORT_RET_##kind Port::op(KX_PP_MAP(KX_PORT_PARAM_UNNAMED, __VA_ARGS__)) {                   \
        return ::kx::port::declared_##kind();                                                      \
    }

/// The operation's name as text, followed by a comma (for make_abstract's list).
#define KX_PORT_NAME(kind, op, ...) #op,

/// In a trampoline method: calls the Python override of `name`, if the object's class has one,
/// with the given call arguments (positional values, `"x"_a = v`, `**kwargs`) and converts its
/// result to `ret`; otherwise evaluates `fallback` (the C++ body, a qualified call).
#define KX_OVERRIDE(ret, name, fallback, ...)                                                      \
    ::nanobind::detail::ticket nb_ticket(nb_trampoline, name, ::nanobind::detail::str_hash(name),  \
                                         false);                                                   \
    if (nb_ticket.key.is_valid())                                                                  \
        return ::nanobind::cast<ret>(nb_trampoline.base().attr(nb_ticket.key)(__VA_ARGS__));       \
    return fallback
