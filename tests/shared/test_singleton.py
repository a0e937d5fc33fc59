import threading
import time

import pytest

import korvex.shared
from korvex.shared.singleton import SingletonMeta


def make_class(name="Manager", init_delay=0.0):
    calls = []

    class C(metaclass=SingletonMeta):
        def __init__(self, *args, **kwargs):
            calls.append((args, kwargs))
            if init_delay:
                time.sleep(init_delay)

    C.__name__ = C.__qualname__ = name
    return C, calls


def test_one_instance_and_first_arguments_win():
    C, calls = make_class()
    a = C(1, x=2)
    b = C(3)
    assert a is b
    assert calls == [((1,), {"x": 2})]
    assert SingletonMeta._instances[C] is a


def test_distinct_classes_and_subclasses():
    A, _ = make_class("A")
    B, _ = make_class("B")

    class Sub(A):
        pass

    assert A() is not B()
    assert Sub() is not A() and type(Sub()) is Sub


def test_failed_constructor_leaves_nothing():
    attempts = []

    class Flaky(metaclass=SingletonMeta):
        def __init__(self, fail):
            attempts.append(fail)
            if fail:
                raise ValueError("nope")

    with pytest.raises(ValueError, match="nope"):
        Flaky(True)
    assert Flaky not in SingletonMeta._instances
    inst = Flaky(False)
    assert Flaky(True) is inst and attempts == [True, False]
    assert not SingletonMeta._lock.locked()


def test_threads_share_one_instance():
    C, calls = make_class(init_delay=0.05)
    out = []
    threads = [threading.Thread(target=lambda: out.append(C())) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(calls) == 1 and all(o is out[0] for o in out)


def test_nested_construction_raises_instead_of_hanging():
    Inner, _ = make_class("Inner")

    class Outer(metaclass=SingletonMeta):
        def __init__(self):
            Inner()

    with pytest.raises(RuntimeError, match="Inner"):
        Outer()
    assert Outer not in SingletonMeta._instances
    assert not SingletonMeta._lock.locked()
    assert Inner() is Inner()


def test_metaclass_shape():
    assert issubclass(SingletonMeta, type)
    assert SingletonMeta.__doc__ == "Thread-safe metaclass that guarantees only one instance per class."
    assert not hasattr(korvex.shared, "SingletonMeta")
