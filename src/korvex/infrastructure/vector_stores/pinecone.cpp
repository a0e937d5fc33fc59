// korvex.infrastructure.vector_stores.pinecone: PineconeVectorStore over one namespace of a
// Pinecone index. One index handle per (api key, index name) lives in _PineconeIndexManager,
// whose threading.Lock guards the making of handles; handles live until the process ends.
//
// Every client call is synchronous and blocks the caller's event loop. Deleting no ids makes no
// call (the client refuses an empty list). The api key never appears
// in an error text: a client's message that quotes it has it replaced by "***".
#include "application/wire.hpp"
#include "domain/interfaces/vector_store.hpp"
#include "infrastructure/model_support.hpp"
#include "infrastructure/overridable.hpp"
#include "infrastructure/vector_stores/database_store.hpp"
#include "runtime/module.hpp"
#include "shared/registry.hpp"
#include "shared/result.hpp"

#include <string>

namespace kx::vector_stores {
using namespace nb::literals;

namespace {

constexpr const char* kDoc = "Pinecone cloud vector store adapter.\n"
                             "Deployment: cloud.\n"
                             "Supports full MetadataFilter (must / should / must_not).\n"
                             "Pattern: Adapter.";
constexpr const char* kManagerDoc =
    "One Index object per (api_key, index_name) pair, shared across all store instances.";
constexpr const char* kFilterDoc = "Translate MetadataFilter into Pinecone metadata filter syntax.";

PyObject* g_manager = nullptr; ///< the _PineconeIndexManager class, kept for the process

void manager_init(nb::handle self) {
    nb::setattr(self, "_indexes", nb::dict());
    nb::setattr(self, "_lock", db::new_lock());
}

nb::object manager_get(nb::handle self, nb::object api_key, nb::object index_name) {
    db::require_text(api_key, "api_key");
    db::require_text(index_name, "index_name");
    nb::object indexes = nb::getattr(self, "_indexes");
    nb::object key = nb::make_tuple(api_key, index_name);
    if (nb::object i = db::lookup(indexes, key); i.is_valid()) return i;
    {
        db::Locked held(nb::getattr(self, "_lock"));
        if (!db::lookup(indexes, key).is_valid()) {
            nb::object cls = kx::infrastructure::import_entry("pinecone", "Pinecone",
                                                              "pinecone-client",
                                                              "PineconeVectorStore");
            nb::object handle = cls("api_key"_a = api_key).attr("Index")(index_name);
            indexes[key] = handle;
        }
    }
    return indexes[key];
}

nb::dict clause(nb::handle key, const char* op, nb::handle value) {
    nb::dict inner, outer;
    inner[op] = value;
    outer[key] = inner;
    return outer;
}

/// The filter document of `f`, or None.
nb::object pinecone_filter(nb::handle f) {
    auto groups = db::read_filter(f);
    if (!groups) return nb::none();
    nb::list clauses;
    for (const auto& c : groups->must) clauses.append(clause(c.key, "$eq", c.value));
    for (const auto& c : groups->must_not) clauses.append(clause(c.key, "$ne", c.value));
    if (!groups->should.empty()) {
        nb::list any;
        for (const auto& c : groups->should) any.append(clause(c.key, "$eq", c.value));
        nb::dict alt;
        alt["$or"] = any;
        clauses.append(alt);
    }
    if (nb::len(clauses) == 0) return nb::none();
    if (nb::len(clauses) == 1) return clauses[0];
    nb::dict all;
    all["$and"] = clauses;
    return all;
}

} // namespace

/// The Pinecone store. Fields are written once by the constructor.
struct PineconeVectorStore : kx::interfaces::VectorStoreAdapter {
    nb::object index_;     ///< shared through the manager, never closed here
    nb::object namespace_; ///< sent with every call
    std::string secret_;   ///< the api key, only to keep it out of error texts

    PineconeVectorStore(nb::object index, nb::object ns, std::string secret)
        : index_(std::move(index)), namespace_(std::move(ns)), secret_(std::move(secret)) {}

    Task<nb::object> asimilarity_search(nb::object embedding, nb::object top_k,
                                        nb::object metadata_filter) override {
        co_return search(embedding, top_k, metadata_filter);
    }
    Task<nb::object> aadd_chunks(nb::object chunks, nb::object embeddings) override {
        co_return add(chunks, embeddings);
    }
    Task<nb::object> adelete(nb::object ids) override { co_return remove(ids); }

