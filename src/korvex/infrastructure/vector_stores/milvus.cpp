// korvex.infrastructure.vector_stores.milvus: MilvusVectorStore over the (synchronous)
// MilvusClient. One client per (uri, token) lives in _MilvusClientManager, guarded by its
// threading.Lock and closed by an exit hook; a store makes its collection at construction.
//
// Collections are made with string ids (chunk ids are texts) and take fields beyond the declared
// ones; each row carries its metadata as JSON text and, for every metadata key that is a plain
// field name, as a field of its own, which is what a filter expression matches. Filter values
// are written into the expression only when they are texts, booleans, integers or finite numbers;
// any other value makes the search an Err. Every client call blocks the caller's event loop.
#include "infrastructure/kit/hosted.hpp"
#include "infrastructure/kit/store.hpp"
#include "infrastructure/model_support.hpp"
#include "infrastructure/vector_stores/database_store.hpp"
#include "runtime/class_ref.hpp"
#include "runtime/module.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace kx::vector_stores {
using namespace nb::literals;

namespace {

// Stores and searches text chunks with their embeddings in a Milvus collection, behind the
// HostedStore interface. The module body builds _MilvusClientManager from manager_init,
// manager_get and manager_close_all. The store's constructor asks that manager for the client of
// its (uri, token), then makes its collection if it is missing. A search turns a MetadataFilter
// into a boolean expression through Milvus::translate, clause and literal, then rebuilds chunks
// from the hits' entity fields; an add writes one row per chunk. The async entry points run the
// synchronous search, add and remove, and each returns an ok value or the Err made by port_err.
constexpr const char* kDoc =
    "Milvus vector store adapter.\n"
    "Deployment: on-prem (Docker/K8s) or Zilliz Cloud.\n"
    "Local server: uri=\"http://localhost:19530\"; Zilliz Cloud: an https:// uri with a token.\n"
    "Supports full MetadataFilter (must / should / must_not) via boolean expressions.\n"
    "Pattern: Adapter.";
constexpr const char* kManagerDoc =
    "One MilvusClient per (uri, token) pair, shared across all store instances.";
constexpr const char* kExprDoc =
    "Translate MetadataFilter into a Milvus boolean expression string.";
// Default of the constructor's uri argument.
constexpr const char* kDefaultUri = "http://localhost:19530";
/// Longest id text a collection made here accepts (Milvus's VARCHAR limit).
constexpr int kIdLength = 65535;
/// Fields of a row that metadata never overwrites.
constexpr const char* kRowFields[] = {"id", "vector", "content", "document_id", "metadata_json"};

/// the _MilvusClientManager class, set by the module body
kx::ClassRef g_manager{"korvex.infrastructure.vector_stores.milvus"};

// Gives the manager its client table keyed by (uri, token) and its lock, and registers _close_all
// to run at interpreter exit.
void manager_init(nb::handle self) {
    nb::setattr(self, "_clients", nb::dict());
    nb::setattr(self, "_lock", db::new_lock());
    db::at_exit(nb::getattr(self, "_close_all"));
}

// Returns the client for (uri, token), making it on first request. An unlocked lookup serves a
// known key; the lookup is repeated under the lock so two threads asking for a new key make only
// one client, and every caller gets the stored one.
nb::object manager_get(nb::handle self, nb::object uri, nb::object token) {
    db::require_text(uri, "uri");
    db::require_text(token, "token");
    nb::object clients = nb::getattr(self, "_clients");
    nb::object key = nb::make_tuple(uri, token);
    if (nb::object c = db::lookup(clients, key); c.is_valid()) return c;
    {
        db::Locked held(nb::getattr(self, "_lock"));
        if (!db::lookup(clients, key).is_valid()) {
            // The pymilvus import happens here, when a client is first made, not when the module
            // loads.
            nb::object cls = kx::kit::import_entry("pymilvus", "MilvusClient", "pymilvus",
                                                   "MilvusVectorStore");
            // A falsy token, such as the default "", is left out of the call, so a local server
            // gets a client built from the uri alone.
            nb::object client = kx::truthy(token)
                                    ? cls("uri"_a = uri, "token"_a = token)
                                    : cls("uri"_a = uri);
            clients[key] = client;
        }
    }
    return clients[key];
}

// Closes every stored client under the lock, iterating over a copied list of the values; a client
// that fails to close does not stop the others.
void manager_close_all(nb::handle self) {
    db::Locked held(nb::getattr(self, "_lock"));
    nb::object clients = nb::getattr(self, "_clients");
    for (nb::handle client : nb::list(clients.attr("values")())) {
        try {
            client.attr("close")();
        } catch (...) {
            (void)kx::caught(); // an ordinary failure is ignored; anything else passes through
        }
    }
}

std::string text(nb::handle obj) { return nb::cast<std::string>(db::text_of(obj)); }

/// A filter value as an expression literal; a value that has none raises std::invalid_argument.
std::string literal(nb::handle key, nb::handle value) {
    // The order of checks matters: a Python bool passes PyLong_Check, so without the PyBool_Check
    // first, True would be written as 1.
    PyObject* v = value.ptr();
    if (PyUnicode_Check(v)) {
        // Backslash and double quote are escaped byte by byte, so the value a"b becomes "a\"b" and
        // cannot end the literal early.
        std::string s = nb::cast<std::string>(value), out = "\"";
        for (char ch : s) {
            if (ch == '\\' || ch == '"') out += '\\';
            out += ch;
        }
        return out + "\"";
    }
    if (PyBool_Check(v)) return v == Py_True ? "True" : "False";
    if (PyLong_Check(v)) {
        // PyNumber_Long turns an int subclass into a plain int, so the text is its decimal digits
        // rather than the subclass's own str form.
        nb::object plain = nb::steal(PyNumber_Long(v));
        if (!plain.is_valid()) throw nb::python_error();
        return text(plain);
    }
    // NaN and infinities fall through to the error. A finite float is written in its shortest
    // round-trip form with a forced ".0", so 2.0 gives 2.0 and 0.1 gives 0.1.
    if (PyFloat_Check(v) && std::isfinite(PyFloat_AS_DOUBLE(v))) {
        char* r = PyOS_double_to_string(PyFloat_AS_DOUBLE(v), 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        if (!r) throw nb::python_error();
        std::string out(r);
        PyMem_Free(r);
        return out;
    }
    // Anything else, such as None, a list or NaN, is refused; search turns the exception into an
    // Err.
    throw std::invalid_argument("Milvus filter value for '" + text(key) +
                                "' must be text, a boolean, an integer or a finite number, not " +
                                nb::cast<std::string>(nb::repr(value)));
}

// Builds key, operator and literal, so ("year", 2020) with " == " gives year == 2020. The key goes
// into the expression bare, so a key that is not a plain identifier is refused before its value is
// looked at.
std::string clause(const std::pair<nb::object, nb::object>& c, const char* op) {
    const auto& [key, value] = c;
    if (!db::plain_name(key))
        throw std::invalid_argument(
            "Milvus filter key " + nb::cast<std::string>(nb::repr(key)) +
            " is not a plain field name (letters, digits and underscores, not starting with a "
            "digit)");
    return nb::cast<std::string>(key) + op + literal(key, value);
}

/// MetadataFilter groups -> a Milvus boolean expression.
struct Milvus {
    // Must equalities and must_not inequalities are joined with &&, and the should group is added
    // as one parenthesised disjunction. For example, must {a:1}, must_not {b:"x"} and should
    // {c:True, d:2} give a == 1 && b != "x" && (c == True || d == 2).
    static auto translate(const kx::kit::Filter& f) -> nb::object {
        std::string out;
        auto add = [&](const std::string& part) {
            if (!out.empty()) out += " && ";
            out += part;
        };
        for (const auto& c : f.must) add(clause(c, " == "));
        for (const auto& c : f.must_not) add(clause(c, " != "));
        if (!f.should.empty()) {
            std::string any = "(";
            for (size_t i = 0; i < f.should.size(); ++i) {
                if (i) any += " || ";
                any += clause(f.should[i], " == ");
            }
            add(any + ")");
        }
        return nb::str(out.c_str(), out.size());
    }
};

/// The boolean expression of `f`; empty when there is nothing to filter.
std::string milvus_expr(nb::handle f) {
    // A None from kit::translate and an empty expression both become "", which search takes as no
    // filter argument.
    nb::object expr = kx::kit::translate<Milvus>(f);
    return expr.is_none() ? std::string() : nb::cast<std::string>(expr);
}

// True for the five reserved column names, so a metadata key such as "content" never replaces a
// row's own column.
bool row_field(nb::handle key) {
    for (const char* f : kRowFields)
        if (PyUnicode_CompareWithASCIIString(key.ptr(), f) == 0) return true;
    return false;
}

} // namespace

/// The Milvus store. Fields are written once by the constructor.
/// client_ is shared through the manager, never closed here.
struct MilvusVectorStore : kx::kit::HostedStore {
    static constexpr kx::kit::AdapterInfo info{"MilvusVectorStore", "milvus", kDoc};
    nb::object collection_; ///< collection name
    nb::object dim_;        ///< dimension given to a collection this store makes

