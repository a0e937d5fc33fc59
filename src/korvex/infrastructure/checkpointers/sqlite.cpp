// korvex.infrastructure.checkpointers.sqlite: SqliteCheckpointer, one row per thread in the
// table `checkpoints` of an SQLite file, the state held in the checkpoint encoding. Every
// operation opens its own connection through the interpreter's sqlite3 module (loaded with this
// module), runs one statement, commits it or rolls it back, and closes the connection: nothing is
// shared, so threads and processes may use one file, ordered by SQLite's own locking (a busy
// file is waited for up to sqlite3's default of 5 seconds). The operations are coroutines that
// never suspend: their database work blocks the event loop's thread, GIL held.
#include "infrastructure/checkpointers/encoding.hpp"
#include "runtime/call.hpp"
#include "runtime/gc.hpp"
#include "runtime/module.hpp"
#include "runtime/task.hpp"

namespace kx::checkpointers {

struct SqliteCheckpointer {
    nb::object db_path_; ///< the path as given; written once by the constructor
};

namespace {

/// The statements, interned once.
PyObject* create_sql() {
    return kx::id<"CREATE TABLE IF NOT EXISTS checkpoints (thread_id TEXT PRIMARY KEY, "
                  "state BLOB)">();
}
PyObject* put_sql() {
    return kx::id<"INSERT OR REPLACE INTO checkpoints (thread_id, state) VALUES (?, ?)">();
}
PyObject* get_sql() { return kx::id<"SELECT state FROM checkpoints WHERE thread_id = ?">(); }
PyObject* delete_sql() { return kx::id<"DELETE FROM checkpoints WHERE thread_id = ?">(); }

/// Closes a connection when the step ends, keeping the error that is on its way out.
struct Closer {
    PyObject* conn;
    ~Closer() {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyObject* r = PyObject_CallMethodNoArgs(conn, KX_ID(close));
        if (!r) PyErr_Clear();
        Py_XDECREF(r);
        PyErr_Restore(type, value, tb);
    }
};

/// One database step: a new connection to `path`, `sql` with the positional `params`, committed
/// when it succeeded and rolled back when it raised, the connection closed either way. Returns
/// the first row when `fetch` is set (None when there is none), else None.
nb::object step(nb::handle path, PyObject* sql, nb::handle params, bool fetch) {
    nb::object conn = kx::call(kx::attr_of("sqlite3", "connect"), path);
    Closer closer{conn.ptr()};
    nb::object row = nb::none();
    PyObject* cur =
        PyObject_CallMethodObjArgs(conn.ptr(), KX_ID(execute), sql, params.ptr(), nullptr);
    if (cur && fetch) {
        PyObject* r = PyObject_CallMethodNoArgs(cur, KX_ID(fetchone));
        Py_DECREF(cur);
        cur = r;
        if (r) row = nb::borrow(r);
    }
    if (!cur) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyObject* r = PyObject_CallMethodNoArgs(conn.ptr(), KX_ID(rollback));
        if (!r) PyErr_Clear();
        Py_XDECREF(r);
        PyErr_Restore(type, value, tb);
        throw nb::python_error();
    }
    Py_DECREF(cur);
    PyObject* done = PyObject_CallMethodNoArgs(conn.ptr(), KX_ID(commit));
    if (!done) throw nb::python_error();
    Py_DECREF(done);
    return row;
}

Task<nb::object> aput(nb::object db_path, nb::object thread_id, nb::object state) {
    nb::bytes data = kx::checkpointers::encode(state);
    step(db_path, put_sql(), nb::make_tuple(thread_id, data), false);
    co_return nb::none();
}

Task<nb::object> aget(nb::object db_path, nb::object thread_id) {
    nb::object row = step(db_path, get_sql(), nb::make_tuple(thread_id), true);
    if (row.is_none()) co_return nb::none();
    co_return kx::checkpointers::decode(row[0]);
}

Task<nb::object> adelete(nb::object db_path, nb::object thread_id) {
    step(db_path, delete_sql(), nb::make_tuple(thread_id), false);
    co_return nb::none();
}

} // namespace
} // namespace kx::checkpointers

KX_MODULE(korvex_infrastructure_checkpointers_sqlite) {
    using kx::checkpointers::SqliteCheckpointer;
    using namespace nb::literals;
    namespace cp = kx::checkpointers;
    kx::import("sqlite3");
    using Gc = kx::GcSlots<SqliteCheckpointer, &SqliteCheckpointer::db_path_>;
    nb::class_<SqliteCheckpointer> cls(
        m, "SqliteCheckpointer",
        "SQLite-backed checkpointer.\n\n"
        "Responsibility: encode graph state to SQLite and decode it from there.\n"
        "Use: persistent state for a single process.\n"
        "Pattern: Strategy",
        nb::type_slots(Gc::slots));
    cls.def(
        "__init__",
        [](SqliteCheckpointer* self, nb::object db_path) {
            nb::module_ path = kx::import("os.path");
            nb::object parent = path.attr("dirname")(db_path);
            if (kx::truthy(parent)) kx::import("os").attr("makedirs")(parent, "exist_ok"_a = true);
            cp::step(db_path, cp::create_sql(), nb::steal(PyTuple_New(0)), false);
            new (self) SqliteCheckpointer{db_path};
        },
        "db_path"_a.none() = "./korvex_checkpoints.db");
    cls.def_prop_ro("_db_path", [](SqliteCheckpointer& c) { return c.db_path_; });
    kx::def_async(
        cls, "aput",
        [](SqliteCheckpointer& c, nb::object thread_id, nb::object state) {
            return cp::aput(c.db_path_, std::move(thread_id), std::move(state));
        },
        "thread_id"_a.none(), "state"_a.none(),
        "Store state as the checkpoint of thread_id, replacing the one before. Returns None.\n\n"
        "Raises TypeError for a state that the checkpoint encoding cannot hold.");
    kx::def_async(
        cls, "aget",
        [](SqliteCheckpointer& c, nb::object thread_id) {
            return cp::aget(c.db_path_, std::move(thread_id));
        },
        "thread_id"_a.none(),
        "Return the state stored for thread_id, or None when none is stored.");
    kx::def_async(
        cls, "adelete",
        [](SqliteCheckpointer& c, nb::object thread_id) {
            return cp::adelete(c.db_path_, std::move(thread_id));
        },
        "thread_id"_a.none(),
        "Remove the checkpoint of thread_id; removing a missing one is no error. Returns None.");
    // The checkpoint encoding, shared with the Redis checkpointer, for tests and tools.
    m.def("_encode", [](nb::handle state) { return kx::checkpointers::encode(state); }, "state"_a.none());
    m.def("_decode", [](nb::handle data) { return kx::checkpointers::decode(data); }, "data"_a.none());
    kx::set_all(m, {"SqliteCheckpointer"});
}
