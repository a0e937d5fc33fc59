// What the database stores (Chroma, Milvus, pgvector, Pinecone, Qdrant, Weaviate) share: the
// guard that turns a failure into Err(VectorStoreError(text)), the reading of a MetadataFilter's
// three groups for a store's own translation, the checked pairing of chunks with embeddings,
// chunk fields in and out, JSON text, and the single-instance client managers with their locks
// and exit hooks. A store file then holds only its calls on its client and its filter form.
//
// Everything here runs with the GIL held. A manager's `_lock` is a threading.Lock: waiting for it
// releases the GIL, and it is never held across an await.
#pragma once

#include "runtime/task.hpp"

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kx::vector_stores::db {
namespace nb = nanobind;

/// A failure found by a store itself; the guard returns it as Err(VectorStoreError(message)).
struct StoreFailure {
    std::string message;
};

/// Inside `catch (...)`: Err(VectorStoreError(text of the caught failure)) for an ordinary error;
/// cancellation, KeyboardInterrupt and SystemExit are rethrown. Every text of `secrets` (of four
/// characters or more) is replaced by "***" in the message.
nb::object caught_err(std::initializer_list<std::string_view> secrets = {});

/// One `key: value` entry of a filter group, in the mapping's order.
struct Condition {
    nb::object key;
    nb::object value;
};

/// The three groups of a MetadataFilter, each in its mapping's order.
struct Groups {
    std::vector<Condition> must, should, must_not;
    bool empty() const { return must.empty() && should.empty() && must_not.empty(); }
};

/// The groups of `f`, or nullopt for None.
std::optional<Groups> read_filter(nb::handle f);

/// An embedding as a list of floats for a client library: a list of exact floats as it is, any
/// other vector (a numpy row, a tuple, ints) converted; an unreadable one raises TypeError.
nb::object plain_vector(nb::handle embedding);

/// Chunks and embeddings of one write, as lists of the same length, each embedding a
/// plain_vector(); unequal lengths are a StoreFailure, raised before the store writes anything.
struct Batch {
    nb::list chunks;
    nb::list embeddings;
    size_t size() const { return nb::len(chunks); }
};
Batch read_batch(nb::handle chunks, nb::handle embeddings);

/// A chunk's fields (record fields when it is a Chunk, attributes otherwise).
nb::object chunk_id(nb::handle chunk);
nb::object chunk_content(nb::handle chunk);
nb::object chunk_document_id(nb::handle chunk);
nb::object chunk_metadata(nb::handle chunk);
/// The ids of all chunks of a batch, in order.
nb::list batch_ids(const Batch& batch);

/// A new Chunk with all five fields.
nb::object make_chunk(nb::handle id, nb::handle content, nb::handle document_id, nb::handle score,
                      nb::handle metadata);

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

/// The manager's single instance (calling the class).
nb::object instance_of(nb::module_ m, const char* name);

/// Looks `key` up in `table` (a dict); an invalid handle when absent.
nb::object lookup(nb::handle table, nb::handle key);

} // namespace kx::vector_stores::db