    KX_PY_FIELDS(kx::kit::HostedStore, collection_, dim_)

    MilvusVectorStore(nb::object client, nb::object token, nb::object collection, nb::object dim)
        : collection_(std::move(collection)), dim_(std::move(dim)) {
        // client_ and secrets_ belong to HostedStore; the token is put in secrets_ so it is kept
        // out of error texts.
        client_ = std::move(client);
        secrets_.add(token);
    }

    // Makes the collection only when has_collection reports it missing, so an existing collection
    // keeps its own dimension and dim_ is then unused. A new collection takes caller-given string
    // ids (auto_id off) of up to kIdLength characters.
    void ensure_collection() {
        if (kx::truthy(client_.attr("has_collection")(collection_))) return;
        client_.attr("create_collection")("collection_name"_a = collection_, "dimension"_a = dim_,
                                          "auto_id"_a = false, "id_type"_a = "string",
                                          "max_length"_a = kIdLength);
    }

    // Each async method completes without suspending, returning the synchronous method's ok or Err
    // value.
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
            // Translating first means a bad filter key or value becomes an Err before any client
            // call is made.
            std::string expr = milvus_expr(metadata_filter);
            nb::list data, fields;
            data.append(kx::kit::plain_vector(embedding));
            for (const char* f : {"content", "document_id", "metadata_json"}) fields.append(f);
            nb::object search = client_.attr("search");
            // output_fields names the three stored columns so each hit's entity carries them; the
            // filter argument is sent only for a non-empty expression.
            nb::object reply = expr.empty()
                                   ? search("collection_name"_a = collection_, "data"_a = data,
                                            "limit"_a = top_k, "output_fields"_a = fields)
                                   : search("collection_name"_a = collection_, "data"_a = data,
                                            "limit"_a = top_k, "filter"_a = expr,
                                            "output_fields"_a = fields);
            nb::list out;
            nb::str empty(""), no_meta("{}");
            // reply[0] holds the hits for the single query vector. A hit missing a field gets ""
            // for content or document_id and {} for metadata, and its id is turned into text, so 7
            // becomes "7".
            for (nb::handle hit : kx::infrastructure::at(reply, 0)) {
                nb::object entity = kx::infrastructure::item(hit, "entity");
                nb::object meta = db::loads(db::get_or(entity, "metadata_json", no_meta));
                out.append(kx::kit::to_chunk(db::text_of(kx::infrastructure::item(hit, "id")),
                                             db::get_or(entity, "content", empty),
                                             db::get_or(entity, "document_id", empty), meta,
                                             kx::infrastructure::item(hit, "distance")));
            }
            return kx::ok(out);
        } catch (...) {
            return port_err(kx::caught());
        }
    }

    nb::object add(nb::handle chunks, nb::handle embeddings) {
        try {
            kx::kit::Batch batch;
            // read_batch hands back a ready Err when chunks and embeddings do not match, and that
            // Err is returned as is.
            if (auto unequal = kx::kit::read_batch(chunks, embeddings, batch)) return *unequal;
            nb::list vectors = batch.vectors();
            nb::list rows;
            for (Py_ssize_t i = 0; i < batch.size; ++i) {
                kx::kit::ChunkRecord c = kx::kit::read_chunk(batch.chunk(i));
                nb::object meta = c.metadata;
                nb::dict row;
                row["id"] = c.id;
                row["vector"] = vectors[i];
                row["content"] = c.content;
                row["document_id"] = c.document_id;
                row["metadata_json"] = db::dumps(meta);
                // PyMapping_Items requires the metadata to be a mapping; anything else raises and
                // the add becomes an Err.
                nb::object items = nb::steal(PyMapping_Items(meta.ptr()));
                if (!items.is_valid()) throw nb::python_error();
                // Metadata {"year": 2020, "content": "x", "a-b": 1} adds only year as a column of
                // its own, while all three keys stay in metadata_json.
                for (nb::handle kv : items) {
                    nb::object k = kv[0];
                    if (db::plain_name(k) && !row_field(k)) row[k] = kv[1];
                }
                rows.append(row);
            }
            // All rows go in one insert; on success the batch's ids are returned.
            client_.attr("insert")("collection_name"_a = collection_, "data"_a = rows);
            return kx::ok(batch.ids());
        } catch (...) {
            return port_err(kx::caught());
        }
    }

    nb::object remove(nb::handle ids) {
        try {
            if (db::is_empty(ids)) return kx::ok(nb::none()); // Milvus refuses no ids
            client_.attr("delete")("collection_name"_a = collection_, "ids"_a = ids);
            return kx::ok(nb::none());
        } catch (...) {
            return port_err(kx::caught());
        }
    }
};

} // namespace kx::vector_stores

