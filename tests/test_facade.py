"""RAG.quickstart, RAG.from_config and RAG.graph: wiring from names, objects and documents."""
import copy
import importlib
import sys
from collections.abc import Mapping

import pytest

import facade_fakes as fakes
from facade_fakes import LOG, FakeEmbedder, FakeLLM, FakeReranker, FakeStore
from korvex import RAG
from korvex.application.agents import RAGAgent
from korvex.application.graph import GraphBuilder
from korvex.domain.entities import MemoryConfig, OutputConfig, OutputMode, Query
from korvex.domain.entities import RetrievalConfig
from korvex.infrastructure.llm_providers.fallback import FallbackChain
from korvex.shared.errors import ConfigError, RegistryError

T = fakes.NAMES


@pytest.fixture(autouse=True)
def log():
    fakes.register()
    LOG.clear()
    yield LOG
    LOG.clear()


def quick(**kw):
    return RAG.quickstart(**{"store": T["store"], "llm": T["llm"], "embedder": T["embedder"], **kw})


def nodes(agent):
    return list(agent._graph._nodes)


def ask(run, agent, text="what?"):
    del LOG[:]
    return run(agent.ainvoke(Query(text=text)))


# quickstart ---------------------------------------------------------------------------------------


def test_quickstart_defaults(run):
    agent = quick()
    assert isinstance(agent, RAGAgent) and nodes(agent) == ["retrieve", "generate"]
    config = agent._config
    assert (config.name, config.prompt_name, config.memory, config.stream,
            config.accept_agent_input) == ("quickstart-agent", "default-rag", None, False, False)
    assert config.retrieval == RetrievalConfig(top_k=20, top_n=5, score_threshold=0.45,
                                               min_results=1)
    assert config.output == OutputConfig(schema=None, mode=OutputMode.OFF)
    assert LOG == [("new llm", {}), ("new embedder", {}), ("new store", {})]
    response = ask(run, agent)
    assert response.output == "answer to what?" and [c.id for c in response.chunks] == [
        "c0", "c1", "c2"]
    assert LOG == [("retrieve", 20), ("generate", "what?")]


def test_options_reach_the_llm_factory_alone():
    quick(reranker=T["reranker"], model="m", temperature=0.2)
    assert LOG == [("new llm", {"model": "m", "temperature": 0.2}), ("new embedder", {}),
                   ("new store", {}), ("new reranker", {})]


def test_objects_are_used_unchanged_and_options_ignored(run):
    llm, embedder, store, reranker = FakeLLM(), FakeEmbedder(), FakeStore(), FakeReranker()
    LOG.clear()
    first = RAG.quickstart(store, llm=llm, embedder=embedder, reranker=reranker, model="ignored")
    second = RAG.quickstart(store, llm=llm, embedder=embedder, reranker=reranker)
    assert LOG == []
    assert first._graph is not second._graph and first._config is not second._config
    ask(run, first)
    assert len(llm.calls) == 1
    ask(run, second)
    assert len(llm.calls) == 2


def test_reranker_adds_the_rerank_node_between(run):
    agent = quick(reranker=T["reranker"], top_n=2, score_threshold=0.1)
    assert nodes(agent) == ["retrieve", "rerank", "generate"]
    response = ask(run, agent)
    assert LOG == [("retrieve", 20), ("rerank", (2, 0.1)), ("generate", "what?")]
    assert [c.id for c in response.chunks] == ["c2", "c1"]


def test_generator_sees_the_retrieved_context(run):
    llm = FakeLLM()
    ask(run, RAG.quickstart(T["store"], llm=llm, embedder=T["embedder"]), "q")
    system, user = llm.calls[0]
    assert system["role"] == "system" and "ONLY the provided context" in system["content"]
    assert user == {"role": "user",
                    "content": "Context:\nfact 0\n\nfact 1\n\nfact 2\n\nQuestion: q"}


