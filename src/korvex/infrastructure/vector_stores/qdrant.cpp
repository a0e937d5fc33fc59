// korvex.infrastructure.vector_stores.qdrant: QdrantVectorStore over the asynchronous Qdrant
// client. One client per (endpoint, key) lives in _QdrantClientManager for the whole process; the
// collection is made on a store's first write, sized by the configuration or the first vector.
//
// Every client call is awaited on the caller's event loop. The client has no `search`; a search
// is one `query_points`, which gives the same hits. A filter is the client's own Filter model.
#include "infrastructure/kit/hosted.hpp"
#include "infrastructure/kit/store.hpp"
#include "infrastructure/vector_stores/database_store.hpp"
#include "runtime/class_ref.hpp"
#include "runtime/module.hpp"

namespace kx::vector_stores {
using namespace nb::literals;

namespace {

// Docstring of the store class; the priority it states is carried out by `setting` when `__init__`
// picks the endpoint and key.
constexpr const char* kDoc =
    "Qdrant vector store adapter. Pattern: Adapter.\n"
    "\n"
    "Connection priority: explicit url/api_key arguments, then the QDRANT_URL and\n"
    "QDRANT_API_KEY environment variables, then http://localhost:6333.";
// Docstring of `_QdrantClientManager`, whose `get` is `manager_get`.
constexpr const char* kManagerDoc =
    "One connection pool per (url, api_key) pair, shared across all store instances.";
// Used by `setting` only when the `url` argument is empty and QDRANT_URL is unset.
constexpr const char* kDefaultUrl = "http://localhost:6333";

/// the _QdrantClientManager class, set by the module body
kx::ClassRef g_manager{"korvex.infrastructure.vector_stores.qdrant"};

// Imported again on each call; `translate`, `ensure_collection`, `aadd_chunks` and `adelete` all
// take their model classes from here.
nb::module_ models() { return kx::import("qdrant_client.models"); }

// Returns the client cached under `(url, api_key)`, making it on first request. Both must be text.
// Example: two stores built with the same endpoint and an empty key get one client, while a
// different key gets a second one.
nb::object manager_get(nb::handle self, nb::object url, nb::object api_key) {
    db::require_text(url, "url");
    db::require_text(api_key, "api_key");
    nb::object clients = nb::getattr(self, "_clients");
    nb::object key = nb::make_tuple(url, api_key);
    if (nb::object c = db::lookup(clients, key); c.is_valid()) return c;
    nb::object cls = kx::kit::import_entry("qdrant_client", "AsyncQdrantClient", "qdrant-client",
                                           "QdrantVectorStore");
    nb::object client;
    // Only a str exactly equal to ":memory:" makes an in-process client through `location`;
    // anything else is treated as a server URL.
    if (PyUnicode_Check(url.ptr()) && PyUnicode_CompareWithASCIIString(url.ptr(), ":memory:") == 0)
        client = cls("location"_a = ":memory:");
    else
        client = cls("url"_a = url, "api_key"_a = db::truthy_or_none(api_key));
    // The client is stored before it is returned, so the next `get` with an equal tuple finds it
    // at the lookup above.
    clients[key] = client;
    return clients[key];
}

/// The endpoint or key: the argument when not empty, else the environment variable when set,
/// else `fallback`.
nb::object setting(nb::handle given, const char* env, const char* fallback) {
    if (kx::truthy(given)) return nb::borrow(given);
    nb::object environ = kx::import("os").attr("environ");
    nb::object value = db::lookup_mapping(environ, env);
    if (value.is_valid()) return value;
    return nb::str(fallback);
}

/// MetadataFilter groups -> the client's Filter model (an empty group is None).
struct Qdrant {
    // Each non-empty group becomes a list of exact-match conditions. Example: must {"lang": "en"}
    // gives `Filter(must=[FieldCondition(key="lang", match=MatchValue(value="en"))], should=None,
    // must_not=None)`.
    static auto translate(const kx::kit::Filter& f) -> nb::object {
        nb::module_ mod = models();
        nb::object FieldCondition = mod.attr("FieldCondition"), MatchValue = mod.attr("MatchValue");
        auto conditions = [&](const kx::kit::FilterPairs& group) -> nb::object {
            // None rather than an empty list, so that an unused group adds no clause to the
            // Filter.
            if (group.empty()) return nb::none();
            nb::list out;
            for (const auto& [key, value] : group)
                out.append(
                    FieldCondition("key"_a = key, "match"_a = MatchValue("value"_a = value)));
            return out;
        };
        return mod.attr("Filter")("must"_a = conditions(f.must),
                                  "should"_a = conditions(f.should),
                                  "must_not"_a = conditions(f.must_not));
    }
};

} // namespace

/// The Qdrant store. Fields are written by the constructor; `ensured_` also by a write that
/// found or made the collection. Used on one event loop at a time.
/// client_ is shared through the manager, never closed here.
struct QdrantVectorStore : kx::kit::HostedStore {
    static constexpr kx::kit::AdapterInfo info{"QdrantVectorStore", "qdrant", kDoc};
    nb::object collection_;  ///< collection name, as given
    nb::object distance_;    ///< the distance name, lower-cased
    // Example: with 0 configured, a first write of 384-long vectors creates a 384-sized
    // collection.
    nb::object vector_size_; ///< 0: the length of the first vector written
    bool ensured_ = false;   ///< the collection was found or made by this store

