"""What `import korvex` loads, what it leaves for later, and what it registers."""
import json
import subprocess
import sys

import korvex

LAZY = [
    "korvex.infrastructure.cache",
    "korvex.infrastructure.cache.cached_embedder",
    "korvex.infrastructure.cache.cached_prompt_registry",
    "korvex.infrastructure.retrievers.tavily_retriever",
    "korvex.infrastructure.rerankers.noop_reranker",
    "korvex.infrastructure.tracing",
    "korvex.infrastructure.tracing.langsmith_tracer",
    "korvex.application.reranker_helper",
    "korvex.application.routing.base",
]
"""The modules that start-up leaves for the application to import."""

EAGER = [
    "korvex.shared", "korvex.shared.errors", "korvex.shared.events", "korvex.shared.result",
    "korvex.shared.registry", "korvex.domain.entities.config",
    "korvex.domain.entities.reranker_config", "korvex.domain.interfaces.llm",
    "korvex.domain.interfaces.embedder", "korvex.domain.interfaces.reranker",
    "korvex.domain.interfaces.vector_store", "korvex.application",
    "korvex.application.agents", "korvex.application.agents.rag_agent",
    "korvex.application.agents.rag_agent_builder", "korvex.application.factories",
    "korvex.application.indexer", "korvex.application.graph.builder",
    "korvex.application.graph.state", "korvex.application.pipeline.builder",
    "korvex.application.stages.retriever", "korvex.application.stages.reranker",
    "korvex.application.stages.generator", "korvex.infrastructure.checkpointers.memory",
    "korvex.infrastructure.prompts.in_memory_registry",
    "korvex.infrastructure.retrievers.vector_retriever",
    "korvex.infrastructure.llm_providers", "korvex.infrastructure.embedders",
    "korvex.infrastructure.vector_stores", "korvex.infrastructure.rerankers",
    "korvex.infrastructure.chunkers",
]

OUTSIDE = ["yaml", "openai", "anthropic", "cohere", "qdrant_client", "chromadb", "pymilvus",
           "asyncpg", "pinecone", "weaviate", "redis", "langsmith", "tavily", "transformers",
           "sentence_transformers", "llama_cpp", "torch", "aioboto3", "httpx"]

PROBE = """
import json, sys
import korvex
from korvex.shared.registry import AdapterRegistry as R
kinds = {k: getattr(R, k)().names() for k in
         ("llm", "embedder", "vector_store", "reranker", "chunker", "retriever")}
print(json.dumps({"modules": sorted(m for m in sys.modules if m == "korvex" or
                                    m.startswith("korvex.")),
                  "outside": sorted(m for m in sys.modules if m.split(".")[0] in %r),
                  "kinds": kinds}))
""" % (OUTSIDE,)

# Every name that start-up registers once all adapters exist, kind by kind.
REGISTERED = {
    "llm": {"anthropic", "azure", "bedrock", "deepseek", "fireworks", "gemini", "groq",
            "lmstudio", "mistral", "ollama", "openai", "openrouter", "perplexity", "together",
            "vllm", "xai"},
    "embedder": {"cohere", "huggingface", "ollama", "openai", "sentence-transformer"},
    "vector_store": {"chroma", "in-memory", "milvus", "pgvector", "pinecone", "qdrant",
                     "weaviate"},
    "reranker": {"cohere", "cross-encoder"},
    "chunker": {"text"},
    "retriever": {"hybrid"},
}


def probe(code=PROBE):
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                         text=True)
    return json.loads(out.stdout)


def test_start_up_loads_the_query_side_and_leaves_the_rest_lazy():
    seen = probe()
    loaded = set(seen["modules"])
    assert set(EAGER) <= loaded
    assert loaded.isdisjoint(LAZY)
    assert seen["outside"] == []
    for kind, names in seen["kinds"].items():
        assert set(names) <= REGISTERED[kind], kind
    assert "in-memory" in seen["kinds"]["vector_store"] and "text" in seen["kinds"]["chunker"]


def test_the_top_package_exports_rag_alone():
    assert korvex.__all__ == ["RAG"]
    from korvex.application.agents.rag_agent import RAGAgent
    from korvex.application.factories import LLMFactory
    from korvex.domain.entities.config import OutputMode
    from korvex.infrastructure.retrievers.vector_retriever import VectorRetriever

    assert korvex.RAGAgent is RAGAgent and korvex.LLMFactory is LLMFactory
    assert korvex.OutputMode is OutputMode and korvex.VectorRetriever is VectorRetriever
    assert korvex.__doc__.splitlines()[0].startswith("korvex: clean-architecture RAG")


def test_application_package_surface():
    import korvex.application as app

    assert app.__all__ == [
        "RAGAgent", "RAGAgentBuilder", "PipelineBuilder", "RetrieverStage", "RerankerStage",
        "GeneratorStage", "PromptLoaderStage", "ParallelStage", "AggregatorStage", "BaseRouter",
        "LLMRouter", "LLMFactory", "EmbedderFactory", "VectorStoreFactory", "RerankerFactory",
        "ChunkerFactory", "Indexer"]
    from korvex.application.agents import __all__ as agents
    from korvex.domain.interfaces import BaseRouter

    assert agents == ["RAGAgent", "RAGAgentBuilder"] and app.BaseRouter is BaseRouter
