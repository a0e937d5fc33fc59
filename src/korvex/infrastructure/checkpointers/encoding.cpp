// The checkpoint encoding over the byte layer of codec.hpp. The encoder walks the state once,
// keeping the path from the state to the value it is on, so that a value it cannot carry is
// reported where it sits. The decoder is a recursive descent that trusts nothing it reads: every
// count, tag, record kind and class reference is checked before it is used, nesting is bounded,
// and any failure becomes ValueError. The table of record kinds is append-only: a kind's number is
// part of stored checkpoints. GIL held throughout; no Python code runs while a dict or list that
// is being walked could change, except the exception constructors named under Tag::Error.
#include "infrastructure/checkpointers/encoding.hpp"

#include "infrastructure/checkpointers/codec.hpp"
#include "runtime/call.hpp"
#include "runtime/common.hpp"
#include "runtime/failure.hpp"
#include "runtime/module_table.hpp"
#include "runtime/record.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kx::checkpointers {
namespace {

using codec::Tag;

/// Record kinds by number; the position of an entry is stored in checkpoints, so entries are
/// only ever appended.
struct RecordKind {
    const char* module;
    const char* name;
};
// A kind's number is its index here: Encoder::record writes it after Tag::Record and
// Decoder::record checks it against kKinds before using it to pick the type. For example, Chunk is
// written as kind 2 and Ok as kind 25.
constexpr RecordKind kRecordKinds[] = {
    {"korvex.application.graph.state", "RAGState"},
    {"korvex.application.graph.state", "IndexingContext"},
    {"korvex.domain.entities.chunk", "Chunk"},
    {"korvex.domain.entities.document", "Document"},
    {"korvex.domain.entities.query", "MetadataFilter"},
    {"korvex.domain.entities.query", "Query"},
    {"korvex.domain.entities.query", "QueryContext"},
    {"korvex.domain.entities.config", "RetrievalConfig"},
    {"korvex.domain.entities.config", "OutputConfig"},
    {"korvex.domain.entities.config", "MemoryConfig"},
    {"korvex.domain.entities.config", "AgentConfig"},
    {"korvex.domain.entities.response", "AgentResponse"},
    {"korvex.domain.entities.prompt", "PromptTemplate"},
    {"korvex.domain.entities.route", "RouteDecision"},
    {"korvex.domain.entities.reranker_config", "RerankerConfig"},
    {"korvex.shared.events", "PipelineWarning"},
    {"korvex.shared.events", "NodeStarted"},
    {"korvex.shared.events", "NodeCompleted"},
    {"korvex.shared.events", "ConditionalRouteSelected"},
    {"korvex.shared.events", "GraphCompleted"},
    {"korvex.shared.events", "CheckpointSaveFailedWarning"},
    {"korvex.shared.events", "LLMFallbackEvent"},
    {"korvex.shared.events", "RetrievalCompleted"},
    {"korvex.shared.events", "RerankCompleted"},
    {"korvex.shared.events", "GenerationCompleted"},
    {"korvex.shared.result", "Ok"},
    {"korvex.shared.result", "Err"},
};
// The number of record kinds. It sizes the arrays in Tables and bounds the kind numbers the
// decoder accepts.
constexpr size_t kKinds = sizeof(kRecordKinds) / sizeof(kRecordKinds[0]);

/// The record types of kRecordKinds and the classes the walk tests against; filled once, on the
/// first encode or decode, and kept until the interpreter finalises (made anew after that).
struct Tables {
    PyObject* types[kKinds] = {};                      ///< owned references
    Py_ssize_t fields[kKinds] = {};                    ///< field count of each type
    // Keyed by the exact type object. A subclass of a record type is not found here, so write()
    // passes it on to the later checks.
    std::unordered_map<PyTypeObject*, uint32_t> kind;  ///< exact type -> kind number
    PyObject* enum_base = nullptr;                     ///< enum.Enum (owned)
    // Indexed by the codec::ValueKind number. The encoder writes the index where the type matched
    // and the decoder reads its type back from the same index, so this order and that enum's order
    // have to agree.
    PyObject* values[codec::kValueKinds] = {};         ///< date, datetime, time, timedelta,
                                                       ///< Decimal, UUID (owned)
    PyObject* fixed_offset = nullptr;                  ///< datetime.timezone (owned)
};

// Null until the first call to tables(), and null again after drop_tables().
Tables* g_tables = nullptr;

// Detaches the global before releasing anything, so a later tables() call builds a fresh set. Each
// owned reference is released once.
void drop_tables() {
    Tables* t = g_tables;
    g_tables = nullptr;
    if (!t) return;
    for (PyObject* o : t->types) Py_XDECREF(o);
    for (PyObject* o : t->values) Py_XDECREF(o);
    Py_XDECREF(t->enum_base);
    Py_XDECREF(t->fixed_offset);
    delete t;
}

Tables& tables() {
    Tables*& t = g_tables;
    if (t) return *t;
    // The static initialiser registers drop_tables with kx::on_release once per process.
    // Rebuilding the tables after a release does not register it a second time.
    static bool registered = (kx::on_release(drop_tables), true);
    (void)registered;
    auto* made = new Tables();
    for (size_t i = 0; i < kKinds; ++i) {
        nb::object type = kx::import(kRecordKinds[i].module).attr(kRecordKinds[i].name);
        // A listed name that is not a record type is raised as std::logic_error, not as the
        // TypeError or ValueError of a checkpoint.
        if (!kx::rec::is_record_type(type)) throw std::logic_error("not a record type");
        // The field count is fixed when the tables are first built. The decoder refuses any record
        // whose stored count differs from it.
        made->fields[i] = kx::rec::field_count(type);
        made->types[i] = type.release().ptr();
        made->kind[(PyTypeObject*)made->types[i]] = uint32_t(i);
    }
    made->enum_base = nb::object(kx::import("enum").attr("Enum")).release().ptr();
    nb::module_ dt = kx::import("datetime");
    const char* dt_names[] = {"date", "datetime", "time", "timedelta"};
    // values[0..3] take the dt_names order: date, datetime, time, timedelta.
    for (int i = 0; i < 4; ++i)
        made->values[i] = nb::object(dt.attr(dt_names[i])).release().ptr();
    made->values[4] = nb::object(kx::import("decimal").attr("Decimal")).release().ptr();
    made->values[5] = nb::object(kx::import("uuid").attr("UUID")).release().ptr();
    made->fixed_offset = nb::object(dt.attr("timezone")).release().ptr();
    // The global is set only after every entry is filled. A throw part-way through leaves g_tables
    // null, so the next call builds the tables again.
    t = made;
    return *t;
}

/// pydantic.BaseModel when pydantic is loaded (never imported here), else null. Borrowed from
/// the pydantic.main module, which stays in sys.modules.
PyObject* base_model() {
    PyObject* mod = PyDict_GetItemString(PyImport_GetModuleDict(), "pydantic.main");
    // An entry under that name that is not a module counts as pydantic not loaded.
    if (!mod || !PyModule_Check(mod)) return nullptr;
    PyObject* bm = PyDict_GetItemString(PyModule_GetDict(mod), "BaseModel");
    // BaseModel must be a type. Otherwise null is returned, and is_subtype then answers false for
    // every class.
    return bm && PyType_Check(bm) ? bm : nullptr;
}

bool is_subtype(PyObject* cls, PyObject* base) {
    // A null base or a cls that is not a type gives false. Callers can therefore pass base_model()
    // or enum_base without checking them first.
    return base && PyType_Check(cls) && PyType_IsSubtype((PyTypeObject*)cls, (PyTypeObject*)base);
}

/// The class `module`.`qualname` as it stands in sys.modules, found through dict reads only (no
/// import, no attribute hooks); null when there is none.
PyObject* find_class(std::string_view module, std::string_view qualname) {
    // Decoded with surrogatepass, so a name that utf8() wrote with lone surrogates comes back as
    // the same str.
    nb::object mod_name = nb::steal(
        PyUnicode_DecodeUTF8(module.data(), Py_ssize_t(module.size()), "surrogatepass"));
    if (!mod_name.is_valid()) throw nb::python_error();
    // A null result without a set error means the module is absent. A null result with an error
    // means the lookup itself failed.
    PyObject* mod = PyDict_GetItemWithError(PyImport_GetModuleDict(), mod_name.ptr());
    if (!mod) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nullptr;
    }
    // Whatever sits in sys.modules under this name, only a real module is searched.
    if (!PyModule_Check(mod)) return nullptr;
    PyObject* scope = PyModule_GetDict(mod); // borrowed
    PyObject* found = nullptr;
    // The qualified name is walked one dotted part at a time. For example, "Outer.Inner" looks up
    // "Outer" in the module dict, then "Inner" in Outer's own dict.
    size_t start = 0;
    while (true) {
        size_t dot = qualname.find('.', start);
        std::string_view part = qualname.substr(start, dot == std::string_view::npos
                                                           ? std::string_view::npos
                                                           : dot - start);
        // An empty part gives null, as in an empty qualname, "A..B" or a trailing dot. So does a
        // scope missing because a heap type had no dict.
        if (!scope || part.empty()) return nullptr;
        nb::object key = nb::steal(
            PyUnicode_DecodeUTF8(part.data(), Py_ssize_t(part.size()), "surrogatepass"));
        if (!key.is_valid()) throw nb::python_error();
        found = PyDict_GetItemWithError(scope, key.ptr());
        if (!found) {
            if (PyErr_Occurred()) throw nb::python_error();
            return nullptr;
        }
        if (dot == std::string_view::npos) break;
        // Nested classes: only heap types, whose own dict is a plain dict.
        if (!PyType_Check(found) ||
            !(((PyTypeObject*)found)->tp_flags & Py_TPFLAGS_HEAPTYPE))
            return nullptr;
        // The type's dict is read directly, so no metaclass __getattr__ or descriptor runs.
        scope = ((PyTypeObject*)found)->tp_dict;
        start = dot + 1;
    }
    // The last part must name a type. A function or instance found under that name gives null.
    // This also rejects "f.<locals>.C", because f is not a heap type.
    return PyType_Check(found) ? found : nullptr;
}

