// korvex.infrastructure.vector_stores.chroma: ChromaVectorStore over a Chroma database on local
// disk. One PersistentClient per path text lives in _ChromaClientManager for the whole process;
// a store keeps only its collection handle, fetched once at construction.
//
// Every client call is synchronous and runs on the caller's event loop thread: the operations
// never suspend. An empty write makes no call (Chroma refuses an empty upsert). A filter group
// of one condition is sent as that condition alone, since Chroma refuses a one-element "$and"
// or "$or", and no filter at all is sent as None (never {}).
#include "application/wire.hpp"
#include "domain/interfaces/vector_store.hpp"
#include "infrastructure/model_support.hpp"
#include "infrastructure/overridable.hpp"
#include "infrastructure/vector_stores/database_store.hpp"
#include "runtime/module.hpp"
#include "shared/registry.hpp"
#include "shared/result.hpp"

#include <algorithm>

namespace kx::vector_stores {
using namespace nb::literals;

namespace {

constexpr const char* kDoc = "ChromaDB vector store adapter. Pattern: Adapter.";
constexpr const char* kManagerDoc =
    "One PersistentClient per path, shared across all store instances.";
constexpr const char* kFilterDoc = "Translate MetadataFilter into a Chroma $and/$or where clause.";

PyObject* g_manager = nullptr; ///< the _ChromaClientManager class, kept for the process

nb::dict condition(nb::handle key, const char* op, nb::handle value) {
    nb::dict inner, outer;
    inner[op] = value;
    outer[key] = inner;
    return outer;
}

nb::dict group(const char* op, nb::list items) {
    nb::dict d;
    d[op] = items;
    return d;
}

/// The where clause of `f`, or None.
nb::object chroma_where(nb::handle f) {
    auto groups = db::read_filter(f);
    if (!groups) return nb::none();
    nb::list parts;
    for (const auto& c : groups->must) parts.append(condition(c.key, "$eq", c.value));
    for (const auto& c : groups->must_not) parts.append(condition(c.key, "$ne", c.value));
    if (groups->should.size() == 1) {
        parts.append(condition(groups->should[0].key, "$eq", groups->should[0].value));
    } else if (!groups->should.empty()) {
        nb::list any;
        for (const auto& c : groups->should) any.append(condition(c.key, "$eq", c.value));
        parts.append(group("$or", any));
    }
    if (nb::len(parts) == 0) return nb::none();
    if (nb::len(parts) == 1) return parts[0];
    return group("$and", parts);
}

nb::object manager_get(nb::handle self, nb::object path) {
    db::require_text(path, "path");
    nb::object clients = nb::getattr(self, "_clients");
    if (nb::object c = db::lookup(clients, path); c.is_valid()) return c;
    nb::module_ chromadb = kx::require_module("chromadb", "chromadb", "ChromaVectorStore");
    nb::object client = chromadb.attr("PersistentClient")("path"_a = path);
    clients[path] = client;
    return client;
}

} // namespace

/// The Chroma store. `collection_` is written once by the constructor; read on the loop thread.
struct ChromaVectorStore : kx::interfaces::VectorStoreAdapter {
    nb::object collection_; ///< the collection handle from the shared client

