// korvex.infrastructure.retrievers.tavily_retriever: TavilyRetriever, chunks fresh from the web
// through Tavily Search, and _TavilyClientManager, the process-wide holder of one
// tavily.AsyncTavilyClient per API key (a SingletonMeta class; its table has no lock and is
// filled only while a retriever is constructed). Every search result becomes a chunk with a new
// random id; failures return Err(RetrievalError("Tavily search failed: ...")). Loaded only by
// the application; registered as "tavily" when it is.
#include "domain/entities/records.hpp"
#include "infrastructure/hosted.hpp"
#include "infrastructure/kit/hosted.hpp"
#include "runtime/class_ref.hpp"
#include "runtime/module.hpp"
#include "runtime/port.hpp"

#include <string>

namespace kx::retrievers {
namespace {
using namespace nb::literals;

// Passed as the adapter's doc text in info.
constexpr const char* kDoc =
    "Retrieves fresh chunks from the web via Tavily Search.\n\n"
    "SRP: web search as a drop-in alternative to VectorRetriever. Does NOT embed or rerank.\n"
    "Use it as the web-search branch of an orchestrated graph, for questions the vector\n"
    "store cannot answer. Chunk metadata carries 'url', 'title' and source='web'.\n"
    "Pattern: Adapter (Tavily client) + Strategy (BaseRetriever).";

// Both refs name this module. The module body sets collections.abc.Mapping and the manager class
// into them before any instance is constructed.
kx::ClassRef g_manager{"korvex.infrastructure.retrievers.tavily_retriever"}; ///< _TavilyClientManager
kx::ClassRef g_mapping{"korvex.infrastructure.retrievers.tavily_retriever"}; ///< collections.abc.Mapping

// Returns value unchanged when it is a Mapping instance. An isinstance failure is rethrown. Any
// other type raises TypeError naming `what` and the type, e.g. "a search result must be a mapping,
// not list".
nb::handle as_mapping(nb::handle value, const char* what) {
    int r = PyObject_IsInstance(value.ptr(), g_mapping.get());
    if (r < 0) throw nb::python_error();
    if (!r)
        kx::raise(PyExc_TypeError, std::string(what) + " must be a mapping, not " +
                                       Py_TYPE(value.ptr())->tp_name);
    return value;
}

/// A result's score as a float: numbers by value, texts parsed as decimals, nothing else.
nb::object score_of(nb::handle value) {
    // Texts go through PyFloat_FromString, so "0.8" gives 0.8 and an unparsable text raises
    // ValueError. int, float and any type with a float or index slot go through PyNumber_Float,
    // which includes bool as an int subclass. A null result here means Python already set the
    // error.
    PyObject* f = nullptr;
    if (PyUnicode_Check(value.ptr()))
        f = PyFloat_FromString(value.ptr());
    else if (PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()) ||
             (Py_TYPE(value.ptr())->tp_as_number &&
              (Py_TYPE(value.ptr())->tp_as_number->nb_float ||
               Py_TYPE(value.ptr())->tp_as_number->nb_index)))
        f = PyNumber_Float(value.ptr());
    else
        kx::raise(PyExc_TypeError, std::string("score must be a number or a numeric text, not ") +
                                       Py_TYPE(value.ptr())->tp_name);
    if (!f) throw nb::python_error();
    return nb::steal(f);
}

/// One web chunk from one search result.
nb::object web_chunk(nb::handle result) {
    // Every field falls back to a default, so a result lacking them still becomes a chunk with
    // empty content and url and a score of 0.0.
    nb::object get = as_mapping(result, "a search result").attr("get");
    unsigned char random[16];
    // A new version-4 id is made from 16 random bytes on each call, so the same page found twice
    // gets two different ids.
    kx::random_bytes(random, 16);
    nb::object id = kx::uuid4_text(random);
    nb::object content = get("content", "");
    // url is passed twice: as make_chunk's third argument and under metadata "url".
    nb::object url = get("url", "");
    nb::object score = score_of(get("score", 0.0));
    nb::dict metadata;
    metadata["title"] = get("title", "");
    metadata["url"] = url;
    metadata["source"] = "web";
    return kx::entities::make_chunk(id, content, url, score, metadata);
}

/// _TavilyClientManager.get: the client of `api_key`, made on first use.
nb::object manager_get(nb::handle self, nb::object api_key) {
    nb::object clients = self.attr("_clients");
    // The reference is borrowed. Non-null is a hit, null with an error set is a failure, and null
    // without one is a miss.
    PyObject* found = PyDict_GetItemWithError(clients.ptr(), api_key.ptr());
    if (found) return nb::borrow(found);
    if (PyErr_Occurred()) throw nb::python_error();
    // The tavily package is imported only on a miss, never when this module loads.
    nb::object cls =
        kx::kit::import_entry("tavily", "AsyncTavilyClient", "tavily-python", "TavilyRetriever");
    nb::object client =
        kx::call(cls, kx::kw(KX_ID(api_key), kx::infrastructure::key_or_none(api_key)));
    // The client is stored only after construction succeeded, so a failing constructor leaves no
    // entry and the next call tries again.
    if (PyDict_SetItem(clients.ptr(), api_key.ptr(), client.ptr()) < 0) throw nb::python_error();
    return client;
}

struct TavilyRetriever : kx::kit::HostedRetriever {
    static constexpr kx::kit::AdapterInfo info{"TavilyRetriever", "tavily", kDoc};
    nb::object search_depth_;    ///< `_search_depth`, sent unchanged
    nb::object include_domains_; ///< `_include_domains`, the caller's list itself, or None