/// UTF-8 of a str, lone surrogates kept.
std::string_view utf8(PyObject* s, nb::object& keep) {
    Py_ssize_t n = 0;
    // This fast path returns the str's own UTF-8 buffer. It fails when the str holds lone
    // surrogates.
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (p) return std::string_view(p, size_t(n));
    // Drops the UnicodeEncodeError from the fast path before re-encoding with surrogatepass.
    // `keep` owns those bytes and must outlive the returned view.
    PyErr_Clear();
    keep = nb::steal(PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass"));
    if (!keep.is_valid()) throw nb::python_error();
    return std::string_view(PyBytes_AS_STRING(keep.ptr()), size_t(PyBytes_GET_SIZE(keep.ptr())));
}

// ---------------------------------------------------------------------------------------------
// Encoder

/// A value the encoding cannot carry; `what` completes "Cannot encode ".
struct Unencodable {
    // Completes "Cannot encode ", as in "a value of type 'socket'". run() appends the path.
    std::string what;
};

/// One step of the path from the state to the value being written.
struct Step {
    // Each kind shows differently in path(): Field as ".name", Attr as ".name", Key as
    // "[repr(key)]" and Index as "[i]".
    enum Kind : uint8_t { Field, Key, Index, Attr } kind;
    PyObject* owner; ///< Field: the record type; Key: the key; Attr: the attribute name (borrowed)
    // Used by Field (the field position) and Index (the element position). It is left at 0 for Key
    // and Attr.
    Py_ssize_t index;
};

class Encoder {
  public:
    // Calls tables() before writing anything, so a failure to build them surfaces before any
    // output exists. base_model() is read once per run and kept in model_.
    nb::bytes run(nb::handle state) {
        tables();
        model_ = base_model();
        w_.header();
        try {
            // The state itself is written at depth 0.
            value(state.ptr(), 0);
        } catch (Unencodable& u) {
            // path_ still holds the steps down to the failing value, because steps are popped only
            // on a normal return. That gives a message such as "Cannot encode a value of type
            // 'socket' at state.chunks[2]['conn']". Python errors pass through unchanged.
            kx::raise(PyExc_TypeError, "Cannot encode " + u.what + " at " + path());
        }
        const std::string& out = w_.bytes();
        return nb::bytes(out.data(), out.size());
    }

  private:
    codec::Writer w_;
    std::vector<Step> path_; ///< pushed and popped by hand, so that it survives a throw
    // Null when pydantic is not loaded. In that case is_subtype never matches, and models are
    // unencodable.
    PyObject* model_ = nullptr;

    [[noreturn]] static void unencodable(PyObject* o) {
        throw Unencodable{"a value of type '" + std::string(Py_TYPE(o)->tp_name) + "'"};
    }

    // Writes the text as a run, which the decoder reads back with run_bytes.
    void str(PyObject* s) {
        nb::object keep;
        std::string_view v = utf8(s, keep);
        w_.run(v.data(), v.size());
    }

    /// A class by its module and qualified name; it must be found again by them.
    void class_ref(PyObject* cls) {
        // Plain getattr calls, so descriptors on the class may run. A missing attribute is cleared
        // below and reported as Unencodable.
        nb::object module = nb::steal(PyObject_GetAttrString(cls, "__module__"));
        nb::object qualname = nb::steal(PyObject_GetAttrString(cls, "__qualname__"));
        if (!module.is_valid() || !qualname.is_valid()) PyErr_Clear();
        if (!module.is_valid() || !qualname.is_valid() || !PyUnicode_Check(module.ptr()) ||
            !PyUnicode_Check(qualname.ptr()))
            throw Unencodable{"the class '" + std::string(((PyTypeObject*)cls)->tp_name) +
                              "' (it has no module and name to find it by)"};
        nb::object k1, k2;
        std::string_view m = utf8(module.ptr(), k1), q = utf8(qualname.ptr(), k2);
        // The class is accepted only if the decoder's lookup would return this very object. A
        // class defined inside a function fails here, as does one that is later shadowed in its
        // module.
        if (find_class(m, q) != cls)
            throw Unencodable{"the class '" + std::string(m) + "." + std::string(q) +
                              "' (it cannot be found again by its name)"};
        // Module first, then qualname. Decoder::class_ref reads them in that order.
        w_.run(m.data(), m.size());
        w_.run(q.data(), q.size());
    }

    // Called only for exact lists and tuples, so the PySequence_Fast macros read the items
    // directly. The output is the tag, the count, then each item one level deeper. A single Index
    // step is reused and its index updated for each item.
    void items(PyObject* seq, Tag tag) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
        PyObject** it = PySequence_Fast_ITEMS(seq);
        w_.tag(tag);
        w_.varint(uint64_t(n));
        path_.push_back({Step::Index, nullptr, 0});
        for (Py_ssize_t i = 0; i < n; ++i) {
            path_.back().index = i;
            value(it[i], depth_ + 1);
        }
        path_.pop_back();
    }

    // Keys go through value(), so any encodable key type is carried. attrs is true when called
    // from model(), which makes the path show ".field" rather than "[key]".
    void dict(PyObject* d, bool attrs = false) {
        w_.tag(Tag::Dict);
        w_.varint(uint64_t(PyDict_GET_SIZE(d)));
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        path_.push_back({attrs ? Step::Attr : Step::Key, nullptr, 0});
        while (PyDict_Next(d, &pos, &k, &v)) {
            // The step is set to the current key before either the key or the value is written. A
            // failure in either one then points at this entry.
            path_.back().owner = k;
            value(k, depth_ + 1);
            value(v, depth_ + 1);
        }
        path_.pop_back();
    }

    void set(PyObject* s, Tag tag) {
        w_.tag(tag);
        // The count is written before the walk. Items follow in the set's iteration order, which
        // the path reports as positions.
        w_.varint(uint64_t(PySet_GET_SIZE(s)));
        nb::object it = nb::steal(PyObject_GetIter(s));
        if (!it.is_valid()) throw nb::python_error();
        path_.push_back({Step::Index, nullptr, 0});
        Py_ssize_t i = 0;
        while (PyObject* item = PyIter_Next(it.ptr())) {
            nb::object held = nb::steal(item);
            path_.back().index = i++;
            value(item, depth_ + 1);
        }
        path_.pop_back();
        // A null from PyIter_Next together with a set error means the iteration failed rather than
        // ended.
        if (PyErr_Occurred()) throw nb::python_error();
    }

    // A value that fits in a long long is written zigzagged under Tag::Int. A larger one is
    // written under Tag::BigInt as little-endian two's-complement bytes.
    void integer(PyObject* o) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        // A result of -1 without a set error is a genuine -1.
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        if (!overflow) {
            w_.tag(Tag::Int);
            w_.zigzag(int64_t(v));
            return;
        }
        nb::object bits = nb::steal(PyObject_CallMethod(o, "bit_length", nullptr));
        if (!bits.is_valid()) throw nb::python_error();
        // bit_length/8 + 1 bytes always leaves room for the sign bit. For example, 2**63 has
        // bit_length 64 and gets 9 bytes, and the top byte is 0x00, so it reads back as positive.
        Py_ssize_t nbytes = PyLong_AsSsize_t(bits.ptr()) / 8 + 1;
        nb::object raw = nb::handle(o).attr("to_bytes")(nbytes, "little", nb::arg("signed") = true);
        w_.tag(Tag::BigInt);
        w_.run(PyBytes_AS_STRING(raw.ptr()), size_t(PyBytes_GET_SIZE(raw.ptr())));
    }

    // The depth of the value currently being written. Containers pass depth_ + 1 to their
    // children.
    int depth_ = 0;

    void value(PyObject* o, int depth) {
        // A container that holds itself recurses until this limit, so it is reported as
        // Unencodable rather than overflowing the stack.
        if (depth > codec::kMaxDepth)
            throw Unencodable{"a value nested more than " + std::to_string(codec::kMaxDepth) +
                              " levels deep (or a container that holds itself)"};
        int saved = depth_;
        depth_ = depth;
        write(o);
        // Restored on a normal return, so siblings that follow a nested child see their parent's
        // depth.
        depth_ = saved;
    }

    // Builtins are matched by exact type first, so subclasses of str, int or list fall through to
    // the later checks. For example, an IntEnum member reaches enum_member. The other checks
    // follow in order: exact record types, sets, classes (an Enum class included), the six
    // standard values, enum members, exceptions and pydantic models. Anything else is unencodable.
    void write(PyObject* o) {
        if (o == Py_None) return w_.tag(Tag::None);
        PyTypeObject* t = Py_TYPE(o);
        if (t == &PyUnicode_Type) {
            w_.tag(Tag::Str);
            return str(o);
        }
        if (t == &PyFloat_Type) {
            w_.tag(Tag::Float);
            return w_.f64(PyFloat_AS_DOUBLE(o));
        }
        // bool is a separate exact type, so True never reaches integer().
        if (t == &PyLong_Type) return integer(o);
        if (t == &PyBool_Type) return w_.tag(o == Py_True ? Tag::True : Tag::False);
        if (t == &PyList_Type) return items(o, Tag::List);
        if (t == &PyDict_Type) return dict(o);
        if (t == &PyTuple_Type) return items(o, Tag::Tuple);
        if (t == &PyBytes_Type) {
            w_.tag(Tag::Bytes);
            return w_.run(PyBytes_AS_STRING(o), size_t(PyBytes_GET_SIZE(o)));
        }
        Tables& tb = tables();
        auto found = tb.kind.find(t);
        if (found != tb.kind.end()) return record(o, found->second);
        if (t == &PySet_Type) return set(o, Tag::Set);
        if (t == &PyFrozenSet_Type) return set(o, Tag::FrozenSet);
        if (PyType_Check(o)) {
            w_.tag(Tag::Class);
            return class_ref(o);
        }
        for (uint8_t k = 0; k < codec::kValueKinds; ++k)
            if ((PyObject*)t == tb.values[k]) return std_value(o, codec::ValueKind(k));
        if (is_subtype((PyObject*)t, tb.enum_base)) return enum_member(o);
        if (PyExceptionInstance_Check(o)) return error(o);
        if (is_subtype((PyObject*)t, model_)) return model(o);
        unencodable(o);
    }

    void record(PyObject* o, uint32_t kind) {
        // The field count comes from the table, not from the object. The decoder compares it
        // against the same table.
        Py_ssize_t n = tables().fields[kind];
        w_.tag(Tag::Record);
        w_.varint(kind);
        w_.varint(uint64_t(n));
        // The owner is the record type, so path() can name the field at this index.
        path_.push_back({Step::Field, (PyObject*)Py_TYPE(o), 0});
        for (Py_ssize_t i = 0; i < n; ++i) {
            path_.back().index = i;
            value(kx::rec::get(o, i), depth_ + 1);
        }
        path_.pop_back();
    }

    void std_value(PyObject* o, codec::ValueKind kind) {
        using K = codec::ValueKind;
        nb::object text;
        // isoformat writes only a UTC offset, which fromisoformat restores as a datetime.timezone.
        // Any other tzinfo would come back as something else, so it is refused.
        if (kind == K::DateTime || kind == K::Time) {
            nb::object tz = nb::steal(PyObject_GetAttrString(o, "tzinfo"));
            if (!tz.is_valid()) throw nb::python_error();
            if (!tz.is_none() && (PyObject*)Py_TYPE(tz.ptr()) != tables().fixed_offset)
                throw Unencodable{"a " + std::string(Py_TYPE(o)->tp_name) +
                                  " with a time zone other than a fixed offset"};
        }
        if (kind == K::TimeDelta) {
            nb::handle h(o);
            // Written as "days:seconds:microseconds". For example, timedelta(hours=-1) is stored
            // as "-1:82800:0".
            text = nb::str((kx::to_text(h.attr("days")) + ":" + kx::to_text(h.attr("seconds")) +
                            ":" + kx::to_text(h.attr("microseconds")))
                               .c_str());
        } else if (kind == K::Decimal || kind == K::Uuid) {
            // str() of a Decimal or UUID is text that the type's constructor parses back.
            text = nb::str(nb::handle(o));
        } else {
            // date, datetime and time are written with isoformat and read back with fromisoformat.
            text = nb::handle(o).attr("isoformat")();
        }
        w_.tag(Tag::Value);
        // The kind number goes between the tag and the text. The decoder uses it to pick the type
        // from tables().values.
        w_.varint(uint8_t(kind));
        str(text.ptr());
    }

    void enum_member(PyObject* o) {
        // _name_ is the member's canonical name. The decoder looks it up in the class's
        // _member_map_.
        nb::object name = nb::steal(PyObject_GetAttrString(o, "_name_"));
        if (!name.is_valid() || !PyUnicode_Check(name.ptr())) {
            PyErr_Clear();
            unencodable(o);
        }
        w_.tag(Tag::Enum);
        class_ref((PyObject*)Py_TYPE(o));
        str(name.ptr());
    }

    static bool own_error_module(std::string_view module) {
        // The same module rule that the decoder's own_error_class applies.
        return module == "builtins" || module == "korvex" || module.substr(0, 7) == "korvex.";
    }

    void error(PyObject* o) {
        PyObject* cls = (PyObject*)Py_TYPE(o);
        nb::object module = nb::steal(PyObject_GetAttrString(cls, "__module__"));
        nb::object keep;
        if (!module.is_valid() || !PyUnicode_Check(module.ptr())) {
            PyErr_Clear();
            unencodable(o);
        }
        // The module is tested before any bytes are written for this value.
        if (!own_error_module(utf8(module.ptr(), keep)))
            throw Unencodable{"an error of type '" + std::string(t_name(cls)) +
                              "' (only the interpreter's and korvex's errors are carried)"};
        w_.tag(Tag::Error);
        class_ref(cls);
        nb::object args = nb::steal(PyObject_GetAttrString(o, "args"));
        if (!args.is_valid()) throw nb::python_error();
        // Only an exact tuple of args is written. The decoder refuses anything else and calls the
        // class with these args.
        if (!PyTuple_CheckExact(args.ptr())) unencodable(o);
        path_.push_back({Step::Attr, KX_ID(args), 0});
        value(args.ptr(), depth_ + 1);
        path_.pop_back();
    }

    static const char* t_name(PyObject* cls) { return ((PyTypeObject*)cls)->tp_name; }

    void model(PyObject* o) {
        // The four parts that pydantic keeps on an instance. Decoder::model hands the same four
        // back to BaseModel.__setstate__.
        nb::object d = nb::steal(PyObject_GetAttrString(o, "__dict__"));
        nb::object fs = nb::steal(PyObject_GetAttrString(o, "__pydantic_fields_set__"));
        nb::object extra = nb::steal(PyObject_GetAttrString(o, "__pydantic_extra__"));
        nb::object priv = nb::steal(PyObject_GetAttrString(o, "__pydantic_private__"));
        if (!d.is_valid() || !fs.is_valid() || !extra.is_valid() || !priv.is_valid()) {
            PyErr_Clear();
            unencodable(o);
        }
        // The decoder checks the same exact types.
        if (!PyDict_CheckExact(d.ptr()) || !PySet_CheckExact(fs.ptr()) ||
            !(extra.is_none() || PyDict_CheckExact(extra.ptr())) ||
            !(priv.is_none() || PyDict_CheckExact(priv.ptr())))
            unencodable(o);
        w_.tag(Tag::Model);
        class_ref((PyObject*)Py_TYPE(o));
        dict(d.ptr(), true); // the field values one level down, shown as attributes
        // fields_set, extra and private follow __dict__ in this order. The decoder reads them in
        // the same order.
        value(fs.ptr(), depth_ + 1);
        value(extra.ptr(), depth_ + 1);
        value(priv.ptr(), depth_ + 1);
    }

    // Runs only after a failure. It starts at "state", shows at most 40 steps and then "...".
    std::string path() const {
        std::string out = "state";
        size_t shown = 0;
        for (const Step& s : path_) {
            if (++shown > 40) {
                out += "...";
                break;
            }
            switch (s.kind) {
            case Step::Field: {
                // A Field step is named through dataclasses.fields of its record type, at the
                // step's index.
                nb::object fields = kx::import("dataclasses").attr("fields")(nb::handle(s.owner));
                out += "." + kx::to_text(fields[s.index].attr("name"));
                break;
            }
            case Step::Attr:
                out += "." + kx::to_text(nb::handle(s.owner));
                break;
            case Step::Key:
                // Keys appear by repr, as in ['title'] or [3].
                out += "[" + kx::to_text(nb::repr(nb::handle(s.owner))) + "]";
                break;
            case Step::Index:
                out += "[" + std::to_string(s.index) + "]";
                break;
            }
        }
        return out;
    }
};

