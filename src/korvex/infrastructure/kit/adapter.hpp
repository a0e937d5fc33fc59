// The adapter kit's core: what every adapter of a nominal port shares. An adapter is a C++ class
// derived from its kit base (kx::kit::Store, kx::kit::Reranker, ...), which names the port, its
// error class and the configuration options the adapter accepts and ignores. It lists the
// Python objects it holds with KX_PY_FIELDS, and its module declares it in one line:
//
//   struct NoOpReranker final : kx::kit::Reranker {
//       static constexpr kx::kit::AdapterInfo info{"NoOpReranker", "noop", kDoc};
//       Task<nb::object> arerank(nb::object query, nb::object chunks, nb::object top_n,
//                                nb::object score_threshold) override;
//   };
//   KX_MODULE(korvex_infrastructure_rerankers_noop_reranker) {
//       auto cls = kx::kit::declare<NoOpReranker>(m);   // class, GC, operations, registry, __all__
//       kx::kit::def_init<NoOpReranker>(cls);           // NoOpReranker(*, model="", api_key="")
//   }
//
// declare() binds the class under info.name with the port's trampoline (so Python may subclass
// it and override any operation), GC traversal and clearing of every field named in
// KX_PY_FIELDS, the port's operations bound to the class's own bodies (names, defaults and
// documentation come from the port), the registration under info.registry in the port's
// registry (none when it is nullptr) and the class name appended to the module's __all__.
// Everything here runs with the GIL held, at module load.
#pragma once

#include "domain/interfaces/chunker.hpp"
#include "domain/interfaces/embedder.hpp"
#include "domain/interfaces/llm.hpp"
#include "domain/interfaces/reranker.hpp"
#include "domain/interfaces/retriever.hpp"
#include "domain/interfaces/vector_store.hpp"
#include "runtime/call.hpp"
#include "runtime/failure.hpp"
#include "runtime/module_table.hpp"
#include "shared/errors.hpp"
#include "shared/registry.hpp"
#include "shared/result.hpp"

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