    nb::object search(nb::handle embedding, nb::handle top_k, nb::handle metadata_filter) {
        try {
            nb::object filter = pinecone_filter(metadata_filter);
            nb::object reply = index_.attr("query")(
                "vector"_a = db::plain_vector(embedding), "top_k"_a = top_k,
                "include_metadata"_a = true, "namespace"_a = namespace_, "filter"_a = filter);
            nb::list out;
            nb::str empty("");
            for (nb::handle match : reply.attr("matches")) {
                nb::object meta = match.attr("metadata");
                if (meta.is_none()) meta = nb::dict();
                out.append(db::make_chunk(match.attr("id"), db::get_or(meta, "content", empty),
                                          db::get_or(meta, "document_id", empty),
                                          match.attr("score"),
                                          db::without_keys(meta, {"content", "document_id"})));
            }
            return kx::ok(out);
        } catch (...) {
            return db::caught_err({secret_});
        }
    }

    nb::object add(nb::handle chunks, nb::handle embeddings) {
        try {
            db::Batch batch = db::read_batch(chunks, embeddings);
            nb::list records;
            for (size_t i = 0; i < batch.size(); ++i) {
                nb::handle c = batch.chunks[i];
                nb::dict meta;
                meta["content"] = db::chunk_content(c);
                meta["document_id"] = db::chunk_document_id(c);
                meta.update(db::chunk_metadata(c));
                records.append(nb::make_tuple(db::chunk_id(c), batch.embeddings[i], meta));
            }
            index_.attr("upsert")("vectors"_a = records, "namespace"_a = namespace_);
            return kx::ok(db::batch_ids(batch));
        } catch (...) {
            return db::caught_err({secret_});
        }
    }

    nb::object remove(nb::handle ids) {
        try {
            // The client refuses an empty list of ids; deleting nothing is no failure.
            if (db::is_empty(ids)) return kx::ok(nb::none());
            index_.attr("delete")("ids"_a = ids, "namespace"_a = namespace_);
            return kx::ok(nb::none());
        } catch (...) {
            return db::caught_err({secret_});
        }
    }
};

namespace {
using PineconeGc = kx::application::GcSlots<PineconeVectorStore, &PineconeVectorStore::index_,
                                     &PineconeVectorStore::namespace_>;
using PineconeAlias = kx::interfaces::VectorStoreTrampoline<PineconeVectorStore>;
} // namespace

} // namespace kx::vector_stores

KX_MODULE(korvex_infrastructure_vector_stores_pinecone) {
    using namespace kx::vector_stores;
    kx::import("korvex.domain.interfaces.vector_store");

    nb::dict ns;
    ns["__init__"] = kx::port::method("__init__", &manager_init);
    ns["get"] = kx::port::method("get", &manager_get,
                                "api_key"_a.none(), "index_name"_a.none());
    g_manager = db::make_manager(m, "_PineconeIndexManager", kManagerDoc, ns).release().ptr();

    m.def(
        "_build_pinecone_filter", [](nb::object f) { return pinecone_filter(f); }, "f"_a.none(),
        kFilterDoc);

    nb::class_<PineconeVectorStore, kx::interfaces::VectorStoreAdapter, PineconeAlias> cls(
        m, "PineconeVectorStore", kDoc, nb::type_slots(PineconeGc::slots));
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<PineconeVectorStore> v, nb::object index_name,
           nb::object api_key, nb::object ns, nb::kwargs) {
            nb::object index = nb::handle(g_manager)().attr("get")(api_key, index_name);
            std::string secret =
                PyUnicode_Check(api_key.ptr()) ? kx::to_text(api_key) : std::string();
            kx::infrastructure::construct<PineconeVectorStore, PineconeAlias>(v, std::move(index),
                                                                       std::move(ns),
                                                                       std::move(secret));
        },
        "index_name"_a.none(), "api_key"_a.none(), "namespace"_a.none() = "", "kwargs"_a);
    cls.def_ro("_index", &PineconeVectorStore::index_);
    cls.def_ro("_namespace", &PineconeVectorStore::namespace_);
    kx::interfaces::bind_vector_store(cls);

    kx::registry::vector_store().attr("register")("pinecone", cls);
    kx::set_all(m, {"PineconeVectorStore"});
}
