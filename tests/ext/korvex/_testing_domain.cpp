// korvex._testing_domain: hidden probes for the tests of the domain model. The functions call the
// ports from C++ (through the virtuals, as the library's own callers do) and the builders of
// records.hpp; the small adapters are C++ classes derived from each port with the bind helpers
// of its header, one of them with a trampoline so that Python may subclass it.
#include "domain/entities/records.hpp"
#include "domain/interfaces/chunker.hpp"
#include "domain/interfaces/embedder.hpp"
#include "domain/interfaces/graph.hpp"
#include "domain/interfaces/llm.hpp"
#include "domain/interfaces/reranker.hpp"
#include "domain/interfaces/retriever.hpp"
#include "domain/interfaces/vector_store.hpp"
#include "runtime/module.hpp"

namespace kx::testing_domain {
namespace {
using namespace kx::interfaces;
using namespace nb::literals;

// ---- callers: each awaits the port's virtual, as a stage or a retriever of the library does.

Task<nb::object> run_node(nb::object node, nb::object state) {
    co_return co_await nb::cast<BaseNode&>(node).run(state);
}
/// Steps `node` `times` times, each run's result the next one's state, as the graph loop does.
Task<nb::object> run_node_times(nb::object node, nb::object state, int times) {
    BaseNode& port = nb::cast<BaseNode&>(node);
    for (int i = 0; i < times; ++i)
        state = co_await port.run(state);
    co_return state;
}
Task<nb::object> route(nb::object router, nb::object state) {
    co_return co_await nb::cast<BaseRouter&>(router).route(state);
}
Task<nb::object> ainvoke(nb::object llm, nb::object messages, nb::kwargs kwargs) {
    co_return co_await nb::cast<BaseLLMProvider&>(llm).ainvoke(messages, kwargs);
}
/// Iterates the provider's stream in C++ and gives the pieces as a list.
Task<nb::object> collect_stream(nb::object llm, nb::object messages, nb::kwargs kwargs) {
    nb::object stream = nb::cast<BaseLLMProvider&>(llm).astream(messages, kwargs);
    nb::list pieces;
    while (std::optional<nb::object> piece = co_await kx::anext(stream))
        pieces.append(*piece);
    co_return pieces;
}
Task<nb::object> embed_query(nb::object embedder, nb::object text) {
    co_return co_await nb::cast<BaseEmbedder&>(embedder).embed_query(text);
}
Task<nb::object> embed_documents(nb::object embedder, nb::object texts) {
    co_return co_await nb::cast<BaseEmbedder&>(embedder).embed_documents(texts);
}
Task<nb::object> similarity_search(nb::object store, nb::object embedding, nb::object top_k,
                                   nb::object metadata_filter) {
    co_return co_await nb::cast<VectorStoreAdapter&>(store).asimilarity_search(embedding, top_k,
                                                                               metadata_filter);
}
Task<nb::object> add_chunks(nb::object store, nb::object chunks, nb::object embeddings) {
    co_return co_await nb::cast<VectorStoreAdapter&>(store).aadd_chunks(chunks, embeddings);
}
Task<nb::object> delete_ids(nb::object store, nb::object ids) {
    co_return co_await nb::cast<VectorStoreAdapter&>(store).adelete(ids);
}
Task<nb::object> retrieve(nb::object retriever, nb::object query, nb::object top_k,
                          nb::object metadata_filter) {
    co_return co_await nb::cast<BaseRetriever&>(retriever).aretrieve(query, top_k, metadata_filter);
}
Task<nb::object> rerank(nb::object reranker, nb::object query, nb::object chunks, nb::object top_n,
                        nb::object score_threshold) {
    co_return co_await nb::cast<BaseReranker&>(reranker).arerank(query, chunks, top_n,
                                                                 score_threshold);
}
nb::object chunk(nb::object chunker, nb::object document) {
    return nb::cast<BaseChunker&>(chunker).chunk(document);
}

// ---- C++ adapters, one per port.

/// Gives ("node", state).
struct TupleNode final : BaseNode {
    Task<nb::object> run(nb::object state) override { co_return nb::make_tuple("node", state); }
};

/// Gives the state back unchanged (the cheapest node, for the benchmarks).
struct SameNode final : BaseNode {
    Task<nb::object> run(nb::object state) override { co_return state; }
};

/// Gives the text form of the state.
struct TextRouter final : BaseRouter {
    Task<nb::object> route(nb::object state) override { co_return nb::str(state); }
};

/// The "content" of the last message of a chat message list.
nb::object last_content(nb::handle messages) {
    nb::list list = nb::list(messages);
    return list[list.size() - 1]["content"];
}

/// Answers with the content of the last message and streams it word by word.
struct EchoProvider final : BaseLLMProvider {
    Task<nb::object> ainvoke(nb::object messages, nb::kwargs kwargs) override {
        co_return nb::make_tuple(last_content(messages), kwargs);
    }
    nb::object astream(nb::object messages, nb::kwargs) override {
        return nb::cast(words(last_content(messages)));
    }
    static AsyncGen<nb::object> words(nb::object text) {
        for (nb::handle w : text.attr("split")())
            co_yield nb::borrow(w);
    }
};

/// Embeds a text as [length]; documents one by one.
struct LengthEmbedder final : BaseEmbedder {
    Task<nb::object> embed_query(nb::object text) override {
        nb::list v;
        v.append(nb::float_(double(nb::len(text))));
        co_return v;
    }
    Task<nb::object> embed_documents(nb::object texts) override {
        nb::list out;
        for (nb::handle t : texts)
            out.append(co_await embed_query(nb::borrow(t)));
        co_return out;
    }
};

/// Records its calls: the search gives its arguments back, adding gives the chunk ids.
struct EchoStore final : VectorStoreAdapter {
    Task<nb::object> asimilarity_search(nb::object embedding, nb::object top_k,
                                        nb::object metadata_filter) override {
        co_return nb::make_tuple(embedding, top_k, metadata_filter);
    }
    Task<nb::object> aadd_chunks(nb::object chunks, nb::object embeddings) override {
        nb::list ids;
        for (nb::handle c : chunks)
            ids.append(c.attr("id"));
        co_return ids;
    }
    Task<nb::object> adelete(nb::object ids) override { co_return nb::none(); }
};

/// Gives its arguments back, tagged "cpp"; Python may subclass it (it has a trampoline).
struct EchoRetriever : BaseRetriever {
    Task<nb::object> aretrieve(nb::object query, nb::object top_k,
                               nb::object metadata_filter) override {
        co_return nb::make_tuple("cpp", query, top_k, metadata_filter);
    }
};

/// Keeps the first top_n chunks and gives them back with their arguments.
struct EchoReranker final : BaseReranker {
    Task<nb::object> arerank(nb::object query, nb::object chunks, nb::object top_n,
                             nb::object score_threshold) override {
        co_return nb::make_tuple(query, chunks, top_n, score_threshold);
    }
};

/// Splits a document's content on blanks, one chunk per word.
struct WordChunker final : BaseChunker {
    nb::object chunk(nb::object document) override {
        nb::list out;
        nb::object id = document.attr("id");
        for (nb::handle w : document.attr("content").attr("split")())
            out.append(kx::entities::make_chunk(nb::str("{}-{}").format(id, out.size()), w, id));
        return out;
    }
};

} // namespace
} // namespace kx::testing_domain

