// The native record factory. A record type is a heap type made with PyType_FromSpec whose
// instances are a PyObject header followed by one PyObject* per field; the fields are exposed as
// member descriptors. Record types are made at module load and live for the whole process: their
// metadata (Meta) is allocated once, never freed, and found from the type through one table.
// Instances made by Python subclasses extend this layout (their __dict__ comes after the fields),
// so the slot array always starts right after the header. Everything here runs with the GIL held.
#include "runtime/record.hpp"
#include "runtime/lifetime.hpp"

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#define KX_T_OBJECT_EX T_OBJECT_EX
#else
#define KX_T_OBJECT_EX Py_T_OBJECT_EX
#endif

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace kx::rec {
namespace {

enum class DefaultKind : unsigned char { None, Value, List, Dict, Set, Call };

/// Everything the constructor, repr, eq and hash need about a record type. Written once by
/// make_type, then read only; its memory is kept for the life of the process (tp_name points
/// into it), its references to the type and the defaults until the interpreter finalises.
struct Meta {
    PyTypeObject* type = nullptr; ///< the record type (owned reference until finalisation)
    Py_ssize_t n = 0;             ///< number of fields = number of slots
    std::unique_ptr<std::string[]> names_utf8; ///< member names (PyMemberDef points into these)
    std::unique_ptr<PyObject*[]> names;        ///< interned field names, owned
    std::unique_ptr<PyObject*[]> defaults;     ///< shared default or factory per field, or null
    std::unique_ptr<DefaultKind[]> kinds;      ///< how to fill a field that was not given
    std::unique_ptr<bool[]> kw_only;
    std::unique_ptr<Py_ssize_t[]> pos;        ///< field index of each positional parameter
    Py_ssize_t npos = 0;                      ///< number of positional parameters
    Py_ssize_t pos_required = 0;              ///< the first pos_required of them have no default
    PyObject* init_qualname = nullptr;        ///< "Name.__init__", for argument errors (owned)
    std::unique_ptr<PyObject*[]> repr_labels; ///< "a=" for the first field, ", b=" after (owned)
    std::string spec_name;                    ///< "module.Name" (tp_name may point into it)
    std::unique_ptr<PyMemberDef[]> members;   ///< copied by PyType_FromSpec; kept anyway
};

/// Record type -> metadata. Only exact record types are keys; subclasses resolve through
/// record_base(). Touched with the GIL held.
std::unordered_map<PyTypeObject*, Meta*>& registry();

/// Drops what the registry holds up when the interpreter finalises: the types and the defaults
/// (record types made as factories among them), so that they go with their modules.
void release_registry() {
    for (auto& [tp, m] : registry()) {
        PyTypeObject* type = m->type;
        m->type = nullptr;
        for (Py_ssize_t i = 0; i < m->n; ++i)
            Py_CLEAR(m->defaults[i]);
        Py_XDECREF(type);
    }
}

std::unordered_map<PyTypeObject*, Meta*>& registry() {
    static auto* table = [] {
        kx::on_release(release_registry);
        return new std::unordered_map<PyTypeObject*, Meta*>();
    }();
    return *table;
}

/// RuntimeError for a default that the release at finalisation dropped.
PyObject* default_gone(const Meta& m) {
    PyErr_Format(PyExc_RuntimeError, "the defaults of %s are gone: the interpreter is finalising",
                 m.spec_name.c_str());
    return nullptr;
}

/// Objects taken from the dataclasses and copyreg modules once; kept for the process.
struct Support {
    PyObject* frozen_error = nullptr; ///< dataclasses.FrozenInstanceError
    PyObject* field_fn = nullptr;     ///< dataclasses.field
    PyObject* field_marker = nullptr; ///< dataclasses._FIELD
    PyObject* params_cls = nullptr;   ///< dataclasses._DataclassParams (null when absent)
    PyObject* replace_fn = nullptr;   ///< dataclasses._replace (3.13+), null when absent
    PyObject* newobj = nullptr;       ///< copyreg.__newobj__
    PyObject* any = nullptr;          ///< typing.Any, the type of a field declared without one
    PyObject* has_factory = nullptr;  ///< dataclasses._HAS_DEFAULT_FACTORY ("<factory>"), or null
    PyTypeObject* signature_descr = nullptr; ///< the type of the records' __signature__ entry
};

Support& support() {
    static Support s;
    if (s.frozen_error) return s;
    nb::module_ dc = nb::module_::import_("dataclasses");
    nb::module_ copyreg = nb::module_::import_("copyreg");
    nb::module_ typing = nb::module_::import_("typing");
    auto keep = [](nb::handle mod, const char* name) -> PyObject* {
        return nb::hasattr(mod, name) ? nb::getattr(mod, name).release().ptr() : nullptr;
    };
    s.field_fn = keep(dc, "field");
    s.field_marker = keep(dc, "_FIELD");
    s.params_cls = keep(dc, "_DataclassParams");
    s.replace_fn = keep(dc, "_replace");
    s.newobj = keep(copyreg, "__newobj__");
    s.any = keep(typing, "Any");
    s.has_factory = keep(dc, "_HAS_DEFAULT_FACTORY");
    s.frozen_error = keep(dc, "FrozenInstanceError");
    return s;
}

inline PyObject** slots_of(PyObject* self) {
    return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + sizeof(PyObject));
}

void record_dealloc(PyObject* self);

/// The record type that `tp` is or derives from (the type whose dealloc is ours).
inline PyTypeObject* record_base(PyTypeObject* tp) {
    while (tp && tp->tp_dealloc != record_dealloc)
        tp = tp->tp_base;
    return tp;
}

inline Py_ssize_t slot_count(PyTypeObject* record_type) {
    return (record_type->tp_basicsize - Py_ssize_t(sizeof(PyObject))) /
           Py_ssize_t(sizeof(PyObject*));
}

Meta* meta_exact(PyTypeObject* tp) {
    auto& r = registry();
    auto it = r.find(tp);
    return it == r.end() ? nullptr : it->second;
}

Meta* meta_of(PyTypeObject* tp) {
    PyTypeObject* base = record_base(tp);
    return base ? meta_exact(base) : nullptr;
}

/// A slot that was never set reads like the attribute would: AttributeError from the member.
PyObject* unset_field(PyObject* self, const Meta& m, Py_ssize_t i) {
    PyObject* v = PyObject_GetAttr(self, m.names[i]);
    if (v) {
        Py_DECREF(v);
        PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%U'",
                     Py_TYPE(self)->tp_name, m.names[i]);
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Argument binding, worded exactly like the __init__ that dataclasses generate.

/// "'a'", "'a' and 'b'", "'a', 'b', and 'c'" from the reprs of the names. Plain C API: this runs
/// inside type slots, where no C++ exception may escape.
PyObject* join_missing(const Meta& m, const Py_ssize_t* idx, Py_ssize_t count) {
    PyObject* reprs = PyList_New(count);
    if (!reprs) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* r = PyObject_Repr(m.names[idx[i]]);
        if (!r) {
            Py_DECREF(reprs);
            return nullptr;
        }
        PyList_SET_ITEM(reprs, i, r);
    }
    PyObject* out = nullptr;
    if (count == 1) {
        out = PyList_GET_ITEM(reprs, 0);
        Py_INCREF(out);
    } else if (count == 2) {
        out =
            PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(reprs, 0), PyList_GET_ITEM(reprs, 1));
    } else {
        PyObject* head = PyList_GetSlice(reprs, 0, count - 2);
        PyObject* sep = PyUnicode_FromString(", ");
        PyObject* joined = head && sep ? PyUnicode_Join(sep, head) : nullptr;
        if (joined)
            out = PyUnicode_FromFormat("%U, %U, and %U", joined, PyList_GET_ITEM(reprs, count - 2),
                                       PyList_GET_ITEM(reprs, count - 1));
        Py_XDECREF(head);
        Py_XDECREF(sep);
        Py_XDECREF(joined);
    }
    Py_DECREF(reprs);
    return out;
}

