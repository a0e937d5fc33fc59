// korvex.infrastructure.rerankers.noop_reranker: NoOpReranker, the reranker without a model. It
// keeps the chunks whose own score reaches the threshold, orders them by that score (stable,
// best first) and cuts the list to top_n. Scores are compared with the interpreter's own
// operators, as a Python sort would; nothing is guarded, so a chunk without a comparable score
// raises. The package does not load this module; loading it registers "noop".
#include "infrastructure/kit/adapter.hpp"
#include "runtime/module.hpp"

#include <algorithm>
#include <vector>

namespace kx::rerankers {

namespace {

bool score_at_least(PyObject* score, PyObject* threshold) {
    int r = PyObject_RichCompareBool(score, threshold, Py_GE);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

constexpr const char* kDoc =
    "Pass-through reranker: keeps the chunks whose own score reaches score_threshold,\n"
    "sorted by that score, best first, and cut to top_n. Uses no model.\n\n"
    "Pattern: Null Object / Strategy.";

} // namespace

struct NoOpReranker : kx::kit::Reranker {
    static constexpr kx::kit::AdapterInfo info{"NoOpReranker", "noop", kDoc};

    NoOpReranker() = default;
    explicit NoOpReranker(nb::kwargs) {}

    Task<nb::object> arerank(nb::object query, nb::object chunks, nb::object top_n,
                             nb::object score_threshold) override {
        co_return rerank(chunks, top_n, score_threshold);
    }

    static auto rerank(nb::handle chunks_in, nb::handle top_n, nb::handle threshold) -> nb::object {
        struct Entry {
            PyObject* chunk; ///< borrowed: `kept` holds the reference
            PyObject* score; ///< borrowed: `scores` holds the reference
        };
        nb::list kept, scores;
        std::vector<Entry> entries;
        for (nb::handle chunk : chunks_in) {
            nb::object score = nb::getattr(chunk, "score");
            if (!score_at_least(score.ptr(), threshold.ptr())) continue;
            kept.append(chunk);
            scores.append(score);
            entries.push_back({chunk.ptr(), score.ptr()});
        }
        // Stable, highest score first: a goes before b only when b.score < a.score. Exact floats
        // are compared natively (a fixed answer for every pair, NaN included, which the sort
        // needs to stay within its range); any other score goes through the interpreter's own
        // list sort, which is safe whatever its comparisons answer.
        bool all_floats = std::all_of(entries.begin(), entries.end(),
                                      [](const Entry& e) { return PyFloat_CheckExact(e.score); });
        if (all_floats) {
            std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
                return PyFloat_AS_DOUBLE(b.score) < PyFloat_AS_DOUBLE(a.score);
            });
        } else {
            using namespace nb::literals;
            nb::list order;
            for (size_t i = 0; i < entries.size(); ++i)
                order.append(i);
            order.attr("sort")("key"_a = scores.attr("__getitem__"), "reverse"_a = true);
            std::vector<Entry> sorted;
            sorted.reserve(entries.size());
            for (nb::handle i : order)
                sorted.push_back(entries[nb::cast<size_t>(i)]);
            entries = std::move(sorted);
        }
        size_t n = top_k_count(top_n, entries.size());
        nb::list out;
        for (size_t i = 0; i < n; ++i)
            out.append(nb::handle(entries[i].chunk));
        return kx::ok(out);
    }
};

} // namespace kx::rerankers

KX_MODULE(korvex_infrastructure_rerankers_noop_reranker) {
    using kx::rerankers::NoOpReranker;
    auto cls = kx::kit::declare<NoOpReranker>(m);
    cls.def(nb::init<nb::kwargs>());
}
