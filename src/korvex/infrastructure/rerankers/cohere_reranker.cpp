// korvex.infrastructure.rerankers.cohere_reranker: CohereReranker, chunks reordered by Cohere's
// hosted rerank service (cohere.AsyncClientV2, built by the constructor and held for the
// reranker's life). One request per call carries every chunk's content; the hits come back in
// the service's order, each chunk rebuilt with its relevance score, those below the threshold
// dropped. A hit index outside the chunk list (negative included), a failed request or an
// unreadable reply returns Err(RerankError). Registered as "cohere".
#include "application/wire.hpp"
#include "domain/entities/records.hpp"
#include "domain/interfaces/reranker.hpp"
#include "infrastructure/hosted.hpp"
#include "infrastructure/overridable.hpp"
#include "runtime/module.hpp"
#include "shared/errors.hpp"
#include "shared/registry.hpp"

#include <string>

namespace kx::rerankers {
namespace {
namespace nb = nanobind;
using namespace nb::literals;

struct CohereReranker : kx::interfaces::BaseReranker {
    nb::object model_;  ///< `_model`, sent with every request; fixed at construction
    nb::object client_; ///< `_client`, the AsyncClientV2 owned by this reranker; never closed

    CohereReranker(nb::object model, nb::object client)
        : model_(std::move(model)), client_(std::move(client)) {}

    Task<nb::object> arerank(nb::object query, nb::object chunks, nb::object top_n,
                             nb::object score_threshold) override {
        return rerank(client_, model_, std::move(query), std::move(chunks), std::move(top_n),
                      std::move(score_threshold));
    }

    /// The chunks of the hits at or above the threshold, in the hits' order.
    static nb::object ranked(nb::handle reply, nb::handle items, nb::handle threshold) {
        const Py_ssize_t count = PyList_GET_SIZE(items.ptr());
        nb::list out;
        for (nb::handle hit : reply.attr("results")) {
            nb::object score = hit.attr("relevance_score");
            Py_ssize_t index = PyNumber_AsSsize_t(nb::object(hit.attr("index")).ptr(),
                                                  PyExc_IndexError);
            if (index == -1 && PyErr_Occurred()) throw nb::python_error();
            int keep = PyObject_RichCompareBool(score.ptr(), threshold.ptr(), Py_GE);
            if (keep < 0) throw nb::python_error();
            if (index < 0 || index >= count)
                kx::raise(PyExc_IndexError, "Rerank hit index " + std::to_string(index) +
                                                " is outside the " + std::to_string(count) +
                                                " chunks sent.");
            if (!keep) continue;
            nb::handle chunk = PyList_GET_ITEM(items.ptr(), index);
            if (Py_TYPE(chunk.ptr()) == (PyTypeObject*)kx::entities::chunk_type())
                out.append(kx::entities::with_score(chunk, score));
            else
                out.append(chunk.attr("with_score")(score));
        }
        return kx::ok(out);
    }

    static Task<nb::object> rerank(nb::object client, nb::object model, nb::object query,
                                   nb::object chunks, nb::object top_n,
                                   nb::object score_threshold) {
        kx::errors::load();
        nb::object items, call;
        nb::object failed = kx::infrastructure::guarded(kx::errors::RerankError, [&] {
            items = nb::steal(PySequence_List(chunks.ptr()));
            if (!items.is_valid()) throw nb::python_error();
            nb::list documents;
            for (nb::handle c : items) documents.append(c.attr("content"));
            call = client.attr("rerank")("query"_a = query, "documents"_a = documents,
                                         "model"_a = model, "top_n"_a = top_n);
            return nb::object();
        });
        if (failed.is_valid()) co_return failed;
        kx::infrastructure::Outcome reply = co_await kx::infrastructure::attempt(std::move(call));
        if (!reply) co_return kx::infrastructure::err_from(kx::errors::RerankError, reply.error);
        co_return kx::infrastructure::guarded(kx::errors::RerankError, [&] {
            return ranked(reply.value, items, score_threshold);
        });
    }
};

using Gc = kx::application::GcSlots<CohereReranker, &CohereReranker::model_, &CohereReranker::client_>;

} // namespace
} // namespace kx::rerankers

KX_MODULE(korvex_infrastructure_rerankers_cohere_reranker) {
    using namespace kx::rerankers;
    using namespace nb::literals;
    using Reranker = CohereReranker;
    using Alias = kx::infrastructure::OverridableReranker<Reranker>;
    kx::import("korvex.domain.interfaces.reranker");
    kx::import("korvex.domain.entities.chunk");

    nb::class_<Reranker, kx::interfaces::BaseReranker, Alias> cls(
        m, "CohereReranker",
        "Reranker over Cohere's hosted rerank API.\n"
        "SRP: re-orders chunks by the service's relevance scores. Does NOT retrieve.\n"
        "Pattern: Adapter.",
        nb::type_slots(Gc::slots));
    cls.attr("DEFAULT_MODEL") = "rerank-english-v3.0";
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<Reranker> v, nb::object model, nb::object api_key, nb::kwargs) {
            nb::object client = kx::infrastructure::cohere_client(api_key, "CohereReranker");
            nb::object chosen = kx::infrastructure::model_or_default(v.h, model);
            kx::infrastructure::construct<Reranker, Alias>(v, std::move(chosen), std::move(client));
        },
        "model"_a.none() = "", "api_key"_a.none() = "", "kwargs"_a);
    cls.def_ro("_model", &Reranker::model_);
    cls.def_ro("_client", &Reranker::client_);
    kx::interfaces::bind_reranker(cls);
    kx::registry::reranker().attr("register")("cohere", cls);
    kx::set_all(m, {"CohereReranker"});
}
