"""The checkpoint encoding: every field kind round-trips, what cannot be carried is named where it
sits, and the decoder builds nothing but records and plain values from any bytes."""

import asyncio
import math
import pickle
import random
import sys

import pytest

from .conftest import Answer, Colour, assert_same_state, make_state
from korvex.application.graph.state import RAGState
from korvex.infrastructure.checkpointers.sqlite import _decode, _encode


def test_every_field_kind_round_trips(state):
    data = _encode(state)
    assert isinstance(data, bytes)
    got = _decode(data)
    assert_same_state(got, state)
    extra = got.extra["k"]
    assert [type(v) for v in extra] == [type(v) for v in state.extra["k"]]
    assert extra[1] == -2**70 and extra[3] == math.inf
    assert math.copysign(1.0, extra[4]) == -1.0
    assert extra[5] == "\ud800 lone"
    assert got.extra["nested"]["a"]["b"][0]["c"] is Colour.RED
    assert got.extra["cls"] is Answer
    assert list(got.extra) == list(state.extra)  # insertion order kept


def test_decoding_makes_new_objects(state):
    data = _encode(state)
    a, b = _decode(data), _decode(data)
    assert a is not b and a.chunks is not b.chunks and a.chunks[0] is not b.chunks[0]
    assert a.structured_answer is not b.structured_answer


def test_values_that_compare_equal_keep_their_kind():
    got = _decode(_encode([True, 1, 1.0, (1,), [1], b"1", "1", float("nan")]))
    assert [type(v) for v in got] == [bool, int, float, tuple, list, bytes, str, float]
    assert math.isnan(got[-1])


def test_ints_at_every_width():
    values = [0, 1, -1, 2**63 - 1, -2**63, 2**63, -2**63 - 1, 2**64, -(2**200), 2**200 - 1,
              127, 128, -128, -129, 255, 256]
    assert _decode(_encode(values)) == values


def test_standard_library_values_round_trip():
    import datetime as dt
    import decimal
    import uuid

    values = [dt.date(2024, 2, 29), dt.datetime(2024, 1, 2, 3, 4, 5, 6),
              dt.datetime(2024, 1, 2, tzinfo=dt.timezone(dt.timedelta(hours=-5, minutes=-30))),
              dt.datetime(2024, 1, 2, tzinfo=dt.timezone.utc), dt.time(23, 59, 59, 999999),
              dt.time(1, 2, tzinfo=dt.timezone.utc), dt.timedelta(days=-3, seconds=5,
                                                                   microseconds=7),
              dt.timedelta.max, decimal.Decimal("-1.10"), decimal.Decimal("NaN"),
              uuid.UUID("12345678-1234-5678-1234-567812345678")]
    got = _decode(_encode(values))
    assert [type(v) for v in got] == [type(v) for v in values]
    assert [str(v) for v in got] == [str(v) for v in values]
    assert [v.tzinfo for v in got[2:4]] == [v.tzinfo for v in values[2:4]]


def test_named_time_zones_are_refused():
    import datetime as dt
    import zoneinfo

    when = dt.datetime(2024, 1, 1, tzinfo=zoneinfo.ZoneInfo("UTC"))
    with pytest.raises(TypeError, match=r"^Cannot encode a datetime\.datetime with a time zone "
                                        r"other than a fixed offset at state\['when'\]$"):
        _encode({"when": when})


async def _agen():
    yield 1


class _Local:
    pass


class _OwnError(Exception):
    pass


def _unencodable_cases():
    def set_stream(s):
        s.stream_gen = _agen()

    def in_extra(s):
        s.extra["k"] = [1, 2, object()]

    def in_metadata(s):
        s.chunks[1].metadata["f"] = lambda: None

    def foreign_error(s):
        s.parallel_results.append(_OwnError("x"))

    def local_class(s):
        class Hidden:
            pass
        s.extra["h"] = Hidden

    def in_model(s):
        s.structured_answer.tags.append(_Local())

    def dict_key(s):
        s.reranker_scores[_Local] = 1.0
        s.reranker_scores[("t", object())] = 1.0

    return [
        pytest.param(set_stream, "a value of type 'async_generator' at state.stream_gen",
                     id="live-stream"),
        pytest.param(in_extra, "a value of type 'object' at state.extra['k'][2]", id="extra"),
        pytest.param(in_metadata, "a value of type 'function' at state.chunks[1].metadata['f']",
                     id="chunk-metadata"),
        pytest.param(foreign_error,
                     "an error of type '_OwnError' (only the interpreter's and "
                     "korvex's errors are carried) at state.parallel_results[2]",
                     id="foreign-error"),
        pytest.param(local_class, "(it cannot be found again by its name) at state.extra['h']",
                     id="local-class"),
        pytest.param(in_model, "a value of type '_Local' at state.structured_answer.tags[1]",
                     id="model-field"),
        pytest.param(dict_key, "a value of type 'object' at state.reranker_scores[('t', ",
                     id="dict-key"),
    ]


