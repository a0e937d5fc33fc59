// korvex.infrastructure.vector_stores.pinecone: PineconeVectorStore over one namespace of a
// Pinecone index. One index handle per (api key, index name) lives in _PineconeIndexManager,
// whose threading.Lock guards the making of handles; handles live until the process ends.
//
// Every client call is synchronous and blocks the caller's event loop. Deleting no ids makes no
// call (the client refuses an empty list). The api key never appears
// in an error text: a client's message that quotes it has it replaced by "***".
#include "infrastructure/kit/hosted.hpp"
#include "infrastructure/kit/store.hpp"
#include "infrastructure/vector_stores/database_store.hpp"
#include "runtime/class_ref.hpp"
#include "runtime/module.hpp"

#include <string>

namespace kx::vector_stores {
using namespace nb::literals;

namespace {

// Stores and searches chunks in one namespace of a Pinecone index, behind the HostedStore
// interface. The module body builds _PineconeIndexManager, which gives each store the index handle
// for its (api key, index name). The store keeps that handle as client_ and sends its namespace
// with every query, upsert and delete. Filters become Pinecone's filter document through
// Pinecone::translate, and content and document_id travel inside each vector's metadata, to be
// split back out on search. Each async entry point runs its synchronous counterpart and returns an
// ok value or a port_err.
constexpr const char* kDoc = "Pinecone cloud vector store adapter.\n"
                             "Deployment: cloud.\n"
                             "Supports full MetadataFilter (must / should / must_not).\n"
                             "Pattern: Adapter.";
constexpr const char* kManagerDoc =
    "One Index object per (api_key, index_name) pair, shared across all store instances.";
constexpr const char* kFilterDoc = "Translate MetadataFilter into Pinecone metadata filter syntax.";

/// the _PineconeIndexManager class, set by the module body
kx::ClassRef g_manager{"korvex.infrastructure.vector_stores.pinecone"};

// Holds the handle table keyed by (api_key, index_name) and the lock that serialises the making of
// handles.
void manager_init(nb::handle self) {
    nb::setattr(self, "_indexes", nb::dict());
    nb::setattr(self, "_lock", db::new_lock());
}

// An unlocked lookup serves a known key. A second lookup under the lock keeps two threads racing
// on a new key from making two handles, and every caller gets the stored one.
nb::object manager_get(nb::handle self, nb::object api_key, nb::object index_name) {
    db::require_text(api_key, "api_key");
    db::require_text(index_name, "index_name");
    nb::object indexes = nb::getattr(self, "_indexes");
    nb::object key = nb::make_tuple(api_key, index_name);
    if (nb::object i = db::lookup(indexes, key); i.is_valid()) return i;
    {
        db::Locked held(nb::getattr(self, "_lock"));
        if (!db::lookup(indexes, key).is_valid()) {
            // The pinecone import happens here, when a handle is first made, not when the module
            // loads.
            nb::object cls = kx::kit::import_entry("pinecone", "Pinecone", "pinecone-client",
                                                   "PineconeVectorStore");
            // A Pinecone client is made for each key only to obtain its Index handle; only the
            // handle is stored.
            nb::object handle = cls("api_key"_a = api_key).attr("Index")(index_name);
            indexes[key] = handle;
        }
    }
    return indexes[key];
}

// Builds {key: {op: value}}, so ("genre", "$eq", "drama") gives {"genre": {"$eq": "drama"}}. The
// value goes into the document unchanged.
nb::dict clause(nb::handle key, const char* op, nb::handle value) {
    nb::dict inner, outer;
    inner[op] = value;
    outer[key] = inner;
    return outer;
}

/// MetadataFilter groups -> Pinecone's filter document ($eq / $ne / $or under $and).
struct Pinecone {
    // A single clause is returned bare and several are wrapped in $and. For example, must {a:1}
    // alone gives {"a": {"$eq": 1}}; adding must_not {b:2} gives {"$and": [{"a": {"$eq": 1}},
    // {"b": {"$ne": 2}}]}.
    static auto translate(const kx::kit::Filter& f) -> nb::object {
        nb::list clauses;
        for (const auto& [key, value] : f.must) clauses.append(clause(key, "$eq", value));
        for (const auto& [key, value] : f.must_not) clauses.append(clause(key, "$ne", value));
        if (!f.should.empty()) {
            nb::list any;
            for (const auto& [key, value] : f.should) any.append(clause(key, "$eq", value));
            nb::dict alt;
            alt["$or"] = any;
            clauses.append(alt);
        }
        if (nb::len(clauses) == 1) return clauses[0];
        nb::dict all;
        all["$and"] = clauses;
        return all;
    }
};

} // namespace

/// The Pinecone store. Fields are written once by the constructor; client_ is the index handle,
/// shared through the manager and never closed here.
struct PineconeVectorStore : kx::kit::HostedStore {
    static constexpr kx::kit::AdapterInfo info{"PineconeVectorStore", "pinecone", kDoc};
    nb::object namespace_; ///< sent with every call

