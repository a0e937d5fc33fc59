// korvex.infrastructure.vector_stores.pgvector: PgVectorStore over one table of PostgreSQL with
// the pgvector extension, through asyncpg pools kept by _PgPoolManager, one per (connection
// string, table), made with the extension and the table on first use.
//
// Rules not visible below:
// - An asyncpg pool belongs to the event loop it was made on. The manager remembers that loop
//   and makes a new pool when an operation runs on another one (successive asyncio.run calls).
//   Whenever a pool is made, every stored pool whose loop has closed is ended and forgotten; a
//   replaced pool whose loop still runs (another thread's) is terminated at process exit.
// - `_lock` (a threading.Lock) guards the tables and is never held across an await.
// - The table name is checked to be a plain identifier before it goes into SQL; every value
//   travels as a statement parameter. A DSN's password never appears in an error text.
#include "infrastructure/kit/hosted.hpp"
#include "infrastructure/kit/store.hpp"
#include "infrastructure/model_support.hpp"
#include "infrastructure/vector_stores/database_store.hpp"
#include "runtime/class_ref.hpp"
#include "runtime/module.hpp"

#include <stdexcept>
#include <string>
#include <utility>

namespace kx::vector_stores {
using namespace nb::literals;

namespace {

constexpr const char* kDoc = "PostgreSQL + pgvector on-prem vector store adapter.\n"
                             "Deployment: on-prem. Requires PostgreSQL with the pgvector "
                             "extension.\n"
                             "Supports full MetadataFilter via JSONB operators (must / should / "
                             "must_not).\n"
                             "Pattern: Adapter.";
constexpr const char* kManagerDoc =
    "One asyncpg pool per (dsn, table) pair, shared across all store instances.\n"
    "\n"
    "A threading.Lock, tied to no event loop, serialises the storing of newly created pools,\n"
    "so the manager serves successive event loops; a pool belongs to the loop it was created\n"
    "on, and a loop of its own gets a pool of its own. A pool whose table setup fails is\n"
    "terminated at once, so a misconfigured deployment leaks no connections. The key includes\n"
    "the table, so each table gets its own setup. The extension is created by a statement of\n"
    "its own, so a permission error there does not prevent the table creation. All pools are\n"
    "terminated at process exit.";
constexpr const char* kWhereDoc = "Returns a (WHERE clause string, params list) for asyncpg.\n"
                                  "Uses JSONB operators to filter on the metadata column.";
constexpr const char* kTable = "korvex_chunks";
/// The default connection string: user and password come from the environment (PGUSER,
/// PGPASSWORD, ~/.pgpass), never from the library.
constexpr const char* kDefaultDsn = "postgresql://localhost:5432/korvex";
constexpr const char* kExtension = "CREATE EXTENSION IF NOT EXISTS vector;";

/// the _PgPoolManager class, set by the module body
kx::ClassRef g_manager{"korvex.infrastructure.vector_stores.pgvector"};

/// The table name, checked to be a plain SQL identifier.
std::string checked_table(nb::handle table) {
    if (!db::plain_name(table))
        throw std::invalid_argument("Table name " + kx::to_text(nb::repr(table)) +
                                    " is not a plain SQL identifier (letters, digits and "
                                    "underscores, not starting with a digit)");
    return nb::cast<std::string>(table);
}

std::string table_statement(const std::string& table) {
    return "CREATE TABLE IF NOT EXISTS " + table +
           " (\n"
           "    id TEXT PRIMARY KEY,\n"
           "    content TEXT NOT NULL,\n"
           "    document_id TEXT NOT NULL,\n"
           "    embedding vector,\n"
           "    metadata JSONB DEFAULT '{}'::jsonb\n"
           ");";
}

std::string upsert_statement(const std::string& table) {
    return "INSERT INTO " + table +
           " (id, content, document_id, embedding, metadata)\n"
           "VALUES ($1, $2, $3, $4::vector, $5::jsonb)\n"
           "ON CONFLICT (id) DO UPDATE\n"
           "SET content=EXCLUDED.content, document_id=EXCLUDED.document_id,\n"
           "embedding=EXCLUDED.embedding, metadata=EXCLUDED.metadata;";
}

std::string search_statement(const std::string& table, const std::string& condition, size_t v,
                             size_t l) {
    std::string V = std::to_string(v), L = std::to_string(l);
    return "SELECT id, content, document_id, metadata,\n"
           "1 - (embedding <=> $" +
           V + "::vector) AS score\nFROM " + table + "\n" +
           (condition.empty() ? std::string() : "WHERE " + condition) +
           "\nORDER BY embedding <=> $" +
           V + "::vector\nLIMIT $" + L + ";";
}

/// "[1.0, 0.5, 1e-05]": each number in its shortest round-trip form.
nb::object vector_text(nb::handle embedding) {
    nb::object seq = nb::steal(PySequence_Fast(embedding.ptr(), "embedding must be a sequence"));
    if (!seq.is_valid()) throw nb::python_error();
    std::string out = "[";
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        double x = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(seq.ptr(), i));
        if (x == -1.0 && PyErr_Occurred()) throw nb::python_error();
        char* r = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        if (!r) throw nb::python_error();
        if (i) out += ", ";
        out += r;
        PyMem_Free(r);
    }
    return nb::str((out + "]").c_str());
}