// The manager class is built from the three functions, so Python sees __init__, get and _close_all
// as its methods; g_manager keeps that class for the store constructor.
KX_MODULE(korvex_infrastructure_vector_stores_milvus) {
    using namespace kx::vector_stores;
    nb::dict ns;
    ns["__init__"] = kx::port::method("__init__", &manager_init);
    ns["get"] = kx::port::method("get", &manager_get, "uri"_a.none(), "token"_a.none());
    ns["_close_all"] = kx::port::method("_close_all", &manager_close_all);
    g_manager.set(db::make_manager(m, "_MilvusClientManager", kManagerDoc, ns).ptr());

    // Exposes milvus_expr, so the expression for a filter can be produced without a server.
    m.def(
        "_build_milvus_expr", [](nb::object f) { return milvus_expr(f); }, "f"_a.none(),
        kExprDoc);

    auto cls = kx::kit::declare<MilvusVectorStore>(m);
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<MilvusVectorStore> v, nb::object collection, nb::object uri,
           nb::object token, nb::object dim, nb::kwargs) {
            // The collection name is checked before any client is looked up or made.
            db::require_text(collection, "collection");
            nb::object client = nb::handle(g_manager.get())().attr("get")(uri, token);
            kx::kit::construct<MilvusVectorStore>(v, std::move(client), std::move(token),
                                                  std::move(collection), std::move(dim));
            // Runs after construct; a failing has_collection or create_collection raises out of
            // __init__ instead of becoming an Err.
            v.p->ensure_collection();
        },
        "collection"_a.none(), "uri"_a.none() = kDefaultUri, "token"_a.none() = "",
        "dim"_a.none() = 1536, "kwargs"_a);
    cls.def_ro("_client", &MilvusVectorStore::client_);
    cls.def_ro("_collection", &MilvusVectorStore::collection_);
    cls.def_ro("_dim", &MilvusVectorStore::dim_);
    // Can be called again; if the collection has been dropped, it is made anew.
    cls.def("_ensure_collection", [](MilvusVectorStore& s) { s.ensure_collection(); });
}
