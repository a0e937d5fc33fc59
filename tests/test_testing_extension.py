"""The test-only modules come from the test extension, korvex_testing, which links against the
korvex beside it: one copy of the runtime's state for both, and modules served like korvex's own."""

import importlib
import sys

import pytest

import korvex
import korvex._testing as kt
import korvex_testing
from korvex.infrastructure.vector_stores import InMemoryVectorStore


@pytest.mark.parametrize("name", korvex_testing.module_names)
def test_test_modules_are_served_by_the_test_extension(name):
    module = importlib.import_module(name)
    assert module.__file__ == korvex_testing.__file__ != korvex.__file__
    assert sys.modules[name] is module
    assert getattr(korvex, name.rpartition(".")[2]) is module


def test_test_modules_cannot_be_reloaded():
    with pytest.raises(ImportError, match="^module korvex._testing cannot be reloaded$"):
        importlib.reload(kt)


def test_module_list_holds_both_extensions():
    # the no-crash sweep reads this list: the test modules are swept too
    names = kt.module_names()
    assert names[0] == "korvex" and "korvex.domain" in names
    assert set(korvex_testing.module_names) <= set(names)
    assert len(names) == len(set(names))


def test_frames_of_korvex_own_coroutines_are_counted():
    # the frame counter the leak checks read is korvex's, not a copy of the test extension's
    before = kt.live_frames()
    coro = InMemoryVectorStore().adelete(["x"])
    assert kt.live_frames() == before + 1
    coro.close()
    assert kt.live_frames() == before
