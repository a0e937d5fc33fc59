// The port machinery of port.hpp: object.__new__/__init__ semantics for ports, the abstract
// check with the interpreter's own message, __init_subclass__ after abc.ABCMeta, and structural
// protocols. The tables below hold references to bound functions, which live like the port
// classes themselves until the interpreter finalises; they are touched only with the GIL held.
#include "runtime/port.hpp"
#include "runtime/lifetime.hpp"

#include <unordered_set>

namespace kx::port {

namespace {

/// Owned references, dropped when the interpreter finalises.
struct RefSet {
    std::unordered_set<PyObject*> refs;
    void insert(PyObject* o) {
        if (!refs.insert(o).second) Py_DECREF(o); // the set holds one reference per object
    }
    size_t count(PyObject* o) const { return refs.count(o); }
    void clear() {
        std::unordered_set<PyObject*> gone;
        gone.swap(refs);
        for (PyObject* o : gone) Py_DECREF(o);
    }
};

RefSet* make_ref_set(void (*release)()) {
    kx::on_release(release);
    return new RefSet();
}

/// The bound abstract stubs of every port: a class that still offers one of them leaves the
/// operation unimplemented.
RefSet& stubs() {
    static RefSet* s = make_ref_set([] { stubs().clear(); });
    return *s;
}

/// The `__new__` and `__init__` functions of every port, to tell them from overrides.
RefSet& constructors() {
    static RefSet* s = make_ref_set([] { constructors().clear(); });
    return *s;
}

bool is_port_constructor(nb::handle type, const char* name) {
    nb::object fn = nb::getattr(type, name, nb::none());
    return constructors().count(fn.ptr()) != 0;
}

[[noreturn]] void type_error(nb::handle message) {
    PyErr_SetObject(PyExc_TypeError, message.ptr());
    throw nb::python_error();
}

[[noreturn]] void raise_abstract(nb::handle cls) {
    nb::list names = nb::steal<nb::list>(PySequence_List(cls.attr("__abstractmethods__").ptr()));
    if (!names.is_valid()) throw nb::python_error();
    if (PyList_Sort(names.ptr()) != 0) throw nb::python_error();
    size_t count = names.size();
    nb::str name = nb::str(cls.attr("__name__"));
#if PY_VERSION_HEX >= 0x030C0000
    nb::list quoted;
    for (nb::handle n : names)
        quoted.append(nb::str("'{}'").format(n));
    nb::object joined = nb::str(", ").attr("join")(quoted);
    nb::str text = nb::str("Can't instantiate abstract class {} without an implementation for "
                           "abstract method{} {}")
                       .format(name, count > 1 ? "s" : "", joined);
#else
    nb::object joined = nb::str(", ").attr("join")(names);
    nb::str text = nb::str("Can't instantiate abstract class {} with abstract method{} {}")
                       .format(name, count > 1 ? "s" : "", joined);
#endif
    type_error(text);
}

/// `getattr(value, "__isabstractmethod__", False)` is true.
bool is_abstract_method(nb::handle value) {
    nb::object flag = nb::getattr(value, "__isabstractmethod__", nb::none());
    return !flag.is_none() && PyObject_IsTrue(flag.ptr()) == 1;
}

/// A subclass of a generic port is generic only in the type parameters that its own bases name,
/// as with typing.Generic: `class N(BaseNode[RAGState])` and `class N(BaseNode)` have none,
/// `class N(BaseNode[S])` has S. Classes that do not inherit __parameters__ are left alone.
void set_parameters(nb::handle cls) {
    if (!nb::hasattr(cls, "__parameters__")) return;
    nb::list params;
    PyObject* dict = ((PyTypeObject*)cls.ptr())->tp_dict;
    PyObject* orig = dict ? PyDict_GetItemString(dict, "__orig_bases__") : nullptr; // borrowed
    if (orig && PyTuple_Check(orig)) {
        for (nb::handle base : nb::borrow<nb::tuple>(orig)) {
            nb::object named = nb::getattr(base, "__parameters__", nb::tuple());
            for (nb::handle p : nb::iter(named))
                if (PySequence_Contains(params.ptr(), p.ptr()) == 0) params.append(p);
        }
    }
    nb::setattr(cls, "__parameters__", nb::tuple(params));
}

/// Recomputes __abstractmethods__ of a new Python subclass as abc.ABCMeta does, with one rule
/// more: an inherited name that still resolves to a port's bound stub, or to nothing, stays
/// abstract.
void init_subclass(nb::handle port, nb::handle cls, nb::kwargs kwargs) {
    set_parameters(cls);
    nb::set abstracts;
    for (nb::handle item : nb::iter(cls.attr("__dict__").attr("items")())) {
        nb::object name = item[0], value = item[1];
        if (is_abstract_method(value)) abstracts.add(name);
    }
    for (nb::handle base : nb::borrow<nb::tuple>(cls.attr("__bases__"))) {
        nb::object inherited = nb::getattr(base, "__abstractmethods__", nb::tuple());
        for (nb::handle name : nb::iter(inherited)) {
            PyObject* value = PyObject_GetAttr(cls.ptr(), name.ptr());
            if (!value) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
                PyErr_Clear(); // gone altogether: still to be implemented
                abstracts.add(name);
                continue;
            }
            nb::object found = nb::steal(value);
            if (stubs().count(value) != 0 || is_abstract_method(found)) abstracts.add(name);
        }
    }
    nb::setattr(cls, "__abstractmethods__", nb::frozenset(abstracts));
    nb::object next = nb::handle((PyObject*)&PySuper_Type)(port, cls).attr("__init_subclass__");
    next(**kwargs);
}

} // namespace

