// korvex.application.graph.state: the run state RAGState, the indexing state IndexingContext and
// merge_state, which merges two records field by field through the reducers that the fields
// declare as Annotated metadata. The reducer tables of this module's own two records are computed
// once, on first use; other record types are read at every merge.
#include "runtime/failure.hpp"
#include "runtime/module.hpp"
#include "runtime/record.hpp"

#include <vector>

namespace kx::graph {
namespace {

/// The overwrite reducer of the channels module; a borrowed object its module keeps alive.
PyObject* overwrite_fn = nullptr;
/// RAGState and IndexingContext (owned, process lifetime) and their reducer tables (owned
/// references, filled on first merge with the GIL held).
PyObject* RAGStateType = nullptr;
// Holds an owned reference to the IndexingContext class. merge_state compares against it by
// identity, so a subclass of IndexingContext does not use the cache.
PyObject* IndexingContextType = nullptr;
// One owned reducer per RAGState field, in the order that dataclasses.fields gives. It stays null
// until the first merge_state call for RAGState fills it.
std::vector<PyObject*>* rag_reducers = nullptr;
// Same as rag_reducers, for IndexingContext.
std::vector<PyObject*>* indexing_reducers = nullptr;

/// typing.get_type_hints(cls, include_extras=True), or an invalid object when it fails.
nb::object type_hints(nb::handle cls) {
    // If resolving the hints raises, for example on a name that cannot be resolved, the result is
    // an invalid object instead of an exception. reducer_from_hints then gives overwrite for every
    // field.
    kx::Outcome hints = kx::capture([&] {
        return kx::import("typing").attr("get_type_hints")(cls, nb::arg("include_extras") = true);
    });
    return hints ? std::move(hints.value) : nb::object();
}

/// The reducer declared for `name` in `hints`: the first callable item of an outermost Annotated.
nb::object reducer_from_hints(nb::handle hints, nb::handle name) {
    // With no hints at all, every field merges by overwrite.
    if (!hints.is_valid()) return nb::borrow(overwrite_fn);
    PyObject* hint =
        PyDict_Check(hints.ptr()) ? PyDict_GetItemWithError(hints.ptr(), name.ptr()) : nullptr;
    // PyDict_GetItemWithError returns null both when the key is missing and when lookup fails.
    // Only the failure case leaves an error set, and only that case propagates.
    if (!hint) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::borrow(overwrite_fn);
    }
    nb::module_ typing = kx::import("typing");
    // Only an outermost Annotated counts. Optional[Annotated[X, f]] has Union as its origin, so
    // that field merges by overwrite.
    if (!typing.attr("get_origin")(nb::handle(hint)).is(typing.attr("Annotated")))
        return nb::borrow(overwrite_fn);
    // Metadata is scanned in order and non-callable items are skipped. For example,
    // Annotated[list[Chunk], "doc", extend] yields extend.
    for (nb::handle item : nb::handle(hint).attr("__metadata__"))
        if (PyCallable_Check(item.ptr())) return nb::borrow(item);
    return nb::borrow(overwrite_fn);
}

// Resolves the type hints afresh on every call. It never reads the cached tables.
nb::object get_reducer(nb::handle cls, nb::handle field_name) {
    return reducer_from_hints(type_hints(cls), field_name);
}

/// Field names of a record type in declared order (dataclasses.fields; TypeError otherwise).
nb::list field_names(nb::handle cls) {
    nb::list names;
    // Name order is what pairs reducers[i] with field i in merge_state. Passing a non-dataclass
    // raises TypeError here.
    for (nb::handle f : kx::import("dataclasses").attr("fields")(cls))
        names.append(f.attr("name"));
    return names;
}

/// Drops the cached reducer tables when the interpreter finalises.
void drop_reducers() {
    // Each slot is cleared before its table is freed, so a later merge rebuilds the table instead
    // of reading freed memory.
    for (std::vector<PyObject*>** cached : {&rag_reducers, &indexing_reducers}) {
        std::vector<PyObject*>* table = *cached;
        *cached = nullptr;
        if (!table) continue;
        // Releases the references that merge_state took when it filled the table.
        for (PyObject* r : *table) Py_DECREF(r);
        delete table;
    }
}

nb::object merge_state(nb::handle cls, nb::handle base, nb::handle update) {
    nb::list names = field_names(cls);
    // Only this module's two record types, matched by identity, are cached. For any other cls the
    // hints are resolved on every merge.
    std::vector<PyObject*>** cached = cls.is(RAGStateType)          ? &rag_reducers
                                      : cls.is(IndexingContextType) ? &indexing_reducers
                                                                    : nullptr;
    std::vector<nb::object> reducers;
    // A cached table is used by position against the current field names, so it assumes the field
    // list of these types never changes.
    if (cached && *cached) {
        for (PyObject* r : **cached)
            reducers.push_back(nb::borrow(r));
    } else {
        // Hints are resolved once per merge and shared by all fields.
        nb::object hints = type_hints(cls);
        for (nb::handle n : names)
            reducers.push_back(reducer_from_hints(hints, n));
        if (cached) {
            auto* table = new std::vector<PyObject*>();
            for (nb::object& r : reducers)
                table->push_back(nb::object(r).release().ptr());
            // This is true only before any table has been stored, because *cached is assigned
            // after the check. So the release hook is registered once.
            if (!rag_reducers && !indexing_reducers) kx::on_release(drop_reducers);
            *cached = table;
        }
    }
    // The shallow copy leaves base itself unchanged. Each field of the copy is then replaced by
    // the reducer's result.
    nb::object copy = kx::import("copy").attr("copy")(base);
    size_t i = 0;
    // Every field goes through its reducer, including fields that update left at their defaults.
    // The base value is passed first and the update value second.
    for (nb::handle n : names) {
        nb::object old_value = nb::getattr(base, n);
        // If update lacks one of cls's fields, this raises AttributeError.
        nb::object new_value = nb::getattr(update, n);
        nb::setattr(copy, n, reducers[i++](old_value, new_value));
    }
    return copy;
}

} // namespace
} // namespace kx::graph

