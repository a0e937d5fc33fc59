// korvex.infrastructure.cache.cached_embedder: CachedEmbedder, a decorator that keeps the
// vectors its inner embedder returned, keyed by the SHA-256 of each text, in a native table
// (embed_cache.hpp) holding one strong reference per vector and nothing else per entry. A
// fresh hit is answered without awaiting anything; misses go to the inner embedder in one call.
// Stamps are readings of time.monotonic(), looked up at each read. The table is touched only
// on the event loop's thread, with the GIL held; no lock.
#include "infrastructure/cache/embed_cache.hpp"
#include "infrastructure/kit/adapter.hpp"
#include "runtime/module.hpp"

#include <string>
#include <vector>

namespace kx::cache {
namespace {
using namespace nb::literals;

constexpr const char* kDoc =
    "Decorator that caches embeddings in memory, keyed by the SHA-256 of each text.\n\n"
    "SRP: caching layer only. Does NOT compute embeddings; delegates to the inner embedder.\n"
    "Pattern: Decorator.\n"
    "ttl_seconds=0 keeps entries forever, which suits embedding models whose output for a\n"
    "text never changes.";

/// time.monotonic(), looked up at every call so that a replaced clock is seen.
double monotonic() {
    static PyObject* time_module = nullptr; // leaked on purpose: kept for the process
    if (!time_module) time_module = kx::import("time").release().ptr();
    nb::object reading = nb::handle(time_module).attr("monotonic")();
    double v = PyFloat_AsDouble(reading.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

/// The digest of `text`'s UTF-8 bytes. Raises TypeError for a non-str and UnicodeEncodeError
/// for a str that UTF-8 cannot encode (lone surrogates), as str.encode() does.
Digest key_of(nb::handle text) {
    if (!PyUnicode_Check(text.ptr()))
        kx::raise(PyExc_TypeError, std::string("text must be str, not ") +
                                       Py_TYPE(text.ptr())->tp_name);
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!p) throw nb::python_error();
    return sha256(std::string_view(p, (size_t)n));
}

nb::object hex_of(const Digest& d) {
    char out[64];
    to_hex(d, out);
    return nb::steal(PyUnicode_FromStringAndSize(out, 64));
}

struct CachedEmbedder : kx::kit::Embedder {
    static constexpr kx::kit::AdapterInfo info{"CachedEmbedder", nullptr, kDoc};
    nb::object inner_;    ///< `_inner`, the wrapped embedder; never replaced or closed
    nb::object ttl_obj_;  ///< `_ttl` as given
    double ttl_;          ///< the same as a double; 0 or less: entries never expire
    nb::object max_obj_;  ///< `_max_size` as given
    std::size_t max_size_; ///< at least 1
    /// The entries; each value is a strong reference (PyObject*) to a vector, released when
    /// the entry is replaced, evicted or cleared.
    EmbedCache table_;

    CachedEmbedder(nb::object inner, nb::object ttl, double ttl_value, nb::object max_obj,
                   std::size_t max_size)
        : inner_(std::move(inner)), ttl_obj_(std::move(ttl)), ttl_(ttl_value),
          max_obj_(std::move(max_obj)), max_size_(max_size) {}
    ~CachedEmbedder() { release(table_.clear()); }

    /// GC: the inner embedder, the parameters and every cached vector.
    template <class Visit> void visit_py(Visit&& visit) {
        kx::kit::Embedder::visit_py(visit);
        kx::kit::detail::visit_all(visit, inner_, ttl_obj_, max_obj_);
        table_.for_each_value([&](EmbedCache::Value v) {
            nb::handle vector(reinterpret_cast<PyObject*>(v));
            visit(vector);
        });
    }
    /// After a GC clear: the vectors go as well.
    void gc_cleared() { release(table_.clear()); }

    static void release(EmbedCache::Value v) { Py_XDECREF(reinterpret_cast<PyObject*>(v)); }
    static void release(const std::vector<EmbedCache::Value>& vs) {
        for (auto v : vs) release(v);
    }

    bool is_fresh(double stored_at) const {
        if (ttl_ <= 0) return true;
        return monotonic() - stored_at < ttl_;
    }

    void evict_if_needed() { release(table_.evict_if_needed(max_size_)); }

    /// Evicts if needed, then stores `vector` under `key` with a new clock reading.
    void put(const Digest& key, nb::handle vector) {
        evict_if_needed();
        const double now = monotonic();
        auto value = reinterpret_cast<EmbedCache::Value>(vector.inc_ref().ptr());
        release(table_.store(key, value, now));
    }

    /// The vector of a fresh entry (borrowed), or nullptr.
    PyObject* fresh(const Digest& key) const {
        const EmbedCache::Entry* e = table_.find(key);
        if (!e || !is_fresh(e->stamp)) return nullptr;
        return reinterpret_cast<PyObject*>(e->value);
    }

    Task<nb::object> embed_query(nb::object text) override {
        return query(this, inner_, std::move(text));
    }

    Task<nb::object> embed_documents(nb::object texts) override {
        return documents(this, inner_, std::move(texts));
    }

    /// A fresh hit completes at its first step, without suspending.
    static Task<nb::object> query(CachedEmbedder* self, nb::object inner, nb::object text) {
        const Digest key = key_of(text);
        if (PyObject* hit = self->fresh(key)) co_return kx::ok(hit);
        nb::object result = co_await inner.attr("embed_query")(text);
        if (kx::is_ok(result)) self->put(key, kx::ok_value(result));
        co_return result;
    }

    static Task<nb::object> documents(CachedEmbedder* self, nb::object inner, nb::object texts) {
        nb::object items = nb::steal(PySequence_List(texts.ptr()));
        if (!items.is_valid()) throw nb::python_error();
        const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        std::vector<Digest> keys;
        keys.reserve((size_t)n);
        for (Py_ssize_t i = 0; i < n; ++i) keys.push_back(key_of(PyList_GET_ITEM(items.ptr(), i)));

        nb::object slots = nb::steal(PyList_New(n));
        if (!slots.is_valid()) throw nb::python_error();
        std::vector<Py_ssize_t> missing;
        nb::list missing_texts;
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (PyObject* hit = self->fresh(keys[(size_t)i])) {
                PyList_SET_ITEM(slots.ptr(), i, nb::handle(hit).inc_ref().ptr());
            } else {
                PyList_SET_ITEM(slots.ptr(), i, nb::none().release().ptr());
                missing.push_back(i);
                missing_texts.append(nb::handle(PyList_GET_ITEM(items.ptr(), i)));
            }
        }
        if (missing.empty()) co_return kx::ok(slots);

        nb::object result = co_await inner.attr("embed_documents")(missing_texts);
        if (!kx::is_ok(result)) co_return result;
        nb::object vectors = nb::steal(
            PySequence_Fast(kx::ok_value(result).ptr(), "embed_documents must give a list"));
        if (!vectors.is_valid()) throw nb::python_error();
        const Py_ssize_t got = PySequence_Fast_GET_SIZE(vectors.ptr());
        if (got != (Py_ssize_t)missing.size()) {
            std::string text = "Inner embedder returned " + std::to_string(got) + " vectors for " +
                               std::to_string(missing.size()) + " texts.";
            co_return kx::err(kx::make_error(kx::errors::EmbeddingError, text));
        }
        for (size_t j = 0; j < missing.size(); ++j) {
            nb::handle vector = PySequence_Fast_GET_ITEM(vectors.ptr(), (Py_ssize_t)j);
            self->put(keys[(size_t)missing[j]], vector);
            if (PyList_SetItem(slots.ptr(), missing[j], vector.inc_ref().ptr()) < 0)
                throw nb::python_error();
        }
        co_return kx::ok(slots);
    }
};

} // namespace
} // namespace kx::cache