    KX_PY_FIELDS(kx::kit::HostedStore, collection_, distance_, vector_size_)

    QdrantVectorStore(nb::object collection, nb::object client, nb::object api_key,
                      nb::object distance, nb::object vector_size)
        : collection_(std::move(collection)), distance_(std::move(distance)),
          vector_size_(std::move(vector_size)) {
        // `client_` and `secrets_` belong to HostedStore; the key is registered in `secrets_`
        // rather than kept in a field of this struct.
        client_ = std::move(client);
        secrets_.add(api_key);
    }

    // Runs at most once per store with success: `ensured_` short-circuits later calls. Existence
    // is asked with `collection_exists`. An AttributeError, either on the lookup or on awaiting
    // its result, switches to listing every collection and comparing names. A collection that
    // already exists is used as is; its size and distance are never checked.
    Task<void> ensure_collection(nb::object vector_size) {
        if (ensured_) co_return;
        nb::module_ mod = models();
        nb::object Distance = mod.attr("Distance"), VectorParams = mod.attr("VectorParams");
        bool exists = false, fallback = false;
        nb::object pending;
        try {
            pending = client_.attr("collection_exists")(collection_);
        } catch (nb::python_error& e) {
            // Any other error propagates with `ensured_` still false, so the next write tries
            // again.
            if (!e.matches(PyExc_AttributeError)) throw;
            fallback = true;
        }
        if (!fallback) {
            nb::object answer;
            try {
                answer = co_await pending;
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_AttributeError)) throw;
                fallback = true;
            }
            if (!fallback) exists = kx::truthy(answer);
        }
        if (fallback) {
            nb::object reply = co_await client_.attr("get_collections")();
            for (nb::handle c : reply.attr("collections")) {
                // `PyObject_RichCompare` returns a new reference, or null with a Python error set,
                // which the next line rethrows.
                nb::object eq = nb::steal(
                    PyObject_RichCompare(c.attr("name").ptr(), collection_.ptr(), Py_EQ));
                if (!eq.is_valid()) throw nb::python_error();
                if (kx::truthy(eq)) {
                    exists = true;
                    break;
                }
            }
        }
        if (!exists) {
            const char* kind = "COSINE";
            // Only the str values "dot", "euclid" and "manhattan" select another metric; any other
            // name or type gets COSINE.
            if (PyUnicode_Check(distance_.ptr())) {
                std::string d = nb::cast<std::string>(distance_);
                if (d == "dot") kind = "DOT";
                else if (d == "euclid") kind = "EUCLID";
                else if (d == "manhattan") kind = "MANHATTAN";
            }
            // A truthy configured size wins over the length of the first vector.
            nb::object size = kx::truthy(vector_size_) ? vector_size_ : vector_size;
            nb::object params = VectorParams("size"_a = size, "distance"_a = Distance.attr(kind));
            co_await client_.attr("create_collection")("collection_name"_a = collection_,
                                                       "vectors_config"_a = params);
        }
        // Reached only when the collection was found or its creation returned, so a failed
        // creation leaves the flag false.
        ensured_ = true;
    }

    // Does not call `ensure_collection`; errors such as a missing collection come back as a
    // `port_err` value rather than an exception.
    Task<nb::object> asimilarity_search(nb::object embedding, nb::object top_k,
                                        nb::object metadata_filter) override {
        nb::object failure;
        try {
            nb::object filter = kx::kit::translate<Qdrant>(metadata_filter);
            nb::object reply = co_await client_.attr("query_points")(
                "collection_name"_a = collection_, "query"_a = kx::kit::plain_vector(embedding),
                "limit"_a = top_k, "query_filter"_a = filter);
            nb::list out;
            nb::str empty("");
            for (nb::handle hit : reply.attr("points")) {
                nb::object payload = hit.attr("payload");
                // A hit's id becomes text. `content` and `document_id` default to "" when absent,
                // and every other payload key becomes the chunk's metadata.
                out.append(kx::kit::to_chunk(
                    db::text_of(hit.attr("id")), db::get_or(payload, "content", empty),
                    db::get_or(payload, "document_id", empty),
                    db::without_keys(payload, {"content", "document_id"}), hit.attr("score")));
            }
            co_return kx::ok(out);
        } catch (...) {
            failure = port_err(kx::caught());
        }
        co_return failure;
    }

    Task<nb::object> aadd_chunks(nb::object chunks, nb::object embeddings) override {
        nb::object failure;
        try {
            kx::kit::Batch batch;
            // When the chunks and embeddings do not match up, `read_batch` returns the error
            // value, which is passed back before any client call.
            if (auto unequal = kx::kit::read_batch(chunks, embeddings, batch)) co_return *unequal;
            nb::list vectors = batch.vectors();
            // An empty batch returns before `ensure_collection`, so it never creates the
            // collection.
            if (batch.size == 0) co_return kx::ok(nb::list());
            // The first vector's length sizes the collection when no size was configured.
            co_await ensure_collection(nb::int_(nb::len(nb::object(vectors[0]))));
            nb::object PointStruct = models().attr("PointStruct");
            nb::list points;
            for (Py_ssize_t i = 0; i < batch.size; ++i) {
                kx::kit::ChunkRecord c = kx::kit::read_chunk(batch.chunk(i));
                nb::dict payload;
                payload["content"] = c.content;
                payload["document_id"] = c.document_id;
                // The metadata is merged after the two fixed keys, so a metadata key named
                // "content" or "document_id" overwrites them in the payload.
                payload.update(c.metadata);
                points.append(
                    PointStruct("id"_a = c.id, "vector"_a = vectors[i], "payload"_a = payload));
            }
            // Upsert replaces points whose ids already exist instead of failing.
            co_await client_.attr("upsert")("collection_name"_a = collection_, "points"_a = points);
            co_return kx::ok(batch.ids());
        } catch (...) {
            failure = port_err(kx::caught());
        }
        co_return failure;
    }

    Task<nb::object> adelete(nb::object ids) override {
        nb::object failure;
        try {
            // The empty case returns early, without calling the client.
            if (db::is_empty(ids)) co_return kx::ok(nb::none()); // Qdrant refuses no points
            nb::object selector = models().attr("PointIdsList")("points"_a = ids);
            co_await client_.attr("delete")("collection_name"_a = collection_,
                                            "points_selector"_a = selector);
            co_return kx::ok(nb::none());
        } catch (...) {
            failure = port_err(kx::caught());
        }
        co_return failure;
    }
};

} // namespace kx::vector_stores