nb::object one_member(nb::handle key, nb::handle value) {
    nb::dict d;
    d[key] = value;
    return db::dumps(d);
}

/// MetadataFilter groups -> (condition text, its parameters): JSONB containment tests whose
/// values travel as parameters.
struct PgVector {
    static auto translate(const kx::kit::Filter& f) -> nb::object {
        nb::list params;
        std::string out;
        auto add = [&](const std::string& part) {
            if (!out.empty()) out += " AND ";
            out += part;
        };
        auto next = [&](const std::pair<nb::object, nb::object>& c) {
            params.append(one_member(c.first, c.second));
            return "metadata @> $" + std::to_string(nb::len(params)) + "::jsonb";
        };
        for (const auto& c : f.must) add(next(c));
        for (const auto& c : f.must_not) add("NOT (" + next(c) + ")");
        if (!f.should.empty()) {
            std::string any = "(";
            for (size_t i = 0; i < f.should.size(); ++i) {
                if (i) any += " OR ";
                any += next(f.should[i]);
            }
            add(any + ")");
        }
        return nb::make_tuple(nb::str(out.c_str(), out.size()), params);
    }
};

/// The condition text and its parameters ("" and none for no filter).
std::pair<std::string, nb::list> pg_where(nb::handle f) {
    nb::object where = kx::kit::translate<PgVector>(f);
    if (where.is_none()) return {"", nb::list()};
    return {nb::cast<std::string>(where[0]), nb::borrow<nb::list>(where[1])};
}

void terminate_quietly(nb::handle pool) {
    try {
        pool.attr("terminate")();
    } catch (...) {
        (void)kx::caught(); // an ordinary failure is ignored; anything else passes through
    }
}

/// Ends the server sessions of a pool whose event loop is closed. asyncpg's terminate() cannot
/// close its transports then (closing goes through the loop), so each connection's socket is
/// shut down directly; the server ends the session and frees its slot at once.
void shut_down(nb::handle pool) {
    try {
        int how = nb::cast<int>(kx::import("socket").attr("SHUT_RDWR"));
        for (nb::handle holder : nb::getattr(pool, "_holders", nb::list())) {
            nb::object con = nb::getattr(holder, "_con", nb::none());
            nb::object transport =
                con.is_none() ? nb::none() : nb::getattr(con, "_transport", nb::none());
            if (transport.is_none()) continue;
            nb::object sock = transport.attr("get_extra_info")("socket");
            if (!sock.is_none()) sock.attr("shutdown")(how);
        }
    } catch (...) {
        (void)kx::caught(); // an ordinary failure is ignored; anything else passes through
    }
    terminate_quietly(pool);
}

void manager_init(nb::handle self) {
    nb::setattr(self, "_pools", nb::dict());
    nb::setattr(self, "_loops", nb::dict());
    nb::setattr(self, "_retired", nb::list());
    nb::setattr(self, "_lock", db::new_lock());
    db::at_exit(nb::getattr(self, "_terminate_all"));
}

void manager_terminate_all(nb::handle self) {
    nb::list pools;
    {
        db::Locked held(nb::getattr(self, "_lock"));
        for (nb::handle p : nb::getattr(self, "_pools").attr("values")()) pools.append(p);
        for (nb::handle p : nb::getattr(self, "_retired")) pools.append(p);
    }
    for (nb::handle p : pools) terminate_quietly(p);
}

