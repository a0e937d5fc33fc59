"""RedisCheckpointer against the real redis client and a redis-server started for these tests."""

import asyncio
import sqlite3
import sys
import time

import pytest

from korvex.infrastructure.checkpointers.redis import RedisCheckpointer
from korvex.infrastructure.checkpointers.sqlite import SqliteCheckpointer, _encode
from servers.redis_server import MISSING, RedisServer

from .conftest import assert_same_state, make_state



@pytest.fixture(scope="module")
def redis_url(tmp_path_factory):
    pytest.importorskip("redis")
    if not RedisServer.available():
        pytest.skip(MISSING)
    server = RedisServer.start(str(tmp_path_factory.mktemp("redis")))
    yield server.url
    server.stop()


@pytest.fixture
def use(redis_url, run):
    """Runs `scenario(raw, make)` on a fresh loop with an empty database: `raw` is a plain
    redis.asyncio client, `make(**options)` builds checkpointers on the test server."""
    import redis.asyncio as aioredis

    def go(scenario):
        async def main():
            raw = aioredis.from_url(redis_url)
            made = []

            def make(**options):
                cp = RedisCheckpointer(redis_url, **options)
                made.append(cp)
                return cp

            await raw.flushdb()
            try:
                return await scenario(raw, make)
            finally:
                for cp in made:
                    await cp._redis.aclose()
                await raw.aclose()

        return run(main())

    return go


def test_missing_library_raises_the_install_error(monkeypatch):
    monkeypatch.setitem(sys.modules, "redis", None)
    monkeypatch.setitem(sys.modules, "redis.asyncio", None)
    with pytest.raises(ImportError, match=r"^Install 'redis' to use RedisCheckpointer\.$") as info:
        RedisCheckpointer()
    assert isinstance(info.value.__cause__, ImportError)


@pytest.mark.client
def test_constructor_sends_nothing_and_keeps_its_options():
    pytest.importorskip("redis")
    cp = RedisCheckpointer("redis://127.0.0.1:1/0", key_prefix="p:", ttl_seconds=5)
    assert (cp._prefix, cp._ttl) == ("p:", 5)
    assert type(cp._redis).__module__.startswith("redis.asyncio")
    default = RedisCheckpointer()
    assert (default._prefix, default._ttl) == ("korvex:checkpoint:", 86400)
    kwargs = default._redis.connection_pool.connection_kwargs
    assert (kwargs.get("host"), kwargs.get("port"), kwargs.get("db", 0)) == ("localhost", 6379, 0)
    assert kwargs.get("password") is None and not kwargs.get("decode_responses")


@pytest.mark.client
@pytest.mark.parametrize("prefix,thread,key", [
    ("korvex:checkpoint:", "t-1", "korvex:checkpoint:t-1"),
    ("korvex:checkpoint:", "", "korvex:checkpoint:"),
    ("app", "x", "appx"),
    ("n", 7, "n7"),
])
def test_key_is_prefix_then_thread_id(prefix, thread, key):
    pytest.importorskip("redis")
    assert RedisCheckpointer(key_prefix=prefix)._key(thread) == key


@pytest.mark.service
@pytest.mark.client
def test_put_get_replace_delete(use, state):
    async def scenario(raw, make):
        cp = make()
        assert await cp.aget("t") is None
        assert await cp.adelete("t") is None
        assert await cp.aput("t", state) is None
        assert await raw.get("korvex:checkpoint:t") == _encode(state)
        got = await cp.aget("t")
        assert_same_state(got, state)
        assert await cp.aget("t") is not got
        state.answer = "changed after the save"
        assert (await cp.aget("t")).answer == "korvex is a RAG library"
        second = make_state(chunks=1)
        await cp.aput("t", second)
        assert_same_state(await cp.aget("t"), second)
        await cp.adelete("t")
        assert await cp.aget("t") is None
        assert await raw.keys("*") == []

    use(scenario)