// ---------------------------------------------------------------------------------------------
// Decoder

/// Bytes that are not a checkpoint.
struct Damaged {
    std::string why;
};

/// The str stored as UTF-8 in `v` (lone surrogates kept, as the encoder wrote them).
nb::object decode_text(std::string_view v) {
    // surrogatepass mirrors utf8() on the encoding side. Bytes that are invalid UTF-8 still raise
    // UnicodeDecodeError, which decode() turns into a ValueError.
    PyObject* s = PyUnicode_DecodeUTF8(v.data(), Py_ssize_t(v.size()), "surrogatepass");
    if (!s) throw nb::python_error();
    return nb::steal(s);
}

class Decoder {
  public:
    // The reader works over the caller's buffer. decode() keeps that buffer held until run()
    // returns.
    Decoder(const char* p, size_t n) : r_(p, n) {}

    // A checkpoint is the header followed by exactly one value, with nothing after it.
    nb::object run() {
        if (!r_.header()) throw Damaged{"it does not start with a checkpoint header"};
        nb::object v = value(0);
        if (!r_.at_end()) throw Damaged{"bytes follow the encoded value"};
        return v;
    }

    // The reader's position, which decode() reports in its error message.
    size_t offset() const { return r_.offset(); }

  private:
    codec::Reader r_;