void raise_missing(const Meta& m, const Py_ssize_t* idx, Py_ssize_t count, const char* kind) {
    PyObject* names = join_missing(m, idx, count);
    if (!names) return;
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U", m.init_qualname,
                 count, kind, count == 1 ? "" : "s", names);
    Py_DECREF(names);
}

void raise_too_many(const Meta& m, Py_ssize_t nargs, PyObject* const* out) {
    Py_ssize_t kwonly_given = 0;
    for (Py_ssize_t i = 0; i < m.n; ++i)
        if (m.kw_only[i] && out[i]) ++kwonly_given;
    Py_ssize_t argcount = m.npos + 1; // self counts, as in the generated __init__
    Py_ssize_t given = nargs + 1;
    Py_ssize_t defcount = m.npos - m.pos_required;
    nb::object sig;
    bool plural;
    if (defcount) {
        plural = true;
        sig = nb::steal(PyUnicode_FromFormat("from %zd to %zd", argcount - defcount, argcount));
    } else {
        plural = argcount != 1;
        sig = nb::steal(PyUnicode_FromFormat("%zd", argcount));
    }
    nb::object kwonly_sig;
    if (kwonly_given)
        kwonly_sig = nb::steal(PyUnicode_FromFormat(
            " positional argument%s (and %zd keyword-only argument%s)", given != 1 ? "s" : "",
            kwonly_given, kwonly_given != 1 ? "s" : ""));
    else
        kwonly_sig = nb::steal(PyUnicode_FromString(""));
    if (!sig.is_valid() || !kwonly_sig.is_valid()) return;
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given",
                 m.init_qualname, sig.ptr(), plural ? "s" : "", given, kwonly_sig.ptr(),
                 given == 1 && !kwonly_given ? "was" : "were");
}

Py_ssize_t find_field(const Meta& m, PyObject* key) {
    for (Py_ssize_t i = 0; i < m.n; ++i)
        if (m.names[i] == key) return i;
    if (!PyUnicode_Check(key)) return -2;
    for (Py_ssize_t i = 0; i < m.n; ++i) {
        int eq = PyUnicode_Compare(m.names[i], key);
        if (eq == 0) return i;
        if (eq == -1 && PyErr_Occurred()) return -3;
    }
    return -1;
}