@pytest.mark.parametrize("spoil,where", _unencodable_cases())
def test_unencodable_value_is_named_where_it_sits(state, spoil, where):
    spoil(state)
    with pytest.raises(TypeError) as info:
        _encode(state)
    text = str(info.value)
    assert text.startswith("Cannot encode ")
    assert where in text, text


def test_live_stream_message_in_full(state):
    state.stream_gen = _agen()
    with pytest.raises(TypeError, match=r"^Cannot encode a value of type 'async_generator' at "
                                        r"state\.stream_gen$"):
        _encode(state)
    asyncio.run(state.stream_gen.aclose())


def test_a_container_that_holds_itself_is_refused(state):
    loop = []
    loop.append(loop)
    state.extra["loop"] = loop
    with pytest.raises(TypeError, match=r"nested more than 500 levels deep .* at "
                                        r"state\.extra\['loop'\]\[0\]\[0\]"):
        _encode(state)


# --- bytes written by hand -----------------------------------------------------------------------

HEADER = b"KXC\x01"


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def text(s):
    b = s.encode()
    return varint(len(b)) + b


def classref(module, qualname):
    return text(module) + text(qualname)


NONE, LIST, TUPLE, DICT, RECORD, CLASS, ENUM, ERROR, MODEL, STR = (
    b"\x00", b"\x08", b"\x09", b"\x0a", b"\x0b", b"\x0c", b"\x0d", b"\x0e", b"\x11", b"\x06")


@pytest.mark.parametrize("data,why", [
    pytest.param(b"", "it does not start with a checkpoint header", id="empty"),
    pytest.param(pickle.dumps({"a": 1}), "it does not start with a checkpoint header",
                 id="pickle"),
    pytest.param(b"KXC\x02\x00", "it does not start with a checkpoint header", id="version"),
    pytest.param(HEADER, "a value is missing", id="no-value"),
    pytest.param(HEADER + NONE + NONE, "bytes follow the encoded value", id="trailing"),
    pytest.param(HEADER + b"\xff", "an unknown tag", id="tag"),
    pytest.param(HEADER + LIST + varint(2**40), "a count runs past the end", id="huge-count"),
    pytest.param(HEADER + STR + varint(5) + b"ab", "a length runs past the end", id="short-str"),
    pytest.param(HEADER + STR + varint(1) + b"\xff", "invalid start byte", id="bad-utf8"),
    pytest.param(HEADER + b"\x03" + b"\xff" * 11, "an integer is cut short", id="long-varint"),
    pytest.param(HEADER + b"\x05\x00\x00", "a float is cut short", id="short-float"),
    pytest.param(HEADER + RECORD + varint(999) + varint(0), "an unknown record kind",
                 id="record-kind"),
    pytest.param(HEADER + RECORD + varint(2) + varint(1) + NONE,
                 "a record with the wrong number of fields", id="record-fields"),
    pytest.param(HEADER + DICT + varint(1) + LIST + varint(0) + NONE, "unhashable type",
                 id="unhashable-key"),
    pytest.param(HEADER + CLASS + classref("os", "system"), "the class 'os.system' is not loaded",
                 id="function-as-class"),
    pytest.param(HEADER + CLASS + classref("not_a_module_here", "X"), "is not loaded",
                 id="module-not-imported"),
    pytest.param(HEADER + ERROR + classref("subprocess", "Popen") + TUPLE + varint(1) +
                 STR + text("echo pwned"), "an error of a class that is not carried",
                 id="popen-as-error"),
    pytest.param(HEADER + ERROR + classref(__name__, "_OwnError") + TUPLE + varint(0),
                 "an error of a class that is not carried", id="foreign-error"),
    pytest.param(HEADER + ENUM + classref("subprocess", "Popen") + text("x"),
                 "an enum member of a non-enum class", id="enum-of-popen"),
    pytest.param(HEADER + ENUM + classref(Colour.__module__, "Colour") + text("BLUE"),
                 "an enum member that its class does not have", id="enum-member"),
    pytest.param(HEADER + MODEL + classref("subprocess", "Popen") + DICT + varint(0),
                 "a model of a class that is not a pydantic model", id="model-of-popen"),
    pytest.param(HEADER + b"\x12" + varint(3) + text("1:2"), "a timedelta of the wrong form",
                 id="timedelta"),
    pytest.param(HEADER + b"\x12" + varint(9) + text("x"), "an unknown kind of value",
                 id="value-kind"),
    pytest.param(HEADER + b"\x12" + varint(0) + text("2024-13-01"), "month must be in 1..12",
                 id="bad-date"),
    pytest.param(HEADER + (LIST + varint(1)) * 600 + NONE, "values are nested too deeply",
                 id="deep"),
])
def test_bytes_that_are_not_a_checkpoint_raise_value_error(data, why):
    import subprocess  # noqa: F401  (loaded, so only the checks above can refuse it)
    with pytest.raises(ValueError, match=r"^Checkpoint data is damaged: ") as info:
        _decode(data)
    assert why in str(info.value)