/// The stored pool for `key` when it belongs to `loop`.
nb::object pool_on(nb::handle self, nb::handle key, nb::handle loop) {
    db::Locked held(nb::getattr(self, "_lock"));
    nb::object pool = db::lookup(nb::getattr(self, "_pools"), key);
    if (pool.is_valid() && db::lookup(nb::getattr(self, "_loops"), key).ptr() == loop.ptr())
        return pool;
    return nb::object();
}

/// Ends and forgets every stored pool whose event loop is closed: none of them can serve again,
/// and each holds server sessions. Runs under `_lock`.
void sweep_closed(nb::handle self) {
    nb::object pools = nb::getattr(self, "_pools"), loops = nb::getattr(self, "_loops");
    nb::list gone;
    for (nb::handle item : loops.attr("items")()) {
        nb::object key = item[0], loop = item[1];
        if (kx::truthy(loop.attr("is_closed")())) gone.append(key);
    }
    for (nb::handle key : gone) {
        shut_down(pools[key]);
        PyDict_DelItem(pools.ptr(), key.ptr());
        PyDict_DelItem(loops.ptr(), key.ptr());
    }
    nb::object retired = nb::getattr(self, "_retired");
    nb::list alive;
    for (nb::handle pool : retired) {
        nb::object loop = nb::getattr(pool, "_loop", nb::none());
        if (!loop.is_none() && kx::truthy(loop.attr("is_closed")()))
            shut_down(pool);
        else
            alive.append(pool);
    }
    nb::setattr(self, "_retired", alive);
}

/// Stores `pool` made on `loop` unless a pool of that loop is stored already; returns the
/// stored one.
nb::object keep(nb::handle self, nb::handle key, nb::handle loop, nb::object pool) {
    db::Locked held(nb::getattr(self, "_lock"));
    nb::object pools = nb::getattr(self, "_pools"), loops = nb::getattr(self, "_loops");
    nb::object current = db::lookup(pools, key);
    if (current.is_valid() && db::lookup(loops, key).ptr() == loop.ptr()) {
        terminate_quietly(pool);
        return current;
    }
    if (current.is_valid()) {
        nb::object old_loop = db::lookup(loops, key);
        if (kx::truthy(old_loop.attr("is_closed")()))
            shut_down(current);
        else
            nb::getattr(self, "_retired").attr("append")(current);
    }
    pools[key] = pool;
    loops[key] = nb::borrow(loop);
    sweep_closed(self);
    return pool;
}

Task<nb::object> manager_get(nb::object self, nb::object dsn, nb::object table) {
    db::require_text(dsn, "dsn");
    std::string name = checked_table(table);
    nb::object key = nb::make_tuple(dsn, table);
    nb::object loop = kx::infrastructure::running_loop();
    if (nb::object p = pool_on(self, key, loop); p.is_valid()) co_return p;
    nb::module_ asyncpg = kx::kit::import_client("asyncpg", "asyncpg", "PgVectorStore");
    nb::object pool = co_await asyncpg.attr("create_pool")(dsn);
    try {
        co_await pool.attr("execute")(kExtension);
    } catch (...) {
        (void)kx::caught(); // an ordinary failure is ignored; anything else passes through
    }
    try {
        co_await pool.attr("execute")(table_statement(name));
    } catch (...) {
        bool ordinary = true;
        try {
            (void)kx::caught();
        } catch (...) { // cancellation and exits leave the pool alone
            ordinary = false;
        }
        if (ordinary) terminate_quietly(pool);
        throw;
    }
    co_return keep(self, key, loop, pool);
}

/// The password of a URL connection string, or "".
std::string dsn_password(nb::handle dsn) {
    try {
        if (!PyUnicode_Check(dsn.ptr())) return "";
        nb::object pw = kx::import("urllib.parse").attr("urlsplit")(dsn).attr("password");
        return pw.is_none() ? "" : kx::to_text(pw);
    } catch (...) {
        (void)kx::caught();
        return "";
    }
}

} // namespace

/// The pgvector store: its connection string only; the pool is the manager's (client_ stays
/// unset). secrets_ holds the DSN's password, only to keep it out of error texts.
struct PgVectorStore : kx::kit::HostedStore {
    static constexpr kx::kit::AdapterInfo info{"PgVectorStore", "pgvector", kDoc};
    nb::object dsn_; ///< the connection string; never changed

    KX_PY_FIELDS(kx::kit::HostedStore, dsn_)

    explicit PgVectorStore(nb::object dsn) : dsn_(std::move(dsn)) {
        std::string password = dsn_password(dsn_);
        if (!password.empty()) secrets_.values.push_back(std::move(password));
    }