@pytest.mark.service
@pytest.mark.client
def test_each_save_renews_the_expiry_and_reads_do_not(use):
    async def scenario(raw, make):
        cp = make(ttl_seconds=2)
        await cp.aput("t", make_state())
        assert 1500 < await raw.pttl("korvex:checkpoint:t") <= 2000
        await asyncio.sleep(0.8)
        for _ in range(5):
            assert await cp.aget("t") is not None  # reading leaves the expiry as it is
        assert await raw.pttl("korvex:checkpoint:t") <= 1250
        await cp.aput("t", make_state(chunks=1))  # a save sets it afresh
        assert await raw.pttl("korvex:checkpoint:t") > 1500
        await asyncio.sleep(1.0)
        assert len((await cp.aget("t")).chunks) == 1
        deadline = time.monotonic() + 3
        while await cp.aget("t") is not None:
            assert time.monotonic() < deadline, "the key never expired"
            await asyncio.sleep(0.1)

    use(scenario)


@pytest.mark.service
@pytest.mark.client
def test_prefixes_separate_threads(use):
    async def scenario(raw, make):
        a, b, a2 = make(key_prefix="a:"), make(key_prefix="b:"), make(key_prefix="a:")
        await a.aput("t", make_state(chunks=1))
        assert await b.aget("t") is None
        assert len((await a2.aget("t")).chunks) == 1
        await a.aput("T", make_state(chunks=3))  # thread ids are exact
        assert len((await a2.aget("t")).chunks) == 1
        assert sorted(await raw.keys("*")) == [b"a:T", b"a:t"]

    use(scenario)


@pytest.mark.service
@pytest.mark.client
def test_live_stream_raises_and_sends_nothing(use, state):
    async def agen():
        yield "x"

    async def scenario(raw, make):
        cp = make(ttl_seconds=100)
        await cp.aput("t", state)
        await raw.expire("korvex:checkpoint:t", 50)
        broken = make_state()
        broken.stream_gen = agen()
        with pytest.raises(TypeError, match=r"at state\.stream_gen$"):
            await cp.aput("t", broken)
        assert await raw.get("korvex:checkpoint:t") == _encode(state)
        assert await raw.ttl("korvex:checkpoint:t") <= 50
        await broken.stream_gen.aclose()

    use(scenario)


@pytest.mark.service
@pytest.mark.client
def test_damaged_value_raises_and_stays(use):
    async def scenario(raw, make):
        await raw.set("korvex:checkpoint:t", b"written by something else")
        with pytest.raises(ValueError, match="^Checkpoint data is damaged: "):
            await make().aget("t")
        assert await raw.get("korvex:checkpoint:t") == b"written by something else"

    use(scenario)


@pytest.mark.service
@pytest.mark.client
def test_sqlite_and_redis_read_each_others_bytes(use, tmp_path, state):
    path = str(tmp_path / "cp.db")

    async def scenario(raw, make):
        lite, cp = SqliteCheckpointer(path), make()
        await lite.aput("from-sqlite", state)
        with sqlite3.connect(path) as conn:
            [(blob,)] = conn.execute("SELECT state FROM checkpoints").fetchall()
        conn.close()
        await raw.set("korvex:checkpoint:from-sqlite", blob)
        assert_same_state(await cp.aget("from-sqlite"), state)

        other = make_state(messages=10, chunks=20)
        await cp.aput("from-redis", other)
        with sqlite3.connect(path) as conn:
            conn.execute("INSERT INTO checkpoints VALUES (?, ?)",
                         ("from-redis", await raw.get("korvex:checkpoint:from-redis")))
        conn.close()
        assert_same_state(await lite.aget("from-redis"), other)

    use(scenario)


@pytest.mark.client
def test_errors_of_the_server_pass_through(run):
    import redis.exceptions

    async def scenario():
        cp = RedisCheckpointer("redis://127.0.0.1:1/0")
        try:
            for op in (cp.aput("t", make_state()), cp.aget("t"), cp.adelete("t")):
                with pytest.raises(redis.exceptions.ConnectionError):
                    await op
        finally:
            await cp._redis.aclose()

    run(scenario())


@pytest.mark.service
@pytest.mark.client
def test_refused_expiry_passes_through(use):
    import redis.exceptions

    async def scenario(raw, make):
        with pytest.raises(redis.exceptions.ResponseError):
            await make(ttl_seconds=0).aput("t", make_state())
        assert await raw.keys("*") == []

    use(scenario)