    [[noreturn]] static void damaged(const char* why) { throw Damaged{why}; }

    std::string_view run_bytes() {
        std::string_view v;
        if (!r_.run(v)) damaged("a length runs past the end");
        return v;
    }

    // Gives the sizes of lists, tuples, sets and dicts. A count that the reader refuses ends the
    // decode as Damaged.
    uint64_t count() {
        uint64_t n;
        if (!r_.count(n)) damaged("a count runs past the end");
        return n;
    }

    // Looks only among modules already loaded, because find_class never imports. A checkpoint that
    // names an unloaded module is therefore reported as damaged. The reference returned is
    // borrowed.
    PyObject* class_ref() {
        std::string_view m = run_bytes();
        std::string_view q = run_bytes();
        PyObject* cls = find_class(m, q);
        if (!cls) throw Damaged{"the class '" + std::string(m) + "." + std::string(q) +
                                "' is not loaded"};
        return cls;
    }

    nb::object value(int depth) {
        // Checked before the tag is read, so the same bound as the encoder's holds on every path.
        if (depth > codec::kMaxDepth) damaged("values are nested too deeply");
        uint8_t tag;
        if (!r_.tag(tag)) damaged("a value is missing");
        switch (Tag(tag)) {
        case Tag::None:
            return nb::none();
        case Tag::False:
            return nb::borrow(Py_False);
        case Tag::True:
            return nb::borrow(Py_True);
        case Tag::Int: {
            int64_t v;
            if (!r_.zigzag(v)) damaged("an integer is cut short");
            return nb::steal(PyLong_FromLongLong(v));
        }
        case Tag::BigInt: {
            std::string_view raw = run_bytes();
            // The encoder always writes at least one byte for a BigInt.
            if (raw.empty()) damaged("an integer has no bytes");
            nb::object b = nb::bytes(raw.data(), raw.size());
            nb::object v = nb::steal(PyObject_CallMethod((PyObject*)&PyLong_Type, "from_bytes",
                                                         "Os", b.ptr(), "little"));
            // from_bytes is unsigned without the keyword; apply the sign by hand
            if (!v.is_valid()) throw nb::python_error();
            // The last byte is the most significant. If its top bit is set, 2**(8n) is subtracted.
            // For example, the single byte ff gives 255 - 256 = -1.
            if (uint8_t(raw.back()) & 0x80) {
                nb::object shift = nb::steal(PyLong_FromSize_t(raw.size() * 8));
                nb::object one = nb::steal(PyLong_FromLong(1));
                nb::object span = nb::steal(PyNumber_Lshift(one.ptr(), shift.ptr()));
                if (!span.is_valid()) throw nb::python_error();
                v = nb::steal(PyNumber_Subtract(v.ptr(), span.ptr()));
                if (!v.is_valid()) throw nb::python_error();
            }
            return v;
        }
        case Tag::Float: {
            double d;
            if (!r_.f64(d)) damaged("a float is cut short");
            return nb::steal(PyFloat_FromDouble(d));
        }
        case Tag::Str:
            return decode_text(run_bytes());
        case Tag::Bytes: {
            std::string_view raw = run_bytes();
            return nb::bytes(raw.data(), raw.size());
        }
        case Tag::List:
        case Tag::Tuple: {
            uint64_t n = count();
            bool list = Tag(tag) == Tag::List;
            // The container is made at full size and each slot is filled as it is decoded. If a
            // child throws, the partly filled container is released, and its empty slots are
            // skipped.
            nb::object out = nb::steal(list ? PyList_New(Py_ssize_t(n)) : PyTuple_New(Py_ssize_t(n)));
            if (!out.is_valid()) throw nb::python_error();
            for (uint64_t i = 0; i < n; ++i) {
                // SET_ITEM takes over the reference that release() hands it.
                PyObject* item = value(depth + 1).release().ptr();
                if (list)
                    PyList_SET_ITEM(out.ptr(), Py_ssize_t(i), item);
                else
                    PyTuple_SET_ITEM(out.ptr(), Py_ssize_t(i), item);
            }
            return out;
        }
        case Tag::Dict:
            return dict(depth);
        case Tag::Set:
        case Tag::FrozenSet: {
            uint64_t n = count();
            // A frozenset is filled with PySet_Add as well, which the C API allows on a new,
            // unshared frozenset.
            nb::object out = nb::steal(Tag(tag) == Tag::Set ? PySet_New(nullptr)
                                                            : PyFrozenSet_New(nullptr));
            if (!out.is_valid()) throw nb::python_error();
            for (uint64_t i = 0; i < n; ++i) {
                nb::object item = value(depth + 1);
                // A decoded item that is unhashable, such as a list, makes PySet_Add fail.
                // decode() then reports that failure as damage.
                if (PySet_Add(out.ptr(), item.ptr()) != 0) throw nb::python_error();
            }
            return out;
        }
        case Tag::Record:
            return record(depth);
        case Tag::Class:
            // find_class returns a borrowed class, so a new reference is taken.
            return nb::borrow(class_ref());
        case Tag::Enum: {
            PyObject* cls = class_ref();
            nb::object name = decode_text(run_bytes());
            if (!is_subtype(cls, tables().enum_base)) damaged("an enum member of a non-enum class");
            // The member map is read from the class's own dict, not through attribute access, so
            // no enum code runs.
            PyObject* members = ((PyTypeObject*)cls)->tp_dict
                                    ? PyDict_GetItemString(((PyTypeObject*)cls)->tp_dict,
                                                           "_member_map_")
                                    : nullptr;
            PyObject* member = members && PyDict_Check(members)
                                   ? PyDict_GetItemWithError(members, name.ptr())
                                   : nullptr;
            if (!member) {
                if (PyErr_Occurred()) throw nb::python_error();
                damaged("an enum member that its class does not have");
            }
            return nb::borrow(member);
        }
        case Tag::Error:
            return error(depth);
        case Tag::Model:
            return model(depth);
        case Tag::Value:
            return std_value();
        }
        // Reached only by tag bytes that match none of the cases above.
        damaged("an unknown tag");
    }

