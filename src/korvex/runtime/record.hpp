// The native record factory: dataclass-like types with one slot per field, made at module load.
// Records hold any Python object as given (no copy, no validation). Frozen records refuse
// attribute writes with dataclasses.FrozenInstanceError and hash by their fields; mutable ones
// have __hash__ = None. All functions here need the GIL.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <vector>

namespace kx::rec {
namespace nb = nanobind;

/// One declared field. Exactly one of: required (both defaults invalid), a shared default value,
/// or a factory called for every new record (list/dict/set get a fast path).
struct Field {
    const char* name;
    nb::object default_value;   ///< invalid handle: no default value
    nb::object default_factory; ///< invalid handle: no factory
    bool kw_only = false;
    const char* type = nullptr; ///< annotation text shown in dataclasses.fields(...).type
};

inline Field required(const char* name, const char* type = nullptr) {
    return Field{name, nb::object(), nb::object(), false, type};
}
inline Field with_default(const char* name, nb::object value, const char* type = nullptr) {
    return Field{name, std::move(value), nb::object(), false, type};
}
inline Field with_factory(const char* name, nb::object factory, const char* type = nullptr) {
    return Field{name, nb::object(), std::move(factory), false, type};
}

struct TypeSpec {
    const char* module;        ///< dotted module name, sets __module__ (pickle finds it there)
    const char* name;          ///< class name (also __qualname__)
    std::vector<Field> fields; ///< in declared order
    bool frozen = false;
    const char* doc = nullptr; ///< nullptr: the dataclass default "Name(a, b)" signature text
};

/// Creates a new record type. The caller stores it in its module (m.attr(name) = type).
/// Supports positional and keyword construction, kw_only, repr/eq like dataclasses,
/// __match_args__, dataclasses.fields/replace/asdict, pickle/copy, Type[...] subscripts,
/// Python subclasses and GC.
nb::object make_type(const TypeSpec& spec);

/// True when `type` was made by make_type (or is a Python subclass of such a type).
bool is_record_type(nb::handle type);

/// Number of fields of a record type.
Py_ssize_t field_count(nb::handle type);

/// Raises the AttributeError that reading field i of `record` from Python gives: the field was
/// never set (a record made by `Type.__new__(Type)`, or one whose field was deleted).
[[noreturn]] void raise_unset(PyObject* record, Py_ssize_t i);

/// Field i of a record (an instance of a record type, or of a Python subclass of one), or nullptr
/// when it is not set; no error is set either way. A borrowed reference.
inline PyObject* peek(PyObject* record, Py_ssize_t i) {
    return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(record) + sizeof(PyObject))[i];
}

/// Field i of a record: a borrowed reference. A field that is not set raises the AttributeError
/// that reading it from Python gives, so no caller ever holds a null field.
inline PyObject* get(PyObject* record, Py_ssize_t i) {
    if (PyObject* v = peek(record, i)) return v;
    raise_unset(record, i);
}

/// Replaces field i, frozen or not (for the library's own use).
void set(PyObject* record, Py_ssize_t i, nb::handle value);

/// Lets make() reuse freed records of exactly `type` (an exact record type) instead of
/// allocating, for types that are made and dropped at a high rate. At most 8 types.
void recycle(nb::handle type);

/// Fast construction from every field value in declared order (no defaults applied).
nb::object make(nb::handle type, std::initializer_list<nb::handle> values);

namespace detail {
nb::handle refill_slow(nb::object& slot, nb::handle type, std::initializer_list<nb::handle> values);
}

/// A record of exactly `type` (a record type) holding `values` in declared order,
/// kept in `slot`: the record already there, refilled in place, when `slot` is all that holds it
/// (so nothing can tell it from a new one: exact record types have no weak references); else a
/// new one, which replaces what `slot` held. For a publisher that makes record after record of
/// one type and hands each out once. Borrowed from `slot`.
inline nb::handle refill(nb::object& slot, nb::handle type,
                         std::initializer_list<nb::handle> values) {
    constexpr size_t MAX = 8;
    PyObject* self = slot.ptr();
    if (self && Py_REFCNT(self) == 1 && (PyObject*)Py_TYPE(self) == type.ptr() &&
        values.size() <= MAX &&
        Py_TYPE(self)->tp_basicsize ==
            Py_ssize_t(sizeof(PyObject) + values.size() * sizeof(PyObject*))) {
        // every field is swapped before the old values are released: a release may run Python
        // code, which then finds whole records only
        PyObject** s =
            reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + sizeof(PyObject));
        PyObject* old[MAX];
        size_t n_old = 0, i = 0;
        for (nb::handle v : values) {
            if (s[i] != v.ptr()) {
                old[n_old++] = s[i];
                s[i] = v.inc_ref().ptr();
            }
            ++i;
        }
        for (size_t k = 0; k < n_old; ++k)
            Py_XDECREF(old[k]);
        return slot;
    }
    return detail::refill_slow(slot, type, values);
}

/// Construction as from Python: positional args and keyword args, defaults applied.
nb::object call(nb::handle type, nb::handle args, nb::handle kwargs);

/// Adds a method implemented in C++ to a record type: `fn` receives the record as first argument.
template <class F, class... Extra>
void def_method(nb::handle type, const char* name, F&& fn, const Extra&... extra) {
    nb::object f = nb::cpp_function(std::forward<F>(fn), nb::name(name), nb::is_method(),
                                    nb::scope(type), extra...);
    nb::setattr(type, name, f);
}

} // namespace kx::rec