KX_MODULE(korvex_infrastructure_cache_cached_embedder) {
    using namespace kx::cache;
    using namespace nb::literals;
    auto cls = kx::kit::declare<CachedEmbedder>(m);
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<CachedEmbedder> v, nb::object inner, nb::object ttl_seconds,
           nb::object max_size) {
            double ttl = PyFloat_AsDouble(ttl_seconds.ptr());
            if (ttl == -1.0 && PyErr_Occurred()) throw nb::python_error();
            Py_ssize_t cap = PyNumber_AsSsize_t(max_size.ptr(), PyExc_OverflowError);
            if (cap == -1 && PyErr_Occurred()) throw nb::python_error();
            if (cap < 1)
                kx::raise(PyExc_ValueError,
                          "max_size must be at least 1, got " + std::to_string(cap) + ".");
            kx::kit::construct<CachedEmbedder>(v, std::move(inner),
                                                          std::move(ttl_seconds), ttl,
                                                          std::move(max_size), (size_t)cap);
        },
        "inner"_a.none(), "ttl_seconds"_a.none() = 0, "max_size"_a.none() = 10000);
    cls.def_ro("_inner", &CachedEmbedder::inner_);
    cls.def_ro("_ttl", &CachedEmbedder::ttl_obj_);
    cls.def_ro("_max_size", &CachedEmbedder::max_obj_);
    cls.def_prop_ro(
        "_cache",
        [](CachedEmbedder& c) {
            nb::dict out;
            c.table_.for_each_in_order([&](const Digest& key, const EmbedCache::Entry& e) {
                out[hex_of(key)] = nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(e.value)),
                                                  e.stamp);
            });
            return out;
        },
        "A snapshot of the entries in insertion order: key -> (vector, stored_at).");
    cls.def("_key", [](CachedEmbedder&, nb::handle text) { return hex_of(key_of(text)); },
            "text"_a.none());
    cls.def(
        "_is_fresh",
        [](CachedEmbedder& c, nb::handle stored_at) {
            double v = PyFloat_AsDouble(stored_at.ptr());
            if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
            return c.is_fresh(v);
        },
        "stored_at"_a.none());
    cls.def("_evict_if_needed", [](CachedEmbedder& c) { c.evict_if_needed(); });
    cls.def("cache_size", [](CachedEmbedder& c) { return c.table_.size(); },
            "Number of cached entries, stale ones included.");
    cls.def("clear_cache", [](CachedEmbedder& c) { CachedEmbedder::release(c.table_.clear()); },
            "Remove every cached entry.");
}