/// Binds call arguments to fields. `out` holds n null pointers on entry; on success every entry
/// is a new reference. On failure returns false with the error set; `out` may hold references,
/// which the caller releases.
bool bind(const Meta& m, PyObject* const* args, Py_ssize_t nargs, PyObject* const* kwnames,
          PyObject* const* kwvalues, Py_ssize_t nkw, PyObject** out) {
    Py_ssize_t take = nargs < m.npos ? nargs : m.npos;
    for (Py_ssize_t i = 0; i < take; ++i) {
        PyObject* v = args[i];
        Py_INCREF(v);
        out[m.pos[i]] = v;
    }
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = kwnames[k];
        Py_ssize_t j = find_field(m, key);
        if (j < 0) {
            if (j == -3) return false;
            if (j == -2) {
                PyErr_SetString(PyExc_TypeError, "keywords must be strings");
                return false;
            }
            if (PyUnicode_CompareWithASCIIString(key, "self") == 0)
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                             m.init_qualname, key);
            else
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                             m.init_qualname, key);
            return false;
        }
        if (out[j]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                         m.init_qualname, key);
            return false;
        }
        Py_INCREF(kwvalues[k]);
        out[j] = kwvalues[k];
    }
    if (nargs > m.npos) {
        raise_too_many(m, nargs, out);
        return false;
    }
    Py_ssize_t missing[64];
    std::unique_ptr<Py_ssize_t[]> big;
    Py_ssize_t* miss = missing;
    if (m.n > 64) {
        big.reset(new (std::nothrow) Py_ssize_t[size_t(m.n)]);
        if (!big) {
            PyErr_NoMemory();
            return false;
        }
        miss = big.get();
    }
    Py_ssize_t count = 0;
    for (Py_ssize_t i = nargs; i < m.pos_required; ++i)
        if (!out[m.pos[i]]) miss[count++] = m.pos[i];
    if (count) {
        raise_missing(m, miss, count, "positional");
        return false;
    }
    for (Py_ssize_t i = 0; i < m.n; ++i)
        if (m.kw_only[i] && !out[i] && m.kinds[i] == DefaultKind::None) miss[count++] = i;
    if (count) {
        raise_missing(m, miss, count, "keyword-only");
        return false;
    }
    for (Py_ssize_t i = 0; i < m.n; ++i) {
        if (out[i]) continue;
        PyObject* v;
        switch (m.kinds[i]) {
        case DefaultKind::Value:
            v = m.defaults[i] ? Py_NewRef(m.defaults[i]) : default_gone(m);
            break;
        case DefaultKind::List:
            v = PyList_New(0);
            break;
        case DefaultKind::Dict:
            v = PyDict_New();
            break;
        case DefaultKind::Set:
            v = PySet_New(nullptr);
            break;
        case DefaultKind::Call:
            v = m.defaults[i] ? PyObject_CallNoArgs(m.defaults[i]) : default_gone(m);
            break;
        default:
            v = nullptr;
            PyErr_SetString(PyExc_SystemError, "record field without a value");
        }
        if (!v) return false;
        out[i] = v;
    }
    return true;
}

void release_all(PyObject** out, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i)
        Py_CLEAR(out[i]);
}

// ---------------------------------------------------------------------------------------------
// Type slots.

/// Freed records of a few hot exact types, kept for reuse by make() the way CPython keeps freed
/// tuples: the memory stays allocated and untracked, with every slot cleared, and the type
/// reference is dropped as on a real free. Filled once per type by recycle() at module load; the
/// stacks are touched only with the GIL held.
struct Recycler {
    static constexpr int DEPTH = 16;
    PyTypeObject* type = nullptr; ///< the exact record type (subclass instances are freed)
    Py_ssize_t n = 0;             ///< its slot count
    int count = 0;                ///< records on the stack
    PyObject* items[DEPTH] = {};  ///< freed records, memory only
};
constexpr int MAX_RECYCLED_TYPES = 8;
Recycler recyclers[MAX_RECYCLED_TYPES];
int recycled_types = 0;
/// The recyclers by bits of their type's address, so that finding one (every make and free of a
/// record) is one read: an entry is null when no recycled type has those bits, else the first
/// recycler registered with them (others with the same bits are found by the scan).
Recycler* recycler_index[32];

inline std::size_t recycler_bucket(PyTypeObject* tp) { return (uintptr_t(tp) >> 6) & 31; }

inline Recycler* recycler_of(PyTypeObject* tp) {
    Recycler* r = recycler_index[recycler_bucket(tp)];
    if (!r || r->type == tp) return r;
    for (int i = 0; i < recycled_types; ++i)
        if (recyclers[i].type == tp) return &recyclers[i];
    return nullptr;
}

/// Objects whose deallocation releases nothing else, so that clearing a slot holding one cannot
/// start a chain of deallocations.
inline bool is_leaf(PyObject* o) {
    return !o || o == Py_None || PyUnicode_CheckExact(o) || PyFloat_CheckExact(o) ||
           PyLong_CheckExact(o) || PyBool_Check(o);
}

/// Clearing a slot holding `o` frees nothing: `o` is a leaf, or someone else holds it too (a
/// run's Ok holds the state its caller still has).
inline bool clears_quietly(PyObject* o) { return is_leaf(o) || Py_REFCNT(o) > 1; }

void free_record(PyObject* self, PyTypeObject* tp, Py_ssize_t n) {
    PyObject** s = slots_of(self);
    for (Py_ssize_t i = 0; i < n; ++i)
        Py_CLEAR(s[i]);
    Recycler* r = recycler_of(tp);
    if (r && r->count < Recycler::DEPTH)
        r->items[r->count++] = self;
    else
        tp->tp_free(self);
    Py_DECREF(tp);
}

void record_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (Recycler* r = recycler_of(tp)) {
        // a hot exact type whose fields clear without freeing anything (the usual case) goes
        // straight back to its stack, without the generic walk below
        PyObject** s = slots_of(self);
        const Py_ssize_t n = r->n;
        bool leaves = true;
        for (Py_ssize_t i = 0; i < n; ++i)
            leaves &= clears_quietly(s[i]);
        if (leaves) {
            for (Py_ssize_t i = 0; i < n; ++i)
                Py_CLEAR(s[i]);
            if (r->count < Recycler::DEPTH)
                r->items[r->count++] = self;
            else
                tp->tp_free(self);
            Py_DECREF(tp);
            return;
        }
    }
    Py_ssize_t n = slot_count(record_base(tp));
    PyObject** s = slots_of(self);
    bool leaves = true;
    for (Py_ssize_t i = 0; leaves && i < n; ++i)
        leaves = is_leaf(s[i]);
    if (leaves && tp->tp_dealloc == record_dealloc) {
        free_record(self, tp, n); // nothing to nest: the trashcan has no work here
        return;
    }
    Py_TRASHCAN_BEGIN(self, record_dealloc);
    free_record(self, tp, n);
    Py_TRASHCAN_END
}

int record_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    PyTypeObject* tp = Py_TYPE(self);
    while (tp->tp_traverse != record_traverse)
        tp = tp->tp_base;
    PyObject** s = slots_of(self);
    for (Py_ssize_t i = 0, n = slot_count(tp); i < n; ++i)
        Py_VISIT(s[i]);
    return 0;
}