@pytest.mark.parametrize(
    "kw, label, name, built",
    [({"llm": "nope"}, "LLMProvider", "nope", []),
     ({"embedder": "nope"}, "Embedder", "nope", ["new llm"]),
     ({"store": "nope"}, "VectorStore", "nope", ["new llm", "new embedder"]),
     ({"reranker": ""}, "Reranker", "", ["new llm", "new embedder", "new store"])],
    ids=["llm", "embedder", "store", "empty-reranker"],
)
def test_unknown_names_fail_in_step_order(kw, label, name, built):
    with pytest.raises(RegistryError) as info:
        quick(**kw)
    assert str(info.value).startswith(f"Unknown {label} '{name}'. Available: [")
    assert [event for event, _ in LOG] == built


def test_the_wired_classes_come_from_the_top_package(monkeypatch):
    import korvex

    made = []

    class Retriever(korvex.VectorRetriever):
        def __init__(self, embedder, store):
            made.append((embedder, store))
            super().__init__(embedder=embedder, store=store)

    monkeypatch.setattr(korvex, "VectorRetriever", Retriever)
    agent = quick()
    assert isinstance(agent._graph._nodes["retrieve"]._retriever, Retriever)
    assert [(type(e), type(s)) for e, s in made] == [(FakeEmbedder, FakeStore)]


def test_settings_are_stored_unchanged():
    config = quick(prompt="missing-prompt", top_k=0, top_n=-1, score_threshold=-0.5)._config
    assert config.prompt_name == "missing-prompt"
    assert (config.retrieval.top_k, config.retrieval.top_n, config.retrieval.score_threshold,
            config.retrieval.min_results) == (0, -1, -0.5, 1)


def test_graph_returns_a_new_empty_builder():
    a, b = RAG.graph(), RAG.graph()
    assert isinstance(a, GraphBuilder) and a is not b
    assert RAG.__bases__ == (object,) and isinstance(RAG().graph(), GraphBuilder)
    assert RAG.__doc__.startswith("One-call facade that wires sensible defaults into a RAGAgent.")
    assert "Owns nothing — delegates to builders." in RAG.__doc__


# from_config --------------------------------------------------------------------------------------

BASE = {"llm": {"type": T["llm"]}, "embedder": {"type": T["embedder"]},
        "store": {"type": T["store"]}}


def test_from_config_defaults():
    agent = RAG.from_config(BASE)
    assert nodes(agent) == ["retrieve", "generate"]
    assert LOG == [("new llm", {"model": "", "api_key": ""}),
                   ("new embedder", {"model": "", "api_key": ""}),
                   ("new store", {"collection": "default", "url": ""})]
    config = agent._config
    assert (config.name, config.prompt_name, config.memory, config.stream,
            config.accept_agent_input) == ("config-agent", "default-rag", None, False, False)
    assert config.retrieval == RetrievalConfig()
    assert config.output == OutputConfig(schema=None, mode=OutputMode.OFF)


FULL_YAML = f"""
name: docs-bot
prompt: custom
llm: {{type: {T['llm']}, model: big, api_key: k1}}
embedder: {{type: {T['embedder']}, model: small}}
store: {{type: {T['store']}, collection: docs, url: "mem://x"}}
retrieval: {{top_k: 7, top_n: 3, score_threshold: 0.25, min_results: 2, top-k: 99}}
output: {{mode: "enforce"}}
memory: {{summary_prompt: summarise}}
reranker: {{type: {T['reranker']}, model: rr}}
unknown_key: ignored
"""


@pytest.mark.parametrize("as_path", [str, lambda p: p], ids=["str", "pathlike"])
def test_from_config_reads_a_yaml_file(run, tmp_path, as_path):
    path = tmp_path / "agent.yaml"
    path.write_bytes(("# é comment\n" + FULL_YAML).encode("utf-8"))
    agent = RAG.from_config(as_path(path))
    assert nodes(agent) == ["retrieve", "rerank", "generate"]
    assert LOG == [("new llm", {"model": "big", "api_key": "k1"}),
                   ("new embedder", {"model": "small", "api_key": ""}),
                   ("new store", {"collection": "docs", "url": "mem://x"}),
                   ("new reranker", {"model": "rr", "api_key": ""})]
    config = agent._config
    assert (config.name, config.prompt_name) == ("docs-bot", "custom")
    assert config.retrieval == RetrievalConfig(top_k=7, top_n=3, score_threshold=0.25,
                                               min_results=2)
    assert config.output == OutputConfig(schema=None, mode=OutputMode.ENFORCE)
    assert config.memory == MemoryConfig(summary_prompt="summarise", max_turns_before_summary=6)
    ask(run, agent)
    assert LOG == [("retrieve", 7), ("rerank", (3, 0.25)), ("generate", "what?")]


