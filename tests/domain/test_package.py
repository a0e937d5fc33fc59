import importlib
import subprocess
import sys

import pytest

import korvex.domain
import korvex.domain.entities
import korvex.domain.interfaces

ENTITIES = [
    ("Chunk", "korvex.domain.entities.chunk"),
    ("Document", "korvex.domain.entities.document"),
    ("Query", "korvex.domain.entities.query"),
    ("MetadataFilter", "korvex.domain.entities.query"),
    ("QueryContext", "korvex.domain.entities.query"),
    ("AgentConfig", "korvex.domain.entities.config"),
    ("RetrievalConfig", "korvex.domain.entities.config"),
    ("OutputConfig", "korvex.domain.entities.config"),
    ("MemoryConfig", "korvex.domain.entities.config"),
    ("OutputMode", "korvex.domain.entities.config"),
    ("AgentResponse", "korvex.domain.entities.response"),
    ("PromptTemplate", "korvex.domain.entities.prompt"),
    ("RouteDecision", "korvex.domain.entities.route"),
]
INTERFACES = [
    ("BaseLLMProvider", "korvex.domain.interfaces.llm"),
    ("BaseEmbedder", "korvex.domain.interfaces.embedder"),
    ("VectorStoreAdapter", "korvex.domain.interfaces.vector_store"),
    ("BaseReranker", "korvex.domain.interfaces.reranker"),
    ("BaseChunker", "korvex.domain.interfaces.chunker"),
    ("BaseRetriever", "korvex.domain.interfaces.retriever"),
    ("BasePromptRegistry", "korvex.domain.interfaces.prompt_registry"),
    ("BaseNode", "korvex.domain.interfaces.graph"),
    ("BaseRouter", "korvex.domain.interfaces.graph"),
    ("BaseCheckpointer", "korvex.domain.interfaces.graph"),
]


def test_public_names_in_order():
    assert korvex.domain.entities.__all__ == [name for name, _ in ENTITIES]
    assert korvex.domain.interfaces.__all__ == [name for name, _ in INTERFACES]
    assert korvex.domain.__all__ == [name for name, _ in ENTITIES + INTERFACES]
    assert len(korvex.domain.__all__) == 23


@pytest.mark.parametrize("name, module", ENTITIES + INTERFACES, ids=lambda v: v)
def test_every_path_gives_the_very_same_type(name, module):
    own = getattr(importlib.import_module(module), name)
    package = korvex.domain.entities if "entities" in module else korvex.domain.interfaces
    assert getattr(package, name) is own
    assert getattr(korvex.domain, name) is own
    assert own.__module__ == module


def test_reranker_config_stays_in_its_own_module():
    from korvex.domain.entities.reranker_config import RerankerConfig

    assert RerankerConfig.__module__ == "korvex.domain.entities.reranker_config"
    for package in (korvex.domain, korvex.domain.entities):
        assert "RerankerConfig" not in package.__all__
        assert not hasattr(package, "RerankerConfig")
    namespace = {}
    exec("from korvex.domain import *", namespace)
    assert "RerankerConfig" not in namespace and "Chunk" in namespace


def test_loading_order_of_the_packages():
    # sys.modules lists each module when its body has finished: the submodules before their
    # package.
    code = (
        "import sys\n"
        "import korvex.domain\n"
        "print(' '.join(n for n in sys.modules if n.startswith('korvex.domain')))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    entities = ["chunk", "document", "query", "config", "response", "prompt", "route"]
    interfaces = [
        "llm",
        "embedder",
        "vector_store",
        "reranker",
        "chunker",
        "retriever",
        "prompt_registry",
        "graph",
    ]
    expected = (
        [f"korvex.domain.entities.{m}" for m in entities]
        + ["korvex.domain.entities"]
        + [f"korvex.domain.interfaces.{m}" for m in interfaces]
        + ["korvex.domain.interfaces", "korvex.domain"]
    )
    # the reranker stage loads the RerankerConfig module later in start-up; no package does
    assert out.stdout.split() == expected + ["korvex.domain.entities.reranker_config"]


@pytest.mark.parametrize(
    "module, names",
    [
        ("korvex.domain.entities.chunk", ["Chunk"]),
        ("korvex.domain.entities.query", ["MetadataFilter", "Query", "QueryContext"]),
        ("korvex.domain.entities.reranker_config", ["RerankerConfig"]),
        ("korvex.domain.interfaces.graph", ["BaseNode", "BaseRouter", "BaseCheckpointer"]),
        ("korvex.domain.interfaces.prompt_registry", ["BasePromptRegistry"]),
    ],
)
def test_module_public_names(module, names):
    assert importlib.import_module(module).__all__ == names