    KX_PY_FIELDS(kx::kit::HostedRetriever, search_depth_, include_domains_)

    TavilyRetriever(nb::object client, nb::object depth, nb::object domains,
                    kx::kit::Secrets secrets)
        : search_depth_(std::move(depth)), include_domains_(std::move(domains)) {
        // client_ and secrets_ belong to the base, so they are assigned in the body rather than in
        // the initializer list.
        client_ = std::move(client);
        secrets_ = std::move(secrets);
    }

    /// Err(RetrievalError("Tavily search failed: <text>")), the key taken out of the text.
    nb::object search_failed(nb::handle failure) const {
        return kx::port_err(error(), "Tavily search failed: " + secrets_.text_of(failure));
    }

    // top_k is sent as max_results; the metadata filter is never sent.
    Task<nb::object> aretrieve(nb::object query, nb::object top_k,
                               nb::object /*metadata_filter: not used*/) override {
        auto send = [&] {
            return kx::call_method(client_, KX_ID(search), query,
                                   kx::kw(KX_ID(max_results), top_k),
                                   kx::kw(KX_ID(search_depth), search_depth_),
                                   kx::kw(KX_ID(include_domains), include_domains_));
        };
        // A failed call yields a false Outcome, and its error becomes the Err text.
        kx::Outcome reply = co_await kx::attempt(send);
        if (!reply) co_return search_failed(reply.error);
        // The reply must be a mapping. A missing "results" key gives an empty list, so the result
        // is Ok([]).
        auto read = [&] {
            nb::object get = kx::attr(as_mapping(*reply, "the search reply"), KX_ID(get));
            nb::object results = kx::call(get, "results", nb::list());
            nb::list chunks;
            for (nb::handle r : results) chunks.append(web_chunk(r));
            return chunks;
        };
        // Any failure while converting turns the whole call into Err, such as one result that is
        // not a mapping or has a bad score. No partial list is returned.
        kx::Outcome chunks = kx::capture(read);
        if (!chunks) co_return search_failed(chunks.error);
        co_return kx::ok(*chunks);
    }
};

} // namespace
} // namespace kx::retrievers

KX_MODULE(korvex_infrastructure_retrievers_tavily_retriever) {
    using namespace kx::retrievers;
    using namespace nb::literals;
    kx::import("korvex.domain.entities.chunk");
    // Set before the class is declared, since as_mapping reads it for every reply and every
    // result.
    g_mapping.set(nb::object(kx::import("collections.abc").attr("Mapping")).ptr());

    nb::object meta = kx::import("korvex.shared.singleton").attr("SingletonMeta");
    nb::dict ns;
    ns["__module__"] = "korvex.infrastructure.retrievers.tavily_retriever";
    ns["__qualname__"] = "_TavilyClientManager";
    ns["__doc__"] = "One Tavily client per api_key, shared across all retriever instances.";
    ns["_clients"] = nb::dict();
    ns["get"] = kx::port::method("get", &manager_get, "api_key"_a.none());
    // SingletonMeta builds the class with no bases from this namespace. _clients lives in the
    // class namespace, so one dict serves every get call in the process.
    nb::object manager = meta("_TavilyClientManager", nb::tuple(), ns);
    m.attr("_TavilyClientManager") = manager;
    g_manager.set(manager.ptr());

    auto cls = kx::kit::declare<TavilyRetriever>(m);
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<TavilyRetriever> v, nb::object api_key, nb::object search_depth,
           nb::object include_domains, nb::kwargs) {
            // An api_key that given() rejects falls back to the TAVILY_API_KEY environment
            // variable, or to "" when it is unset.
            nb::object key =
                kx::infrastructure::given(api_key)
                    ? api_key
                    : kx::call(kx::attr(kx::attr(kx::import("os"), KX_ID(environ)), KX_ID(get)),
                               "TAVILY_API_KEY", "");
            // Calling the manager class and then get(key) gives the client shared by every
            // retriever constructed with that key.
            nb::object client = kx::call_method(kx::call(nb::handle(g_manager.get())), KX_ID(get), key);
            // Secrets holds the resolved key, the one search_failed strips from failure texts.
            kx::kit::construct<TavilyRetriever>(v, std::move(client), std::move(search_depth),
                                                std::move(include_domains),
                                                kx::kit::Secrets{key});
        },
        "api_key"_a.none() = "", "search_depth"_a.none() = "basic",
        "include_domains"_a.none() = nb::none(), "kwargs"_a);
    // Read-only attributes exposing the stored client, depth and domains objects.
    cls.def_ro("_client", &TavilyRetriever::client_);
    cls.def_ro("_search_depth", &TavilyRetriever::search_depth_);
    cls.def_ro("_include_domains", &TavilyRetriever::include_domains_);
}