    explicit ChromaVectorStore(nb::object collection) : collection_(std::move(collection)) {}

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
            nb::object where = chroma_where(metadata_filter);
            nb::list queries;
            queries.append(db::plain_vector(embedding));
            nb::object reply = collection_.attr("query")(
                "query_embeddings"_a = queries, "n_results"_a = top_k, "where"_a = where,
                "include"_a = include_list());
            nb::object ids = model_first(reply, "ids"), docs = model_first(reply, "documents"),
                       metas = model_first(reply, "metadatas"),
                       dists = model_first(reply, "distances");
            size_t n = std::min({nb::len(ids), nb::len(docs), nb::len(metas), nb::len(dists)});
            nb::list out;
            nb::str empty("");
            for (size_t i = 0; i < n; ++i) {
                nb::object meta = metas[i];
                if (!PyMapping_Check(meta.ptr()))
                    throw db::StoreFailure{"Chroma returned metadata that is not a mapping"};
                double distance = nb::cast<double>(nb::float_(dists[i]));
                out.append(db::make_chunk(ids[i], docs[i], db::get_or(meta, "document_id", empty),
                                          nb::float_(1.0 - distance),
                                          db::without_keys(meta, {"document_id"})));
            }
            return kx::ok(out);
        } catch (...) {
            return db::caught_err();
        }
    }

    nb::object add(nb::handle chunks, nb::handle embeddings) {
        try {
            db::Batch batch = db::read_batch(chunks, embeddings);
            // Chroma refuses an upsert of no records; writing nothing is no failure.
            if (batch.size() == 0) return kx::ok(nb::list());
            nb::list ids, documents, metadatas;
            for (nb::handle c : batch.chunks) {
                ids.append(db::chunk_id(c));
                documents.append(db::chunk_content(c));
                nb::dict meta;
                meta["document_id"] = db::chunk_document_id(c);
                meta.update(db::chunk_metadata(c));
                metadatas.append(meta);
            }
            collection_.attr("upsert")("ids"_a = ids, "embeddings"_a = batch.embeddings,
                                       "documents"_a = documents, "metadatas"_a = metadatas);
            return kx::ok(ids);
        } catch (...) {
            return db::caught_err();
        }
    }

    nb::object remove(nb::handle ids) {
        try {
            if (db::is_empty(ids)) return kx::ok(nb::none()); // Chroma refuses no ids
            collection_.attr("delete")("ids"_a = ids);
            return kx::ok(nb::none());
        } catch (...) {
            return db::caught_err();
        }
    }

    /// `reply[key][0]`: the results of the one query vector.
    static nb::object model_first(nb::handle reply, const char* key) {
        return kx::infrastructure::at(kx::infrastructure::item(reply, key), 0);
    }
    static nb::list include_list() {
        nb::list l;
        l.append("documents");
        l.append("metadatas");
        l.append("distances");
        return l;
    }
};

namespace {
using ChromaGc = kx::application::GcSlots<ChromaVectorStore, &ChromaVectorStore::collection_>;
using ChromaAlias = kx::interfaces::VectorStoreTrampoline<ChromaVectorStore>;
} // namespace

} // namespace kx::vector_stores

KX_MODULE(korvex_infrastructure_vector_stores_chroma) {
    using namespace kx::vector_stores;
    kx::import("korvex.domain.interfaces.vector_store");

    nb::dict ns;
    ns["_clients"] = nb::dict();
    ns["get"] = kx::port::method("get", &manager_get, "path"_a.none());
    g_manager = db::make_manager(m, "_ChromaClientManager", kManagerDoc, ns).release().ptr();

    nb::class_<ChromaVectorStore, kx::interfaces::VectorStoreAdapter, ChromaAlias> cls(
        m, "ChromaVectorStore", kDoc, nb::type_slots(ChromaGc::slots));
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<ChromaVectorStore> v, nb::object collection, nb::object path,
           nb::kwargs) {
            db::require_text(collection, "collection");
            nb::object client = nb::handle(g_manager)().attr("get")(path);
            nb::object handle = client.attr("get_or_create_collection")("name"_a = collection);
            kx::infrastructure::construct<ChromaVectorStore, ChromaAlias>(v, std::move(handle));
        },
        "collection"_a.none(), "path"_a.none() = "./chroma_db", "kwargs"_a);
    cls.def_ro("_collection", &ChromaVectorStore::collection_);
    cls.def(
        "_build_chroma_filter",
        [](ChromaVectorStore&, nb::object f) { return chroma_where(f); },
        "metadata_filter"_a.none(), kFilterDoc);
    kx::interfaces::bind_vector_store(cls);

    kx::registry::vector_store().attr("register")("chroma", cls);
    kx::set_all(m, {"ChromaVectorStore"});
}
