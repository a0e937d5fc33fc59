// korvex.infrastructure.retrievers.vector_retriever: VectorRetriever, the retriever port over an
// embedder and a vector store: embed the query, search the store, pass the store's list on as
// it is. Both collaborators are called through Python attribute lookup, so any object with the
// port's operations serves (a C++ adapter's coroutine is then run in place by the bridge).
// Errors that the collaborators raise pass unchanged; Err results are re-labelled as
// RetrievalError with a prefix naming the step.
#include "infrastructure/kit/adapter.hpp"
#include "runtime/module.hpp"
#include "shared/errors.hpp"
#include "shared/result.hpp"

#include <string>

namespace kx::retrievers {

namespace {

bool is_err_result(nb::handle r) {
    if (kx::is_err(r)) return true;
    int hit = PyObject_IsInstance(r.ptr(), kx::result::Err);
    if (hit < 0) throw nb::python_error();
    return hit == 1;
}

nb::object retrieval_err(const char* prefix, nb::handle err_result) {
    std::string text = prefix + kx::to_text(nb::getattr(err_result, "error"));
    return kx::err(kx::make_error(kx::errors::RetrievalError, text));
}

} // namespace

struct VectorRetriever : kx::kit::Retriever {
    static constexpr kx::kit::AdapterInfo info{
        "VectorRetriever", nullptr,
        "Retrieves chunks via dense vector search.\n\n"
        "SRP: embed query + similarity search. Does NOT rerank.\n"
        "Pattern: Facade over embedder + vector store."};

    nb::object embedder_; ///< the BaseEmbedder given at construction; never replaced
    nb::object store_;    ///< the VectorStoreAdapter given at construction; never replaced

    VectorRetriever(nb::object embedder, nb::object store)
        : embedder_(std::move(embedder)), store_(std::move(store)) {}

    KX_PY_FIELDS(kx::kit::Retriever, embedder_, store_)

    Task<nb::object> aretrieve(nb::object query, nb::object top_k,
                               nb::object metadata_filter) override {
        using namespace nb::literals;
        nb::object embedder = embedder_, store = store_;
        nb::object embedded = co_await embedder.attr("embed_query")(query);
        if (is_err_result(embedded)) co_return retrieval_err("Embedding failed: ", embedded);
        nb::object embedding = nb::getattr(embedded, "value");
        nb::object found = co_await store.attr("asimilarity_search")(
            "embedding"_a = embedding, "top_k"_a = top_k, "metadata_filter"_a = metadata_filter);
        if (is_err_result(found)) co_return retrieval_err("Vector search failed: ", found);
        co_return kx::ok(nb::getattr(found, "value"));
    }
};

} // namespace kx::retrievers

KX_MODULE(korvex_infrastructure_retrievers_vector_retriever) {
    using kx::retrievers::VectorRetriever;
    kx::errors::load();
    kx::result::load();
    auto cls = kx::kit::declare<VectorRetriever>(m);
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<VectorRetriever> v, nb::object embedder, nb::object store) {
            kx::kit::construct<VectorRetriever>(v, std::move(embedder), std::move(store));
        },
        nb::arg("embedder").none(), nb::arg("store").none());
    cls.def_prop_ro("_embedder", [](VectorRetriever& r) { return r.embedder_; });
    cls.def_prop_ro("_store", [](VectorRetriever& r) { return r.store_; });
}