int record_clear(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    while (tp->tp_clear != record_clear)
        tp = tp->tp_base;
    PyObject** s = slots_of(self);
    for (Py_ssize_t i = 0, n = slot_count(tp); i < n; ++i)
        Py_CLEAR(s[i]);
    return 0;
}

/// Python subclasses (and pickle, copy) come here: an instance whose fields are not set yet.
/// Arguments are left to __init__, as object.__new__ does when __init__ is overridden.
PyObject* record_new(PyTypeObject* tp, PyObject*, PyObject*) { return tp->tp_alloc(tp, 0); }

/// __init__: binds the arguments like the generated dataclass __init__ and stores every field.
int record_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    Meta* m = meta_of(Py_TYPE(self));
    if (!m) {
        PyErr_SetString(PyExc_TypeError, "not a record instance");
        return -1;
    }
    Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    std::unique_ptr<PyObject*[]> kw(new (std::nothrow) PyObject*[size_t(2 * nkw + m->n)]());
    if (!kw) {
        PyErr_NoMemory();
        return -1;
    }
    PyObject** names = kw.get();
    PyObject** values = names + nkw;
    PyObject** out = values + nkw;
    if (nkw) {
        Py_ssize_t pos = 0, k = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            names[k] = key;
            values[k] = value;
            ++k;
        }
    }
    // The borrowed keys and values stay alive: the dict is not touched until bind returns
    // (a default factory could run arbitrary code, so hold them).
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        Py_INCREF(names[k]);
        Py_INCREF(values[k]);
    }
    bool ok = bind(*m, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), names, values, nkw, out);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        Py_DECREF(names[k]);
        Py_DECREF(values[k]);
    }
    if (!ok) {
        release_all(out, m->n);
        return -1;
    }
    PyObject** s = slots_of(self);
    for (Py_ssize_t i = 0; i < m->n; ++i)
        Py_XSETREF(s[i], out[i]);
    return 0;
}

