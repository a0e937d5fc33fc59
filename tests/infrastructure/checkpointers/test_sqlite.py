"""SqliteCheckpointer: one row per thread in a real SQLite file, one connection per operation."""

import asyncio
import os
import sqlite3
import subprocess
import sys
import threading
import time

import pytest

from .conftest import assert_same_state, make_state
from korvex.infrastructure.checkpointers.sqlite import SqliteCheckpointer, _encode


def rows(path):
    with sqlite3.connect(path) as conn:
        out = conn.execute("SELECT thread_id, state FROM checkpoints ORDER BY thread_id").fetchall()
    conn.close()
    return out


def test_constructor_makes_directories_file_and_table(tmp_path):
    path = tmp_path / "a" / "b" / "cp.db"
    cp = SqliteCheckpointer(str(path))
    assert cp._db_path == str(path)
    assert path.is_file()
    with sqlite3.connect(path) as conn:
        sql = conn.execute("SELECT sql FROM sqlite_master WHERE name = 'checkpoints'").fetchone()
    conn.close()
    assert sql == ("CREATE TABLE checkpoints (thread_id TEXT PRIMARY KEY, state BLOB)",)


def test_default_path_is_in_the_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    cp = SqliteCheckpointer()
    assert cp._db_path == "./korvex_checkpoints.db"
    assert (tmp_path / "korvex_checkpoints.db").is_file()


def test_put_get_replace_delete(tmp_path, run, state):
    path = str(tmp_path / "cp.db")

    async def scenario():
        cp = SqliteCheckpointer(path)
        assert await cp.aget("t") is None
        assert await cp.adelete("t") is None
        assert await cp.aput("t", state) is None
        got = await cp.aget("t")
        assert_same_state(got, state)
        again = await cp.aget("t")
        assert again is not got
        state.answer = "changed after the save"
        assert (await cp.aget("t")).answer == "korvex is a RAG library"
        second = make_state(messages=1, chunks=1)
        await cp.aput("t", second)
        assert [r[0] for r in rows(path)] == ["t"]
        assert_same_state(await cp.aget("t"), second)
        await cp.adelete("t")
        assert await cp.aget("t") is None
        assert rows(path) == []

    run(scenario())


def test_thread_ids_are_exact_and_a_second_checkpointer_sees_them(tmp_path, run):
    path = str(tmp_path / "cp.db")

    async def scenario():
        first = SqliteCheckpointer(path)
        for i, tid in enumerate(["A", "a", "", " a"]):
            await first.aput(tid, make_state(chunks=i))
        second = SqliteCheckpointer(path)  # the table stays, with its rows
        for i, tid in enumerate(["A", "a", "", " a"]):
            assert len((await second.aget(tid)).chunks) == i
        assert len(rows(path)) == 4

    run(scenario())


def test_live_stream_raises_and_leaves_the_row(tmp_path, run, state):
    path = str(tmp_path / "cp.db")

    async def agen():
        yield "x"

    async def scenario():
        cp = SqliteCheckpointer(path)
        await cp.aput("t", state)
        before = rows(path)
        broken = make_state()
        broken.stream_gen = agen()
        with pytest.raises(TypeError, match="at state.stream_gen$"):
            await cp.aput("t", broken)
        assert rows(path) == before
        await broken.stream_gen.aclose()

    run(scenario())


def test_deleted_file_is_not_recreated_with_a_table(tmp_path, run, state):
    path = tmp_path / "cp.db"
    cp = SqliteCheckpointer(str(path))
    path.unlink()
    with pytest.raises(sqlite3.OperationalError, match="no such table: checkpoints"):
        run(cp.aput("t", state))


@pytest.mark.parametrize("path", [":memory:", ""], ids=["memory", "empty"])
def test_private_database_paths_lose_the_table(path, run, state):
    cp = SqliteCheckpointer(path)
    for op in (cp.aput("t", state), cp.aget("t"), cp.adelete("t")):
        with pytest.raises(sqlite3.OperationalError, match="no such table: checkpoints"):
            run(op)


def test_directory_in_the_way_is_an_os_error(tmp_path):
    (tmp_path / "file").write_text("x")
    with pytest.raises(OSError):
        SqliteCheckpointer(str(tmp_path / "file" / "cp.db"))


def test_damaged_row_raises_and_stays(tmp_path, run):
    path = str(tmp_path / "cp.db")
    cp = SqliteCheckpointer(path)
    with sqlite3.connect(path) as conn:
        conn.execute("INSERT INTO checkpoints VALUES ('t', ?)", (b"\x80\x04not ours",))
    conn.close()
    with pytest.raises(ValueError, match="^Checkpoint data is damaged: "):
        run(cp.aget("t"))
    assert len(rows(path)) == 1