KX_MODULE(korvex_infrastructure_vector_stores_qdrant) {
    using namespace kx::vector_stores;
    nb::dict ns;
    // The client cache lives in the namespace given to the manager class, so the instance made for
    // each store at construction reaches the same dict.
    ns["_clients"] = nb::dict();
    ns["get"] = kx::port::method("get", &manager_get, "url"_a.none(), "api_key"_a.none());
    g_manager.set(db::make_manager(m, "_QdrantClientManager", kManagerDoc, ns).ptr());

    auto cls = kx::kit::declare<QdrantVectorStore>(m);
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<QdrantVectorStore> v, nb::object collection, nb::object url,
           nb::object api_key, nb::object distance, nb::object vector_size, nb::kwargs) {
            db::require_text(collection, "collection");
            nb::object endpoint = setting(url, "QDRANT_URL", kDefaultUrl);
            nb::object key = setting(api_key, "QDRANT_API_KEY", "");
            // Builds a manager and asks it for the shared client of the resolved endpoint and key.
            nb::object client = nb::handle(g_manager.get())().attr("get")(endpoint, key);
            // The name is lower-cased here, so "Dot" and "dot" both select DOT in
            // `ensure_collection`.
            nb::object lowered = distance.attr("lower")();
            kx::kit::construct<QdrantVectorStore>(v, std::move(collection), std::move(client),
                                                  std::move(key), std::move(lowered),
                                                  std::move(vector_size));
        },
        "collection"_a.none(), "url"_a.none() = "", "api_key"_a.none() = "",
        "distance"_a.none() = "cosine", "vector_size"_a.none() = 0, "kwargs"_a);
    // Read-only views of the store's fields, for inspection from Python.
    cls.def_ro("_collection", &QdrantVectorStore::collection_);
    cls.def_ro("_client", &QdrantVectorStore::client_);
    cls.def_ro("_distance", &QdrantVectorStore::distance_);
    cls.def_ro("_vector_size", &QdrantVectorStore::vector_size_);
    cls.def_prop_ro("_ensured", [](QdrantVectorStore& s) { return s.ensured_; });
    cls.def(
        "_build_qdrant_filter", [](QdrantVectorStore&, nb::object f) { return kx::kit::translate<Qdrant>(f); },
        "metadata_filter"_a.none());
    kx::def_async(
        cls, "_ensure_collection",
        [](QdrantVectorStore& s, nb::object size) -> kx::Task<nb::object> {
            co_await s.ensure_collection(size);
            co_return nb::none();
        },
        "vector_size"_a.none(), nb::keep_alive<0, 1>());
}