KX_MODULE(korvex_application_graph_state) {
    using namespace kx::graph;
    namespace rec = kx::rec;
    m.doc() = "Run state of query graphs and indexing runs, and state merging.";
    nb::module_ typing = kx::import("typing");
    nb::module_ channels = kx::import("korvex.application.graph.channels");
    // Set before merge_state can run. reducer_from_hints hands out borrowed references to this
    // object.
    overwrite_fn = channels.attr("overwrite").ptr();
    // Used below as Annotated metadata, so the fields that carry it merge through extend instead
    // of overwrite.
    nb::object extend = channels.attr("extend");

    nb::object Chunk = kx::import("korvex.domain.entities.chunk").attr("Chunk");
    nb::module_ query = kx::import("korvex.domain.entities.query");
    nb::object QueryContext = query.attr("QueryContext");
    nb::object MetadataFilter = query.attr("MetadataFilter");
    nb::object AgentConfig = kx::import("korvex.domain.entities.config").attr("AgentConfig");
    nb::object AgentResponse = kx::import("korvex.domain.entities.response").attr("AgentResponse");
    nb::object PipelineWarning = kx::import("korvex.shared.events").attr("PipelineWarning");

    // The list and dict types are used as default factories, so each instance gets its own new
    // list or dict.
    nb::object list_factory = nb::borrow((PyObject*)&PyList_Type);
    nb::object dict_factory = nb::borrow((PyObject*)&PyDict_Type);
    const char* mod = "korvex.application.graph.state";

    nb::object rag = rec::make_type(
        {mod,
         "RAGState",
         {
             rec::required("query_context", "QueryContext"),
             rec::required("agent_config", "AgentConfig"),
             rec::with_default("metadata_filter", nb::none(), "Optional[MetadataFilter]"),
             rec::with_factory("chunks", list_factory, "Annotated[list[Chunk], extend]"),
             rec::with_factory("reranker_scores", dict_factory, "dict[str, float]"),
             rec::with_default("answer", nb::none(), "Optional[str]"),
             rec::with_default("structured_answer", nb::none(), "Optional[Any]"),
             rec::with_default("stream_gen", nb::none(), "Optional[AsyncIterator[str]]"),
             rec::with_default("low_confidence", nb::bool_(false), "bool"),
             rec::with_default("retry_count", nb::int_(0), "int"),
             rec::with_factory("warnings", list_factory,
                               "Annotated[list[PipelineWarning], extend]"),
             rec::with_factory("parallel_results", list_factory,
                               "Annotated[list[Union[AgentResponse, Exception]], extend]"),
             rec::with_factory("extra", dict_factory, "dict[str, Any]"),
         },
         false,
         "Mutable channel state for a RAG query graph run.\n\n"
         "SRP: holds run-time state only — does NOT execute nodes or own infrastructure."});

    // Declared types as objects, so that typing.get_type_hints resolves them (reducers included).
    nb::object Annotated = typing.attr("Annotated"), Optional = typing.attr("Optional");
    nb::object Any = typing.attr("Any"), Union = typing.attr("Union");
    // Builds aliases such as list[Chunk] at runtime from an origin and its arguments.
    auto generic = [](nb::handle origin, nb::object args) {
        return kx::import("types").attr("GenericAlias")(origin, args);
    };
    nb::object str_t = nb::borrow((PyObject*)&PyUnicode_Type);
    nb::object list_t = list_factory, dict_t = dict_factory;
    nb::dict rag_ann;
    rag_ann["query_context"] = QueryContext;
    rag_ann["agent_config"] = AgentConfig;
    rag_ann["metadata_filter"] = Optional[MetadataFilter];
    // extend is the first callable in the metadata, so chunks from successive states are merged
    // through extend.
    rag_ann["chunks"] = Annotated[nb::make_tuple(generic(list_t, Chunk), extend)];
    rag_ann["reranker_scores"] =
        generic(dict_t, nb::make_tuple(str_t, nb::borrow((PyObject*)&PyFloat_Type)));
    rag_ann["answer"] = Optional[str_t];
    rag_ann["structured_answer"] = Optional[Any];
    rag_ann["stream_gen"] = Optional[typing.attr("AsyncIterator")[str_t]];
    // bool and int carry no Annotated, so low_confidence and retry_count take the update's value.
    rag_ann["low_confidence"] = nb::borrow((PyObject*)&PyBool_Type);
    rag_ann["retry_count"] = nb::borrow((PyObject*)&PyLong_Type);
    rag_ann["warnings"] = Annotated[nb::make_tuple(generic(list_t, PipelineWarning), extend)];
    rag_ann["parallel_results"] = Annotated[nb::make_tuple(
        generic(list_t, Union[nb::make_tuple(AgentResponse, nb::borrow(PyExc_Exception))]),
        extend)];
    rag_ann["extra"] = generic(dict_t, nb::make_tuple(str_t, Any));
    // This dict replaces the annotations wholesale. A field whose key is missing here has no hint
    // and falls back to overwrite.
    rag.attr("__annotations__") = rag_ann;

    nb::object indexing =
        rec::make_type({mod,
                        "IndexingContext",
                        {
                            rec::required("collection", "str"),
                            rec::with_factory("documents", list_factory, "list"),
                            rec::with_factory("chunks", list_factory, "list[Chunk]"),
                            rec::with_factory("embeddings", list_factory, "list[list[float]]"),
                            rec::with_factory("warnings", list_factory, "list[PipelineWarning]"),
                            rec::with_factory("extra", dict_factory, "dict[str, Any]"),
                        },
                        false,
                        "State for indexing pipeline runs.\n\n"
                        "SRP: holds documents, chunks, and embeddings produced during indexing."});
    // No IndexingContext annotation uses Annotated, so every one of its fields, chunks and
    // warnings included, merges by overwrite.
    nb::dict idx_ann;
    idx_ann["collection"] = str_t;
    idx_ann["documents"] = list_t;
    idx_ann["chunks"] = generic(list_t, Chunk);
    idx_ann["embeddings"] = generic(list_t, generic(list_t, nb::borrow((PyObject*)&PyFloat_Type)));
    idx_ann["warnings"] = generic(list_t, PipelineWarning);
    idx_ann["extra"] = generic(dict_t, nb::make_tuple(str_t, Any));
    indexing.attr("__annotations__") = idx_ann;

    // These stored classes are what merge_state compares cls against to pick a cache slot.
    kx::keep(&RAGStateType, rag.inc_ref().ptr());
    kx::keep(&IndexingContextType, indexing.inc_ref().ptr());
    m.attr("RAGState") = rag;
    m.attr("IndexingContext") = indexing;
    // None is accepted for every argument. A None cls then fails in dataclasses.fields with
    // TypeError.
    m.def("merge_state", &merge_state, nb::arg("cls").none(), nb::arg("base").none(),
          nb::arg("update").none(),
          "Merge `update` into `base` using per-field channel reducers.\n\n"
          "Returns a new instance of `cls`.");
    m.def("_get_reducer", &get_reducer, nb::arg("cls").none(), nb::arg("field_name").none(),
          "Return the channel reducer for a field, defaulting to overwrite.");
    // _get_reducer is defined but left out of __all__.
    kx::set_all(m, {"RAGState", "IndexingContext", "merge_state"});
}
