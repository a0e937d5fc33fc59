// The deep copier of deep_copy.hpp: copy.deepcopy's algorithm over one memo dict in the same form
// (id -> copy, plus the keep-alive list under id(memo)), so objects with their own __deepcopy__
// can take part with the memo they are given.
#include "application/graph/deep_copy.hpp"
#include "runtime/call.hpp"
#include "runtime/common.hpp"
#include "runtime/lifetime.hpp"
#include "runtime/module_table.hpp"

namespace kx::graph {
namespace {

/// What the copier reads of copy, copyreg, weakref and types, taken when the first copy is made
/// and kept until the interpreter finalises.
struct CopyRefs {
    PyObject* dispatch_table; ///< copyreg.dispatch_table
    PyObject* weakref_type;   ///< weakref.ref
    PyObject* code_type;      ///< types.CodeType
    PyObject* copy_error;     ///< copy.Error
};

/// getattr(o, name, <absent>): 1 and a new reference when present, 0 when absent, -1 on error.
int optional_attr(PyObject* o, PyObject* name, PyObject** out) {
#if PY_VERSION_HEX >= 0x030D0000
    // From Python 3.13 this is the public call; below it, the private lookup with the same 1/0/-1
    // contract.
    return PyObject_GetOptionalAttr(o, name, out);
#else
    return _PyObject_LookupAttr(o, name, out);
#endif
}

// The lambda runs only when kx::kept_refs holds no CopyRefs yet; `release()` hands each
// attribute's new reference to the struct, so the copier keeps reading the objects bound at that
// first call.
CopyRefs& refs() {
    return kx::kept_refs<CopyRefs>([] {
        auto own = [](const char* module, const char* name) {
            return nb::object(kx::import(module).attr(name)).release().ptr();
        };
        return new CopyRefs{own("copyreg", "dispatch_table"), own("weakref", "ref"),
                            own("types", "CodeType"), own("copy", "Error")};
    });
}

/// Objects that copy.deepcopy returns as they are.
bool is_atomic(PyObject* x) {
    PyTypeObject* tp = Py_TYPE(x);
    if (x == Py_None || x == Py_Ellipsis || x == Py_NotImplemented) return true;
    // Exact type matches only: a subclass of int or str is not atomic and goes through copy_object
    // and its reduce protocol.
    if (tp == &PyLong_Type || tp == &PyFloat_Type || tp == &PyBool_Type || tp == &PyUnicode_Type ||
        tp == &PyBytes_Type || tp == &PyComplex_Type || tp == &PyRange_Type ||
        tp == &PyFunction_Type || tp == &PyCFunction_Type || tp == &PyProperty_Type)
        return true;
    // Every class object, whatever its metaclass, is returned as itself.
    if (PyType_Check(x)) return true;
    CopyRefs& r = refs();
    return (PyObject*)tp == r.weakref_type || (PyObject*)tp == r.code_type;
}

/// A live stream: anything that can be awaited item by item.
bool is_live_stream(PyObject* x) {
    PyAsyncMethods* am = Py_TYPE(x)->tp_as_async;
    // Only the type's async slot is read; a class defining __anext__ in Python gets this slot
    // filled too, while an instance attribute named __anext__ does not count.
    return am && am->am_anext;
}

/// Py_EnterRecursiveCall for one level of the copy: a state nested deeper than the interpreter's
/// recursion limit fails with RecursionError, as copy.deepcopy does, instead of running off the
/// C stack.
struct Depth {
    Depth() {
        if (Py_EnterRecursiveCall(" while deep-copying a state")) throw nb::python_error();
    }
    ~Depth() { Py_LeaveRecursiveCall(); }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
};

class Copier {
  public:
    nb::object copy(nb::handle x) {
        PyObject* o = x.ptr();
        if (is_atomic(o) || is_live_stream(o)) return nb::borrow(o);
        // Taken after the atomic check, so only non-atomic objects count toward the recursion
        // limit; the level is released when copy returns or throws.
        Depth depth;
        // The memo key is id(x) as an int, the form a __deepcopy__ method expects in the memo it
        // is given.
        nb::object key = nb::steal(PyLong_FromVoidPtr(o));
        if (memo_.is_valid()) {
            PyObject* hit = PyDict_GetItemWithError(memo_.ptr(), key.ptr());
            if (hit) return nb::borrow(hit);
            if (PyErr_Occurred()) throw nb::python_error();
        } else {
            // The memo is made on the first non-atomic object, so copying a plain int or str never
            // allocates one.
            memo_ = nb::dict();
        }
        PyTypeObject* tp = Py_TYPE(o);
        nb::object y;
        // Exact types only; subclasses of list, dict and tuple are copied through copy_object.
        if (tp == &PyList_Type) {
            y = copy_list(o, key);
        } else if (tp == &PyDict_Type) {
            y = copy_dict(o, key);
        } else if (tp == &PyTuple_Type) {
            y = copy_tuple(o, key);
            // A tuple whose items all copied to themselves comes back as the original, neither
            // memoised nor kept alive.
            if (y.ptr() == o) return y;
        } else if (PyMethod_Check(o)) {
            // The receiver is deep-copied and the function shared, so the new method is bound to
            // the copy.
            nb::object self = copy(nb::handle(PyMethod_GET_SELF(o)));
            y = nb::steal(PyMethod_New(PyMethod_GET_FUNCTION(o), self.ptr()));
            if (!y.is_valid()) throw nb::python_error();
        } else {
            y = copy_object(o, key);
            // copy_object gives back the original for a string reduce value, or when __deepcopy__
            // returns the object itself.
            if (y.ptr() == o) return y;
        }
        memo_[key] = y;
        // Holding the original keeps its id from being reused while the memo maps that id; a freed
        // object's address could go to a new one and hit the wrong entry.
        keep_alive(x);
        return y;
    }

