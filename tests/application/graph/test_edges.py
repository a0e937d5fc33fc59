import dataclasses

import pytest

from korvex.application.graph.edges import ConditionalEdge, Edge, Router
from korvex.application.graph.node import END, node
from korvex.domain.interfaces.graph import BaseRouter

MAPPING = {"yes": "a", "no": "b"}


class KeyRouter(BaseRouter):
    def __init__(self, key):
        self.key = key
        self.states = []

    async def route(self, state):
        self.states.append(state)
        return self.key


class CallableRouter(BaseRouter):
    """Asked through route, never called."""

    async def route(self, state):
        return "yes"

    def __call__(self, state):
        return "no"


class SyncRouteRouter(BaseRouter):
    def route(self, state):
        return "yes"


async def async_yes(state):
    return "yes"


def plain_no(state):
    return "no"


def plain_returning_awaitable(state):
    return async_yes(state)


async def _key_of(state):
    return state["key"]


class LooksLikeRouter:
    """Has route but is no BaseRouter: called as a plain function."""

    def route(self, state):
        return "yes"

    def __call__(self, state):
        return "no"


def _missing(key, keys):
    return f"Router returned key '{key}' but mapping only has: {keys}"


@pytest.mark.parametrize(
    "router,mapping,state,expected",
    [
        (KeyRouter("yes"), MAPPING, {}, "a"),
        (CallableRouter(), MAPPING, {}, "a"),
        (async_yes, MAPPING, {}, "a"),
        (plain_no, MAPPING, {}, "b"),
        (LooksLikeRouter(), MAPPING, {}, "b"),
        (node(_key_of).run, MAPPING, {"key": "no"}, "b"),
        (KeyRouter("done"), {"done": END}, {}, "__end__"),
        (KeyRouter("x"), {"x": "same", "y": "same"}, {}, "same"),
    ],
    ids=["router-object", "callable-router-uses-route", "async-function", "plain-function",
         "route-attr-without-base", "library-async-callable", "to-end", "two-keys-one-node"],
)
def test_resolve(run, router, mapping, state, expected):
    edge = ConditionalEdge("src", router, mapping)
    assert run(edge.resolve(state)) == expected


@pytest.mark.parametrize(
    "router,mapping,message",
    [
        (KeyRouter("maybe"), {"yes": "a", "no": "b"}, _missing("maybe", "['yes', 'no']")),
        (KeyRouter("yes"), {}, _missing("yes", "[]")),
        (KeyRouter("Yes"), {"yes": "a"}, _missing("Yes", "['yes']")),
        (KeyRouter(" yes"), {"yes": "a"}, _missing(" yes", "['yes']")),
        (KeyRouter("\ud800"), {"yes": "a"}, _missing("\ud800", "['yes']")),
    ],
    ids=["unknown-key", "empty-mapping", "letter-case", "blanks", "lone-surrogate"],
)
def test_missing_key(run, router, mapping, message):
    edge = ConditionalEdge("src", router, mapping)
    with pytest.raises(KeyError) as info:
        run(edge.resolve(None))
    assert info.value.args == (message,)
    assert edge.mapping is mapping


@pytest.mark.filterwarnings("ignore:coroutine 'async_yes' was never awaited")
def test_plain_function_result_is_never_awaited(run):
    edge = ConditionalEdge("src", plain_returning_awaitable, MAPPING)
    with pytest.raises(KeyError) as info:
        run(edge.resolve(None))
    assert info.value.args[0].startswith("Router returned key '<coroutine object")
    assert info.value.args[0].endswith("' but mapping only has: ['yes', 'no']")


def test_route_that_cannot_be_awaited(run):
    with pytest.raises(TypeError):
        run(ConditionalEdge("src", SyncRouteRouter(), MAPPING).resolve(None))


def test_router_error_propagates_unchanged(run):
    boom = RuntimeError("router down")

    async def fail(state):
        raise boom

    with pytest.raises(RuntimeError) as info:
        run(ConditionalEdge("src", fail, MAPPING).resolve(None))
    assert info.value is boom


class VanishingMapping:
    """A mapping that says it holds every key, then fails to give it."""

    def __init__(self, error):
        self.error = error

    def __contains__(self, key):
        return True

    def __getitem__(self, key):
        raise self.error

    def __iter__(self):
        return iter(())


@pytest.mark.parametrize("error", [LookupError("gone"), KeyError("yes"), ValueError("bad")])
def test_mapping_lookup_error_propagates_unchanged(run, error):
    with pytest.raises(type(error)) as info:
        run(ConditionalEdge("src", KeyRouter("yes"), VanishingMapping(error)).resolve(None))
    assert info.value is error


def test_mapping_is_held_by_reference(run):
    mapping = {"yes": "a"}
    edge = ConditionalEdge("src", KeyRouter("later"), mapping)
    with pytest.raises(KeyError):
        run(edge.resolve(None))
    mapping["later"] = "c"
    assert run(edge.resolve(None)) == "c"


def test_router_receives_the_state_itself(run):
    router = KeyRouter("yes")
    state = {"q": 1}
    run(ConditionalEdge("src", router, MAPPING).resolve(state))
    assert router.states[0] is state


def test_edge_records():
    e = Edge("a", "b")
    assert (e.src, e.dst) == ("a", "b")
    assert e == Edge(src="a", dst="b") and e != Edge("a", "c")
    assert [f.name for f in dataclasses.fields(Edge)] == ["src", "dst"]
    assert Edge.__doc__ == "A directed edge from src to dst in the graph."
    assert Edge.__hash__ is None
    with pytest.raises(TypeError):
        Edge("a")

    router = KeyRouter("yes")
    c = ConditionalEdge("a", router, {"yes": "b"})
    assert [f.name for f in dataclasses.fields(ConditionalEdge)] == ["src", "router", "mapping"]
    assert c == ConditionalEdge(src="a", router=router, mapping={"yes": "b"})
    assert c != ConditionalEdge("a", KeyRouter("yes"), {"yes": "b"})
    assert "A branching edge whose destination is determined at run-time by a router." in (
        ConditionalEdge.__doc__)
    assert "holds routing metadata. Does NOT invoke nodes or traverse." in ConditionalEdge.__doc__
    with pytest.raises(TypeError):
        ConditionalEdge("a", router)


def test_router_type_alternatives():
    import typing

    args = typing.get_args(Router)
    assert args[0] is BaseRouter
    assert len(args) == 3


def test_resolve_is_a_coroutine_function():
    import asyncio

    assert asyncio.iscoroutinefunction(ConditionalEdge.resolve)
