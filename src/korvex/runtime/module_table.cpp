// The list of every module of the package, in start-up order. A module body is the function
// kx::mod::<dotted name with '.' as '_'>, defined in the file that mirrors the module's path.
#include "runtime/module_table.hpp"

namespace kx::mod {
// Each use forward-declares one module body as void fn(nb::module_ m) inside kx::mod, the same
// signature KX_MODULE in module.hpp gives its definition, so each table row below refers to the
// body defined in the module's own file. If the two signatures differed, this name would declare a
// different overload that nothing defines, and linking would fail. The macro is undefined after
// the last use so it does not leak into code that includes this file. The order of these
// declarations has no effect; only the order of the table rows matters.
#define KX_DECLARE(fn) void fn(nb::module_ m);
// A function name is the module's dotted name with every '.' replaced by '_'. For example,
// "korvex.domain.entities.chunk" gives korvex_domain_entities_chunk, and "korvex._testing_records"
// gives korvex__testing_records, with a double underscore because that segment starts with '_'.
// The mapping can merge names: "a.b_c" and "a.b.c" would both give a_b_c. Two modules must
// therefore never map to the same function name, or the declarations and definitions would
// collide.
KX_DECLARE(korvex)
KX_DECLARE(korvex_shared)
KX_DECLARE(korvex_shared_errors)
KX_DECLARE(korvex_shared_result)
KX_DECLARE(korvex_shared_events)
KX_DECLARE(korvex_shared_registry)
KX_DECLARE(korvex_shared_singleton)
KX_DECLARE(korvex__testing)
KX_DECLARE(korvex__testing_records)
KX_DECLARE(korvex_domain)
KX_DECLARE(korvex_domain_entities)
KX_DECLARE(korvex_domain_entities_chunk)
KX_DECLARE(korvex_domain_entities_document)
KX_DECLARE(korvex_domain_entities_query)
KX_DECLARE(korvex_domain_entities_config)
KX_DECLARE(korvex_domain_entities_response)
KX_DECLARE(korvex_domain_entities_prompt)
KX_DECLARE(korvex_domain_entities_route)
KX_DECLARE(korvex_domain_entities_reranker_config)
KX_DECLARE(korvex_domain_interfaces)
KX_DECLARE(korvex_domain_interfaces_llm)
KX_DECLARE(korvex_domain_interfaces_embedder)
KX_DECLARE(korvex_domain_interfaces_vector_store)
KX_DECLARE(korvex_domain_interfaces_reranker)
KX_DECLARE(korvex_domain_interfaces_chunker)
KX_DECLARE(korvex_domain_interfaces_retriever)
KX_DECLARE(korvex_domain_interfaces_prompt_registry)
KX_DECLARE(korvex_domain_interfaces_graph)
KX_DECLARE(korvex__testing_domain)
KX_DECLARE(korvex_application)
KX_DECLARE(korvex_application_graph)
KX_DECLARE(korvex_application_graph_builder)
KX_DECLARE(korvex_application_graph_channels)
KX_DECLARE(korvex_application_graph_compiled)
KX_DECLARE(korvex_application_graph_edges)
KX_DECLARE(korvex_application_graph_node)
KX_DECLARE(korvex_application_graph_state)
KX_DECLARE(korvex_infrastructure)
KX_DECLARE(korvex_infrastructure_vector_stores)
KX_DECLARE(korvex_infrastructure_vector_stores_in_memory)
KX_DECLARE(korvex_infrastructure_vector_stores_qdrant)
KX_DECLARE(korvex_infrastructure_vector_stores_chroma)
KX_DECLARE(korvex_infrastructure_vector_stores_pinecone)
KX_DECLARE(korvex_infrastructure_vector_stores_weaviate)
KX_DECLARE(korvex_infrastructure_vector_stores_milvus)
KX_DECLARE(korvex_infrastructure_vector_stores_pgvector)
KX_DECLARE(korvex_infrastructure_retrievers)
KX_DECLARE(korvex_infrastructure_retrievers_vector_retriever)
KX_DECLARE(korvex_infrastructure_rerankers)
KX_DECLARE(korvex_infrastructure_rerankers_noop_reranker)
KX_DECLARE(korvex_infrastructure_prompts)
KX_DECLARE(korvex_infrastructure_prompts_in_memory_registry)
KX_DECLARE(korvex_infrastructure_checkpointers)
KX_DECLARE(korvex_infrastructure_checkpointers_memory)
KX_DECLARE(korvex_infrastructure_chunkers)
KX_DECLARE(korvex_infrastructure_chunkers_text_chunker)
KX_DECLARE(korvex_application_pipeline)
KX_DECLARE(korvex_application_pipeline_builder)
KX_DECLARE(korvex_application_stages)
KX_DECLARE(korvex_application_stages_retriever)
KX_DECLARE(korvex_application_stages_reranker)
KX_DECLARE(korvex_application_stages_generator)
KX_DECLARE(korvex_application_stages_prompt_loader)
KX_DECLARE(korvex_application_stages_parallel)
KX_DECLARE(korvex_application_stages_aggregator)
KX_DECLARE(korvex_application_routing)
KX_DECLARE(korvex_application_routing_llm_router)
KX_DECLARE(korvex_application_routing_base)
KX_DECLARE(korvex_application_reranker_helper)
KX_DECLARE(korvex_application_agents)
KX_DECLARE(korvex_application_agents_rag_agent)
KX_DECLARE(korvex_application_agents_rag_agent_builder)
KX_DECLARE(korvex_application_factories)
KX_DECLARE(korvex_application_indexer)
KX_DECLARE(korvex_infrastructure_llm_providers)
KX_DECLARE(korvex_infrastructure_embedders)
KX_DECLARE(korvex_infrastructure_llm_providers_fallback)
KX_DECLARE(korvex_infrastructure_llm_providers_openai_provider)
KX_DECLARE(korvex_infrastructure_llm_providers_llama_cpp)
KX_DECLARE(korvex_infrastructure_llm_providers_hf_pipeline)
KX_DECLARE(korvex_infrastructure_llm_providers_openai_compatible)
KX_DECLARE(korvex_infrastructure_llm_providers_anthropic_provider)
KX_DECLARE(korvex_infrastructure_llm_providers_gemini)
KX_DECLARE(korvex_infrastructure_llm_providers_azure)
KX_DECLARE(korvex_infrastructure_llm_providers_bedrock)
KX_DECLARE(korvex_infrastructure_llm_providers_groq)
KX_DECLARE(korvex_infrastructure_llm_providers_together)
KX_DECLARE(korvex_infrastructure_llm_providers_deepseek)
KX_DECLARE(korvex_infrastructure_llm_providers_mistral)
KX_DECLARE(korvex_infrastructure_llm_providers_fireworks)
KX_DECLARE(korvex_infrastructure_llm_providers_perplexity)
KX_DECLARE(korvex_infrastructure_llm_providers_openrouter)
KX_DECLARE(korvex_infrastructure_llm_providers_xai)
KX_DECLARE(korvex_infrastructure_llm_providers_ollama)
KX_DECLARE(korvex_infrastructure_llm_providers_vllm)
KX_DECLARE(korvex_infrastructure_llm_providers_lmstudio)
KX_DECLARE(korvex_infrastructure_embedders_sentence_transformer)
KX_DECLARE(korvex_infrastructure_rerankers_cross_encoder)
KX_DECLARE(korvex_infrastructure_embedders_openai_embedder)
KX_DECLARE(korvex_infrastructure_embedders_cohere_embedder)
KX_DECLARE(korvex_infrastructure_embedders_huggingface_embedder)
KX_DECLARE(korvex_infrastructure_embedders_ollama_embedder)
KX_DECLARE(korvex_infrastructure_cache)
KX_DECLARE(korvex_infrastructure_cache_cached_embedder)
KX_DECLARE(korvex_infrastructure_cache_cached_prompt_registry)
KX_DECLARE(korvex_infrastructure_retrievers_hybrid_retriever)
KX_DECLARE(korvex_infrastructure_retrievers_tavily_retriever)
KX_DECLARE(korvex_infrastructure_rerankers_cohere_reranker)
KX_DECLARE(korvex_infrastructure_prompts_file_registry)
KX_DECLARE(korvex_infrastructure_prompts_langsmith_registry)
KX_DECLARE(korvex_infrastructure_checkpointers_sqlite)
KX_DECLARE(korvex_infrastructure_checkpointers_redis)
KX_DECLARE(korvex_infrastructure_tracing)
KX_DECLARE(korvex_infrastructure_tracing_langsmith_tracer)
#undef KX_DECLARE
} // namespace kx::mod

