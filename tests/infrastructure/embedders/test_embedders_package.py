"""The embedder package: five modules loaded in order, five names registered, no outside
library needed to load it."""

import subprocess
import sys

BLOCK = ("import sys\n"
         "for name in ('openai', 'cohere', 'httpx', 'transformers', 'sentence_transformers',"
         " 'torch'):\n"
         "    sys.modules[name] = None\n")


def python(code):
    out = subprocess.run([sys.executable, "-c", BLOCK + code], capture_output=True, text=True,
                         check=True)
    return out.stdout.splitlines()


def test_exports_and_registrations_without_client_libraries():
    lines = python(
        "import korvex.infrastructure.embedders as p\n"
        "from korvex.shared.registry import AdapterRegistry as A\n"
        "print(p.__all__, p.__doc__)\n"
        "print(A.embedder().names())\n"
        "print([getattr(p, n).__module__.rsplit('.', 1)[1] for n in p.__all__])\n"
        "r = A.embedder()\n"
        "print(type(r.create('ollama')).__name__, type(r.create('huggingface')).__name__,\n"
        "      type(r.create('sentence-transformer')).__name__)\n"
        "for name in ('openai', 'cohere'):\n"
        "    try:\n"
        "        r.create(name, model='', api_key='')\n"
        "    except ImportError as e:\n"
        "        print(e)\n"
    )
    assert lines == [
        "['OpenAIEmbedder', 'CohereEmbedder', 'SentenceTransformerEmbedder', "
        "'HuggingFaceEmbedder', 'OllamaEmbedder'] None",
        "['cohere', 'huggingface', 'ollama', 'openai', 'sentence-transformer']",
        "['openai_embedder', 'cohere_embedder', 'sentence_transformer', 'huggingface_embedder', "
        "'ollama_embedder']",
        "OllamaEmbedder HuggingFaceEmbedder SentenceTransformerEmbedder",
        "Install 'openai' to use OpenAIEmbedder.",
        "Install 'cohere' to use CohereEmbedder.",
    ]


def test_embedder_and_llm_names_are_independent():
    lines = python(
        "import korvex\n"
        "from korvex.shared.registry import AdapterRegistry as A\n"
        "print(A.embedder().create('ollama').__class__.__module__)\n"
    )
    assert lines == ["korvex.infrastructure.embedders.ollama_embedder"]