    /// Short text keys seen in this checkpoint (the bytes they came from -> the str made), so
    /// that the keys that every chunk's metadata and every message repeat are made once.
    std::unordered_map<std::string_view, nb::object> keys_;

    // Dict keys stored as Tag::Str of up to 64 bytes are made once per checkpoint and shared after
    // that. Any other key kind goes through value(). peek leaves the tag unread for that case.
    nb::object key(int depth) {
        uint8_t tag;
        if (!r_.peek(tag) || Tag(tag) != Tag::Str) return value(depth);
        // Consumes the tag that peek only looked at.
        r_.tag(tag);
        std::string_view raw = run_bytes();
        if (raw.size() > 64) return decode_text(raw);
        auto found = keys_.find(raw);
        if (found != keys_.end()) return found->second;
        nb::object made = decode_text(raw);
        keys_.emplace(raw, made);
        return made;
    }

    nb::object std_value() {
        using K = codec::ValueKind;
        uint64_t kind;
        // The kind is checked against kValueKinds before it indexes tables().values.
        if (!r_.varint(kind) || kind >= codec::kValueKinds) damaged("an unknown kind of value");
        std::string_view raw = run_bytes();
        nb::handle type(tables().values[kind]);
        switch (K(kind)) {
        case K::TimeDelta: {
            long long part[3];
            size_t start = 0;
            // The first two parts end at a ':' and the third runs to the end. For example,
            // "-1:82800:0" becomes timedelta(-1, 82800, 0). "1:2" lacks a second ':', and in
            // "1:2:3:4" the third part "3:4" leaves strtoll stopped at the ':'. Both are refused.
            for (int i = 0; i < 3; ++i) {
                size_t end = i < 2 ? raw.find(':', start) : raw.size();
                if (end == std::string_view::npos) damaged("a timedelta of the wrong form");
                std::string digits(raw.substr(start, end - start));
                char* stop = nullptr;
                errno = 0;
                part[i] = std::strtoll(digits.c_str(), &stop, 10);
                // A part must be non-empty, fully consumed by strtoll, and within the long long
                // range.
                if (digits.empty() || *stop || errno) damaged("a timedelta of the wrong form");
                start = end + 1;
            }
            return type(part[0], part[1], part[2]);
        }
        case K::Decimal:
        case K::Uuid:
            return type(decode_text(raw));
        default:
            // date, datetime and time.
            return type.attr("fromisoformat")(decode_text(raw));
        }
    }

