// korvex.domain.entities.chunk: Chunk, a piece of text as a vector store holds it and as
// retrieval returns it. A plain mutable record: no validation, objects held as given, a fresh
// metadata dict per chunk, equality by fields, no hash.
#include "domain/entities/records.hpp"
#include "runtime/module.hpp"

namespace kx::entities {

namespace {
PyObject* Chunk = nullptr; ///< set once when the module loads
} // namespace

PyObject* chunk_type() { return detail::loaded(&Chunk, "korvex.domain.entities.chunk"); }

nb::object make_chunk(nb::handle id, nb::handle content, nb::handle document_id, nb::handle score,
                      nb::handle metadata) {
    nb::object s = score.is_valid() ? nb::borrow(score) : nb::float_(0.0);
    nb::object md = metadata.is_valid() ? nb::borrow(metadata) : nb::dict();
    return kx::rec::make(chunk_type(), {id, content, document_id, s, md});
}

nb::object with_score(nb::handle self, nb::handle score) {
    // The slots are read directly only from a Chunk (or a subclass); anything else a caller
    // hands to Chunk.with_score is read by attribute.
    const bool record = PyType_IsSubtype(Py_TYPE(self.ptr()), (PyTypeObject*)chunk_type());
    auto field = [&](Py_ssize_t i, const char* name) -> nb::object {
        PyObject* value = record ? kx::rec::peek(self.ptr(), i) : nullptr;
        return value ? nb::borrow(value) : nb::getattr(self, name);
    };
    nb::object id = field(chunk::id, "id"), content = field(chunk::content, "content"),
               document_id = field(chunk::document_id, "document_id"),
               metadata = field(chunk::metadata, "metadata");
    return kx::rec::make(chunk_type(), {id, content, document_id, score, metadata});
}

} // namespace kx::entities

KX_MODULE(korvex_domain_entities_chunk) {
    namespace rec = kx::rec;
    nb::handle dict_type = (PyObject*)&PyDict_Type;
    PyObject* type = kx::entities::detail::define(
        m, rec::TypeSpec{"korvex.domain.entities.chunk",
                         "Chunk",
                         {rec::required("id", "str"), rec::required("content", "str"),
                          rec::required("document_id", "str"),
                          rec::with_default("score", nb::float_(0.0), "float"),
                          rec::with_factory("metadata", nb::borrow(dict_type), "dict[str, Any]")},
                         false,
                         "A retrieved or indexed text chunk. Value object."});
    kx::rec::def_method(
        type, "with_score",
        [](nb::handle self, nb::object score) { return kx::entities::with_score(self, score); },
        nb::arg("score").none(),
        "Return a new Chunk equal to this one except for score; the metadata dict is shared.");
    kx::keep(&kx::entities::Chunk, type);
    kx::set_all(m, {"Chunk"});
}
