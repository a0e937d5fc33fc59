// korvex.domain.entities.document: Document, a source text with its metadata before chunking.
// A plain mutable record: no validation, objects held as given, a fresh metadata dict each.
#include "domain/entities/records.hpp"
#include "runtime/module.hpp"

namespace kx::entities {
namespace {
PyObject* Document = nullptr; ///< set once when the module loads
} // namespace

PyObject* document_type() { return detail::loaded(&Document, "korvex.domain.entities.document"); }
} // namespace kx::entities

KX_MODULE(korvex_domain_entities_document) {
    namespace rec = kx::rec;
    kx::keep(&kx::entities::Document, kx::entities::detail::define(
        m, rec::TypeSpec{"korvex.domain.entities.document",
                         "Document",
                         {rec::required("id", "str"), rec::required("content", "str"),
                          rec::with_factory("metadata", nb::borrow((PyObject*)&PyDict_Type),
                                            "dict[str, Any]")},
                         false,
                         "A source document before chunking. Value object."}));
    kx::set_all(m, {"Document"});
}