    nb::object dict(int depth) {
        // A repeated key overwrites the earlier entry, so the dict can end up smaller than n.
        uint64_t n = count();
        nb::object out = nb::steal(PyDict_New());
        if (!out.is_valid()) throw nb::python_error();
        for (uint64_t i = 0; i < n; ++i) {
            nb::object k = key(depth + 1);
            nb::object v = value(depth + 1);
            if (PyDict_SetItem(out.ptr(), k.ptr(), v.ptr()) != 0) throw nb::python_error();
        }
        return out;
    }

    nb::object record(int depth) {
        uint64_t kind, n;
        if (!r_.varint(kind) || kind >= kKinds) damaged("an unknown record kind");
        // The stored count must equal the field count of the type as loaded now. A checkpoint
        // written while a record had a different number of fields is refused.
        if (!r_.varint(n) || Py_ssize_t(n) != tables().fields[kind])
            damaged("a record with the wrong number of fields");
        // the generic constructor of the record type, every field given by position
        std::vector<nb::object> fields;
        fields.reserve(size_t(n));
        for (uint64_t i = 0; i < n; ++i)
            fields.push_back(value(depth + 1));
        // The vector of nb::object is passed to vectorcall as an array of PyObject*. That holds
        // only because an nb::object is a single pointer.
        static_assert(sizeof(nb::object) == sizeof(PyObject*));
        PyObject* made = PyObject_Vectorcall(tables().types[kind],
                                             reinterpret_cast<PyObject* const*>(fields.data()),
                                             size_t(n), nullptr);
        if (!made) throw nb::python_error();
        return nb::steal(made);
    }

