import pytest

from korvex.application.graph.node import END, START, _FunctionNode, node
from korvex.domain.interfaces.graph import BaseNode


def test_reserved_names():
    assert START == "__start__"
    assert END == "__end__"


async def retrieve(state):
    return state


def test_node_wraps_function_by_reference():
    n = node(retrieve)
    assert type(n) is _FunctionNode
    assert isinstance(n, BaseNode)
    assert n._fn is retrieve
    assert n.__name__ == "retrieve"
    assert repr(n) == str(n) == "node(retrieve)"
    assert _FunctionNode.__name__ == "_FunctionNode"


def test_function_node_is_a_concrete_generic_node():
    import asyncio

    assert _FunctionNode.__abstractmethods__ == frozenset()
    assert _FunctionNode[list] is not None
    from korvex.application.graph.node import S
    from korvex.domain.interfaces import BaseNode

    assert _FunctionNode.__orig_bases__ == (BaseNode[S],)
    assert _FunctionNode.__parameters__ == (S,)
    assert asyncio.iscoroutinefunction(node(retrieve).run)


def test_decorator_form_and_same_class_for_every_function():
    @node
    async def a(state):
        return state

    @node
    async def b(state):
        return state

    assert type(a) is type(b) is _FunctionNode
    assert (a.__name__, b.__name__) == ("a", "b")


def test_constructor_takes_fn_then_name():
    n = _FunctionNode(retrieve, "custom")
    assert n.__name__ == "custom"
    assert repr(n) == "node(custom)"


def test_callable_without_name_fails():
    class NoName:
        def __call__(self, state):
            return state

    with pytest.raises(AttributeError):
        node(NoName())


def test_run_returns_what_the_function_produced(run):
    fresh = object()

    async def replace(state):
        return fresh

    async def in_place(state):
        state.append(1)
        return state

    async def nothing(state):
        return None

    given = []
    assert run(node(replace).run(given)) is fresh
    assert run(node(in_place).run(given)) is given and given == [1]
    assert run(node(nothing).run(given)) is None


def test_run_calls_once_per_run_in_order(run):
    seen = []

    async def record(state):
        seen.append(state)
        return state

    n = node(record)

    async def main():
        await n.run("first")
        await n.run("second")

    run(main())
    assert seen == ["first", "second"]


def test_plain_function_fails_at_run_not_at_wrapping(run):
    def plain(state):
        return state

    n = node(plain)
    with pytest.raises(TypeError):
        run(n.run({}))


def test_plain_function_returning_awaitable_works(run):
    async def inner(state):
        return state + 1

    def plain(state):
        return inner(state)

    assert run(node(plain).run(1)) == 2


def test_error_of_the_function_propagates_unchanged(run):
    boom = ValueError("boom")

    async def fail(state):
        raise boom

    with pytest.raises(ValueError) as info:
        run(node(fail).run(None))
    assert info.value is boom