    Task<nb::object> get_pool() {
        nb::object self = nb::find(this);
        nb::object manager = nb::handle(g_manager.get())();
        co_return co_await manager.attr("get")(dsn_, self.attr("TABLE"));
    }

    Task<nb::object> asimilarity_search(nb::object embedding, nb::object top_k,
                                        nb::object metadata_filter) override {
        nb::object failure;
        try {
            nb::object self = nb::find(this);
            nb::object pool = co_await self.attr("_get_pool")();
            auto [condition, params] = pg_where(metadata_filter);
            size_t n = nb::len(params);
            std::string table = checked_table(self.attr("TABLE"));
            nb::list args;
            args.append(nb::str(search_statement(table, condition, n + 1, n + 2).c_str()));
            for (nb::handle p : params) args.append(p);
            args.append(vector_text(embedding));
            args.append(top_k);
            nb::object rows = co_await pool.attr("fetch")(*nb::tuple(args));
            nb::list out;
            for (nb::handle row : rows) {
                nb::object meta = kx::infrastructure::item(row, "metadata");
                bool stored = !meta.is_none() && kx::truthy(meta);
                meta = stored ? db::loads(meta) : nb::object(nb::dict());
                out.append(kx::kit::to_chunk(kx::infrastructure::item(row, "id"),
                                             kx::infrastructure::item(row, "content"),
                                             kx::infrastructure::item(row, "document_id"), meta,
                                             nb::float_(kx::infrastructure::item(row, "score"))));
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
            if (auto unequal = kx::kit::read_batch(chunks, embeddings, batch)) co_return *unequal;
            nb::list vectors = batch.vectors();
            nb::object self = nb::find(this);
            nb::list records;
            for (Py_ssize_t i = 0; i < batch.size; ++i) {
                kx::kit::ChunkRecord c = kx::kit::read_chunk(batch.chunk(i));
                records.append(nb::make_tuple(c.id, c.content, c.document_id,
                                              vector_text(vectors[i]), db::dumps(c.metadata)));
            }
            nb::object pool = co_await self.attr("_get_pool")();
            std::string table = checked_table(self.attr("TABLE"));
            co_await pool.attr("executemany")(upsert_statement(table), records);
            co_return kx::ok(batch.ids());
        } catch (...) {
            failure = port_err(kx::caught());
        }
        co_return failure;
    }

    Task<nb::object> adelete(nb::object ids) override {
        nb::object failure;
        try {
            nb::object self = nb::find(this);
            nb::object pool = co_await self.attr("_get_pool")();
            std::string table = checked_table(self.attr("TABLE"));
            nb::object list = nb::steal(PySequence_List(ids.ptr()));
            if (!list.is_valid()) throw nb::python_error();
            co_await pool.attr("execute")("DELETE FROM " + table + " WHERE id = ANY($1::text[])",
                                          list);
            co_return kx::ok(nb::none());
        } catch (...) {
            failure = port_err(kx::caught());
        }
        co_return failure;
    }
};

} // namespace kx::vector_stores

KX_MODULE(korvex_infrastructure_vector_stores_pgvector) {
    using namespace kx::vector_stores;
    m.def(
        "_build_pgvector_where",
        [](nb::object f) {
            auto [condition, params] = pg_where(f);
            return nb::make_tuple(nb::str(condition.c_str()), params);
        },
        "f"_a.none(), kWhereDoc);

    nb::dict ns;
    ns["__init__"] = kx::port::method("__init__", &manager_init);
    ns["_terminate_all"] = kx::port::method("_terminate_all", &manager_terminate_all);
    ns["get"] = kx::port::async_method("get", &manager_get,
                                "dsn"_a.none(), "table"_a.none());
    g_manager.set(db::make_manager(m, "_PgPoolManager", kManagerDoc, ns).ptr());

    auto cls = kx::kit::declare<PgVectorStore>(m);
    cls.attr("TABLE") = kTable;
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<PgVectorStore> v, nb::object dsn, nb::kwargs) {
            kx::kit::construct<PgVectorStore>(v, std::move(dsn));
        },
        "dsn"_a.none() = kDefaultDsn, "kwargs"_a);
    cls.def_ro("_dsn", &PgVectorStore::dsn_);
    kx::def_async(
        cls, "_get_pool", [](PgVectorStore& s) { return s.get_pool(); }, nb::keep_alive<0, 1>());
}
