import json

import pydantic
import pytest
from fakes import FakePromptRegistry, ScriptedLLM, chunk, make_state

from korvex.application.stages import GeneratorStage
from korvex.domain.entities import OutputMode
from korvex.shared.errors import GenerationError
from korvex.shared.events import PipelineWarning
from korvex.shared.result import Err, Ok

BUILTIN = "You are a helpful assistant. Answer the question using the provided context."


class Answer(pydantic.BaseModel):
    title: str
    score: int


def user_text(llm):
    [(messages, kwargs)] = llm.calls
    assert kwargs == {}
    return messages[-1]["content"]


@pytest.mark.parametrize(
    "contents, expected",
    [
        ([], "Context:\n\n\nQuestion: q"),
        (["a"], "Context:\na\n\nQuestion: q"),
        (["a", "b"], "Context:\na\n\nb\n\nQuestion: q"),
        (["", " x \n"], "Context:\n\n\n x \n\n\nQuestion: q"),
    ],
    ids=["no-chunks", "one", "two", "blank-and-padded"],
)
def test_user_message_layout(run, contents, expected):
    llm = ScriptedLLM()
    state = make_state("q", chunks=[chunk(str(i), c) for i, c in enumerate(contents)])
    run(GeneratorStage(llm).run(state))
    assert user_text(llm) == expected


def test_messages_are_system_history_user(run):
    history = [
        {"role": "user", "content": "hi"},
        {"role": "assistant", "content": "hello", "extra": 1},
        {"role": "system", "content": "be brief"},
    ]
    llm = ScriptedLLM()
    run(GeneratorStage(llm).run(make_state("q", history=history)))
    [(messages, _)] = llm.calls
    assert len(messages) == 5
    assert messages[0] == {"role": "system", "content": BUILTIN}
    assert list(messages[0]) == ["role", "content"]
    assert all(m is h for m, h in zip(messages[1:4], history))
    assert messages[4] == {"role": "user", "content": "Context:\n\n\nQuestion: q"}
    assert len(history) == 3


def test_empty_history_gives_two_messages(run):
    llm = ScriptedLLM()
    run(GeneratorStage(llm).run(make_state()))
    [(messages, _)] = llm.calls
    assert [m["role"] for m in messages] == ["system", "user"]


@pytest.mark.parametrize(
    "templates, expected",
    [
        (None, BUILTIN),
        ({}, BUILTIN),
        ({"p": "Plain prompt."}, "Plain prompt."),
        ({"p": "Use {{json}} braces."}, "Use {json} braces."),
    ],
    ids=["no-registry", "registry-err", "plain", "doubled-braces"],
)
def test_system_prompt_resolution(run, templates, expected):
    llm = ScriptedLLM()
    registry = None if templates is None else FakePromptRegistry(templates)
    state = make_state(prompt_name="p")
    run(GeneratorStage(llm=llm, registry=registry).run(state))
    [(messages, _)] = llm.calls
    assert messages[0]["content"] == expected
    assert state.warnings == []
    if registry is not None:
        assert registry.lookups == ["p"]


def test_template_with_placeholder_fails_before_the_provider(run):
    llm = ScriptedLLM()
    state = make_state(prompt_name="p")
    stage = GeneratorStage(llm, FakePromptRegistry({"p": "Hello {name}"}))
    with pytest.raises(KeyError):
        run(stage.run(state))
    assert llm.calls == [] and state.answer is None and state.warnings == []


def test_empty_prompt_name_is_looked_up(run):
    registry = FakePromptRegistry({"": "Nameless."})
    llm = ScriptedLLM()
    run(GeneratorStage(llm, registry).run(make_state(prompt_name="")))
    assert registry.lookups == [""]
    assert llm.calls[0][0][0]["content"] == "Nameless."


def test_stream_mode_keeps_the_stream_unread(run):
    llm = ScriptedLLM()
    registry = FakePromptRegistry({"p": "Sys."})
    state = make_state("q", prompt_name="p", stream=True)
    run(GeneratorStage(llm, registry).run(state))

    assert llm.calls == [] and llm.stream_reads == 0
    assert registry.lookups == ["p"]
    assert state.answer is None and state.structured_answer is None and state.warnings == []

    async def drain():
        return [piece async for piece in state.stream_gen]

    assert run(drain()) == ["Hello", ", ", "world"]
    [(messages, kwargs)] = llm.stream_calls
    assert kwargs == {}
    assert messages == [
        {"role": "system", "content": "Sys."},
        {"role": "user", "content": "Context:\n\n\nQuestion: q"},
    ]


def test_err_adds_a_generation_warning(run):
    state = make_state()
    earlier = PipelineWarning(message="m", stage="s")
    state.warnings.append(earlier)
    run(GeneratorStage(ScriptedLLM(Err(GenerationError("timeout")))).run(state))
    assert state.answer is None
    assert state.warnings == [
        earlier,
        PipelineWarning(message="Generation failed: timeout", stage="GeneratorStage"),
    ]


