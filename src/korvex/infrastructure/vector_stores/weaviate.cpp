// korvex.infrastructure.vector_stores.weaviate: WeaviateVectorStore over one existing collection
// of a Weaviate database. One client per (url, key) lives in _WeaviateClientManager, made through
// connect_to_custom under its threading.Lock and closed by an exit hook.
//
// A filter reaches the client as the client's own filter objects (weaviate.classes.query.Filter),
// with each value of its own type; a null value asks whether the property is null or missing.
// `_build_weaviate_filter` gives the same filter in its GraphQL where form. A near-vector reply
// carries a distance rather than a score, so a hit without a score scores 1 - distance. The
// client calls block the caller's event loop; a client whose calls return awaitables (the async
// client) is awaited instead.
#include "infrastructure/kit/hosted.hpp"
#include "infrastructure/kit/store.hpp"
#include "infrastructure/vector_stores/database_store.hpp"
#include "runtime/class_ref.hpp"
#include "runtime/module.hpp"

#include <string>

namespace kx::vector_stores {
using namespace nb::literals;

namespace {

constexpr const char* kDoc =
    "Weaviate vector store adapter (self-hosted or Weaviate Cloud).\n"
    "Local: url=\"http://localhost:8080\"; Cloud: an https:// url together with an api_key.\n"
    "Supports full MetadataFilter (must / should / must_not).\n"
    "Pattern: Adapter.";
constexpr const char* kManagerDoc =
    "One connection per (url, api_key) pair, shared across all store instances.\n"
    "The URL is parsed as a URL, so trailing slashes, paths and query strings do not\n"
    "disturb host and port. All connections are closed when the process exits.";
constexpr const char* kFilterDoc = "Translate MetadataFilter into Weaviate GraphQL where filter.";
constexpr const char* kDefaultUrl = "http://localhost:8080";
// The gRPC port handed to connect_to_custom for every client; unlike the HTTP port, it is never
// read from the url.
constexpr int kGrpcPort = 50051;

/// the _WeaviateClientManager class, set by the module body
kx::ClassRef g_manager{"korvex.infrastructure.vector_stores.weaviate"};

// Gives each manager an empty client cache keyed by (url, api_key) and a lock guarding its growth,
// and registers its _close_all to run when the process exits.
void manager_init(nb::handle self) {
    nb::setattr(self, "_clients", nb::dict());
    nb::setattr(self, "_lock", db::new_lock());
    db::at_exit(nb::getattr(self, "_close_all"));
}

// Both arguments must be text. The cache is checked once without the lock, so a pair already
// connected costs no locking, and again under it, so two threads asking for a new pair at once
// build only one client.
nb::object manager_get(nb::handle self, nb::object url, nb::object api_key) {
    db::require_text(url, "url");
    db::require_text(api_key, "api_key");
    nb::object clients = nb::getattr(self, "_clients");
    nb::object key = nb::make_tuple(url, api_key);
    if (nb::object c = db::lookup(clients, key); c.is_valid()) return c;
    {
        db::Locked held(nb::getattr(self, "_lock"));
        if (!db::lookup(clients, key).is_valid()) {
            nb::module_ weaviate =
                kx::kit::import_client("weaviate", "weaviate-client", "WeaviateVectorStore");
            nb::object auth = nb::none();
            // An empty api_key is falsy, so the default "" connects with no credentials at all.
            if (kx::truthy(api_key))
                auth = kx::import("weaviate.auth").attr("AuthApiKey")(api_key);
            // Host, scheme and port come from the parsed url. For example, an https url with no
            // port gives port 443 with secure HTTP and gRPC, and an http url with no port gives
            // port 80 with neither secure.
            nb::object parts = kx::import("urllib.parse").attr("urlsplit")(url);
            nb::object host = parts.attr("hostname");
            // A url with no host part falls back to localhost rather than passing None to the
            // client.
            if (host.is_none()) host = nb::str("localhost");
            nb::object scheme = parts.attr("scheme").attr("lower")();
            // The scheme is lowercased first, so "HTTPS" also counts as secure.
            bool secure = PyUnicode_CompareWithASCIIString(scheme.ptr(), "https") == 0;
            nb::object port = parts.attr("port");
            if (port.is_none()) port = nb::int_(secure ? 443 : 80);
            nb::object client = weaviate.attr("connect_to_custom")(
                "http_host"_a = host, "http_port"_a = port, "http_secure"_a = secure,
                "grpc_host"_a = host, "grpc_port"_a = kGrpcPort, "grpc_secure"_a = secure,
                "auth_credentials"_a = auth);
            clients[key] = client;
        }
    }
    // Read again after the lock is released; the entry was set either by this call or by the
    // thread that built it first.
    return clients[key];
}

// Closes every cached client in turn, over a list copy of the values; one client's ordinary
// failure does not stop the rest. The cache itself is not emptied.
void manager_close_all(nb::handle self) {
    nb::object clients = nb::getattr(self, "_clients");
    for (nb::handle client : nb::list(clients.attr("values")())) {
        try {
            nb::object r = client.attr("close")();
            if (kx::is_coroutine(r)) r.attr("close")(); // an async client's close, not awaited
        } catch (...) {
            (void)kx::caught(); // an ordinary failure is ignored; anything else passes through
        }
    }
}

// One leaf of the GraphQL where form; whatever the value's type, it is sent as text under
// valueText.
nb::dict where_condition(nb::handle key, const char* op, nb::handle value) {
    nb::dict d;
    nb::list path;
    path.append(key);
    d["path"] = path;
    d["operator"] = op;
    d["valueText"] = db::text_of(value);
    return d;
}

nb::dict where_group(const char* op, nb::list operands) {
    nb::dict d;
    d["operator"] = op;
    d["operands"] = operands;
    return d;
}

/// MetadataFilter groups -> the GraphQL where form.
struct WeaviateWhere {
    // must becomes Equal leaves, must_not NotEqual leaves, and should one Or group. A single
    // operand is returned bare, not wrapped in And: a filter with only must {"lang": "en"} yields
    // {"path": ["lang"], "operator": "Equal", "valueText": "en"}. A filter with no conditions
    // yields an And with no operands.
    static auto translate(const kx::kit::Filter& f) -> nb::object {
        nb::list operands;
        for (const auto& [key, value] : f.must)
            operands.append(where_condition(key, "Equal", value));
        for (const auto& [key, value] : f.must_not)
            operands.append(where_condition(key, "NotEqual", value));
        if (!f.should.empty()) {
            nb::list any;
            for (const auto& [key, value] : f.should)
                any.append(where_condition(key, "Equal", value));
            operands.append(where_group("Or", any));
        }
        if (nb::len(operands) == 1) return operands[0];
        return where_group("And", operands);
    }
};

/// MetadataFilter groups -> the client's filter objects.
struct Weaviate {
    // Unlike the where form, values keep their own type, and the outer all_of is present even
    // around a single test.
    static auto translate(const kx::kit::Filter& f) -> nb::object {
        nb::object Filter = kx::import("weaviate.classes.query").attr("Filter");
        auto test = [&](nb::handle key, nb::handle value, bool equal) -> nb::object {
            nb::object prop = Filter.attr("by_property")(key);
            // A None value becomes is_none(true) under must and should, and is_none(false) under
            // must_not, so it matches on a null or missing property.
            if (value.is_none()) return prop.attr("is_none")(equal);
            return prop.attr(equal ? "equal" : "not_equal")(value);
        };
        nb::list all;
        for (const auto& [key, value] : f.must) all.append(test(key, value, true));
        for (const auto& [key, value] : f.must_not) all.append(test(key, value, false));
        if (!f.should.empty()) {
            nb::list any;
            for (const auto& [key, value] : f.should) any.append(test(key, value, true));
            all.append(Filter.attr("any_of")(any));
        }
        // The should group, when present, is one more member of all_of, so at least one should
        // test must hold alongside every must and must_not test.
        return Filter.attr("all_of")(all);
    }
};

/// A hit's score: the reply's score when it has one, else 1 - its distance, else 0.0.
nb::object hit_score(nb::handle metadata) {
    nb::object score = nb::getattr(metadata, "score", nb::none());
    // A score of 0 is falsy, so it falls through to the distance too: a distance of 0.25 scores
    // 0.75.
    if (!score.is_none() && kx::truthy(score)) return score;
    nb::object distance = nb::getattr(metadata, "distance", nb::none());
    if (!distance.is_none()) return nb::float_(1.0 - nb::cast<double>(nb::float_(distance)));
    return nb::float_(0.0);
}

} // namespace

/// The Weaviate store. Fields are written once by the constructor.
/// client_ is shared through the manager, never closed here.
struct WeaviateVectorStore : kx::kit::HostedStore {
    static constexpr kx::kit::AdapterInfo info{"WeaviateVectorStore", "weaviate", kDoc};
    nb::object collection_name_; ///< the collection, which must exist in the database

