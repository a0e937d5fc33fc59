import asyncio

import pytest
from fakes import ScriptedLLM, make_state

from korvex.application.graph import END, GraphBuilder, node
from korvex.application.routing import BaseRouter, LLMRouter
from korvex.domain.interfaces.graph import BaseRouter as PortRouter
from korvex.shared.errors import GenerationError
from korvex.shared.result import Err, Ok

KEYS = ["billing", "support"]


def route(run, reply, keys=KEYS, state=None):
    llm = ScriptedLLM(reply)
    router = LLMRouter(llm, "Pick a team.", keys)
    key = run(router.route(state if state is not None else make_state("q")))
    return key, llm


@pytest.mark.parametrize(
    "reply, expected",
    [
        ("support", "support"),
        ("  support\n", "support"),
        ("'support'", "support"),
        ('"support"', "support"),
        (" \t'\"'support\"'' \n", "support"),
        ("\u3000\u00a0support\u2028", "support"),
        ("' support '", "billing"),
        ("Support", "billing"),
        ("support.", "billing"),
        ("support team", "billing"),
        ("", "billing"),
        ("  ''\"\"  ", "billing"),
        ("\u200bsupport", "billing"),
    ],
    ids=[
        "exact", "white-space", "single-quotes", "double-quotes", "mixed-quotes",
        "unicode-space", "padded-inside-quotes", "letter-case", "full-stop", "extra-words",
        "empty", "only-quotes", "zero-width-space-is-not-white-space",
    ],
)
def test_reply_cleaning(run, reply, expected):
    assert route(run, reply)[0] == expected


def test_cleaned_empty_reply_matches_an_empty_key(run):
    assert route(run, " '' ", keys=["a", ""])[0] == ""


def test_err_and_non_results_give_the_first_key(run):
    state = make_state()
    for reply in (Err(GenerationError("down")), None, Ok("billing")):
        key, _ = route(run, reply, state=state)
        assert key == "billing"
    assert state.warnings == []


def test_provider_exception_passes_through(run):
    with pytest.raises(ConnectionError, match="^gone$"):
        route(run, ConnectionError("gone"))


def test_empty_key_list_asks_then_fails(run):
    for reply in ("anything", Err(GenerationError("x"))):
        llm = ScriptedLLM(reply)
        with pytest.raises(IndexError):
            run(LLMRouter(llm, "s", []).route(make_state()))
        [(messages, _)] = llm.calls
        assert messages[1]["content"].splitlines()[1] == (
            "Respond with exactly one of these routing keys: ."
        )


def test_request_messages(run):
    _, llm = route(run, "billing", state=make_state("Where is my invoice?"))
    [(messages, kwargs)] = llm.calls
    assert kwargs == {}
    assert messages == [
        {"role": "system", "content": "Pick a team."},
        {
            "role": "user",
            "content": "Given the query: 'Where is my invoice?'\n"
            "Respond with exactly one of these routing keys: 'billing', 'support'.\n"
            "Output only the key, nothing else.",
        },
    ]
    assert [list(m) for m in messages] == [["role", "content"]] * 2


@pytest.mark.parametrize(
    "text, quoted",
    [
        ("plain", "'plain'"),
        ("it's", '"it\'s"'),
        ("say \"hi\"", "'say \"hi\"'"),
        ("it's \"both\"", "'it\\'s \"both\"'"),
        ("a\\b", "'a\\\\b'"),
        ("line1\nline2\r\tend", "'line1\\nline2\\r\\tend'"),
        ("\x00\x1f\x7f", "'\\x00\\x1f\\x7f'"),
        ("caf\u00e9 \u4e2d\u6587 \U0001f600", "'caf\u00e9 \u4e2d\u6587 \U0001f600'"),
        ("\x85\xa0\xad", "'\\x85\\xa0\\xad'"),
        ("\u2028\u200b\ufeff", "'\\u2028\\u200b\\ufeff'"),
        ("\U000e0001\U0010ffff", "'\\U000e0001\\U0010ffff'"),
        ("\ud800", "'\\ud800'"),
        ("", "''"),
    ],
    ids=[
        "plain", "apostrophe", "double-quotes", "both-quotes", "backslash", "line-breaks",
        "controls", "printable-unicode", "latin1-non-printable", "bmp-non-printable",
        "astral-non-printable", "lone-surrogate", "empty",
    ],
)
def test_query_quoting(run, text, quoted):
    _, llm = route(run, "billing", state=make_state(text))
    content = llm.calls[0][0][1]["content"]
    first, second, third = content.split("\n")
    assert first == "Given the query: " + quoted
    assert third == "Output only the key, nothing else."


def test_keys_are_quoted_unchanged(run):
    _, llm = route(run, "x", keys=["a b", "it's", "", "\\"])
    line = llm.calls[0][0][1]["content"].split("\n")[1]
    assert line == "Respond with exactly one of these routing keys: 'a b', 'it's', '', '\\'."


def test_state_without_query_context_uses_its_text_form(run):
    class Plain:
        def __str__(self):
            return "custom state"

    class Unset:
        query_context = None

        def __str__(self):
            return "no context"

    for state, shown in ((Plain(), "'custom state'"), (Unset(), "'no context'"), ({"q": 1}, "\"{'q': 1}\"")):
        _, llm = route(run, "billing", state=state)
        assert llm.calls[0][0][1]["content"].split("\n")[0] == "Given the query: " + shown


def test_port_and_surface():
    router = LLMRouter(llm=ScriptedLLM(), system_prompt="s", valid_keys=KEYS)
    assert isinstance(router, PortRouter) and BaseRouter is PortRouter
    assert router._valid_keys is KEYS and router._system_prompt == "s"
    assert asyncio.iscoroutinefunction(LLMRouter.route)


def test_routes_a_conditional_edge(run):
    seen = []

    def make(name):
        @node
        async def step(state):
            seen.append(name)
            return state

        return step

    graph = (
        GraphBuilder()
        .add_node("triage", make("triage"))
        .add_node("billing", make("billing"))
        .add_node("support", make("support"))
        .set_entry_point("triage")
        .add_conditional_edges(
            "triage",
            LLMRouter(ScriptedLLM("'support'"), "Pick.", KEYS),
            {"billing": "billing", "support": "support"},
        )
        .add_edge("billing", END)
        .add_edge("support", END)
        .compile()
    )
    state = make_state()
    assert run(graph.ainvoke(state)) == Ok(state)
    assert seen == ["triage", "support"]