@pytest.mark.parametrize("reply", [RuntimeError("boom"), None], ids=["raises", "none"])
def test_exception_or_non_result_writes_nothing(run, reply):
    state = make_state()
    stage = GeneratorStage(ScriptedLLM(reply))
    if reply is None:
        assert run(stage.run(state)) is state
    else:
        with pytest.raises(RuntimeError, match="^boom$"):
            run(stage.run(state))
    assert state.answer is None and state.warnings == [] and state.stream_gen is None


def test_answer_is_the_raw_completion(run):
    state = make_state()
    assert run(GeneratorStage(ScriptedLLM("  spaced \n")).run(state)) is state
    assert state.answer == "  spaced \n"


VALID = '{"title": "korvex", "score": 3}'
PARSED = Answer(title="korvex", score=3)


@pytest.mark.parametrize(
    "mode, reply, structured, warning",
    [
        (OutputMode.OFF, VALID, None, None),
        (OutputMode.ENFORCE, VALID, PARSED, None),
        (OutputMode.BEST_EFFORT, VALID, PARSED, None),
        (OutputMode.ENFORCE, "  \n" + VALID + "\t", PARSED, None),
        (OutputMode.ENFORCE, "", None, "Expecting value: line 1 column 1 (char 0)"),
        (OutputMode.ENFORCE, "The answer is 3.", None, "Expecting value: line 1 column 1 (char 0)"),
        (OutputMode.ENFORCE, "```json\n" + VALID + "\n```", None, "Expecting value: line 1 column 1 (char 0)"),
        (OutputMode.ENFORCE, VALID + " trailing", None, "Extra data: line 1 column 33 (char 32)"),
        (OutputMode.ENFORCE, "[1, 2]", None, "expected a JSON object, got array"),
        (OutputMode.ENFORCE, '"text"', None, "expected a JSON object, got string"),
        (OutputMode.ENFORCE, "null", None, "expected a JSON object, got null"),
        (OutputMode.ENFORCE, '{"title": "x"}', None, "1 validation error for Answer"),
        (OutputMode.BEST_EFFORT, "not json", None, None),
        (OutputMode.BEST_EFFORT, '{"title": 1, "score": "x"}', None, None),
    ],
    ids=[
        "off-ignores-json", "enforce-ok", "best-effort-ok", "surrounding-white-space",
        "empty", "prose", "code-fence", "trailing-text", "array", "string", "null",
        "schema-rejects", "best-effort-not-json", "best-effort-schema-rejects",
    ],
)
def test_structured_output(run, mode, reply, structured, warning):
    state = make_state(schema=Answer, mode=mode)
    run(GeneratorStage(ScriptedLLM(reply)).run(state))
    assert state.answer == reply
    assert state.structured_answer == structured
    if structured is not None:
        assert type(state.structured_answer) is Answer
    if warning is None:
        assert state.warnings == []
    else:
        [w] = state.warnings
        assert w.stage == "GeneratorStage"
        assert w.message.startswith("Structured parsing failed: " + warning)


def test_no_schema_means_no_parsing_in_any_mode(run):
    state = make_state(mode=OutputMode.ENFORCE)
    run(GeneratorStage(ScriptedLLM("not json")).run(state))
    assert state.structured_answer is None and state.warnings == []


def test_parsing_failure_keeps_an_earlier_structured_answer(run):
    state = make_state(schema=Answer, mode=OutputMode.ENFORCE)
    state.structured_answer = PARSED
    run(GeneratorStage(ScriptedLLM("nope")).run(state))
    assert state.structured_answer is PARSED and len(state.warnings) == 1


def test_schema_gets_the_members_by_name(run):
    seen = []

    def schema(**fields):
        seen.append(fields)
        return ("made", fields)

    state = make_state(schema=schema, mode=OutputMode.ENFORCE)
    run(GeneratorStage(ScriptedLLM(json.dumps({"a": [1, {"b": None}], "c d": 2}))).run(state))
    assert seen == [{"a": [1, {"b": None}], "c d": 2}]
    assert state.structured_answer == ("made", seen[0])


def test_cancellation_in_the_schema_is_not_swallowed(run):
    import asyncio

    def schema(**fields):
        raise asyncio.CancelledError()

    state = make_state(schema=schema, mode=OutputMode.BEST_EFFORT)
    with pytest.raises(asyncio.CancelledError):
        run(GeneratorStage(ScriptedLLM("{}")).run(state))


def test_internal_helpers(run):
    stage = GeneratorStage(ScriptedLLM(), FakePromptRegistry({"p": "P"}))
    state = make_state(schema=Answer, mode=OutputMode.ENFORCE)
    assert stage._resolve_system_prompt("p", state) == "P"
    assert stage._resolve_system_prompt("missing", state) == BUILTIN
    assert stage._maybe_parse_structured(state, VALID) is state
    assert state.structured_answer == PARSED


def test_subclass_keeps_the_stage_name(run):
    class Mine(GeneratorStage):
        pass

    state = make_state()
    run(Mine(ScriptedLLM(Err(GenerationError("x")))).run(state))
    assert state.warnings == [PipelineWarning(message="Generation failed: x", stage="GeneratorStage")]
    assert Ok("x") == Ok("x")
