// korvex.infrastructure.retrievers.hybrid_retriever: HybridRetriever, a retriever made of other
// retrievers. The children run concurrently (asyncio.gather, errors kept as outcomes); their Ok
// lists are fused by reciprocal rank fusion in rank_fusion.hpp over the ids' own bytes, with no
// Python object per occurrence; only the kept chunks are rebuilt with their fused scores.
// Registered as "hybrid".
#include "domain/entities/records.hpp"
#include "infrastructure/kit/adapter.hpp"
#include "infrastructure/retrievers/rank_fusion.hpp"
#include "runtime/module.hpp"
#include "runtime/record.hpp"

#include <string>
#include <vector>

namespace kx::retrievers {
namespace {
using namespace nb::literals;

constexpr const char* kDoc =
    "Combines multiple retrievers via Reciprocal Rank Fusion (RRF).\n\n"
    "SRP: merge and deduplicate results from N retrievers. Does NOT embed or store.\n"
    "Pattern: Composite.";

/// The id of a chunk: its slot for a Chunk record, else its attribute; must be a str.
PyObject* chunk_id(PyObject* chunk, PyTypeObject* chunk_t, std::vector<nb::object>& keep) {
    PyObject* id = nullptr;
    if (Py_TYPE(chunk) == chunk_t || PyType_IsSubtype(Py_TYPE(chunk), chunk_t))
        id = kx::rec::get(chunk, kx::entities::chunk::id);
    if (!id) {
        nb::object attr = nb::getattr(nb::handle(chunk), "id");
        id = attr.ptr();
        keep.push_back(std::move(attr));
    }
    if (!PyUnicode_Check(id))
        kx::raise(PyExc_TypeError,
                  std::string("chunk id must be str, not ") + Py_TYPE(id)->tp_name);
    return id;
}

/// Scratch memory of fuse(), reused from call to call on the thread that holds the GIL. A
/// nested fusion (a chunk's own code re-entering it) takes a fresh one.
struct Scratch {
    RankFusion fusion{0.0};
    std::vector<PyObject*> chunks;
    std::vector<Fused> best;
    bool busy = false;
};

/// Steps 3 to 9 of the fusion over the children's outcomes (in their order).
nb::object fuse(nb::handle outcomes, double k, nb::handle top_k) {
    nb::object all = nb::steal(PySequence_Fast(outcomes.ptr(), "outcomes must be a sequence"));
    if (!all.is_valid()) throw nb::python_error();
    std::vector<nb::object> lists; // the Ok values, as fast sequences
    std::size_t total = 0;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(all.ptr()); ++i) {
        nb::handle outcome = PySequence_Fast_GET_ITEM(all.ptr(), i);
        if (PyExceptionInstance_Check(outcome.ptr()) || !kx::is_ok(outcome)) continue;
        nb::object list = nb::steal(
            PySequence_Fast(kx::ok_value(outcome).ptr(), "a retriever's Ok must hold a list"));
        if (!list.is_valid()) throw nb::python_error();
        total += (std::size_t)PySequence_Fast_GET_SIZE(list.ptr());
        lists.push_back(std::move(list));
    }
    static thread_local Scratch shared;
    Scratch own;
    Scratch& s = shared.busy ? own : shared;
    s.busy = true;
    struct Release {
        Scratch& s;
        ~Release() { s.busy = false; }
    } release{s};
    s.fusion.reset(k, total);
    s.chunks.clear();
    std::vector<nb::object> keep; // ids read by attribute, alive until the end
    auto* chunk_t = (PyTypeObject*)kx::entities::chunk_type();
    for (const nb::object& list : lists) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(list.ptr());
        PyObject** items = PySequence_Fast_ITEMS(list.ptr());
        for (Py_ssize_t rank = 0; rank < n; ++rank) {
            PyObject* id = chunk_id(items[rank], chunk_t, keep);
            Py_hash_t h = PyObject_Hash(id);
            if (h == -1 && PyErr_Occurred()) throw nb::python_error();
            const auto kind = (std::uint8_t)PyUnicode_KIND(id);
            std::string_view bytes((const char*)PyUnicode_DATA(id),
                                   (std::size_t)PyUnicode_GET_LENGTH(id) * kind);
            s.fusion.add(bytes, kind, (std::uint64_t)h, (std::size_t)rank);
            s.chunks.push_back(items[rank]);
        }
    }
    nb::list out;
    if (s.fusion.size() == 0) return kx::ok(out);
    s.fusion.best_into(kx::top_k_count(top_k, s.fusion.size()), s.best);
    for (const Fused& f : s.best) {
        PyObject* chunk = s.chunks[f.last];
        nb::object score = nb::steal(PyFloat_FromDouble(f.score));
        if (!score.is_valid()) throw nb::python_error();
        nb::object made = Py_TYPE(chunk) == chunk_t
                              ? kx::entities::with_score(chunk, score)
                              : nb::handle(chunk).attr("with_score")(score);
        if (PyList_Append(out.ptr(), made.ptr()) < 0) throw nb::python_error();
    }
    return kx::ok(out);
}