namespace kx {

// Returns a view of a function-local static array. The array is built once, on the first call, and
// lives until the program ends, so the span stays valid after the function returns. Each row gives
// the dotted name, whether the module is a package, whether it is eager, and its body. In this
// table each package row comes before the rows of its submodules. Only "korvex" is eager. To add a
// module, add a KX_DECLARE above, add a row here at its place in start-up order after its package,
// and define the body with KX_MODULE.
std::span<const ModuleEntry> module_table() {
    using namespace kx::mod;
    // name, package, eager, body
    static const ModuleEntry table[] = {
        {"korvex", true, true, korvex},
        {"korvex.shared", true, false, korvex_shared},
        {"korvex.shared.errors", false, false, korvex_shared_errors},
        {"korvex.shared.result", false, false, korvex_shared_result},
        {"korvex.shared.events", false, false, korvex_shared_events},
        {"korvex.shared.registry", false, false, korvex_shared_registry},
        {"korvex.shared.singleton", false, false, korvex_shared_singleton},
        {"korvex._testing", false, false, korvex__testing},
        {"korvex._testing_records", false, false, korvex__testing_records},
        {"korvex.domain", true, false, korvex_domain},
        {"korvex.domain.entities", true, false, korvex_domain_entities},
        {"korvex.domain.entities.chunk", false, false, korvex_domain_entities_chunk},
        {"korvex.domain.entities.document", false, false, korvex_domain_entities_document},
        {"korvex.domain.entities.query", false, false, korvex_domain_entities_query},
        {"korvex.domain.entities.config", false, false, korvex_domain_entities_config},
        {"korvex.domain.entities.response", false, false, korvex_domain_entities_response},
        {"korvex.domain.entities.prompt", false, false, korvex_domain_entities_prompt},
        {"korvex.domain.entities.route", false, false, korvex_domain_entities_route},
        {"korvex.domain.entities.reranker_config", false, false,
         korvex_domain_entities_reranker_config},
        {"korvex.domain.interfaces", true, false, korvex_domain_interfaces},
        {"korvex.domain.interfaces.llm", false, false, korvex_domain_interfaces_llm},
        {"korvex.domain.interfaces.embedder", false, false, korvex_domain_interfaces_embedder},
        {"korvex.domain.interfaces.vector_store", false, false,
         korvex_domain_interfaces_vector_store},
        {"korvex.domain.interfaces.reranker", false, false, korvex_domain_interfaces_reranker},
        {"korvex.domain.interfaces.chunker", false, false, korvex_domain_interfaces_chunker},
        {"korvex.domain.interfaces.retriever", false, false, korvex_domain_interfaces_retriever},
        {"korvex.domain.interfaces.prompt_registry", false, false,
         korvex_domain_interfaces_prompt_registry},
        {"korvex.domain.interfaces.graph", false, false, korvex_domain_interfaces_graph},
        {"korvex._testing_domain", false, false, korvex__testing_domain},
        {"korvex.application", true, false, korvex_application},
        {"korvex.application.graph", true, false, korvex_application_graph},
        {"korvex.application.graph.builder", false, false, korvex_application_graph_builder},
        {"korvex.application.graph.channels", false, false, korvex_application_graph_channels},
        {"korvex.application.graph.compiled", false, false, korvex_application_graph_compiled},
        {"korvex.application.graph.edges", false, false, korvex_application_graph_edges},
        {"korvex.application.graph.node", false, false, korvex_application_graph_node},
        {"korvex.application.graph.state", false, false, korvex_application_graph_state},
        {"korvex.infrastructure", true, false, korvex_infrastructure},
        {"korvex.infrastructure.vector_stores", true, false, korvex_infrastructure_vector_stores},
        {"korvex.infrastructure.vector_stores.in_memory", false, false,
         korvex_infrastructure_vector_stores_in_memory},
        {"korvex.infrastructure.vector_stores.qdrant", false, false,
         korvex_infrastructure_vector_stores_qdrant},
        {"korvex.infrastructure.vector_stores.chroma", false, false,
         korvex_infrastructure_vector_stores_chroma},
        {"korvex.infrastructure.vector_stores.pinecone", false, false,
         korvex_infrastructure_vector_stores_pinecone},
        {"korvex.infrastructure.vector_stores.weaviate", false, false,
         korvex_infrastructure_vector_stores_weaviate},
        {"korvex.infrastructure.vector_stores.milvus", false, false,
         korvex_infrastructure_vector_stores_milvus},
        {"korvex.infrastructure.vector_stores.pgvector", false, false,
         korvex_infrastructure_vector_stores_pgvector},
        {"korvex.infrastructure.retrievers", true, false, korvex_infrastructure_retrievers},
        {"korvex.infrastructure.retrievers.vector_retriever", false, false,
         korvex_infrastructure_retrievers_vector_retriever},
        {"korvex.infrastructure.rerankers", true, false, korvex_infrastructure_rerankers},
        {"korvex.infrastructure.rerankers.noop_reranker", false, false,
         korvex_infrastructure_rerankers_noop_reranker},
        {"korvex.infrastructure.prompts", true, false, korvex_infrastructure_prompts},
        {"korvex.infrastructure.prompts.in_memory_registry", false, false,
         korvex_infrastructure_prompts_in_memory_registry},
        {"korvex.infrastructure.checkpointers", true, false, korvex_infrastructure_checkpointers},
        {"korvex.infrastructure.checkpointers.memory", false, false,
         korvex_infrastructure_checkpointers_memory},
        {"korvex.infrastructure.chunkers", true, false, korvex_infrastructure_chunkers},
        {"korvex.infrastructure.chunkers.text_chunker", false, false,
         korvex_infrastructure_chunkers_text_chunker},
        {"korvex.application.pipeline", true, false, korvex_application_pipeline},
        {"korvex.application.pipeline.builder", false, false, korvex_application_pipeline_builder},
        {"korvex.application.stages", true, false, korvex_application_stages},
        {"korvex.application.stages.retriever", false, false, korvex_application_stages_retriever},
        {"korvex.application.stages.reranker", false, false, korvex_application_stages_reranker},
        {"korvex.application.stages.generator", false, false, korvex_application_stages_generator},
        {"korvex.application.stages.prompt_loader", false, false, korvex_application_stages_prompt_loader},
        {"korvex.application.stages.parallel", false, false, korvex_application_stages_parallel},
        {"korvex.application.stages.aggregator", false, false, korvex_application_stages_aggregator},
        {"korvex.application.routing", true, false, korvex_application_routing},
        {"korvex.application.routing.llm_router", false, false, korvex_application_routing_llm_router},
        {"korvex.application.routing.base", false, false, korvex_application_routing_base},
        {"korvex.application.reranker_helper", false, false, korvex_application_reranker_helper},
        {"korvex.application.agents", true, false, korvex_application_agents},
        {"korvex.application.agents.rag_agent", false, false, korvex_application_agents_rag_agent},
        {"korvex.application.agents.rag_agent_builder", false, false, korvex_application_agents_rag_agent_builder},
        {"korvex.application.factories", false, false, korvex_application_factories},
        {"korvex.application.indexer", false, false, korvex_application_indexer},
        {"korvex.infrastructure.llm_providers", true, false, korvex_infrastructure_llm_providers},
        {"korvex.infrastructure.embedders", true, false, korvex_infrastructure_embedders},
        {"korvex.infrastructure.llm_providers.fallback", false, false,
         korvex_infrastructure_llm_providers_fallback},
        {"korvex.infrastructure.llm_providers.openai_provider", false, false,
         korvex_infrastructure_llm_providers_openai_provider},
        {"korvex.infrastructure.llm_providers.llama_cpp", false, false,
         korvex_infrastructure_llm_providers_llama_cpp},
        {"korvex.infrastructure.llm_providers.hf_pipeline", false, false,
         korvex_infrastructure_llm_providers_hf_pipeline},
        {"korvex.infrastructure.llm_providers.openai_compatible", false, false,
         korvex_infrastructure_llm_providers_openai_compatible},
        {"korvex.infrastructure.llm_providers.anthropic_provider", false, false,
         korvex_infrastructure_llm_providers_anthropic_provider},
        {"korvex.infrastructure.llm_providers.gemini", false, false,
         korvex_infrastructure_llm_providers_gemini},
        {"korvex.infrastructure.llm_providers.azure", false, false,
         korvex_infrastructure_llm_providers_azure},
        {"korvex.infrastructure.llm_providers.bedrock", false, false,
         korvex_infrastructure_llm_providers_bedrock},
        {"korvex.infrastructure.llm_providers.groq", false, false,
         korvex_infrastructure_llm_providers_groq},
        {"korvex.infrastructure.llm_providers.together", false, false,
         korvex_infrastructure_llm_providers_together},
        {"korvex.infrastructure.llm_providers.deepseek", false, false,
         korvex_infrastructure_llm_providers_deepseek},
        {"korvex.infrastructure.llm_providers.mistral", false, false,
         korvex_infrastructure_llm_providers_mistral},
        {"korvex.infrastructure.llm_providers.fireworks", false, false,
         korvex_infrastructure_llm_providers_fireworks},
        {"korvex.infrastructure.llm_providers.perplexity", false, false,
         korvex_infrastructure_llm_providers_perplexity},
        {"korvex.infrastructure.llm_providers.openrouter", false, false,
         korvex_infrastructure_llm_providers_openrouter},
        {"korvex.infrastructure.llm_providers.xai", false, false,
         korvex_infrastructure_llm_providers_xai},
        {"korvex.infrastructure.llm_providers.ollama", false, false,
         korvex_infrastructure_llm_providers_ollama},
        {"korvex.infrastructure.llm_providers.vllm", false, false,
         korvex_infrastructure_llm_providers_vllm},
        {"korvex.infrastructure.llm_providers.lmstudio", false, false,
         korvex_infrastructure_llm_providers_lmstudio},
        {"korvex.infrastructure.embedders.sentence_transformer", false, false,
         korvex_infrastructure_embedders_sentence_transformer},
        {"korvex.infrastructure.rerankers.cross_encoder", false, false,
         korvex_infrastructure_rerankers_cross_encoder},
        {"korvex.infrastructure.embedders.openai_embedder", false, false,
         korvex_infrastructure_embedders_openai_embedder},
        {"korvex.infrastructure.embedders.cohere_embedder", false, false,
         korvex_infrastructure_embedders_cohere_embedder},
        {"korvex.infrastructure.embedders.huggingface_embedder", false, false,
         korvex_infrastructure_embedders_huggingface_embedder},
        {"korvex.infrastructure.embedders.ollama_embedder", false, false,
         korvex_infrastructure_embedders_ollama_embedder},
        {"korvex.infrastructure.cache", true, false, korvex_infrastructure_cache},
        {"korvex.infrastructure.cache.cached_embedder", false, false,
         korvex_infrastructure_cache_cached_embedder},
        {"korvex.infrastructure.cache.cached_prompt_registry", false, false,
         korvex_infrastructure_cache_cached_prompt_registry},
        {"korvex.infrastructure.retrievers.hybrid_retriever", false, false,
         korvex_infrastructure_retrievers_hybrid_retriever},
        {"korvex.infrastructure.retrievers.tavily_retriever", false, false,
         korvex_infrastructure_retrievers_tavily_retriever},
        {"korvex.infrastructure.rerankers.cohere_reranker", false, false,
         korvex_infrastructure_rerankers_cohere_reranker},
        {"korvex.infrastructure.prompts.file_registry", false, false,
         korvex_infrastructure_prompts_file_registry},
        {"korvex.infrastructure.prompts.langsmith_registry", false, false,
         korvex_infrastructure_prompts_langsmith_registry},
        {"korvex.infrastructure.checkpointers.sqlite", false, false,
         korvex_infrastructure_checkpointers_sqlite},
        {"korvex.infrastructure.checkpointers.redis", false, false,
         korvex_infrastructure_checkpointers_redis},
        {"korvex.infrastructure.tracing", true, false, korvex_infrastructure_tracing},
        {"korvex.infrastructure.tracing.langsmith_tracer", false, false,
         korvex_infrastructure_tracing_langsmith_tracer},
    };
    // The static array converts to std::span<const ModuleEntry>, and the span's length is taken
    // from the number of rows in the initialiser. Adding or removing a row therefore needs no
    // count to be updated anywhere. The static storage is what makes returning the view sound: a
    // plain local array would be destroyed at return and leave the span dangling.
    return table;
}

} // namespace kx
