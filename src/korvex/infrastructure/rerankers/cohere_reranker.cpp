// korvex.infrastructure.rerankers.cohere_reranker: CohereReranker, chunks reordered by Cohere's
// hosted rerank service (cohere.AsyncClientV2, built by the constructor and held for the
// reranker's life). One request per call carries every chunk's content; the hits come back in
// the service's order, each chunk rebuilt with its relevance score, those below the threshold
// dropped. A hit index outside the chunk list (negative included), a failed request or an
// unreadable reply returns Err(RerankError). Registered as "cohere".
#include "domain/entities/records.hpp"
#include "infrastructure/hosted.hpp"
#include "infrastructure/kit/hosted.hpp"
#include "runtime/module.hpp"

#include <string>

namespace kx::rerankers {
namespace {
using namespace nb::literals;

constexpr const char* kDoc = "Reranker over Cohere's hosted rerank API.\n"
                             "SRP: re-orders chunks by the service's relevance scores. Does NOT "
                             "retrieve.\n"
                             "Pattern: Adapter.";

/// The chunks of the hits at or above the threshold, in the hits' order.
nb::object ranked(nb::handle reply, nb::handle items, nb::handle threshold) {
    const Py_ssize_t count = PyList_GET_SIZE(items.ptr());
    auto* chunk_t = (PyTypeObject*)kx::entities::chunk_type();
    nb::list out;
    for (nb::handle hit : kx::attr(reply, KX_ID(results))) {
        nb::object score = kx::attr(hit, KX_ID(relevance_score));
        nb::object position = kx::attr(hit, KX_ID(index));
        Py_ssize_t index = PyNumber_AsSsize_t(position.ptr(), PyExc_IndexError);
        if (index == -1 && PyErr_Occurred()) throw nb::python_error();
        int keep = PyObject_RichCompareBool(score.ptr(), threshold.ptr(), Py_GE);
        if (keep < 0) throw nb::python_error();
        if (index < 0 || index >= count)
            kx::raise(PyExc_IndexError, "Rerank hit index " + std::to_string(index) +
                                            " is outside the " + std::to_string(count) +
                                            " chunks sent.");
        if (!keep) continue;
        nb::handle chunk = PyList_GET_ITEM(items.ptr(), index);
        out.append(Py_TYPE(chunk.ptr()) == chunk_t
                       ? kx::entities::with_score(chunk, score)
                       : kx::call_method(chunk, KX_ID(with_score), score));
    }
    return out;
}

struct CohereReranker : kx::kit::HostedReranker {
    static constexpr kx::kit::AdapterInfo info{"CohereReranker", "cohere", kDoc};
    nb::object model_; ///< `_model`, sent with every request; fixed at construction

    KX_PY_FIELDS(kx::kit::HostedReranker, model_)

    CohereReranker(nb::object model, nb::object client, kx::kit::Secrets secrets)
        : model_(std::move(model)) {
        client_ = std::move(client);
        secrets_ = std::move(secrets);
    }

    Task<nb::object> arerank(nb::object query, nb::object chunks, nb::object top_n,
                             nb::object score_threshold) override {
        nb::object items;
        auto send = [&] {
            items = nb::steal(PySequence_List(chunks.ptr()));
            if (!items.is_valid()) throw nb::python_error();
            nb::list documents;
            for (nb::handle c : items) documents.append(kx::attr(c, KX_ID(content)));
            return kx::call_method(client_, KX_ID(rerank), kx::kw(KX_ID(query), query),
                                   kx::kw(KX_ID(documents), documents),
                                   kx::kw(KX_ID(model), model_), kx::kw(KX_ID(top_n), top_n));
        };
        kx::Outcome reply = co_await kx::attempt(send);
        if (!reply) co_return port_err(reply);
        auto read = [&] { return ranked(*reply, items, score_threshold); };
        kx::Outcome out = kx::capture(read);
        if (!out) co_return port_err(out);
        co_return kx::ok(*out);
    }
};

} // namespace
} // namespace kx::rerankers

KX_MODULE(korvex_infrastructure_rerankers_cohere_reranker) {
    using kx::rerankers::CohereReranker;
    using namespace nb::literals;
    kx::import("korvex.domain.entities.chunk");
    auto cls = kx::kit::declare<CohereReranker>(m);
    cls.attr("DEFAULT_MODEL") = "rerank-english-v3.0";
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<CohereReranker> v, nb::object model, nb::object api_key,
           nb::kwargs) {
            nb::object client = kx::infrastructure::cohere_client(api_key, "CohereReranker");
            nb::object chosen = kx::infrastructure::model_or_default(v.h, model);
            kx::kit::construct<CohereReranker>(v, std::move(chosen), std::move(client),
                                               kx::kit::Secrets{api_key});
        },
        "model"_a.none() = "", "api_key"_a.none() = "", "kwargs"_a);
    cls.def_ro("_model", &CohereReranker::model_);
    cls.def_ro("_client", &CohereReranker::client_);
}