  private:
    nb::dict memo_; ///< id(original) -> copy; id(memo) -> originals kept alive during the copy

    void keep_alive(nb::handle x) {
        // The keep-alive list sits under the memo's own id, which no original can share while the
        // memo lives.
        nb::object key = nb::steal(PyLong_FromVoidPtr(memo_.ptr()));
        PyObject* list = PyDict_GetItemWithError(memo_.ptr(), key.ptr());
        if (!list) {
            if (PyErr_Occurred()) throw nb::python_error();
            nb::list fresh;
            memo_[key] = fresh;
            list = fresh.ptr();
        }
        if (PyList_CheckExact(list)) {
            if (PyList_Append(list, x.ptr()) < 0) throw nb::python_error();
            return;
        }
        // an object's own __deepcopy__ may have put anything there: `memo[id(memo)].append(x)`
        nb::borrow(list).attr("append")(x);
    }

    nb::object copy_list(PyObject* o, nb::handle key) {
        nb::list y;
        // Memoised before the items are copied, so a self-containing list finds its own copy: for
        // a = [a], the inner copy(a) hits y and y becomes [y].
        memo_[key] = y;
        // The size is read every round, so the loop follows the list's current length.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
            // A strong reference holds the item while copy runs arbitrary code that could drop it
            // from the list.
            nb::object item = nb::borrow(PyList_GET_ITEM(o, i));
            y.append(copy(item));
        }
        return y;
    }

    nb::object copy_dict(PyObject* o, nb::handle key) {
        nb::dict y;
        memo_[key] = y;
        // PyDict_Items makes a list of pairs first, so changes to the dict during the copy do not
        // disturb the iteration.
        nb::object items = nb::steal(PyDict_Items(o));
        if (!items.is_valid()) throw nb::python_error();
        for (nb::handle kv : items) {
            // Keys are deep-copied as well; two keys whose copies compare equal end up as one
            // entry.
            nb::object k = copy(kv[0]);
            nb::object v = copy(kv[1]);
            if (PyDict_SetItem(y.ptr(), k.ptr(), v.ptr()) < 0) throw nb::python_error();
        }
        return y;
    }

    nb::object copy_tuple(PyObject* o, nb::handle key) {
        Py_ssize_t n = PyTuple_GET_SIZE(o);
        nb::object y = nb::steal(PyTuple_New(n));
        if (!y.is_valid()) throw nb::python_error();
        bool same = true;
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::object item = copy(nb::handle(PyTuple_GET_ITEM(o, i)));
            // For (1, "a") every copy is the item, so the original is returned; for (1, []) the
            // list copy differs and the new tuple is used.
            same = same && item.ptr() == PyTuple_GET_ITEM(o, i);
            PyTuple_SET_ITEM(y.ptr(), i, item.release().ptr());
        }
        // a tuple that holds itself was copied through its items already
        PyObject* hit = PyDict_GetItemWithError(memo_.ptr(), key.ptr());
        if (hit) return nb::borrow(hit);
        if (PyErr_Occurred()) throw nb::python_error();
        return same ? nb::borrow(o) : y;
    }