namespace kx::kit {
namespace nb = nanobind;

/// What declare() needs to know of an adapter class.
struct AdapterInfo {
    const char* name;     ///< the Python class name
    const char* registry; ///< registered under this name in the port's registry; nullptr: not
    const char* doc;      ///< the class docstring
};

/// Lists the Python objects a class holds, for GC traversal and clearing: `Parent` is the class
/// it derives from (a kit base or another adapter), whose fields are visited first. Fields may
/// be nb::object (cleared to None), nb::list / nb::dict / nb::tuple (cleared to a new empty one)
/// or std::vector of those.
#define KX_PY_FIELDS(Parent, ...)                                                                 \
    template <class Visit> void visit_py(Visit&& visit_) {                                        \
        Parent::visit_py(visit_);                                                                  \
        ::kx::kit::detail::visit_all(visit_, __VA_ARGS__);                                         \
    }

namespace detail {
template <class V, class... F> void visit_all(V& v, F&... fields) { (v(fields), ...); }

/// Visits with Py_VISIT semantics; stops at the first non-zero answer.
struct Traverse {
    visitproc visit;
    void* arg;
    int result = 0;
    void operator()(nb::handle h) {
        if (!result && h.ptr()) result = visit(h.ptr(), arg);
    }
    template <class T> void operator()(std::vector<T>& items) {
        for (auto& i : items) (*this)(i);
    }
};

/// Drops every held object; a typed container becomes a new empty one.
struct Clear {
    template <class T>
        requires std::is_base_of_v<nb::handle, T>
    void operator()(T& o) {
        if constexpr (std::is_same_v<T, nb::object>)
            o = nb::none();
        else
            o = T();
    }
    template <class T> void operator()(std::vector<T>& items) { items.clear(); }
};
} // namespace detail

/// tp_traverse / tp_clear of an adapter class `T` from its KX_PY_FIELDS.
template <class T> struct GcSlots {
    static int traverse(PyObject* self, visitproc visit, void* arg) {
        Py_VISIT(Py_TYPE(self));
        if (!nb::inst_ready(self)) return 0;
        detail::Traverse t{visit, arg};
        nb::inst_ptr<T>(self)->visit_py(t);
        return t.result;
    }
    static int clear(PyObject* self) {
        if (!nb::inst_ready(self)) return 0;
        detail::Clear c;
        T* p = nb::inst_ptr<T>(self);
        p->visit_py(c);
        if constexpr (requires { p->gc_cleared(); }) p->gc_cleared(); // native state to match
        return 0;
    }
    static inline PyType_Slot slots[] = {{Py_tp_traverse, (void*)&traverse},
                                         {Py_tp_clear, (void*)&clear},
                                         {0, nullptr}};
};

/// What the kit knows of each nominal port: its module, trampoline, operation binder,
/// registry, error class and the options a configuration document passes to every adapter of it.
template <class Port> struct PortTraits;

template <> struct PortTraits<interfaces::VectorStoreAdapter> {
    static constexpr const char* module = "korvex.domain.interfaces.vector_store";
    template <class T> using Trampoline = interfaces::VectorStoreTrampoline<T>;
    template <class C> static void bind(C& cls) { interfaces::bind_vector_store(cls); }
    static constexpr nb::object (*registry)() = &kx::registry::vector_store;
    static PyObject* error() { return errors::VectorStoreError; }
    static constexpr const char* config[2] = {"collection", "url"};
};
template <> struct PortTraits<interfaces::BaseReranker> {
    static constexpr const char* module = "korvex.domain.interfaces.reranker";
    template <class T> using Trampoline = interfaces::RerankerTrampoline<T>;
    template <class C> static void bind(C& cls) { interfaces::bind_reranker(cls); }
    static constexpr nb::object (*registry)() = &kx::registry::reranker;
    static PyObject* error() { return errors::RerankError; }
    static constexpr const char* config[2] = {"model", "api_key"};
};
template <> struct PortTraits<interfaces::BaseLLMProvider> {
    static constexpr const char* module = "korvex.domain.interfaces.llm";
    template <class T> using Trampoline = interfaces::LLMProviderTrampoline<T>;
    template <class C> static void bind(C& cls) { interfaces::bind_llm_provider(cls); }
    static constexpr nb::object (*registry)() = &kx::registry::llm;
    static PyObject* error() { return errors::GenerationError; }
    static constexpr const char* config[2] = {"model", "api_key"};
};
template <> struct PortTraits<interfaces::BaseEmbedder> {
    static constexpr const char* module = "korvex.domain.interfaces.embedder";
    template <class T> using Trampoline = interfaces::EmbedderTrampoline<T>;
    template <class C> static void bind(C& cls) { interfaces::bind_embedder(cls); }
    static constexpr nb::object (*registry)() = &kx::registry::embedder;
    static PyObject* error() { return errors::EmbeddingError; }
    static constexpr const char* config[2] = {"model", "api_key"};
};
template <> struct PortTraits<interfaces::BaseRetriever> {
    static constexpr const char* module = "korvex.domain.interfaces.retriever";
    template <class T> using Trampoline = interfaces::RetrieverTrampoline<T>;
    template <class C> static void bind(C& cls) { interfaces::bind_retriever(cls); }
    static constexpr nb::object (*registry)() = &kx::registry::retriever;
    static PyObject* error() { return errors::RetrievalError; }
    static constexpr const char* config[2] = {"model", "api_key"};
};
template <> struct PortTraits<interfaces::BaseChunker> {
    static constexpr const char* module = "korvex.domain.interfaces.chunker";
    template <class T> using Trampoline = interfaces::ChunkerTrampoline<T>;
    template <class C> static void bind(C& cls) { interfaces::bind_chunker(cls); }
    static constexpr nb::object (*registry)() = &kx::registry::chunker;
    static PyObject* error() { return errors::ChunkingError; }
    static constexpr const char* config[2] = {"model", "api_key"};
};

/// The root of every kit base: the port `P` and what follows from it.
template <class P> struct AdapterBase : P {
    using Port = P;
    /// The port's error class (VectorStoreError for a store, ...).
    static PyObject* error() { return PortTraits<P>::error(); }
    /// Err(<port's error>(str(failure))) for a caught error or a failed Outcome. Functions:
    /// each call makes a new result, and nothing is kept.
    static auto port_err(nb::handle failure) -> nb::object {
        return kx::port_err(error(), failure);
    }
    static auto port_err(const Outcome& failed) -> nb::object {
        return kx::port_err(error(), failed);
    }
    static auto port_err(std::string_view text) -> nb::object {
        return kx::port_err(error(), text);
    }
    /// `[:top_k]` as a count (see kx::top_k_count).
    static size_t top_k_count(nb::handle top_k, size_t count) {
        return kx::top_k_count(top_k, count);
    }
    template <class V> void visit_py(V&&) {}
};

/// Kit bases of the in-process adapters of each port (hosted and model kits build on these).
using Store = AdapterBase<interfaces::VectorStoreAdapter>;
using Reranker = AdapterBase<interfaces::BaseReranker>;
using LLM = AdapterBase<interfaces::BaseLLMProvider>;
using Embedder = AdapterBase<interfaces::BaseEmbedder>;
using Retriever = AdapterBase<interfaces::BaseRetriever>;
using Chunker = AdapterBase<interfaces::BaseChunker>;

/// `embed_query` of an embedder with no single-text call of its own: the first vector of
/// `embedder.embed_documents([text])`, called virtually, so a Python subclass's override of
/// embed_documents is the one used. Ok(vector), or the batch's Err as it came.
Task<nb::object> embed_query_by_batch(interfaces::BaseEmbedder& embedder, nb::object text);

namespace detail {
/// Appends `name` to `m.__all__`, making the list when the module has none yet.
void append_all(nb::module_ m, const char* name);
} // namespace detail

/// Declares the adapter class `T` in module `m` (see the file comment). `Bound` is the nearest
/// class bound for Python that `T` derives from: the port itself, or another adapter (a vendor
/// derived from OpenAIProvider). `extra` goes to nb::class_ (nb::dynamic_attr(), ...).
template <class T, class Bound = typename T::Port, class... Extra>
auto declare(nb::module_ m, const Extra&... extra) {
    using Port = typename T::Port;
    using Traits = PortTraits<Port>;
    using Alias = typename Traits::template Trampoline<T>;
    kx::import(Traits::module);
    nb::class_<T, Bound, Alias> cls(m, T::info.name, T::info.doc,
                                    nb::type_slots(GcSlots<T>::slots), extra...);
    Traits::bind(cls);
    if (T::info.registry) Traits::registry().attr("register")(T::info.registry, cls);
    detail::append_all(m, T::info.name);
    return cls;
}

/// In a bound `__init__` (nb::pointer_and_handle<T> v): builds `T` in the instance's storage, or
/// its trampoline when the instance belongs to a Python subclass.
template <class T, class... A> void construct(nb::pointer_and_handle<T> v, A&&... a) {
    using Alias = typename PortTraits<typename T::Port>::template Trampoline<T>;
    if ((PyObject*)Py_TYPE(v.h.ptr()) == nb::type<T>().ptr())
        new (v.p) T(std::forward<A>(a)...);
    else
        new ((Alias*)v.p) Alias(std::forward<A>(a)...);
}

/// Binds `__init__(self, <args of A...>, *, <config options>="")`: the constructor `T(A...)`
/// with the arguments described by `args` (nb::arg(...) annotations, one per A), plus the two
/// options a configuration document passes to every adapter of the port (`model`, `api_key`;
/// `collection`, `url` for stores), accepted and ignored.
template <class T, class... A, class Cls, class... Args> void def_init(Cls& cls, Args&&... args) {
    using Traits = PortTraits<typename T::Port>;
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<T> v, A... a, nb::object, nb::object) {
            construct<T>(v, std::move(a)...);
        },
        std::forward<Args>(args)..., nb::kw_only(), nb::arg(Traits::config[0]).none() = "",
        nb::arg(Traits::config[1]).none() = "");
}

} // namespace kx::kit