    KX_PY_FIELDS(kx::kit::HostedStore, collection_name_)

    WeaviateVectorStore(nb::object client, nb::object name, nb::object api_key)
        : collection_name_(std::move(name)) {
        client_ = std::move(client);
        secrets_.add(api_key);
    }

    // Fetched from the shared client anew on every call; the store holds only the name.
    nb::object collection() { return client_.attr("collections").attr("get")(collection_name_); }

    Task<nb::object> asimilarity_search(nb::object embedding, nb::object top_k,
                                        nb::object metadata_filter) override {
        nb::object failure;
        try {
            nb::object MetadataQuery = kx::import("weaviate.classes.query").attr("MetadataQuery");
            nb::object handle = collection();
            nb::dict options;
            options["near_vector"] = kx::kit::plain_vector(embedding);
            options["limit"] = top_k;
            // Both score and distance are requested so that hit_score has one of them to work
            // from.
            options["return_metadata"] = MetadataQuery("score"_a = true, "distance"_a = true);
            if (!metadata_filter.is_none())
                options["filters"] = kx::kit::translate<Weaviate>(metadata_filter);
            nb::object reply =
                co_await db::settle(handle.attr("query").attr("near_vector")(**options));
            nb::list out;
            nb::str empty("");
            for (nb::handle hit : reply.attr("objects")) {
                nb::object props = hit.attr("properties");
                // A hit lacking content or document_id gets an empty string for it; every other
                // property becomes the chunk's metadata.
                out.append(kx::kit::to_chunk(
                    db::text_of(hit.attr("uuid")), db::get_or(props, "content", empty),
                    db::get_or(props, "document_id", empty),
                    db::without_keys(props, {"content", "document_id"}),
                    hit_score(hit.attr("metadata"))));
            }
            co_return kx::ok(out);
        } catch (...) {
            // Any error becomes the returned result rather than propagating; it is built inside
            // the handler and returned after it.
            failure = port_err(kx::caught());
        }
        co_return failure;
    }