@pytest.mark.parametrize("empty", [None, {}, [], "", 0, False])
def test_empty_optional_sections_mean_none(empty):
    agent = RAG.from_config({**BASE, "memory": empty, "reranker": empty, "fallback_llms": empty})
    assert nodes(agent) == ["retrieve", "generate"] and agent._config.memory is None
    assert isinstance(agent._graph._nodes["generate"]._llm, FakeLLM)


def test_null_values_inside_a_section_pass_unchanged():
    RAG.from_config({**BASE, "llm": {"type": T["llm"], "model": None}})
    assert LOG[0] == ("new llm", {"model": None, "api_key": ""})


def test_fallback_entries_are_created_in_order_before_the_embedder():
    doc = {**BASE, "fallback_llms": [{"type": T["llm"], "model": "b"}, {"type": "nope"}]}
    with pytest.raises(RegistryError, match=r"^Unknown LLMProvider 'nope'\. Available: \["):
        RAG.from_config(doc)
    assert LOG == [("new llm", {"model": "", "api_key": ""}),
                   ("new llm", {"model": "b", "api_key": ""})]


def test_fallback_chain_puts_the_primary_first(run):
    doc = {**BASE, "fallback_llms": [{"type": T["llm"], "model": "b"},
                                     {"type": T["llm"], "model": "c"}]}
    agent = RAG.from_config(doc)
    llm = agent._graph._nodes["generate"]._llm
    assert isinstance(llm, FallbackChain) and llm._event_bus is None
    assert [p.options["model"] for p in llm._providers] == ["", "b", "c"]
    assert ask(run, agent).output == "answer to what?"
    assert [len(p.calls) for p in llm._providers] == [1, 0, 0]


def test_the_callers_mapping_is_left_alone():
    doc = copy.deepcopy({**BASE, "retrieval": {"top_k": 3}, "memory": {"summary_prompt": "s"}})
    before = copy.deepcopy(doc)
    agent = RAG.from_config(doc)
    assert doc == before
    doc["retrieval"]["top_k"] = 99
    assert agent._config.retrieval.top_k == 3


MODES = "one of 'off', 'enforce', 'best_effort'"
OFF_HINT = " YAML read an unquoted off as the boolean false: write it as \"off\", in quotes."
SECTIONS_YAML = "".join(f"{key}: {{type: {T[kind]}}}\n" for key, kind in
                        [("llm", "llm"), ("embedder", "embedder"), ("store", "store")])


@pytest.mark.parametrize(
    "doc, message",
    [([], "Config document must be a mapping, got list."),
     ({"llm": "openai"}, "Config section 'llm' must be a mapping, got str."),
     ({**BASE, "llm": None}, "Config section 'llm' must be a mapping, got NoneType."),
     ({**BASE, "store": ["x"]}, "Config section 'store' must be a mapping, got list."),
     ({**BASE, "retrieval": 5}, "Config section 'retrieval' must be a mapping, got int."),
     ({**BASE, "output": "enforce"}, "Config section 'output' must be a mapping, got str."),
     ({**BASE, "memory": "short"}, "Config section 'memory' must be a mapping, got str."),
     ({**BASE, "reranker": "cohere"}, "Config section 'reranker' must be a mapping, got str."),
     ({**BASE, "fallback_llms": {"type": "x"}},
      "Config section 'fallback_llms' must be a list of mappings, got dict."),
     ({**BASE, "fallback_llms": [{"type": T["llm"]}, "openai"]},
      "Config section 'fallback_llms[1]' must be a mapping, got str."),
     ({**BASE, "output": {"mode": "fast"}},
      f"Config key 'output.mode' must be {MODES}, got 'fast'."),
     ({**BASE, "output": {"mode": None}}, f"Config key 'output.mode' must be {MODES}, got None."),
     ({**BASE, "output": {"mode": False}}, f"Config key 'output.mode' must be {MODES}, got False."
      + OFF_HINT),
     ({**BASE, "output": {"mode": True}}, f"Config key 'output.mode' must be {MODES}, got True.")],
    ids=["document", "bare-name", "null-llm", "store-list", "retrieval-int", "output-str",
         "memory-str", "reranker-str", "fallbacks-dict", "fallback-entry", "mode", "mode-null",
         "mode-false", "mode-true"],
)
def test_malformed_documents_name_the_key(doc, message):
    with pytest.raises(ConfigError) as info:
        RAG.from_config(doc)
    assert str(info.value) == message