    // The decoder's counterpart of own_error_module. It reads __module__ straight from a heap
    // type's dict, with no getattr.
    static bool own_error_class(PyObject* cls) {
        if (!is_subtype(cls, PyExc_BaseException)) return false;
        PyObject* d = ((PyTypeObject*)cls)->tp_flags & Py_TPFLAGS_HEAPTYPE
                          ? ((PyTypeObject*)cls)->tp_dict
                          : nullptr;
        // A static type qualifies only if its tp_name has no dot. "ValueError" qualifies; an
        // extension type such as "pkg.Thing" does not.
        if (!d) // a static type: the interpreter's own have no dotted name
            return std::string_view(((PyTypeObject*)cls)->tp_name).find('.') ==
                   std::string_view::npos;
        PyObject* module = PyDict_GetItemString(d, "__module__");
        if (!module || !PyUnicode_Check(module)) return false;
        const char* m = PyUnicode_AsUTF8(module);
        if (!m) {
            PyErr_Clear();
            return false;
        }
        std::string_view mv(m);
        return mv == "builtins" || mv == "korvex" || mv.substr(0, 7) == "korvex.";
    }

    nb::object error(int depth) {
        PyObject* cls = class_ref();
        // The class is checked before its args are decoded or its constructor runs.
        if (!own_error_class(cls)) damaged("an error of a class that is not carried");
        nb::object args = value(depth + 1);
        if (!PyTuple_CheckExact(args.ptr())) damaged("an error whose args are not a tuple");
        // Builds the error as cls(*args). This is the one point where the decoder runs the class's
        // own code.
        PyObject* e = PyObject_Call(cls, args.ptr(), nullptr);
        if (!e) throw nb::python_error();
        nb::object made = nb::steal(e);
        if (!PyExceptionInstance_Check(e)) damaged("an error class made something else");
        return made;
    }

