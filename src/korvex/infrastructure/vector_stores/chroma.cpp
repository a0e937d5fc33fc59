// korvex.infrastructure.vector_stores.chroma: ChromaVectorStore over a Chroma database on local
// disk. One PersistentClient per path text lives in _ChromaClientManager for the whole process;
// a store keeps only its collection handle, fetched once at construction.
//
// Every client call is synchronous and runs on the caller's event loop thread: the operations
// never suspend. An empty write makes no call (Chroma refuses an empty upsert). A filter group
// of one condition is sent as that condition alone, since Chroma refuses a one-element "$and"
// or "$or", and no filter at all is sent as None (never {}).
#include "infrastructure/kit/hosted.hpp"
#include "infrastructure/kit/store.hpp"
#include "infrastructure/model_support.hpp"
#include "infrastructure/vector_stores/database_store.hpp"
#include "runtime/class_ref.hpp"
#include "runtime/module.hpp"

#include <algorithm>
#include <stdexcept>

namespace kx::vector_stores {
using namespace nb::literals;

namespace {

constexpr const char* kDoc = "ChromaDB vector store adapter. Pattern: Adapter.";
constexpr const char* kManagerDoc =
    "One PersistentClient per path, shared across all store instances.";
constexpr const char* kFilterDoc = "Translate MetadataFilter into a Chroma $and/$or where clause.";

/// the _ChromaClientManager class, set by the module body
kx::ClassRef g_manager{"korvex.infrastructure.vector_stores.chroma"};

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

/// MetadataFilter groups -> Chroma's where clause.
struct Chroma {
    static auto translate(const kx::kit::Filter& f) -> nb::object {
        nb::list parts;
        for (const auto& [key, value] : f.must) parts.append(condition(key, "$eq", value));
        for (const auto& [key, value] : f.must_not) parts.append(condition(key, "$ne", value));
        if (f.should.size() == 1) {
            parts.append(condition(f.should[0].first, "$eq", f.should[0].second));
        } else if (!f.should.empty()) {
            nb::list any;
            for (const auto& [key, value] : f.should) any.append(condition(key, "$eq", value));
            parts.append(group("$or", any));
        }
        if (nb::len(parts) == 1) return parts[0];
        return group("$and", parts);
    }
};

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

/// The Chroma store. client_ is the collection handle from the shared client, written once by
/// the constructor; read on the loop thread.
struct ChromaVectorStore : kx::kit::HostedStore {
    static constexpr kx::kit::AdapterInfo info{"ChromaVectorStore", "chroma", kDoc};

    explicit ChromaVectorStore(nb::object collection) { client_ = std::move(collection); }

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
            nb::object where = kx::kit::translate<Chroma>(metadata_filter);
            nb::list queries;
            queries.append(kx::kit::plain_vector(embedding));
            nb::object reply = client_.attr("query")(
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
                    throw std::runtime_error("Chroma returned metadata that is not a mapping");
                double distance = nb::cast<double>(nb::float_(dists[i]));
                out.append(kx::kit::to_chunk(ids[i], docs[i],
                                             db::get_or(meta, "document_id", empty),
                                             db::without_keys(meta, {"document_id"}),
                                             nb::float_(1.0 - distance)));
            }
            return kx::ok(out);
        } catch (...) {
            return port_err(kx::caught());
        }
    }

    nb::object add(nb::handle chunks, nb::handle embeddings) {
        try {
            kx::kit::Batch batch;
            if (auto unequal = kx::kit::read_batch(chunks, embeddings, batch)) return *unequal;
            nb::list vectors = batch.vectors();
            // Chroma refuses an upsert of no records; writing nothing is no failure.
            if (batch.size == 0) return kx::ok(nb::list());
            nb::list ids, documents, metadatas;
            for (Py_ssize_t i = 0; i < batch.size; ++i) {
                kx::kit::ChunkRecord c = kx::kit::read_chunk(batch.chunk(i));
                ids.append(c.id);
                documents.append(c.content);
                nb::dict meta;
                meta["document_id"] = c.document_id;
                meta.update(c.metadata);
                metadatas.append(meta);
            }
            client_.attr("upsert")("ids"_a = ids, "embeddings"_a = vectors,
                                   "documents"_a = documents, "metadatas"_a = metadatas);
            return kx::ok(ids);
        } catch (...) {
            return port_err(kx::caught());
        }
    }

    nb::object remove(nb::handle ids) {
        try {
            if (db::is_empty(ids)) return kx::ok(nb::none()); // Chroma refuses no ids
            client_.attr("delete")("ids"_a = ids);
            return kx::ok(nb::none());
        } catch (...) {
            return port_err(kx::caught());
        }
    }

    /// `reply[key][0]`: the results of the one query vector.
    static auto model_first(nb::handle reply, const char* key) -> nb::object {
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

} // namespace kx::vector_stores

KX_MODULE(korvex_infrastructure_vector_stores_chroma) {
    using namespace kx::vector_stores;
    nb::dict ns;
    ns["_clients"] = nb::dict();
    ns["get"] = kx::port::method("get", &manager_get, "path"_a.none());
    g_manager.set(db::make_manager(m, "_ChromaClientManager", kManagerDoc, ns).ptr());

    auto cls = kx::kit::declare<ChromaVectorStore>(m);
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<ChromaVectorStore> v, nb::object collection, nb::object path,
           nb::kwargs) {
            db::require_text(collection, "collection");
            nb::object client = nb::handle(g_manager.get())().attr("get")(path);
            nb::object handle = client.attr("get_or_create_collection")("name"_a = collection);
            kx::kit::construct<ChromaVectorStore>(v, std::move(handle));
        },
        "collection"_a.none(), "path"_a.none() = "./chroma_db", "kwargs"_a);
    cls.def_ro("_collection", &ChromaVectorStore::client_);
    cls.def(
        "_build_chroma_filter",
        [](ChromaVectorStore&, nb::object f) { return kx::kit::translate<Chroma>(f); },
        "metadata_filter"_a.none(), kFilterDoc);
}
