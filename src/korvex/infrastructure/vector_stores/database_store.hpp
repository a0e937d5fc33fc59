// What the database stores (Chroma, Milvus, pgvector, Pinecone, Qdrant, Weaviate) share beyond
// the adapter kit (infrastructure/kit: batches, filters, chunks, redacted Errs): reading the
// mappings their clients return, JSON text, and the single-instance client managers with their
// locks and exit hooks. A store file then holds only its calls on its client and its filter form.
//
// Everything here runs with the GIL held. A manager's `_lock` is a threading.Lock: waiting for it
// releases the GIL, and it is never held across an await.
#pragma once

#include "runtime/task.hpp"

#include <nanobind/nanobind.h>

#include <initializer_list>

namespace kx::vector_stores::db {
namespace nb = nanobind;

/// `mapping.get(key, fallback)`.
nb::object get_or(nb::handle mapping, const char* key, nb::handle fallback);
/// A new dict of the mapping's entries, in order, without the text keys in `skip`.
nb::dict without_keys(nb::handle mapping, std::initializer_list<const char*> skip);
/// Raises TypeError("<what> must be a str, not <type>") unless `obj` is a str: a setting that
/// names a path, an address, a key or a collection is checked before any client work.
void require_text(nb::handle obj, const char* what);

/// `obj` when it is true, else None (an empty key means "no key").
nb::object truthy_or_none(nb::handle obj);
/// `mapping[key]` when `key in mapping`, else an invalid handle (for os.environ).
nb::object lookup_mapping(nb::handle mapping, const char* key);
/// `str(obj)`.
nb::object text_of(nb::handle obj);

/// json.dumps(obj) (", " and ": " separators, non-ASCII escaped), json.loads(text).
nb::object dumps(nb::handle obj);
nb::object loads(nb::handle text);

/// True when `name` is a plain field name: ASCII letters, digits and underscores, not starting
/// with a digit.
bool plain_name(nb::handle name);

/// True for a coroutine or any object with __await__.
bool awaitable(nb::handle obj);

/// `await obj` when obj is awaitable, else obj itself: lets a store take sync and async clients.
Task<nb::object> settle(nb::object obj);

/// True for a sized, empty `ids` (deleting nothing needs no call); false for anything else.
bool is_empty(nb::handle ids);

/// A new threading.Lock.
nb::object new_lock();

/// Holds a threading.Lock for a scope (acquire waits without the GIL).
class Locked {
  public:
    explicit Locked(nb::handle lock);
    ~Locked();
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

  private:
    nb::object lock_;
};

/// atexit.register(fn).
void at_exit(nb::handle fn);

/// The client manager class `name` in `m`: made by SingletonMeta from `ns` (methods made with
/// kx::port::method, class attributes), documented `doc`.
nb::object make_manager(nb::module_ m, const char* name, const char* doc, nb::dict ns);

/// Looks `key` up in `table` (a dict); an invalid handle when absent.
nb::object lookup(nb::handle table, nb::handle key);

} // namespace kx::vector_stores::db
