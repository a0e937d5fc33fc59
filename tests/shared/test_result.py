import dataclasses
import pickle
import typing

import pytest

import korvex._testing_records as R
import korvex.shared.result as result_module
from korvex.shared.errors import GenerationError
from korvex.shared.result import E, Err, Ok, Result, T


def test_module_surface():
    assert result_module.__all__ == ["T", "E", "Ok", "Err", "Result"]
    assert result_module.__doc__ is None
    assert {n for n in vars(result_module) if not n.startswith("__")} == {"T", "E", "Ok", "Err", "Result"}
    assert isinstance(T, typing.TypeVar) and (T.__name__, E.__name__) == ("T", "E")
    assert (Ok.__module__, Err.__module__) == ("korvex.shared.result",) * 2
    assert [n for n in dir(Ok) if not n.startswith("_")] == ["value"]
    assert [n for n in dir(Err) if not n.startswith("_")] == ["error"]


@pytest.mark.parametrize(
    "made,text",
    [
        (Ok("a"), "Ok(value='a')"),
        (Ok(value=None), "Ok(value=None)"),
        (Err(ValueError("x")), "Err(error=ValueError('x'))"),
        (Err(error=[1]), "Err(error=[1])"),
    ],
)
def test_construction_and_text(made, text):
    assert repr(made) == text


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda: Ok(), "Ok.__init__() missing 1 required positional argument: 'value'"),
        (lambda: Err(), "Err.__init__() missing 1 required positional argument: 'error'"),
        (lambda: Ok(1, 2), "Ok.__init__() takes 2 positional arguments but 3 were given"),
        (lambda: Ok(1, value=2), "Ok.__init__() got multiple values for argument 'value'"),
        (lambda: Err(value=1), "Err.__init__() got an unexpected keyword argument 'value'"),
    ],
)
def test_construction_errors(call, message):
    with pytest.raises(TypeError) as exc:
        call()
    assert str(exc.value) == message


def test_equality_and_hash():
    assert Ok(None) == Ok(None) and hash(Ok(None)) == hash(Ok(None))
    assert Ok(1) == Ok(1.0) and hash(Ok(1)) == hash(Ok(1.0)) == hash((1,))
    assert Ok(1) != Err(1) and Err(1) != Ok(1)
    assert Ok(1) != 1 and 1 != Ok(1)
    first, second = GenerationError("boom"), GenerationError("boom")
    assert Err(first) != Err(second)
    held = Err(first)
    assert held == held and held == Err(first) and hash(held) == hash(Err(first))

    class MyOk(Ok):
        pass

    assert MyOk(1) != Ok(1) and Ok(1) != MyOk(1)
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        hash(Ok([]))
    with pytest.raises(TypeError):
        Ok(1) < Ok(2)


def test_field_cannot_be_replaced_but_payload_can_change():
    payload = []
    r = Ok(payload)
    with pytest.raises(dataclasses.FrozenInstanceError) as exc:
        r.value = [1]
    assert str(exc.value) == "cannot assign to field 'value'"
    with pytest.raises(dataclasses.FrozenInstanceError) as exc:
        del Err(1).error
    assert str(exc.value) == "cannot delete field 'error'"
    payload.append("chunk")
    assert r.value is payload and r == Ok(["chunk"])


def classify(r):
    match r:
        case Ok(v):
            return ("ok", v)
        case Err(e):
            return ("err", e)
    return None


def test_structural_matching():
    exc = GenerationError("no")
    assert classify(Ok(None)) == ("ok", None)
    assert classify(Ok(Err(1))) == ("ok", Err(1))
    assert classify(Err(exc)) == ("err", exc)
    assert classify(("ok", 1)) is None
    match Err(exc):
        case Ok():
            pytest.fail("an Ok pattern matched an Err")
        case Err(error=e):
            assert e is exc
    assert Ok.__match_args__ == ("value",) and Err.__match_args__ == ("error",)


def test_result_alias_is_generic_in_t_then_e():
    assert typing.get_origin(Result) is typing.Union
    assert Result.__parameters__ == (T, E)
    assert Result[str, GenerationError] == typing.Union[Ok[str], Err[GenerationError]]
    assert typing.get_args(Result[int, Exception]) == (Ok[int], Err[Exception])
    assert typing.get_origin(Ok[int]) is Ok
    assert Ok.__parameters__ == (T,) and Err.__parameters__ == (E,)


def test_records_interoperate():
    assert dataclasses.fields(Ok)[0].type == "T" and dataclasses.fields(Err)[0].type == "E"
    assert Ok.__doc__ == "Ok(value: T)" and Err.__doc__ == "Err(error: E)"
    assert dataclasses.replace(Ok(1), value=2) == Ok(2)
    for r in (Ok({"k": [1]}), Err("text")):
        assert pickle.loads(pickle.dumps(r)) == r


def test_cpp_accessors():
    payload = object()
    ok, err, ok_is_ok, ok_is_err, err_is_ok, err_is_err, bare_is_ok, same_v, same_e = R.result_api(payload)
    assert type(ok) is Ok and type(err) is Err and ok.value is payload and err.error is payload
    assert (ok_is_ok, ok_is_err, err_is_ok, err_is_err, bare_is_ok) == (True, False, False, True, False)
    assert same_v and same_e
    assert R.result_api(None)[0] == Ok(None)
