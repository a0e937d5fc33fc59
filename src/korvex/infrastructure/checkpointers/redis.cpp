// korvex.infrastructure.checkpointers.redis: RedisCheckpointer, the state of each thread as the
// value of one key (prefix + thread id) in the checkpoint encoding, with an expiry set anew by
// every save and left alone by reads. The redis client library is imported by the constructor,
// never when the module loads. Each operation sends one command through the one client and
// suspends once for its reply; nothing is caught and nothing is locked. GIL held throughout.
#include "infrastructure/checkpointers/encoding.hpp"
#include "infrastructure/kit/hosted.hpp"
#include "runtime/call.hpp"
#include "runtime/gc.hpp"
#include "runtime/module.hpp"
#include "runtime/task.hpp"

namespace kx::checkpointers {

struct RedisCheckpointer {
    nb::object redis_;  ///< the redis.asyncio client, made by the constructor, never closed
    nb::object prefix_; ///< key prefix, as given
    nb::object ttl_;    ///< expiry in seconds, as given

    /// prefix + thread id, each in its text form.
    nb::object key(nb::handle thread_id) const {
        nb::object p = nb::str(prefix_), t = nb::str(thread_id);
        PyObject* k = PyUnicode_Concat(p.ptr(), t.ptr());
        if (!k) throw nb::python_error();
        return nb::steal(k);
    }
};

namespace {

Task<nb::object> aput(nb::object client, nb::object key, nb::object ttl, nb::object state) {
    nb::bytes data = kx::checkpointers::encode(state);
    nb::object pending = kx::call_method(client, KX_ID(setex), key, ttl, data);
    co_await pending;
    co_return nb::none();
}

Task<nb::object> aget(nb::object client, nb::object key) {
    nb::object pending = kx::call_method(client, KX_ID(get), key);
    nb::object reply = co_await pending;
    if (reply.is_none()) co_return nb::none();
    co_return kx::checkpointers::decode(reply);
}

Task<nb::object> adelete(nb::object client, nb::object key) {
    nb::object pending = kx::call_method(client, KX_ID(delete), key);
    co_await pending;
    co_return nb::none();
}

} // namespace
} // namespace kx::checkpointers

KX_MODULE(korvex_infrastructure_checkpointers_redis) {
    using kx::checkpointers::RedisCheckpointer;
    using namespace nb::literals;
    namespace cp = kx::checkpointers;
    using Gc = kx::GcSlots<RedisCheckpointer, &RedisCheckpointer::redis_,
                           &RedisCheckpointer::prefix_, &RedisCheckpointer::ttl_>;
    nb::class_<RedisCheckpointer> cls(
        m, "RedisCheckpointer",
        "Redis-backed checkpointer; every save renews the key's expiry.\n\n"
        "Responsibility: encode graph state to Redis and decode it from there.\n"
        "Use: distributed and multi-process deployments.\n"
        "Pattern: Strategy",
        nb::type_slots(Gc::slots));
    cls.def(
        "__init__",
        [](RedisCheckpointer* self, nb::object url, nb::object key_prefix,
           nb::object ttl_seconds) {
            nb::module_ redis =
                kx::kit::import_client("redis.asyncio", "redis", "RedisCheckpointer");
            nb::object client = kx::call_method(redis, KX_ID(from_url), url);
            new (self) RedisCheckpointer{client, key_prefix, ttl_seconds};
        },
        "url"_a.none() = "redis://localhost:6379", "key_prefix"_a.none() = "korvex:checkpoint:",
        "ttl_seconds"_a.none() = 86400);
    cls.def_prop_ro("_redis", [](RedisCheckpointer& c) { return c.redis_; });
    cls.def_prop_ro("_prefix", [](RedisCheckpointer& c) { return c.prefix_; });
    cls.def_prop_ro("_ttl", [](RedisCheckpointer& c) { return c.ttl_; });
    cls.def(
        "_key", [](RedisCheckpointer& c, nb::object thread_id) { return c.key(thread_id); },
        "thread_id"_a.none());
    kx::def_async(
        cls, "aput",
        [](RedisCheckpointer& c, nb::object thread_id, nb::object state) {
            return cp::aput(c.redis_, c.key(thread_id), c.ttl_, std::move(state));
        },
        "thread_id"_a.none(), "state"_a.none(),
        "Store state as the checkpoint of thread_id, replacing the one before. Returns None.\n\n"
        "It expires after the checkpointer's ttl. Raises TypeError for a state that the "
        "checkpoint encoding cannot hold.");
    kx::def_async(
        cls, "aget",
        [](RedisCheckpointer& c, nb::object thread_id) {
            return cp::aget(c.redis_, c.key(thread_id));
        },
        "thread_id"_a.none(),
        "Return the state stored for thread_id, or None when none is stored.");
    kx::def_async(
        cls, "adelete",
        [](RedisCheckpointer& c, nb::object thread_id) {
            return cp::adelete(c.redis_, c.key(thread_id));
        },
        "thread_id"_a.none(),
        "Remove the checkpoint of thread_id; removing a missing one is no error. Returns None.");
    kx::set_all(m, {"RedisCheckpointer"});
}