def test_a_mapping_that_fails_to_give_a_value_passes_its_error_on():
    class Broken(Mapping):
        def __getitem__(self, key):
            raise LookupError(f"cannot read {key}")

        def __iter__(self):
            return iter(["llm"])

        def __len__(self):
            return 1

        def __contains__(self, key):
            return True

    with pytest.raises(LookupError, match="^cannot read llm$"):
        RAG.from_config(Broken())


@pytest.mark.parametrize(
    "text, message",
    [("# only a comment\n", "Config document must be a mapping, got NoneType."),
     ("output: {mode: off}\n", f"Config key 'output.mode' must be {MODES}, got False." + OFF_HINT)],
    ids=["comments-only", "unquoted-off"],
)
def test_malformed_yaml_files(tmp_path, text, message):
    path = tmp_path / "bad.yaml"
    path.write_text(text if text.startswith("#") else SECTIONS_YAML + text)
    with pytest.raises(ConfigError) as info:
        RAG.from_config(str(path))
    assert str(info.value) == message


def test_quoted_off_in_a_file_selects_off(tmp_path):
    path = tmp_path / "ok.yaml"
    path.write_text(SECTIONS_YAML + 'output: {mode: "off"}\n')
    assert RAG.from_config(path)._config.output.mode is OutputMode.OFF


def test_file_errors_propagate(tmp_path):
    with pytest.raises(FileNotFoundError):
        RAG.from_config(str(tmp_path / "missing.yaml"))
    path = tmp_path / "two.yaml"
    path.write_text("a: 1\n---\nb: 2\n")
    yaml = importlib.import_module("yaml")
    with pytest.raises(yaml.YAMLError):
        RAG.from_config(path)


def test_missing_yaml_library_is_reported_before_the_file_is_opened(monkeypatch, tmp_path):
    monkeypatch.setitem(sys.modules, "yaml", None)
    with pytest.raises(ImportError) as info:
        RAG.from_config(str(tmp_path / "missing.yaml"))
    assert str(info.value) == "Install 'pyyaml' to use RAG.from_config with a file."
    assert isinstance(info.value.__cause__, ImportError)


# an agent that streams ---------------------------------------------------------------------------


def test_a_streaming_agent_hands_on_the_live_token_stream(run):
    agent = quick()
    agent._config.stream = True

    async def consume():
        states = [s async for s in agent.astream(Query(text="q"))]
        pieces = [p async for p in states[-1].stream_gen]
        return states, pieces

    states, pieces = run(consume())
    assert [s.stream_gen is None for s in states] == [True, False]
    assert "".join(pieces) == "answer to q "
    assert run(agent.ainvoke(Query(text="q"))).output is None


def test_quickstart_agent_keeps_threads_apart_from_questions(run):
    agent = quick()

    async def conversation():
        return [await agent.ainvoke(Query(text=t), thread_id="t") for t in ("one", "two")]

    assert [r.output for r in run(conversation())] == ["answer to one", "answer to two"]
    stored = run(agent._graph._checkpointer.aget("t"))
    assert stored.query_context.query.text == "two"