    Task<nb::object> aadd_chunks(nb::object chunks, nb::object embeddings) override {
        nb::object failure;
        try {
            kx::kit::Batch batch;
            // When read_batch reports unequal chunk and embedding counts, that result is returned
            // and nothing is inserted.
            if (auto unequal = kx::kit::read_batch(chunks, embeddings, batch)) co_return *unequal;
            nb::list vectors = batch.vectors();
            nb::object insert = collection().attr("data").attr("insert");
            nb::list ids;
            for (Py_ssize_t i = 0; i < batch.size; ++i) {
                kx::kit::ChunkRecord c = kx::kit::read_chunk(batch.chunk(i));
                nb::dict props;
                props["content"] = c.content;
                props["document_id"] = c.document_id;
                // Metadata is merged last, so a metadata key named content or document_id replaces
                // the chunk's own value.
                props.update(c.metadata);
                // One insert per chunk, in order, with the chunk's own id as uuid. If an insert
                // fails part way, the earlier ones stay stored and the error result is returned.
                nb::object stored = kx::call(insert, kx::kw("properties", props),
                                             kx::kw("vector", vectors[i]), kx::kw("uuid", c.id));
                if (db::awaitable(stored)) stored = co_await stored;
                ids.append(db::text_of(stored));
            }
            co_return kx::ok(ids);
        } catch (...) {
            failure = port_err(kx::caught());
        }
        co_return failure;
    }

    Task<nb::object> adelete(nb::object ids) override {
        nb::object failure;
        try {
            nb::object data = collection().attr("data");
            // The ids are copied into a list first; an argument that is not a sequence raises here
            // and is reported as a failure.
            nb::object all = nb::steal(PySequence_List(ids.ptr()));
            if (!all.is_valid()) throw nb::python_error();
            // Deletes run one at a time, in order; a failure stops the rest, and the deletes
            // already done stay.
            for (nb::handle id : all) co_await db::settle(data.attr("delete_by_id")(id));
            co_return kx::ok(nb::none());
        } catch (...) {
            failure = port_err(kx::caught());
        }
        co_return failure;
    }
};

} // namespace kx::vector_stores

KX_MODULE(korvex_infrastructure_vector_stores_weaviate) {
    using namespace kx::vector_stores;
    m.def(
        "_build_weaviate_filter", [](nb::object f) { return kx::kit::translate<WeaviateWhere>(f); }, "f"_a.none(),
        kFilterDoc);

    nb::dict ns;
    ns["__init__"] = kx::port::method("__init__", &manager_init);
    ns["get"] = kx::port::method("get", &manager_get, "url"_a.none(), "api_key"_a.none());
    ns["_close_all"] = kx::port::method("_close_all", &manager_close_all);
    // The manager class is kept in g_manager so that each store constructor can reach it through
    // the manager's get.
    g_manager.set(db::make_manager(m, "_WeaviateClientManager", kManagerDoc, ns).ptr());

    auto cls = kx::kit::declare<WeaviateVectorStore>(m);
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<WeaviateVectorStore> v, nb::object collection, nb::object url,
           nb::object api_key, nb::kwargs) {
            db::require_text(collection, "collection");
            // The caller's url and api_key pick the shared client, so stores with the same pair
            // share one connection.
            nb::object client = nb::handle(g_manager.get())().attr("get")(url, api_key);
            kx::kit::construct<WeaviateVectorStore>(v, std::move(client), std::move(collection),
                                                    std::move(api_key));
        },
        "collection"_a.none(), "url"_a.none() = kDefaultUrl, "api_key"_a.none() = "",
        "kwargs"_a);
    // Exposed read-only, so Python code cannot swap the shared client or the collection after
    // construction.
    cls.def_ro("_client", &WeaviateVectorStore::client_);
    cls.def_ro("_collection_name", &WeaviateVectorStore::collection_name_);
    cls.def("_collection", [](WeaviateVectorStore& s) { return s.collection(); });
}
