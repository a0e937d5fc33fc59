import pytest
from fakes import FakePromptRegistry, ScriptedLLM, make_state

from korvex.application.pipeline import PipelineBuilder
from korvex.application.stages import GeneratorStage, PromptLoaderStage
from korvex.shared.events import PipelineWarning
from korvex.shared.result import Ok


def test_present_prompt_changes_nothing(run):
    registry = FakePromptRegistry({"p": "P"})
    state = make_state(prompt_name="p")
    stage = PromptLoaderStage(registry=registry)
    assert run(stage.run(state)) is state
    assert state.warnings == [] and registry.lookups == ["p"]
    assert stage._registry is registry


def test_missing_prompt_adds_a_warning_each_run(run):
    state = make_state(prompt_name="nope")
    earlier = PipelineWarning(message="m", stage="s")
    state.warnings.append(earlier)
    stage = PromptLoaderStage(FakePromptRegistry())
    run(stage.run(state))
    run(stage.run(state))
    expected = PipelineWarning(
        message="Prompt not found: Prompt 'nope' not found.", stage="PromptLoaderStage"
    )
    assert state.warnings == [earlier, expected, expected]


def test_registry_error_propagates(run):
    class Broken:
        def get(self, name):
            raise OSError("disk")

        def register(self, template):
            pass

    state = make_state()
    with pytest.raises(OSError, match="^disk$"):
        run(PromptLoaderStage(Broken()).run(state))
    assert state.warnings == []


def test_generator_after_it_adds_no_second_warning(run):
    registry = FakePromptRegistry()
    llm = ScriptedLLM("fine")
    graph = (
        PipelineBuilder()
        .add_stage(PromptLoaderStage(registry))
        .add_stage(GeneratorStage(llm, registry))
        .build()
    )
    state = make_state(prompt_name="gone")
    result = run(graph.ainvoke(state))
    assert result == Ok(state)
    assert [w.stage for w in state.warnings] == ["PromptLoaderStage"]
    assert state.answer == "fine"
    assert llm.calls[0][0][0]["content"].startswith("You are a helpful assistant.")