KX_MODULE(korvex__testing_domain) {
    using namespace kx::testing_domain;
    using namespace kx::interfaces;
    using namespace nb::literals;
    kx::import("korvex.domain");

    kx::def_async(m, "run_node", &run_node, "node"_a, "state"_a.none());
    kx::def_async(m, "run_node_times", &run_node_times, "node"_a, "state"_a.none(), "times"_a);
    kx::def_async(m, "route", &route, "router"_a, "state"_a.none());
    kx::def_async(m, "ainvoke", &ainvoke, "llm"_a, "messages"_a.none(), "kwargs"_a);
    kx::def_async(m, "collect_stream", &collect_stream, "llm"_a, "messages"_a.none(), "kwargs"_a);
    kx::def_async(m, "embed_query", &embed_query, "embedder"_a, "text"_a.none());
    kx::def_async(m, "embed_documents", &embed_documents, "embedder"_a, "texts"_a.none());
    kx::def_async(m, "similarity_search", &similarity_search, "store"_a, "embedding"_a.none(),
                  "top_k"_a.none() = 20, "metadata_filter"_a.none() = nb::none());
    kx::def_async(m, "add_chunks", &add_chunks, "store"_a, "chunks"_a.none(),
                  "embeddings"_a.none());
    kx::def_async(m, "delete", &delete_ids, "store"_a, "ids"_a.none());
    kx::def_async(m, "retrieve", &retrieve, "retriever"_a, "query"_a.none(), "top_k"_a.none() = 20,
                  "metadata_filter"_a.none() = nb::none());
    kx::def_async(m, "rerank", &rerank, "reranker"_a, "query"_a.none(), "chunks"_a.none(),
                  "top_n"_a.none(), "score_threshold"_a.none() = 0.0);
    m.def("chunk", &chunk, "chunker"_a, "document"_a.none());

    m.def(
        "make_chunk",
        [](nb::object id, nb::object content, nb::object document_id) {
            return kx::entities::make_chunk(id, content, document_id);
        },
        "id"_a.none(), "content"_a.none(), "document_id"_a.none());
    m.def("with_score", &kx::entities::with_score, "chunk"_a, "score"_a.none());
    m.def("output_mode", &kx::entities::output_mode, "member"_a);

    nb::class_<TupleNode, BaseNode> node(m, "TupleNode", nb::is_final());
    node.def(nb::init<>());
    bind_node(node);
    nb::class_<SameNode, BaseNode> same(m, "SameNode", nb::is_final());
    same.def(nb::init<>());
    bind_node(same);
    nb::class_<TextRouter, BaseRouter> router(m, "TextRouter", nb::is_final());
    router.def(nb::init<>());
    bind_router(router);
    nb::class_<EchoProvider, BaseLLMProvider> llm(m, "EchoProvider", nb::is_final());
    llm.def(nb::init<>());
    bind_llm_provider(llm);
    nb::class_<LengthEmbedder, BaseEmbedder> embedder(m, "LengthEmbedder", nb::is_final());
    embedder.def(nb::init<>());
    bind_embedder(embedder);
    nb::class_<EchoStore, VectorStoreAdapter> store(m, "EchoStore", nb::is_final());
    store.def(nb::init<>());
    bind_vector_store(store);
    nb::class_<EchoRetriever, BaseRetriever, RetrieverTrampoline<EchoRetriever>> retriever(
        m, "EchoRetriever");
    retriever.def(nb::init<>());
    bind_retriever(retriever);
    nb::class_<EchoReranker, BaseReranker> reranker(m, "EchoReranker", nb::is_final());
    reranker.def(nb::init<>());
    bind_reranker(reranker);
    nb::class_<WordChunker, BaseChunker> chunker(m, "WordChunker", nb::is_final());
    chunker.def(nb::init<>());
    bind_chunker(chunker);
}
