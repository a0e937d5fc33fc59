"""The LLM provider and embedder packages: what loading them registers and exports."""

import os
import subprocess
import sys
import textwrap

import pytest

from korvex.shared.registry import AdapterRegistry


def run_fresh(code):
    """Runs `code` in a new interpreter where no outside client library can be imported."""
    prelude = textwrap.dedent("""
        import sys
        for name in ("openai", "transformers", "torch", "llama_cpp", "sentence_transformers",
                     "anthropic", "aioboto3", "google.generativeai"):
            sys.modules[name] = None
    """)
    out = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)],
                         capture_output=True, text=True, env=dict(os.environ), timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip().splitlines()


def test_llm_package_exports_and_registers_openai_last():
    import korvex.infrastructure.llm_providers as package
    from korvex.infrastructure.llm_providers.openai_provider import OpenAIProvider

    assert package.__all__[0] == "OpenAIProvider"
    order = ["OpenAIProvider", "LlamaCppProvider", "HuggingFacePipelineProvider"]
    assert [n for n in package.__all__ if n in order] == order
    for name in package.__all__:
        assert getattr(package, name).__name__ == name
    assert package.OpenAIProvider is OpenAIProvider
    registry = AdapterRegistry.llm()
    assert "openai" in registry.names()
    assert not {"openai_compatible", "llama_cpp", "hf_pipeline", "fallback"} & set(
        registry.names())


EXPORTS = [
    "OpenAIProvider", "OpenAICompatibleProvider", "AnthropicProvider", "GeminiProvider",
    "AzureOpenAIProvider", "BedrockProvider", "GroqProvider", "TogetherProvider",
    "DeepSeekProvider", "MistralProvider", "FireworksProvider", "PerplexityProvider",
    "OpenRouterProvider", "XAIProvider", "OllamaProvider", "VLLMProvider", "LMStudioProvider",
    "LlamaCppProvider", "HuggingFacePipelineProvider", "FallbackChain"]
NAMES = ["anthropic", "azure", "bedrock", "deepseek", "fireworks", "gemini", "groq", "lmstudio",
         "mistral", "ollama", "openai", "openrouter", "perplexity", "together", "vllm", "xai"]


def test_all_providers_exported_and_sixteen_names_registered():
    import korvex.infrastructure.llm_providers as package

    assert package.__all__ == EXPORTS
    for name in EXPORTS:
        assert getattr(package, name).__name__ == name
    lines = run_fresh("""
        import korvex
        from korvex.shared.registry import AdapterRegistry
        print(AdapterRegistry.llm().names())
        try:
            AdapterRegistry.llm().create("Groq")
        except Exception as e:
            print(type(e).__name__, e)
    """)
    assert lines == [str(NAMES), "RegistryError Unknown LLMProvider 'Groq'. Available: " +
                     str(NAMES)]


def test_create_openai_by_name(monkeypatch):
    pytest.importorskip("openai")
    monkeypatch.setenv("OPENAI_API_KEY", "env-key")
    import korvex.infrastructure.llm_providers  # noqa: F401
    from korvex.infrastructure.llm_providers.openai_provider import OpenAIProvider

    provider = AdapterRegistry.llm().create("openai")
    assert type(provider) is OpenAIProvider and provider._model == "gpt-4o"
    provider = AdapterRegistry.llm().create("openai", model="", api_key="k")
    assert provider._model == "gpt-4o" and provider._client.api_key == "k"


def test_packages_load_without_any_client_library():
    lines = run_fresh("""
        import korvex.infrastructure.llm_providers as llm
        import korvex.infrastructure.embedders as emb
        from korvex.shared.registry import AdapterRegistry
        mine = ["OpenAIProvider", "LlamaCppProvider", "HuggingFacePipelineProvider"]
        print([n for n in llm.__all__ if n in mine])
        print("SentenceTransformerEmbedder" in emb.__all__)
        print("openai" in AdapterRegistry.llm().names())
        print("sentence-transformer" in AdapterRegistry.embedder().names())
        print(sorted(n for n in sys.modules if (n.split(".")[0] in (
            "openai", "transformers", "torch", "llama_cpp", "sentence_transformers",
            "anthropic", "aioboto3") or n.startswith("google.generativeai"))
            and sys.modules[n] is not None))
        print(len(AdapterRegistry.llm().names()))
        for cls in (llm.GroqProvider, llm.OllamaProvider, llm.AzureOpenAIProvider,
                    llm.AnthropicProvider, llm.GeminiProvider):
            try:
                cls()
            except ImportError as e:
                print(e)
        llm.BedrockProvider()
        try:
            llm.OpenAIProvider()
        except ImportError as e:
            print(e)
        llm.HuggingFacePipelineProvider("m"); llm.LlamaCppProvider("p")
        emb.SentenceTransformerEmbedder()
    """)
    assert lines == [
        "['OpenAIProvider', 'LlamaCppProvider', 'HuggingFacePipelineProvider']",
        "True",
        "True",
        "True",
        "[]",
        "16",
        "Install 'openai' to use OpenAIProvider.",
        "Install 'openai' to use OpenAIProvider.",
        "Install 'openai' to use AzureOpenAIProvider.",
        "Install 'anthropic' to use AnthropicProvider.",
        "Install 'google-generativeai' to use GeminiProvider.",
        "Install 'openai' to use OpenAIProvider.",
    ]


def test_loading_twice_changes_nothing():
    import importlib

    import korvex.infrastructure.llm_providers as package

    before = AdapterRegistry.llm().names()
    assert importlib.import_module("korvex.infrastructure.llm_providers") is package
    assert AdapterRegistry.llm().names() == before


def test_embedder_package_exports_and_registers():
    import korvex.infrastructure.embedders as package
    from korvex.infrastructure.embedders.sentence_transformer import SentenceTransformerEmbedder

    assert "SentenceTransformerEmbedder" in package.__all__
    assert package.SentenceTransformerEmbedder is SentenceTransformerEmbedder
    assert AdapterRegistry.embedder().create("sentence-transformer")._model_name == (
        "all-MiniLM-L6-v2")
@pytest.mark.client
@pytest.mark.filterwarnings("ignore::FutureWarning")
@pytest.mark.parametrize(
    "name, options",
    [("anthropic", {"api_key": "k"}), ("bedrock", {}), ("gemini", {}),
     ("groq", {"api_key": "k"}), ("ollama", {}),
     ("azure", {"api_key": "k", "azure_endpoint": "https://r.openai.azure.com"})],
)
def test_a_provider_in_a_reference_cycle_is_collected(name, options):
    import gc

    pytest.importorskip({"anthropic": "anthropic", "bedrock": "json",
                         "gemini": "google.generativeai"}.get(name, "openai"))
    import korvex.infrastructure.llm_providers  # noqa: F401

    provider = AdapterRegistry.llm().create(name, **options)
    cls = type(provider)
    provider._kwargs["me"] = provider
    del provider
    gc.collect()
    assert not [o for o in gc.get_objects() if type(o) is cls]