    KX_PY_FIELDS(kx::kit::HostedStore, namespace_)

    PineconeVectorStore(nb::object index, nb::object ns, nb::object api_key)
        : namespace_(std::move(ns)) {
        // client_ is the shared index handle; the api key goes into secrets_ so it can be masked.
        client_ = std::move(index);
        secrets_.add(api_key);
    }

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
            nb::object filter = kx::kit::translate<Pinecone>(metadata_filter);
            // The filter is passed as kit::translate returns it, None included.
            nb::object reply = client_.attr("query")(
                "vector"_a = kx::kit::plain_vector(embedding), "top_k"_a = top_k,
                "include_metadata"_a = true, "namespace"_a = namespace_, "filter"_a = filter);
            nb::list out;
            nb::str empty("");
            // content and document_id are read from each match's metadata and left out of the
            // metadata handed back, reversing add; a match without metadata yields empty texts.
            for (nb::handle match : reply.attr("matches")) {
                nb::object meta = match.attr("metadata");
                if (meta.is_none()) meta = nb::dict();
                out.append(kx::kit::to_chunk(match.attr("id"), db::get_or(meta, "content", empty),
                                             db::get_or(meta, "document_id", empty),
                                             db::without_keys(meta, {"content", "document_id"}),
                                             match.attr("score")));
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
            nb::list records;
            for (Py_ssize_t i = 0; i < batch.size; ++i) {
                kx::kit::ChunkRecord c = kx::kit::read_chunk(batch.chunk(i));
                // content and document_id are written first and the chunk's metadata is merged
                // over them, so a metadata key of either name replaces that value; metadata
                // {"content": "x"} stores "x" as content.
                nb::dict meta;
                meta["content"] = c.content;
                meta["document_id"] = c.document_id;
                meta.update(c.metadata);
                // Each record is an (id, vector, metadata) tuple; all of them go to one upsert
                // call.
                records.append(nb::make_tuple(c.id, vectors[i], meta));
            }
            client_.attr("upsert")("vectors"_a = records, "namespace"_a = namespace_);
            return kx::ok(batch.ids());
        } catch (...) {
            return port_err(kx::caught());
        }
    }

    nb::object remove(nb::handle ids) {
        try {
            // The client refuses an empty list of ids; deleting nothing is no failure.
            if (db::is_empty(ids)) return kx::ok(nb::none());
            client_.attr("delete")("ids"_a = ids, "namespace"_a = namespace_);
            return kx::ok(nb::none());
        } catch (...) {
            return port_err(kx::caught());
        }
    }
};

} // namespace kx::vector_stores

// g_manager keeps the manager class built from __init__ and get, for the store's __init__ to call.
KX_MODULE(korvex_infrastructure_vector_stores_pinecone) {
    using namespace kx::vector_stores;
    nb::dict ns;
    ns["__init__"] = kx::port::method("__init__", &manager_init);
    ns["get"] = kx::port::method("get", &manager_get,
                                "api_key"_a.none(), "index_name"_a.none());
    g_manager.set(db::make_manager(m, "_PineconeIndexManager", kManagerDoc, ns).ptr());

    // Gives the filter document for a MetadataFilter without needing a client.
    m.def(
        "_build_pinecone_filter", [](nb::object f) { return kx::kit::translate<Pinecone>(f); }, "f"_a.none(),
        kFilterDoc);

    auto cls = kx::kit::declare<PineconeVectorStore>(m);
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<PineconeVectorStore> v, nb::object index_name,
           nb::object api_key, nb::object ns, nb::kwargs) {
            // The handle is fetched before construct, so a failed argument check, a missing
            // package or a client error raises out of __init__ and no store is made.
            nb::object index = nb::handle(g_manager.get())().attr("get")(api_key, index_name);
            kx::kit::construct<PineconeVectorStore>(v, std::move(index), std::move(ns),
                                                    std::move(api_key));
        },
        "index_name"_a.none(), "api_key"_a.none(), "namespace"_a.none() = "", "kwargs"_a);
    cls.def_ro("_index", &PineconeVectorStore::client_);
    cls.def_ro("_namespace", &PineconeVectorStore::namespace_);
}