    nb::object copy_object(PyObject* o, nb::handle key) {
        CopyRefs& r = refs();
        nb::handle x(o);
        nb::handle cls((PyObject*)Py_TYPE(o));
        PyObject* deep = nullptr;
        // __deepcopy__ is read through getattr on the object and receives memo_ itself, so nested
        // copies it makes share this copier's entries.
        if (optional_attr(o, KX_ID(__deepcopy__), &deep) < 0) throw nb::python_error();
        if (deep) {
            nb::object copier = nb::steal(deep);
            return copier(memo_);
        }
        nb::object rv;
        // copyreg.dispatch_table is keyed by the exact class and is checked before __reduce_ex__
        // and __reduce__.
        PyObject* reductor = PyDict_GetItemWithError(r.dispatch_table, cls.ptr());
        if (reductor) {
            rv = nb::borrow(reductor)(x);
        } else if (PyErr_Occurred()) {
            throw nb::python_error();
        } else {
            PyObject* red = nullptr;
            if (optional_attr(o, KX_ID(__reduce_ex__), &red) < 0) throw nb::python_error();
            if (red) {
                // __reduce_ex__ is called with protocol 4.
                rv = nb::steal(red)(4);
            } else {
                PyObject* red2 = nullptr;
                if (optional_attr(o, KX_ID(__reduce__), &red2) < 0) throw nb::python_error();
                if (!red2) {
                    PyErr_Format(r.copy_error, "un(deep)copyable object of type %s",
                                 Py_TYPE(o)->tp_name);
                    throw nb::python_error();
                }
                rv = nb::steal(red2)();
            }
        }
        // A string reduce value means the object is treated as a global, so it is returned as
        // itself.
        if (PyUnicode_Check(rv.ptr())) return nb::borrow(o);
        return reconstruct(key, rv);
    }

    nb::object reconstruct(nb::handle key, nb::handle rv) {
        if (!PyTuple_Check(rv.ptr()) || PyTuple_GET_SIZE(rv.ptr()) < 2) {
            PyErr_SetString(PyExc_TypeError, "__reduce__ must return a string or a tuple");
            throw nb::python_error();
        }
        Py_ssize_t n = PyTuple_GET_SIZE(rv.ptr());
        // Parts past the tuple's end read as None, so reduce tuples of two to five items are all
        // accepted.
        auto part = [&](Py_ssize_t i) {
            return i < n ? nb::borrow(PyTuple_GET_ITEM(rv.ptr(), i)) : nb::none();
        };
        nb::object func = part(0), args = part(1), state = part(2), listiter = part(3),
                   dictiter = part(4);
        // Args are deep-copied only when truthy; an empty or false value is passed on as given.
        int has_args = PyObject_IsTrue(args.ptr());
        if (has_args < 0) throw nb::python_error();
        if (has_args) args = copy(args);
        // func(*args): the arguments may come as any iterable, not only a tuple
        if (!PyTuple_Check(args.ptr())) {
            args = nb::steal(PySequence_Tuple(args.ptr()));
            if (!args.is_valid()) throw nb::python_error();
        }
        nb::object y = nb::steal(PyObject_Call(func.ptr(), args.ptr(), nullptr));
        if (!y.is_valid()) throw nb::python_error();
        // y is memoised before its state is copied, so state that refers back to the original
        // resolves to y.
        memo_[key] = y;
        if (!state.is_none()) {
            state = copy(state);
            PyObject* setstate = nullptr;
            if (optional_attr(y.ptr(), KX_ID(__setstate__), &setstate) < 0) throw nb::python_error();
            if (setstate) {
                nb::steal(setstate)(state);
            } else {
                nb::object slotstate = nb::none();
                // A two-item tuple state is read as (dict state, slot state).
                if (PyTuple_Check(state.ptr()) && PyTuple_GET_SIZE(state.ptr()) == 2) {
                    slotstate = nb::borrow(PyTuple_GET_ITEM(state.ptr(), 1));
                    state = nb::borrow(PyTuple_GET_ITEM(state.ptr(), 0));
                }
                // The dict part is merged into y's __dict__ through its update method.
                if (!state.is_none()) y.attr("__dict__").attr("update")(state);
                // Each slot state name is set with setattr.
                if (!slotstate.is_none())
                    for (nb::handle kv : slotstate.attr("items")())
                        nb::setattr(y, kv[0], kv[1]);
            }
        }
        // The list iterator is consumed as given; each item is copied before y.append.
        if (!listiter.is_none())
            for (nb::handle item : listiter)
                y.attr("append")(copy(item));
        if (!dictiter.is_none())
            for (nb::handle kv : dictiter) {
                nb::object k = copy(kv[0]);
                nb::object v = copy(kv[1]);
                // PyObject_SetItem lets any object with item assignment take the dict items.
                if (PyObject_SetItem(y.ptr(), k.ptr(), v.ptr()) < 0) throw nb::python_error();
            }
        return y;
    }
};

} // namespace

// A fresh Copier per call gives each deep_copy its own memo, so two calls' copies never share
// objects.
nb::object deep_copy(nb::handle obj) { return Copier().copy(obj); }

} // namespace kx::graph