    nb::object model(int depth) {
        PyObject* cls = class_ref();
        PyObject* bm = base_model();
        // base_model() is null when pydantic is not loaded, and then every model is reported as
        // damaged.
        if (!is_subtype(cls, bm)) damaged("a model of a class that is not a pydantic model");
        // The four parts are read in the order the encoder wrote them.
        nb::object fields = value(depth + 1);
        nb::object fields_set = value(depth + 1);
        nb::object extra = value(depth + 1);
        nb::object priv = value(depth + 1);
        if (!PyDict_CheckExact(fields.ptr()) || !PySet_CheckExact(fields_set.ptr()) ||
            !(extra.is_none() || PyDict_CheckExact(extra.ptr())) ||
            !(priv.is_none() || PyDict_CheckExact(priv.ptr())))
            damaged("a model with parts of the wrong kind");
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(fields.ptr(), &pos, &k, &v))
            if (!PyUnicode_CheckExact(k)) damaged("a model field named by a non-text");
        // object.__new__(cls), then pydantic's own __setstate__ of BaseModel: what unpickling a
        // model does, with no user code of the class run.
        nb::object empty = nb::steal(PyTuple_New(0));
        // object.__new__ creates the instance without running __init__ or any validator.
        PyObject* obj = PyBaseObject_Type.tp_new((PyTypeObject*)cls, empty.ptr(), nullptr);
        if (!obj) throw nb::python_error();
        nb::object made = nb::steal(obj);
        nb::dict state;
        state["__dict__"] = fields;
        state["__pydantic_fields_set__"] = fields_set;
        state["__pydantic_extra__"] = extra;
        state["__pydantic_private__"] = priv;
        // Called unbound on BaseModel with the new instance, so a __setstate__ that the class
        // overrides is not used.
        nb::handle(bm).attr("__setstate__")(made, state);
        return made;
    }
};

} // namespace

// A fresh Encoder for each call, so no path or buffer is shared between calls.
nb::bytes encode(nb::handle state) { return Encoder().run(state); }

nb::object decode(nb::handle data) {
    Py_buffer view;
    // Any object with the buffer protocol is accepted, such as bytes, bytearray or memoryview.
    // Anything else becomes ValueError.
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) {
        PyErr_Clear();
        kx::raise(PyExc_ValueError, "Checkpoint data is damaged: expected bytes, got '" +
                                        std::string(Py_TYPE(data.ptr())->tp_name) + "'");
    }
    // Releases the buffer on every exit, including the exceptions raised below.
    struct Release {
        Py_buffer* v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    Decoder d(static_cast<const char*>(view.buf), size_t(view.len));
    try {
        return d.run();
    } catch (Damaged& bad) {
        // Gives the reason and the reader's position, as in "Checkpoint data is damaged: an
        // unknown tag (at byte 17)".
        kx::raise(PyExc_ValueError, "Checkpoint data is damaged: " + bad.why + " (at byte " +
                                        std::to_string(d.offset()) + ")");
    } catch (...) {
        // Any other failure also becomes a ValueError: invalid UTF-8, an unhashable key, or a
        // constructor or fromisoformat error. The original exception is kept as the ValueError's
        // __cause__.
        nb::object cause = kx::caught();
        std::string why = "Checkpoint data is damaged: " + kx::to_text(cause) + " (at byte " +
                          std::to_string(d.offset()) + ")";
        nb::object exc = kx::make_error(PyExc_ValueError, why);
        PyException_SetCause(exc.ptr(), cause.release().ptr());
        // The error is set first and then thrown, so python_error carries this ValueError.
        PyErr_SetObject(PyExc_ValueError, exc.ptr());
        throw nb::python_error();
    }
}

} // namespace kx::checkpointers