def test_failing_statement_leaves_no_partial_row(tmp_path, run, state):
    """A trigger that writes, then fails the statement: the whole save is rolled back."""
    path = str(tmp_path / "cp.db")
    cp = SqliteCheckpointer(path)
    run(cp.aput("t", state))
    before = rows(path)
    with sqlite3.connect(path) as conn:
        conn.executescript("""
            CREATE TABLE audit (thread_id TEXT);
            CREATE TRIGGER half_way AFTER INSERT ON checkpoints BEGIN
                INSERT INTO audit VALUES (NEW.thread_id);
                SELECT RAISE(FAIL, 'refused half-way');
            END;""")
    conn.close()
    for tid in ("t", "new"):
        with pytest.raises(sqlite3.IntegrityError, match="refused half-way"):
            run(cp.aput(tid, make_state(chunks=1)))
    assert rows(path) == before
    with sqlite3.connect(path) as conn:
        assert conn.execute("SELECT count(*) FROM audit").fetchone() == (0,)
    conn.close()
    assert_same_state(run(cp.aget("t")), state)


def test_waits_for_a_lock_held_by_another_connection(tmp_path, run, state):
    path = str(tmp_path / "cp.db")
    cp = SqliteCheckpointer(path)
    holder = sqlite3.connect(path, check_same_thread=False)
    holder.execute("BEGIN IMMEDIATE")
    holder.execute("INSERT INTO checkpoints VALUES ('held', x'00')")
    released = threading.Timer(0.4, holder.commit)
    released.start()
    start = time.monotonic()
    run(cp.aput("t", state))
    waited = time.monotonic() - start
    released.join()
    holder.close()
    assert 0.3 < waited < 4.0
    assert [r[0] for r in rows(path)] == ["held", "t"]


WRITER = """
import asyncio, importlib, sys
sys.path[:0] = {paths!r}
make_state = importlib.import_module({module!r}).make_state  # the parent's classes, by name
from korvex.infrastructure.checkpointers.sqlite import SqliteCheckpointer

async def main():
    cp = SqliteCheckpointer({path!r})
    for i in range(60):
        await cp.aput("shared", make_state(chunks=i % 4))
        await cp.aput("{name}-" + str(i % 5), make_state(chunks=1))
        assert (await cp.aget("shared")) is not None
asyncio.run(main())
"""


def test_two_processes_write_one_file(tmp_path, run):
    path = str(tmp_path / "cp.db")
    SqliteCheckpointer(path)
    code = {"paths": sys.path, "module": make_state.__module__, "path": path}
    procs = [subprocess.Popen([sys.executable, "-c", WRITER.format(name=n, **code)],
                              stderr=subprocess.PIPE, text=True) for n in ("p", "q")]
    for p in procs:
        _, err = p.communicate(timeout=120)
        assert p.returncode == 0, err
    ids = [r[0] for r in rows(path)]
    assert ids == sorted(["shared"] + [f"{n}-{i}" for n in "pq" for i in range(5)])
    cp = SqliteCheckpointer(path)
    assert len(run(cp.aget("shared")).chunks) == 59 % 4


def test_bytes_in_the_row_are_the_encoding(tmp_path, run, state):
    path = str(tmp_path / "cp.db")
    run(SqliteCheckpointer(path).aput("t", state))
    [(tid, blob)] = rows(path)
    assert tid == "t" and isinstance(blob, bytes) and blob == _encode(state)


def test_operations_never_suspend(tmp_path, state):
    cp = SqliteCheckpointer(str(tmp_path / "cp.db"))
    for coro in (cp.aput("t", state), cp.aget("t"), cp.adelete("t")):
        with pytest.raises(StopIteration):
            coro.send(None)


def test_graph_run_saves_and_restores_through_sqlite(tmp_path, run):
    from korvex.application.graph.builder import GraphBuilder
    from korvex.application.graph.node import END, START, node
    from korvex.shared.events import CheckpointSaveFailedWarning, PipelineEventBus

    path = str(tmp_path / "cp.db")

    async def count(s):
        s.retry_count += 1
        return s

    async def agen():
        yield "piece"

    async def stream(s):
        s.stream_gen = agen()
        return s

    failed = []
    bus = PipelineEventBus()
    bus.subscribe(CheckpointSaveFailedWarning, failed.append)

    def build(fn):
        return (GraphBuilder().add_node("n", node(fn)).add_edge(START, "n").add_edge("n", END)
                .compile(checkpointer=SqliteCheckpointer(path), event_bus=bus))

    async def scenario():
        graph = build(count)
        first = await graph.ainvoke(make_state(), thread_id="th")
        again = await graph.ainvoke(make_state(), thread_id="th")
        streamed = await build(stream).ainvoke(make_state(), thread_id="other")
        return first.value.retry_count, again.value.retry_count, streamed

    first, again, streamed = run(scenario())
    assert (first, again) == (3, 4)
    # a streaming run's live stream cannot be saved: the run still succeeds, the failure is told
    assert type(streamed).__name__ == "Ok"
    assert [(w.thread_id, w.reason) for w in failed] == [
        ("other", "Cannot encode a value of type 'async_generator' at state.stream_gen")]
    run(streamed.value.stream_gen.aclose())