def test_decode_takes_bytes_like_only():
    data = _encode([1, "a"])
    assert _decode(bytearray(data)) == [1, "a"] and _decode(memoryview(data)) == [1, "a"]
    with pytest.raises(ValueError, match="^Checkpoint data is damaged: expected bytes, got 'str'$"):
        _decode("KXC")


def test_decoder_only_looks_classes_up(monkeypatch):
    called = []

    class Meta(type):
        def __getattr__(cls, name):
            called.append(name)
            raise AttributeError(name)

    me = sys.modules[__name__]
    monkeypatch.setattr(me, "Watched", Meta("Watched", (), {}), raising=False)
    assert _decode(HEADER + CLASS + classref(__name__, "Watched")) is me.Watched
    assert called == []


# --- fuzzing -------------------------------------------------------------------------------------

PLAIN = (type(None), bool, int, float, str, bytes, list, tuple, dict, set, frozenset,
         __import__("datetime").date, __import__("datetime").time,
         __import__("datetime").timedelta, __import__("decimal").Decimal, __import__("uuid").UUID)


def _walk(value, depth=0):
    import dataclasses
    import enum as _enum

    import pydantic
    assert depth < 600
    if isinstance(value, PLAIN):
        if isinstance(value, (list, tuple, set, frozenset)):
            for v in value:
                _walk(v, depth + 1)
        elif isinstance(value, dict):
            for k, v in value.items():
                _walk(k, depth + 1)
                _walk(v, depth + 1)
        return
    if isinstance(value, type) or isinstance(value, _enum.Enum):
        return
    if isinstance(value, BaseException):
        _walk(value.args, depth + 1)
        return
    if isinstance(value, pydantic.BaseModel):
        _walk(value.__dict__, depth + 1)
        return
    assert type(value).__module__.startswith("korvex."), type(value)
    for f in dataclasses.fields(value):
        _walk(getattr(value, f.name), depth + 1)


def _decode_or_refuse(data):
    try:
        value = _decode(data)
    except ValueError:
        return
    _walk(value)


def test_fuzz_random_bytes():
    rng = random.Random(1234)
    for _ in range(3000):
        body = bytes(rng.randrange(256) for _ in range(rng.randrange(40)))
        _decode_or_refuse(body)
        _decode_or_refuse(HEADER + body)


def test_fuzz_mutated_checkpoints():
    rng = random.Random(4321)
    seed = _encode(make_state(messages=3, chunks=3))
    for _ in range(4000):
        data = bytearray(seed)
        for _ in range(rng.randrange(1, 4)):
            op = rng.randrange(4)
            i = rng.randrange(len(data))
            if op == 0:
                data[i] = rng.randrange(256)
            elif op == 1:
                data[i] ^= 1 << rng.randrange(8)
            elif op == 2:
                del data[i:i + rng.randrange(1, 8)]
            else:
                data[i:i] = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 5)))
        _decode_or_refuse(bytes(data))


def test_every_truncation_is_refused():
    seed = _encode(make_state(messages=1, chunks=1))
    for n in range(len(seed)):
        with pytest.raises(ValueError):
            _decode(seed[:n])
