// What inspect and help() see of the library's functions. nanobind's function objects have no
// __signature__ and render their signature line in front of __doc__; here their attribute lookup
// gains `__signature__` (names, kinds and defaults of the parameters, read from nanobind's own
// __nb_signature__; no annotations) and `__doc__` becomes the docstring alone, as for a Python
// function. The function types belong to this extension's own nanobind domain, so no other
// library's functions change. Installed once at start-up; everything runs with the GIL held.
#include "runtime/introspect.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kx {
namespace {

/// nanobind's own attribute lookups, kept before the slots are replaced (process lifetime).
getattrofunc g_func_getattro = nullptr;   ///< of nanobind.nb_func
getattrofunc g_method_getattro = nullptr; ///< of nanobind.nb_method
getattrofunc g_bound_getattro = nullptr;  ///< of nanobind.nb_bound_method
PyTypeObject* g_bound_type = nullptr;     ///< nanobind.nb_bound_method

PyObject* g_doc = nullptr;          ///< interned "__doc__"
PyObject* g_signature = nullptr;    ///< interned "__signature__"
PyObject* g_nb_signature = nullptr; ///< interned "__nb_signature__"

struct Param {
    std::string name;
    int kind = 1; ///< inspect.Parameter kinds: 0 positional-only, 1 positional-or-keyword,
                  ///< 2 var-positional, 3 keyword-only, 4 var-keyword
    std::string_view default_text; ///< empty: no default
};

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    return s;
}

