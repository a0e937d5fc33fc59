"""Runs probes in forked child processes, so that a probe that crashes the interpreter fails one
test (naming the probe) instead of ending the whole run.

The child is a fork of the test process: probes are plain callables (closures are fine) and
see every module the test has imported. Import with `from child import ...` (tests/ is on
sys.path through tests/conftest.py).
"""

import os
import pickle
import select
import signal
import struct
import time
import warnings


class Crashed(AssertionError):
    """The child died from a signal or stopped answering."""


def _outcome(fn):
    try:
        value = fn()
    except BaseException as e:  # noqa: BLE001 - every ending of a probe is an outcome
        return ("raised", type(e).__name__, str(e))
    try:
        pickle.dumps(value)
    except Exception:  # noqa: BLE001 - shown by its repr, or its type when it has none
        try:
            value = repr(value)
        except Exception:  # noqa: BLE001
            value = f"<{type(value).__name__} object>"
    return ("returned", value)


def _send(fd, message):
    data = pickle.dumps(message)
    data = struct.pack("<I", len(data)) + data
    while data:
        data = data[os.write(fd, data):]


def _fork():
    with warnings.catch_warnings():  # forking a process with threads: the child only runs probes
        warnings.simplefilter("ignore", DeprecationWarning)
        return os.fork()


def run_batch(probes, timeout=60.0, on_start=None):
    """Runs `probes` (callables without arguments) one after the other in one child.

    Returns (outcomes, None) when the child ran them all, else (outcomes so far, (index, reason))
    with the index of the probe that was running when the child died or hung. An outcome is
    ("raised", exception class name, text) or ("returned", value).
    """
    r, w = os.pipe()
    pid = _fork()
    if pid == 0:  # the child
        os.close(r)
        try:
            warnings.simplefilter("ignore")
            for i, probe in enumerate(probes):
                _send(w, ("start", i))
                _send(w, ("done", i, _outcome(probe)))
        finally:
            os._exit(0)
    os.close(w)
    outcomes, running, buffer = [], None, b""
    deadline = time.monotonic() + timeout
    failure = None
    with os.fdopen(r, "rb", buffering=0) as pipe:
        while True:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([pipe], [], [], max(left, 0))
            if not ready:
                os.kill(pid, signal.SIGKILL)
                failure = (running, f"no answer within {timeout:.0f} s")
                break
            chunk = pipe.read(1 << 16)
            if not chunk:
                break
            buffer += chunk
            while len(buffer) >= 4:
                (size,) = struct.unpack("<I", buffer[:4])
                if len(buffer) < 4 + size:
                    break  # incomplete: wait for more
                message = pickle.loads(buffer[4:4 + size])
                buffer = buffer[4 + size:]
                if message[0] == "start":
                    running = message[1]
                    if on_start:
                        on_start(running)
                else:
                    outcomes.append(message[2])
                    running = None
    _, status = os.waitpid(pid, 0)
    if failure is None and running is not None:
        if os.WIFSIGNALED(status):
            failure = (running, f"killed by {signal.Signals(os.WTERMSIG(status)).name}")
        else:
            failure = (running, f"exited with status {os.WEXITSTATUS(status)}")
    return outcomes, failure


def in_child(probe, timeout=60.0):
    """The outcome of `probe()` run in a child: ("raised", name, text) or ("returned", value).
    Raises Crashed when the child dies or hangs."""
    outcomes, failure = run_batch([probe], timeout)
    if failure:
        raise Crashed(failure[1])
    return outcomes[0]