namespace detail {

void check_new(nb::handle port, nb::handle cls, bool has_args) {
    nb::object port_name = port.attr("__name__");
    if (!PyType_Check(cls.ptr()))
        type_error(
            nb::str("{}.__new__(X): X is not a type object ({})")
                .format(port_name, nb::handle((PyObject*)Py_TYPE(cls.ptr())).attr("__name__")));
    if (!PyType_IsSubtype((PyTypeObject*)cls.ptr(), (PyTypeObject*)port.ptr())) {
        nb::object name = cls.attr("__name__");
        type_error(nb::str("{}.__new__({}): {} is not a subtype of {}")
                       .format(port_name, name, name, port_name));
    }
    if (has_args) {
        if (!is_port_constructor(cls, "__new__"))
            type_error(nb::str("object.__new__() takes exactly one argument (the type to "
                               "instantiate)"));
        if (is_port_constructor(cls, "__init__"))
            type_error(nb::str("{}() takes no arguments").format(cls.attr("__name__")));
    }
    if (((PyTypeObject*)cls.ptr())->tp_flags & Py_TPFLAGS_IS_ABSTRACT) raise_abstract(cls);
}

void object_init(nb::handle self, nb::args args, nb::kwargs kwargs) {
    if (args.size() == 0 && kwargs.size() == 0) return;
    nb::handle type = (PyObject*)Py_TYPE(self.ptr());
    if (!is_port_constructor(type, "__init__"))
        type_error(nb::str("object.__init__() takes exactly one argument (the instance to "
                           "initialize)"));
    if (is_port_constructor(type, "__new__"))
        type_error(nb::str("{}() takes no arguments").format(type.attr("__name__")));
}

void register_constructors(nb::handle port) {
    for (const char* name : {"__new__", "__init__"})
        constructors().insert(nb::getattr(port, name).release().ptr());
}

void shadow(nb::handle cls, const char* name) {
    nb::setattr(cls, name, nb::cpp_function([](nb::handle) {}, nb::is_method(), nb::name(name)));
}

} // namespace detail

void make_abstract(nb::handle port, std::initializer_list<const char*> names) {
    nb::list list;
    for (const char* name : names) {
        stubs().insert(nb::getattr(port, name).release().ptr());
        list.append(nb::str(name));
    }
    nb::setattr(port, "__abstractmethods__", nb::frozenset(list));
    PyObject* owner = port.ptr(); // a bound type lives for the whole process
    nb::object hook = nb::cpp_function(
        [owner](nb::handle cls, nb::kwargs kwargs) { init_subclass(owner, cls, kwargs); },
        nb::name("__init_subclass__"));
    nb::setattr(port, "__init_subclass__", nb::steal(PyClassMethod_New(hook.ptr())));
}

Task<nb::object> done() { co_return nb::none(); }

namespace {
AsyncGen<nb::object> no_items() { co_return; }
} // namespace

nb::object declared_iter() { return nb::cast(no_items()); }

void make_concrete(nb::handle cls) { nb::setattr(cls, "__abstractmethods__", nb::frozenset()); }

nb::object make_protocol(const char* module, const char* name, const char* doc,
                         std::initializer_list<std::pair<const char*, nb::object>> ops) {
    nb::module_ typing = nb::module_::import_("typing");
    nb::object protocol = typing.attr("Protocol");
    nb::dict ns;
    ns["__module__"] = module;
    ns["__qualname__"] = name;
    ns["__doc__"] = doc;
    for (const auto& [op, fn] : ops)
        ns[op] = fn;
    nb::handle meta = (PyObject*)Py_TYPE(protocol.ptr());
    nb::object cls = meta(nb::str(name), nb::make_tuple(protocol), ns);
    return typing.attr("runtime_checkable")(cls);
}

} // namespace kx::port