/// Splits the text between the parentheses of `def name(...) -> R` at its top-level commas.
/// False when the text does not have that form.
bool split_params(std::string_view text, std::vector<std::string_view>& out) {
    size_t nl = text.rfind('\n'); // a hand-written signature may carry decorator lines
    if (nl != std::string_view::npos) text.remove_prefix(nl + 1);
    size_t open = text.find('(');
    if (open == std::string_view::npos) return false;
    int depth = 0;
    char quote = 0;
    size_t start = open + 1;
    for (size_t i = start; i < text.size(); ++i) {
        char c = text[i];
        if (quote) {
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if ((c == ')' || c == ']' || c == '}') && depth > 0) {
            --depth;
        } else if (c == ')') {
            out.push_back(text.substr(start, i - start));
            return true;
        } else if (c == ',' && depth == 0) {
            out.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return false;
}

/// Where " = " starts at the top level of one parameter's text, or npos.
size_t find_default(std::string_view p) {
    int depth = 0;
    char quote = 0;
    for (size_t i = 0; i + 2 < p.size(); ++i) {
        char c = p[i];
        if (quote) {
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            --depth;
        } else if (depth == 0 && c == ' ' && p[i + 1] == '=' && p[i + 2] == ' ') {
            return i;
        }
    }
    return std::string_view::npos;
}

bool parse_params(std::string_view text, std::vector<Param>& out) {
    std::vector<std::string_view> parts;
    if (!split_params(text, parts)) return false;
    bool keyword_only = false;
    for (std::string_view raw : parts) {
        std::string_view p = trim(raw);
        if (p.empty()) continue;
        if (p == "/") {
            for (Param& q : out)
                q.kind = 0;
            continue;
        }
        if (p == "*") {
            keyword_only = true;
            continue;
        }
        Param param;
        size_t stars = 0;
        while (stars < p.size() && stars < 2 && p[stars] == '*')
            ++stars;
        size_t end = stars;
        while (end < p.size() && is_name_char(p[end]))
            ++end;
        param.name = std::string(p.substr(stars, end - stars));
        if (param.name.empty()) return false;
        if (stars == 2) {
            param.kind = 4;
        } else if (stars == 1) {
            param.kind = 2;
            keyword_only = true;
        } else {
            param.kind = keyword_only ? 3 : 1;
            size_t eq = find_default(p);
            if (eq != std::string_view::npos) param.default_text = trim(p.substr(eq + 3));
        }
        out.push_back(std::move(param));
    }
    return true;
}

/// The default value written as `text` in a nanobind signature: "\N" is entry N of the defaults
/// that __nb_signature__ gives, "\=N" its text form; anything else is literal text.
nb::object default_value(std::string_view text, nb::handle defaults) {
    nb::object literal;
    if (!text.empty() && text[0] == '\\') {
        bool as_text = text.size() > 1 && text[1] == '=';
        std::string digits(text.substr(as_text ? 2 : 1));
        size_t index = size_t(std::stoul(digits));
        nb::object value = nb::borrow(defaults)[nb::int_(index)];
        if (!as_text) return value;
        literal = value;
    } else {
        literal = nb::str(text.data(), text.size());
    }
    try { // a literal (0.0, None, 'x') becomes its value; other text stays text
        return nb::module_::import_("ast").attr("literal_eval")(literal);
    } catch (nb::python_error&) {
        return literal;
    }
}

/// inspect.Signature of the nanobind function `fn` (without its first parameter when `bound`),
/// or None when it has several overloads or a signature that cannot be read.
nb::object signature_of(nb::handle fn, getattrofunc lookup, bool bound) {
    try {
        nb::object sigs = nb::steal(lookup(fn.ptr(), g_nb_signature));
        if (!sigs.is_valid()) throw nb::python_error();
        if (nb::len(sigs) != 1) return nb::none();
        nb::object entry = sigs[0];
        std::string text = nb::cast<std::string>(entry[0]);
        nb::object defaults = entry[2];
        std::vector<Param> params;
        if (!parse_params(text, params)) return nb::none();
        if (bound && !params.empty() && params.front().kind <= 1) params.erase(params.begin());

        nb::module_ inspect = nb::module_::import_("inspect");
        nb::object parameter = inspect.attr("Parameter");
        nb::object kinds[] = {
            parameter.attr("POSITIONAL_ONLY"), parameter.attr("POSITIONAL_OR_KEYWORD"),
            parameter.attr("VAR_POSITIONAL"),  parameter.attr("KEYWORD_ONLY"),
            parameter.attr("VAR_KEYWORD"),
        };
        nb::list list;
        for (const Param& p : params) {
            nb::dict kw;
            if (!p.default_text.empty()) kw["default"] = default_value(p.default_text, defaults);
            list.append(parameter(nb::str(p.name.c_str()), kinds[p.kind], **kw));
        }
        return inspect.attr("Signature")(list);
    } catch (nb::python_error&) {
        return nb::none(); // inspect goes on to its own means and reports what it finds
    } catch (std::exception&) {
        return nb::none();
    }
}

/// The docstring alone of the nanobind function `fn`; nanobind's full text when overloaded.
PyObject* doc_of(PyObject* fn, getattrofunc lookup) {
    PyObject* sigs = lookup(fn, g_nb_signature);
    if (!sigs) return nullptr;
    if (!PyTuple_Check(sigs) || PyTuple_GET_SIZE(sigs) != 1) {
        Py_DECREF(sigs);
        return lookup(fn, g_doc);
    }
    PyObject* doc = Py_NewRef(PyTuple_GET_ITEM(PyTuple_GET_ITEM(sigs, 0), 1));
    Py_DECREF(sigs);
    return doc;
}

PyObject* lookup_with(PyObject* self, PyObject* name, getattrofunc lookup) {
    if (PyUnicode_Check(name)) {
        if (PyUnicode_Compare(name, g_doc) == 0) return doc_of(self, lookup);
        if (PyUnicode_Compare(name, g_signature) == 0) {
            try {
                return signature_of(self, lookup, false).release().ptr();
            } catch (nb::python_error& e) {
                e.restore();
                return nullptr;
            }
        }
    }
    return lookup(self, name);
}

PyObject* func_getattro(PyObject* self, PyObject* name) {
    return lookup_with(self, name, g_func_getattro);
}

PyObject* method_getattro(PyObject* self, PyObject* name) {
    return lookup_with(self, name, g_method_getattro);
}

/// A bound method answers for its function, less the parameter that the instance fills.
PyObject* bound_getattro(PyObject* self, PyObject* name) {
    if (PyUnicode_Check(name) && (PyUnicode_Compare(name, g_doc) == 0 ||
                                  PyUnicode_Compare(name, g_signature) == 0)) {
        PyObject* func = PyObject_GetAttrString(self, "__func__");
        if (!func) return nullptr;
        getattrofunc lookup = Py_TYPE(func)->tp_getattro == method_getattro ? g_method_getattro
                                                                            : g_func_getattro;
        PyObject* r = nullptr;
        if (PyUnicode_Compare(name, g_doc) == 0) {
            r = doc_of(func, lookup);
        } else {
            try {
                r = signature_of(func, lookup, true).release().ptr();
            } catch (nb::python_error& e) {
                e.restore();
            }
        }
        Py_DECREF(func);
        return r;
    }
    return g_bound_getattro(self, name);
}

PyObject* func_doc(PyObject* self, void*) { return doc_of(self, g_func_getattro); }
PyObject* method_doc(PyObject* self, void*) { return doc_of(self, g_method_getattro); }

PyGetSetDef func_doc_def = {"__doc__", func_doc, nullptr, nullptr, nullptr};
PyGetSetDef method_doc_def = {"__doc__", method_doc, nullptr, nullptr, nullptr};

/// Replaces the type's own `__doc__` entry too: pydoc reads it past getattro, through
/// object.__getattribute__.
void replace_doc_entry(PyTypeObject* type, PyGetSetDef* def) {
    nb::object descr = nb::steal(PyDescr_NewGetSet(type, def));
    if (!descr.is_valid() || PyDict_SetItem(type->tp_dict, g_doc, descr.ptr()) < 0)
        throw nb::python_error();
    PyType_Modified(type);
}

/// nanobind's plain function is no descriptor, and inspect.isroutine, and so help(), take a
/// callable for a routine only when it is a function, a builtin or a method descriptor: help()
/// showed a static method as `name = <nanobind.nb_func object>`. A `__get__` entry in the type's
/// dict makes it a method descriptor to inspect. The slot stays empty, so that no attribute
/// lookup calls it and a classmethod around such a function (up to 3.12 it chains to the slot)
/// still binds the class.
PyObject* func_get(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyMethodDef func_get_def = {"__get__", func_get, METH_VARARGS,
                            "Return the function itself: it binds to no instance."};

void make_static_descriptor(PyTypeObject* type) {
    nb::object descr = nb::steal(PyDescr_NewMethod(type, &func_get_def));
    if (!descr.is_valid() || PyDict_SetItemString(type->tp_dict, "__get__", descr.ptr()) < 0)
        throw nb::python_error();
    PyType_Modified(type);
}

#if PY_VERSION_HEX < 0x030B0000
getattrofunc g_meta_getattro = nullptr; ///< of nanobind's metaclass
PyTypeObject* g_method_type = nullptr;  ///< nanobind.nb_method
PyObject* g_init = nullptr;             ///< interned "__init__"
PyObject* g_new = nullptr;              ///< interned "__new__"

/// inspect.signature(cls) on Python 3.10 reads a class's own `__new__` when the class dict
/// holds one and gives up when it is a builtin, which nanobind's always is; 3.11 goes on to
/// `__init__`. So a nanobind class without a `__signature__` of its own, whose `__new__` is
/// nanobind's, answers with the signature of its `__init__` less `self`, as 3.11 finds it.
PyObject* meta_getattro(PyObject* self, PyObject* name) {
    PyObject* r = g_meta_getattro(self, name);
    if (r || !PyErr_ExceptionMatches(PyExc_AttributeError)) return r;
    if (!PyUnicode_Check(name) || PyUnicode_Compare(name, g_signature) != 0) return nullptr;
    auto* type = reinterpret_cast<PyTypeObject*>(self);
    PyObject* init = _PyType_Lookup(type, g_init);
    PyObject* new_ = _PyType_Lookup(type, g_new);
    if (!init || Py_TYPE(init) != g_method_type || !new_ || !PyCFunction_Check(new_))
        return nullptr;
    PyErr_Clear();
    try {
        return signature_of(init, g_method_getattro, true).release().ptr();
    } catch (nb::python_error& e) {
        e.restore();
        return nullptr;
    }
}
#endif

} // namespace

void install_class_introspection(nb::handle cls) {
#if PY_VERSION_HEX < 0x030B0000
    PyTypeObject* meta = Py_TYPE(cls.ptr());
    if (g_meta_getattro || !g_method_getattro) return;
    g_init = PyUnicode_InternFromString("__init__");
    g_new = PyUnicode_InternFromString("__new__");
    nb::object method = nb::cpp_function([](nb::handle) {}, nb::is_method(), nb::name("probe"));
    g_method_type = Py_TYPE(method.ptr());
    g_meta_getattro = meta->tp_getattro;
    meta->tp_getattro = meta_getattro;
#else
    (void)cls;
#endif
}

void install_function_introspection() {
    if (g_func_getattro) return;
    g_doc = PyUnicode_InternFromString("__doc__");
    g_signature = PyUnicode_InternFromString("__signature__");
    g_nb_signature = PyUnicode_InternFromString("__nb_signature__");

    nb::object func = nb::cpp_function([] {}, nb::name("probe"));
    nb::object method = nb::cpp_function([](nb::handle) {}, nb::is_method(), nb::name("probe"));
    PyTypeObject* method_type = Py_TYPE(method.ptr());
    nb::object bound =
        nb::steal(method_type->tp_descr_get(method.ptr(), Py_None, (PyObject*)&PyBaseObject_Type));
    if (!bound.is_valid()) throw nb::python_error();

    PyTypeObject* func_type = Py_TYPE(func.ptr());
    g_bound_type = Py_TYPE(bound.ptr());
    g_func_getattro = func_type->tp_getattro;
    g_method_getattro = method_type->tp_getattro;
    g_bound_getattro = g_bound_type->tp_getattro;
    func_type->tp_getattro = func_getattro;
    method_type->tp_getattro = method_getattro;
    g_bound_type->tp_getattro = bound_getattro;
    replace_doc_entry(func_type, &func_doc_def);
    replace_doc_entry(method_type, &method_doc_def);
    make_static_descriptor(func_type);
}

} // namespace kx
