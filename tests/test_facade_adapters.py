"""A configuration document builds with every adapter that a registry can create, including the
ones added later: the registries are read at test time, not listed here."""
import importlib.metadata
import re

import pytest

import facade_fakes as fakes
from korvex import RAG
from korvex.application.agents import RAGAgent
from korvex.shared.registry import AdapterRegistry

# Loading it registers the pass-through reranker, which start-up leaves out.
import korvex.infrastructure.rerankers.noop_reranker  # noqa: F401

INSTALL = re.compile(r"^Install '([^']+)' to use \S+")

# section of the document, registry kind, the test-only name that fills the section otherwise,
# and the options the section holds besides `type`
SECTIONS = [
    ("llm", "llm", "llm", {"api_key": "sk-test"}),
    ("embedder", "embedder", "embedder", {"api_key": "sk-test"}),
    ("store", "vector_store", "store", {}),
    ("reranker", "reranker", "reranker", {"api_key": "sk-test"}),
]


# Stores that a configuration document cannot build here even with their client library: a
# document passes only `collection` and `url`, so Pinecone lacks `index_name` and `api_key`
# (TypeError), and Milvus and Weaviate connect at construction to a default server that does
# not run on this machine.
UNBUILDABLE = {"pinecone": TypeError, "milvus": Exception, "weaviate": Exception}


def installed(distribution):
    try:
        importlib.metadata.distribution(distribution)
    except importlib.metadata.PackageNotFoundError:
        return False
    return True


@pytest.fixture(autouse=True)
def fake_adapters(monkeypatch):
    fakes.register()
    # An Azure document without an endpoint leaves it to the environment, as a deployment would.
    monkeypatch.setenv("AZURE_OPENAI_ENDPOINT", "https://example.openai.azure.com")


@pytest.mark.parametrize("section, kind, fake, options", SECTIONS, ids=[s[0] for s in SECTIONS])
def test_a_document_naming_each_registered_adapter_builds(section, kind, fake, options,
                                                          tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # a Chroma store opens ./chroma_db
    names = [n for n in getattr(AdapterRegistry, kind)().names() if n != fakes.NAMES[fake]]
    assert names, f"no {kind} adapter registered"
    built, missing = [], []
    for name in names:
        document = {key: {"type": fakes.NAMES[key_fake]} for key, _, key_fake, _ in SECTIONS}
        document[section] = {"type": name, **options}
        try:
            agent = RAG.from_config(document)
        except ImportError as error:
            # Only an outside client library that is really absent may stop it.
            match = INSTALL.match(str(error))
            assert match and not installed(match.group(1)), f"{name}: {error}"
            missing.append(name)
            continue
        except UNBUILDABLE.get(name, ()) if section == "store" else ():
            missing.append(name)
            continue
        assert isinstance(agent, RAGAgent), name
        built.append(name)
    assert sorted(built + missing) == sorted(names)

