// korvex.domain.entities.query: MetadataFilter, Query and QueryContext, the question of an
// application as a run carries it. Plain mutable records: no validation, objects held as given,
// fresh containers per record. A filter only carries its three mappings; the vector stores give
// them their meaning.
#include "domain/entities/records.hpp"
#include "runtime/module.hpp"

namespace kx::entities {
namespace {
PyObject* MetadataFilter = nullptr; ///< set once when the module loads
PyObject* Query = nullptr;          ///< set once when the module loads
PyObject* QueryContext = nullptr;   ///< set once when the module loads
constexpr const char* kModule = "korvex.domain.entities.query";
} // namespace

PyObject* metadata_filter_type() { return detail::loaded(&MetadataFilter, kModule); }
PyObject* query_type() { return detail::loaded(&Query, kModule); }
PyObject* query_context_type() { return detail::loaded(&QueryContext, kModule); }
} // namespace kx::entities

KX_MODULE(korvex_domain_entities_query) {
    namespace rec = kx::rec;
    using kx::entities::detail::define;
    nb::object dict = nb::borrow((PyObject*)&PyDict_Type);
    nb::object list = nb::borrow((PyObject*)&PyList_Type);
    const char* module = kx::entities::kModule;
    kx::keep(&kx::entities::MetadataFilter, define(m, rec::TypeSpec{module,
                                "MetadataFilter",
                                {rec::with_factory("must", dict, "dict[str, Any]"),
                                 rec::with_factory("should", dict, "dict[str, Any]"),
                                 rec::with_factory("must_not", dict, "dict[str, Any]")},
                                false,
                                "Filter applied to vector store searches. Value object."}));
    kx::keep(&kx::entities::Query, define(
        m, rec::TypeSpec{module,
                         "Query",
                         {rec::required("text", "str"),
                          rec::with_default("metadata_filter", nb::none(), "MetadataFilter | None"),
                          rec::with_default("session_id", nb::none(), "str | None"),
                          rec::with_factory("extra", dict, "dict[str, Any]")},
                         false,
                         "The user's question with optional context. Value object."}));
    kx::keep(&kx::entities::QueryContext, define(
        m, rec::TypeSpec{module,
                         "QueryContext",
                         {rec::required("query", "Query"),
                          rec::with_default("session_id", nb::none(), "str | None"),
                          rec::with_factory("history", list, "list[dict[str, str]]")},
                         false,
                         "Wraps a Query with session-level context for pipeline/graph execution."}));
    kx::set_all(m, {"MetadataFilter", "Query", "QueryContext"});
}