/// The class call of an exact record type: allocate, bind straight into the slots.
PyObject* record_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames) {
    PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(callable);
    Meta* m = meta_exact(tp);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (!m) {
        // A Python subclass that inherited this entry: the ordinary type call (new, then init).
        PyObject* tuple = PyTuple_New(nargs);
        if (!tuple) return nullptr;
        for (Py_ssize_t i = 0; i < nargs; ++i) {
            Py_INCREF(args[i]);
            PyTuple_SET_ITEM(tuple, i, args[i]);
        }
        PyObject* dict = nullptr;
        if (kwnames && PyTuple_GET_SIZE(kwnames)) {
            dict = PyDict_New();
            for (Py_ssize_t k = 0; dict && k < PyTuple_GET_SIZE(kwnames); ++k)
                if (PyDict_SetItem(dict, PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0)
                    Py_CLEAR(dict);
            if (!dict) {
                Py_DECREF(tuple);
                return nullptr;
            }
        }
        PyObject* r = PyType_Type.tp_call(callable, tuple, dict);
        Py_DECREF(tuple);
        Py_XDECREF(dict);
        return r;
    }
    PyObject* self = tp->tp_alloc(tp, 0);
    if (!self) return nullptr;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    PyObject* const* names = nkw ? &PyTuple_GET_ITEM(kwnames, 0) : nullptr;
    if (!bind(*m, args, nargs, names, args + nargs, nkw, slots_of(self))) {
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

/// Punctuation of repr: "(", ")" and ", "; kept for the process.
struct ReprText {
    PyObject* open = PyUnicode_InternFromString("(");
    PyObject* close = PyUnicode_InternFromString(")");
    PyObject* empty = PyUnicode_InternFromString("");
};

ReprText& repr_text() {
    static auto* t = new ReprText();
    return *t;
}

/// "Name(a=1, b='x')", the dataclass repr; "..." for a record already being shown on this thread.
PyObject* record_repr(PyObject* self) {
    Meta* m = meta_of(Py_TYPE(self));
    int entered = Py_ReprEnter(self);
    if (entered != 0) return entered > 0 ? PyUnicode_FromString("...") : nullptr;
    ReprText& t = repr_text();
    PyObject* result = nullptr;
    // qualname, "(", then per field its label ("a=" or ", a=") and its repr, then ")"
    PyObject* parts = PyTuple_New(3 + 2 * m->n);
    if (parts) {
        PyObject* qualname = reinterpret_cast<PyHeapTypeObject*>(Py_TYPE(self))->ht_qualname;
        Py_INCREF(qualname);
        PyTuple_SET_ITEM(parts, 0, qualname);
        Py_INCREF(t.open);
        PyTuple_SET_ITEM(parts, 1, t.open);
        Py_INCREF(t.close);
        PyTuple_SET_ITEM(parts, 2 + 2 * m->n, t.close);
        PyObject** s = slots_of(self);
        bool failed = false;
        for (Py_ssize_t i = 0; i < m->n; ++i) {
            if (!s[i]) {
                unset_field(self, *m, i);
                failed = true;
                break;
            }
            Py_INCREF(m->repr_labels[i]);
            PyTuple_SET_ITEM(parts, 2 + 2 * i, m->repr_labels[i]);
            PyObject* v = s[i];
            Py_INCREF(v);
            PyObject* r = PyObject_Repr(v);
            Py_DECREF(v);
            if (!r) {
                failed = true;
                break;
            }
            PyTuple_SET_ITEM(parts, 3 + 2 * i, r);
        }
        if (!failed) result = PyUnicode_Join(t.empty, parts);
        Py_DECREF(parts); // unfilled items are null, which tuple dealloc skips
    }
    Py_ReprLeave(self);
    return result;
}

PyObject* record_richcompare(PyObject* self, PyObject* other, int op);

/// __eq__: fields compared as tuples compare, same class only, identity shortcut per field.
PyObject* record_eq(PyObject* self, PyObject* other) {
    if (Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
    bool equal = true;
    if (self != other) {
        Meta* m = meta_of(Py_TYPE(self));
        PyObject** a = slots_of(self);
        PyObject** b = slots_of(other);
        for (Py_ssize_t i = 0; i < m->n; ++i) {
            if (!a[i]) return unset_field(self, *m, i);
            if (!b[i]) return unset_field(other, *m, i);
            if (a[i] == b[i]) continue;
            // held across the call: a field's __eq__ may reassign fields of either record
            PyObject *x = a[i], *y = b[i];
            Py_INCREF(x);
            Py_INCREF(y);
            int r = PyObject_RichCompareBool(x, y, Py_EQ);
            Py_DECREF(x);
            Py_DECREF(y);
            if (r < 0) return nullptr;
            if (!r) {
                equal = false;
                break;
            }
        }
    }
    return PyBool_FromLong(equal);
}

/// Records define only equality. != is the negation of the instance's own __eq__ (which a
/// subclass, such as a dataclass deriving from a record, may replace), as object.__ne__ does.
PyObject* record_richcompare(PyObject* self, PyObject* other, int op) {
    if (op == Py_EQ) return record_eq(self, other);
    if (op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    richcmpfunc own = Py_TYPE(self)->tp_richcompare;
    PyObject* r = own == record_richcompare ? record_eq(self, other) : own(self, other, Py_EQ);
    if (!r || r == Py_NotImplemented) return r;
    int truth = PyObject_IsTrue(r);
    Py_DECREF(r);
    if (truth < 0) return nullptr;
    return PyBool_FromLong(!truth);
}

/// hash(tuple(fields)), the tuple hash of CPython 3.8+ computed without building the tuple.
Py_hash_t record_hash(PyObject* self) {
    Meta* m = meta_of(Py_TYPE(self));
    constexpr Py_uhash_t prime1 = 11400714785074694791ULL;
    constexpr Py_uhash_t prime2 = 14029467366897019727ULL;
    constexpr Py_uhash_t prime5 = 2870177450012600261ULL;
    static_assert(sizeof(Py_uhash_t) == 8, "64-bit hash expected");
    Py_uhash_t acc = prime5;
    // hash() itself has no depth guard: records nested deeper than the recursion limit fail
    // with RecursionError, as a frozen dataclass does, instead of running off the C stack
    if (Py_EnterRecursiveCall(" while hashing a record")) return -1;
    PyObject** s = slots_of(self);
    for (Py_ssize_t i = 0; i < m->n; ++i) {
        if (!s[i]) {
            unset_field(self, *m, i);
            Py_LeaveRecursiveCall();
            return -1;
        }
        PyObject* v = s[i];
        Py_INCREF(v);
        Py_uhash_t lane = Py_uhash_t(PyObject_Hash(v));
        Py_DECREF(v);
        if (lane == Py_uhash_t(-1)) {
            Py_LeaveRecursiveCall();
            return -1;
        }
        acc += lane * prime2;
        acc = (acc << 31) | (acc >> 33);
        acc *= prime1;
    }
    Py_LeaveRecursiveCall();
    acc += Py_uhash_t(m->n) ^ (prime5 ^ 3527539UL);
    if (acc == Py_uhash_t(-1)) return 1546275796;
    return Py_hash_t(acc);
}

/// Frozen records: like the __setattr__/__delattr__ of a frozen dataclass. On the record type
/// itself every name is refused; a Python subclass may set its own attributes but not fields.
int frozen_setattro(PyObject* self, PyObject* name, PyObject* value) {
    PyTypeObject* tp = Py_TYPE(self);
    Meta* m = meta_exact(tp);
    bool refuse = m != nullptr;
    if (!refuse) {
        m = meta_of(tp);
        Py_ssize_t j = find_field(*m, name);
        if (j == -3) return -1;
        refuse = j >= 0;
    }
    if (refuse) {
        PyObject* r = PyObject_Repr(name);
        if (!r) return -1;
        PyObject* msg =
            PyUnicode_FromFormat(value ? "cannot assign to field %U" : "cannot delete field %U", r);
        Py_DECREF(r);
        if (!msg) return -1;
        PyErr_SetObject(support().frozen_error, msg);
        Py_DECREF(msg);
        return -1;
    }
    return PyObject_GenericSetAttr(self, name, value);
}

/// __setattr__ and __delattr__ of frozen records live in the type's dict (not in tp_setattro), so
/// that object.__setattr__ may still bypass them, as it can for a frozen dataclass.
PyObject* frozen_setattr_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2 || !PyUnicode_Check(args[0])) {
        PyErr_SetString(PyExc_TypeError, "__setattr__ expects an attribute name and a value");
        return nullptr;
    }
    if (frozen_setattro(self, args[0], args[1]) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* frozen_delattr_method(PyObject* self, PyObject* name) {
    if (!PyUnicode_Check(name)) {
        PyErr_SetString(PyExc_TypeError, "__delattr__ expects an attribute name");
        return nullptr;
    }
    if (frozen_setattro(self, name, nullptr) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef frozen_setattr_def = {"__setattr__", (PyCFunction)(void (*)(void))frozen_setattr_method,
                                  METH_FASTCALL, "Implement setattr(self, name, value)."};
PyMethodDef frozen_delattr_def = {"__delattr__", (PyCFunction)frozen_delattr_method, METH_O,
                                  "Implement delattr(self, name)."};

PyObject* record_class_getitem(PyObject* cls, PyObject* arg) { return Py_GenericAlias(cls, arg); }

/// (copyreg.__newobj__, (cls,), (fields, __dict__ or None)): pickle and copy make the instance
/// through cls.__new__ and restore it with __setstate__, so cycles through fields survive deepcopy.
PyObject* record_reduce(PyObject* self, PyObject*) {
    Meta* m = meta_of(Py_TYPE(self));
    PyObject** s = slots_of(self);
    nb::object values = nb::steal(PyTuple_New(m->n));
    if (!values.is_valid()) return nullptr;
    for (Py_ssize_t i = 0; i < m->n; ++i) {
        if (!s[i]) return unset_field(self, *m, i);
        Py_INCREF(s[i]);
        PyTuple_SET_ITEM(values.ptr(), i, s[i]);
    }
    nb::object dict = nb::none();
    if (Py_TYPE(self)->tp_dictoffset) {
        PyObject* d = PyObject_GenericGetDict(self, nullptr);
        if (!d) return nullptr;
        if (PyDict_GET_SIZE(d))
            dict = nb::steal(d);
        else
            Py_DECREF(d);
    }
    return Py_BuildValue("O(O)(OO)", support().newobj, (PyObject*)Py_TYPE(self), values.ptr(),
                         dict.ptr());
}

PyObject* record_setstate(PyObject* self, PyObject* state) {
    Meta* m = meta_of(Py_TYPE(self));
    if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != 2 ||
        !PyTuple_Check(PyTuple_GET_ITEM(state, 0)) ||
        PyTuple_GET_SIZE(PyTuple_GET_ITEM(state, 0)) != m->n) {
        PyErr_Format(PyExc_TypeError, "invalid state for %s", Py_TYPE(self)->tp_name);
        return nullptr;
    }
    PyObject* values = PyTuple_GET_ITEM(state, 0);
    PyObject* dict = PyTuple_GET_ITEM(state, 1);
    PyObject** s = slots_of(self);
    for (Py_ssize_t i = 0; i < m->n; ++i) {
        PyObject* v = PyTuple_GET_ITEM(values, i);
        Py_INCREF(v);
        Py_XSETREF(s[i], v);
    }
    if (dict != Py_None) {
        if (!Py_TYPE(self)->tp_dictoffset) {
            PyErr_Format(PyExc_TypeError, "invalid state for %s", Py_TYPE(self)->tp_name);
            return nullptr;
        }
        PyObject* d = PyObject_GenericGetDict(self, nullptr);
        if (!d) return nullptr;
        int r = PyDict_Update(d, dict);
        Py_DECREF(d);
        if (r < 0) return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef record_methods[] = {
    {"__class_getitem__", (PyCFunction)record_class_getitem, METH_O | METH_CLASS, "See PEP 585"},
    {"__reduce__", (PyCFunction)record_reduce, METH_NOARGS, nullptr},
    {"__setstate__", (PyCFunction)record_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

[[noreturn]] void fail() { throw nb::python_error(); }

/// inspect.Signature of the constructor of the record type `m`, as inspect shows a dataclass:
/// annotated parameters, "<factory>" for a default factory, keyword-only fields last, -> None.
nb::object record_signature(const Meta& m, nb::handle type) {
    nb::module_ inspect = nb::module_::import_("inspect");
    nb::object parameter = inspect.attr("Parameter");
    nb::object annotations = nb::getattr(type, "__annotations__", nb::dict());
    nb::object empty = parameter.attr("empty");
    nb::list params;
    for (bool keyword_only : {false, true}) {
        for (Py_ssize_t i = 0; i < m.n; ++i) {
            if (m.kw_only[i] != keyword_only) continue;
            nb::handle name(m.names[i]);
            nb::dict kw;
            if (m.kinds[i] != DefaultKind::None && !m.defaults[i]) {
                default_gone(m);
                throw nb::python_error();
            }
            if (m.kinds[i] == DefaultKind::Value)
                kw["default"] = nb::handle(m.defaults[i]);
            else if (m.kinds[i] != DefaultKind::None)
                kw["default"] = support().has_factory ? nb::handle(support().has_factory)
                                                      : nb::handle(m.defaults[i]);
            kw["annotation"] = annotations.attr("get")(name, empty);
            nb::object kind =
                parameter.attr(keyword_only ? "KEYWORD_ONLY" : "POSITIONAL_OR_KEYWORD");
            params.append(parameter(name, kind, **kw));
        }
    }
    return inspect.attr("Signature")(params, nb::arg("return_annotation") = nb::none());
}

/// `Record.__signature__`: the constructor's signature for inspect.signature. None for a Python
/// subclass with an __init__ or __new__ of its own (inspect then reads those); instances have none.
PyObject* signature_descr_get(PyObject*, PyObject* obj, PyObject* type) {
    if (obj && obj != Py_None) {
        PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '__signature__'",
                     Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    if (!type || !PyType_Check(type)) Py_RETURN_NONE;
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    PyTypeObject* base = record_base(tp);
    Meta* m = base ? meta_exact(base) : nullptr;
    if (!m) Py_RETURN_NONE;
    PyObject* mro = tp->tp_mro;
    for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
        auto* cls = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if (cls == base) break;
        PyObject* dict = cls->tp_dict;
        if (dict &&
            (PyDict_GetItemString(dict, "__init__") || PyDict_GetItemString(dict, "__new__")))
            Py_RETURN_NONE;
    }
    try {
        return record_signature(*m, type).release().ptr();
    } catch (nb::python_error& e) {
        e.restore();
        return nullptr;
    }
}

PyTypeObject* signature_descr_type() {
    Support& sup = support();
    if (!sup.signature_descr) {
        PyType_Slot slots[] = {{Py_tp_descr_get, (void*)signature_descr_get}, {0, nullptr}};
        PyType_Spec spec = {"korvex._runtime.RecordSignature", int(sizeof(PyObject)), 0,
                            Py_TPFLAGS_DEFAULT, slots};
        PyObject* t = PyType_FromSpec(&spec);
        if (!t) fail();
        sup.signature_descr = reinterpret_cast<PyTypeObject*>(t); // kept for the process
    }
    return sup.signature_descr;
}

/// The dataclass default docstring: "Name(a: T, b: U = 1, c: list = <factory>, *, d: V)".
std::string default_doc(const TypeSpec& spec) {
    std::string out = std::string(spec.name) + "(";
    bool first = true;
    auto param = [&](const Field& f) {
        if (!first) out += ", ";
        first = false;
        out += f.name;
        if (f.type) {
            out += ": ";
            out += f.type;
        }
        if (f.default_value.is_valid() || f.default_factory.is_valid()) {
            out += f.type ? " = " : "=";
            if (f.default_factory.is_valid())
                out += "<factory>";
            else
                out += nb::cast<std::string>(nb::repr(f.default_value));
        }
    };
    for (const Field& f : spec.fields)
        if (!f.kw_only) param(f);
    bool star = false;
    for (const Field& f : spec.fields)
        if (f.kw_only) {
            if (!star) {
                if (!first) out += ", ";
                out += "*";
                first = false;
                star = true;
            }
            param(f);
        }
    return out + ")";
}

} // namespace

// ---------------------------------------------------------------------------------------------

nb::object make_type(const TypeSpec& spec) {
    Support& sup = support();
    auto* m = new Meta(); // kept for the life of the process
    Py_ssize_t n = Py_ssize_t(spec.fields.size());
    m->n = n;
    m->spec_name = std::string(spec.module) + "." + spec.name;
    m->names_utf8.reset(new std::string[size_t(n)]);
    m->names.reset(new PyObject*[size_t(n)]());
    m->defaults.reset(new PyObject*[size_t(n)]());
    m->kinds.reset(new DefaultKind[size_t(n)]());
    m->kw_only.reset(new bool[size_t(n)]());
    m->pos.reset(new Py_ssize_t[size_t(n)]());
    m->members.reset(new PyMemberDef[size_t(n) + 1]());
    m->repr_labels.reset(new PyObject*[size_t(n)]());

    bool seen_default = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Field& f = spec.fields[size_t(i)];
        if (f.default_value.is_valid() && f.default_factory.is_valid())
            throw std::invalid_argument(std::string("record field '") + f.name +
                                        "' has both a default and a factory");
        m->names_utf8[i] = f.name;
        m->names[i] = PyUnicode_InternFromString(f.name);
        if (!m->names[i]) fail();
        m->kw_only[i] = f.kw_only;
        m->repr_labels[i] = PyUnicode_FromFormat(i ? ", %s=" : "%s=", f.name);
        if (!m->repr_labels[i]) fail();
        if (f.default_value.is_valid()) {
            m->kinds[i] = DefaultKind::Value;
            m->defaults[i] = f.default_value.inc_ref().ptr();
        } else if (f.default_factory.is_valid()) {
            PyObject* fac = f.default_factory.ptr();
            m->kinds[i] = fac == (PyObject*)&PyList_Type   ? DefaultKind::List
                          : fac == (PyObject*)&PyDict_Type ? DefaultKind::Dict
                          : fac == (PyObject*)&PySet_Type  ? DefaultKind::Set
                                                           : DefaultKind::Call;
            m->defaults[i] = f.default_factory.inc_ref().ptr();
        }
        if (!f.kw_only) {
            bool has_default = m->kinds[i] != DefaultKind::None;
            if (!has_default && seen_default)
                throw std::invalid_argument(std::string("non-default argument '") + f.name +
                                            "' follows default argument");
            seen_default |= has_default;
            if (!has_default) ++m->pos_required;
            m->pos[m->npos++] = i;
        }
        m->members[i] =
            PyMemberDef{m->names_utf8[i].c_str(), KX_T_OBJECT_EX,
                        Py_ssize_t(sizeof(PyObject) + size_t(i) * sizeof(PyObject*)), 0, nullptr};
    }

    std::string doc = spec.doc ? std::string(spec.doc) : default_doc(spec);
    std::vector<PyType_Slot> slots = {
        {Py_tp_dealloc, (void*)record_dealloc},
        {Py_tp_traverse, (void*)record_traverse},
        {Py_tp_clear, (void*)record_clear},
        {Py_tp_new, (void*)record_new},
        {Py_tp_init, (void*)record_init},
        {Py_tp_repr, (void*)record_repr},
        {Py_tp_richcompare, (void*)record_richcompare},
        {Py_tp_hash, spec.frozen ? (void*)record_hash : (void*)PyObject_HashNotImplemented},
        {Py_tp_members, (void*)m->members.get()},
        {Py_tp_methods, (void*)record_methods},
        {Py_tp_doc, (void*)doc.c_str()},
    };
    slots.push_back({0, nullptr});
    PyType_Spec ts{m->spec_name.c_str(), int(sizeof(PyObject) + size_t(n) * sizeof(PyObject*)), 0,
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE, slots.data()};
    PyObject* type = PyType_FromSpec(&ts);
    if (!type) fail();
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    m->type = tp; // the owned reference is dropped at finalisation
    m->init_qualname = PyUnicode_FromFormat("%s.__init__", spec.name);
    if (!m->init_qualname) fail();
    registry()[tp] = m;
    tp->tp_vectorcall = record_vectorcall;

    nb::handle h(type);
    // A short tp_name, as a class statement gives ("'Ok' object has no attribute ..."); __module__
    // came from the dotted spec name.
    nb::setattr(h, "__name__", nb::str(spec.name));

    nb::list match_args;
    nb::dict fields, annotations;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Field& f = spec.fields[size_t(i)];
        nb::handle name(m->names[i]);
        if (!f.kw_only) match_args.append(name);
        nb::dict kw;
        if (f.default_value.is_valid()) kw["default"] = f.default_value;
        if (f.default_factory.is_valid()) kw["default_factory"] = f.default_factory;
        kw["kw_only"] = nb::bool_(f.kw_only);
        nb::object field = nb::borrow(sup.field_fn)(**kw);
        nb::object type_obj = f.type ? nb::object(nb::str(f.type)) : nb::borrow(sup.any);
        field.attr("name") = name;
        field.attr("type") = type_obj;
        field.attr("_field_type") = nb::handle(sup.field_marker);
        fields[name] = field;
        annotations[name] = type_obj;
    }
    nb::setattr(h, "__match_args__", nb::tuple(match_args));
    // What a slotted class shows: tools that build instances through __new__ and setattr
    // (pydantic among them) take this as the sign that there is no __dict__ to fill.
    nb::list slot_names;
    for (Py_ssize_t i = 0; i < n; ++i)
        slot_names.append(nb::handle(m->names[i]));
    nb::setattr(h, "__slots__", nb::tuple(slot_names));
    nb::setattr(h, "__dataclass_fields__", fields);
    nb::setattr(h, "__annotations__", annotations);
    if (sup.params_cls) {
        nb::dict kw;
        kw["init"] = true;
        kw["repr"] = true;
        kw["eq"] = true;
        kw["order"] = false;
        kw["unsafe_hash"] = false;
        kw["frozen"] = spec.frozen;
#if PY_VERSION_HEX >= 0x030C0000
        kw["match_args"] = true;
        kw["kw_only"] = false;
        kw["slots"] = true;
        kw["weakref_slot"] = false;
#endif
        nb::setattr(h, "__dataclass_params__", nb::borrow(sup.params_cls)(**kw));
    }
    if (sup.replace_fn) nb::setattr(h, "__replace__", nb::handle(sup.replace_fn));
    nb::object signature = nb::steal(PyType_GenericAlloc(signature_descr_type(), 0));
    if (!signature.is_valid()) fail();
    nb::setattr(h, "__signature__", signature);
    if (spec.frozen) {
        for (PyMethodDef* def : {&frozen_setattr_def, &frozen_delattr_def}) {
            nb::object descr = nb::steal(PyDescr_NewMethod(tp, def));
            if (!descr.is_valid()) fail();
            nb::setattr(h, def->ml_name, descr); // tp_setattro now dispatches through the dict
        }
    }
    PyType_Modified(tp);
    return nb::borrow(type);
}

bool is_record_type(nb::handle type) {
    if (!PyType_Check(type.ptr())) return false;
    return meta_of(reinterpret_cast<PyTypeObject*>(type.ptr())) != nullptr;
}

Py_ssize_t field_count(nb::handle type) {
    Meta* m =
        PyType_Check(type.ptr()) ? meta_of(reinterpret_cast<PyTypeObject*>(type.ptr())) : nullptr;
    if (!m) throw std::invalid_argument("not a record type");
    return m->n;
}

void raise_unset(PyObject* record, Py_ssize_t i) {
    Meta* m = meta_of(Py_TYPE(record));
    if (m && i >= 0 && i < m->n)
        unset_field(record, *m, i);
    else
        PyErr_SetString(PyExc_AttributeError, "record field is not set");
    throw nb::python_error();
}

void set(PyObject* record, Py_ssize_t i, nb::handle value) {
    PyObject** s = slots_of(record);
    Py_XSETREF(s[i], value.inc_ref().ptr());
}

void recycle(nb::handle type) {
    auto* tp = PyType_Check(type.ptr()) ? reinterpret_cast<PyTypeObject*>(type.ptr()) : nullptr;
    if (!tp || !meta_exact(tp)) throw std::invalid_argument("not an exact record type");
    if (recycler_of(tp)) return;
    if (recycled_types == MAX_RECYCLED_TYPES) throw std::length_error("too many recycled types");
    Recycler& r = recyclers[recycled_types];
    r.type = tp;
    r.n = slot_count(tp);
    ++recycled_types;
    Recycler*& bucket = recycler_index[recycler_bucket(tp)];
    if (!bucket) bucket = &r;
}

nb::object make(nb::handle type, std::initializer_list<nb::handle> values) {
    if (!PyType_Check(type.ptr())) throw std::invalid_argument("not a record type");
    auto* tp = reinterpret_cast<PyTypeObject*>(type.ptr());
    Recycler* r = recycler_of(tp);
    if (r && r->count > 0 && r->n == Py_ssize_t(values.size())) {
        PyObject* self = PyObject_Init(r->items[--r->count], tp); // new reference, type kept
        PyObject** s = slots_of(self);
        Py_ssize_t i = 0;
        for (nb::handle v : values)
            s[i++] = v.inc_ref().ptr();
        PyObject_GC_Track(self);
        return nb::steal(self);
    }
    PyTypeObject* base = record_base(tp);
    if (!base || slot_count(base) != Py_ssize_t(values.size()))
        throw std::invalid_argument("record construction with the wrong number of fields");
    PyObject* self = tp->tp_alloc(tp, 0);
    if (!self) fail();
    PyObject** s = slots_of(self);
    Py_ssize_t i = 0;
    for (nb::handle v : values)
        s[i++] = v.inc_ref().ptr();
    return nb::steal(self);
}

namespace detail {

nb::handle refill_slow(nb::object& slot, nb::handle type,
                       std::initializer_list<nb::handle> values) {
    slot = make(type, values);
    return slot;
}

} // namespace detail

nb::object call(nb::handle type, nb::handle args, nb::handle kwargs) {
    nb::object tuple;
    if (!args.is_valid() || args.is_none())
        tuple = nb::steal(PyTuple_New(0));
    else if (PyTuple_Check(args.ptr()))
        tuple = nb::borrow(args);
    else
        tuple = nb::steal(PySequence_Tuple(args.ptr()));
    if (!tuple.is_valid()) fail();
    PyObject* a = tuple.ptr();
    PyObject* kw = kwargs.ptr() && kwargs.ptr() != Py_None ? kwargs.ptr() : nullptr;
    PyObject* r = PyObject_Call(type.ptr(), a, kw);
    if (!r) fail();
    return nb::steal(r);
}

} // namespace kx::rec