struct HybridRetriever : kx::kit::Retriever {
    static constexpr kx::kit::AdapterInfo info{"HybridRetriever", "hybrid", kDoc};
    nb::object retrievers_; ///< `_retrievers`, the caller's sequence itself; never replaced
    nb::object k_;          ///< `_k` as given
    double k_value_;        ///< the same as a double; 0 or more

    KX_PY_FIELDS(kx::kit::Retriever, retrievers_, k_)

    HybridRetriever(nb::object retrievers, nb::object k, double k_value)
        : retrievers_(std::move(retrievers)), k_(std::move(k)), k_value_(k_value) {}

    Task<nb::object> aretrieve(nb::object query, nb::object top_k,
                               nb::object metadata_filter) override {
        // Every child is started first (an error here reaches the caller), then all run at once;
        // an error a child raises becomes its outcome.
        nb::list calls;
        for (nb::handle child : retrievers_)
            calls.append(kx::call_method(child, KX_ID(aretrieve), query,
                                         kx::kw(KX_ID(top_k), top_k),
                                         kx::kw(KX_ID(metadata_filter), metadata_filter)));
        if (PyList_GET_SIZE(calls.ptr()) == 0) co_return kx::ok(nb::list());
        nb::object gather = kx::attr(kx::import("asyncio"), KX_ID(gather));
        nb::object gathered = gather(*nb::tuple(calls), "return_exceptions"_a = true);
        nb::object outcomes = co_await std::move(gathered);
        co_return fuse(outcomes, k_value_, top_k);
    }
};

} // namespace
} // namespace kx::retrievers

KX_MODULE(korvex_infrastructure_retrievers_hybrid_retriever) {
    using kx::retrievers::HybridRetriever;
    using namespace nb::literals;
    kx::import("korvex.domain.entities.chunk");
    auto cls = kx::kit::declare<HybridRetriever>(m);
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<HybridRetriever> v, nb::object retrievers, nb::object k) {
            double kd = PyFloat_AsDouble(k.ptr());
            if (kd == -1.0 && PyErr_Occurred()) throw nb::python_error();
            if (!(kd >= 0))
                kx::raise(PyExc_ValueError, "k must be 0 or more, got " + kx::to_text(k) + ".");
            kx::kit::construct<HybridRetriever>(v, std::move(retrievers), std::move(k), kd);
        },
        "retrievers"_a.none(), "k"_a.none() = 60);
    cls.def_static(
        "_fuse",
        [](nb::handle outcomes, nb::handle k, nb::handle top_k) {
            double kd = PyFloat_AsDouble(k.ptr());
            if (kd == -1.0 && PyErr_Occurred()) throw nb::python_error();
            return kx::retrievers::fuse(outcomes, kd, top_k);
        },
        "outcomes"_a.none(), "k"_a.none() = 60, "top_k"_a.none() = 20,
        "The fusion step alone: Ok(fused chunks) from the children's outcomes, in their order.");
    cls.def_ro("_retrievers", &HybridRetriever::retrievers_);
    cls.def_ro("_k", &HybridRetriever::k_);
}
