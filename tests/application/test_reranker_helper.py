import asyncio
import re
import subprocess
import sys

import pytest
from fakes import FakeReranker, chunk

from korvex.application.reranker_helper import rerank
from korvex.domain.entities import Chunk
from korvex.domain.entities.reranker_config import RerankerConfig
from korvex.shared.errors import RerankError
from korvex.shared.result import Err, Ok

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def test_texts_become_inline_chunks_with_fresh_ids(run):
    reranker = FakeReranker(Ok(["done"]))
    assert run(rerank("q", ["first", "second"], reranker)) == Ok(["done"])
    run(rerank("q", ["first", "second"], reranker))
    first_call, second_call = reranker.calls
    assert (first_call["query"], first_call["top_n"], first_call["score_threshold"]) == ("q", 5, 0.0)
    made = first_call["chunks"]
    assert [type(c) for c in made] == [Chunk, Chunk]
    assert [(c.content, c.document_id, c.score, c.metadata) for c in made] == [
        ("first", "inline", 0.0, {}),
        ("second", "inline", 0.0, {}),
    ]
    assert made[0].metadata is not made[1].metadata
    ids = [c.id for c in made] + [c.id for c in second_call["chunks"]]
    assert all(UUID4.match(i) for i in ids) and len(set(ids)) == 4


def test_settings_reach_the_reranker_without_the_model(run):
    reranker = FakeReranker(Ok([]))
    run(rerank("q", ["t"], reranker, RerankerConfig(top_n=3, score_threshold=0.4, model="big")))
    [call] = reranker.calls
    assert (call["top_n"], call["score_threshold"]) == (3, 0.4)
    assert set(call) == {"query", "chunks", "top_n", "score_threshold"}


@pytest.mark.parametrize("inputs", [[], [chunk("a", "x", 0.3, "d")]], ids=["empty", "chunks"])
def test_other_inputs_go_through_unchanged(run, inputs):
    reranker = FakeReranker(Ok(inputs))
    assert run(rerank(query="q", inputs=inputs, reranker=reranker)) == Ok(inputs)
    assert reranker.calls[0]["chunks"] is inputs


def test_result_and_exceptions_pass_through(run):
    err = Err(RerankError("bad"))
    assert run(rerank("q", ["t"], FakeReranker(err))) is err
    with pytest.raises(OSError, match="^io$"):
        run(rerank("q", ["t"], FakeReranker(OSError("io"))))


def test_is_a_coroutine_function_of_its_module():
    assert asyncio.iscoroutinefunction(rerank)
    assert (rerank.__module__, rerank.__name__, rerank.__qualname__) == (
        "korvex.application.reranker_helper",
        "rerank",
        "rerank",
    )
    assert repr(rerank) == "<async function rerank>"


def test_helper_and_router_base_load_only_on_import():
    code = (
        "import sys, korvex.application\n"
        "lazy = ['korvex.application.reranker_helper', 'korvex.application.routing.base']\n"
        "assert not [m for m in lazy if m in sys.modules], sys.modules.keys()\n"
        "from korvex.application.routing.base import BaseRouter\n"
        "from korvex.domain.interfaces.graph import BaseRouter as Port\n"
        "import korvex.application.routing.base as base\n"
        "assert BaseRouter is Port and base.__all__ == ['BaseRouter']\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)
