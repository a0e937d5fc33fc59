"""Native records against @dataclass: construction, field read, equality, frozen hash.

Prints ns per operation (best of several rounds) and the ratio native / dataclass in the
"relative" column (below 1 means the native record is faster).
"""

import timeit
from dataclasses import dataclass, field

import korvex_testing  # noqa: F401  (the test build's extension serves korvex._testing*)
import korvex._testing_records as R
from korvex.shared.events import NodeCompleted
from korvex.shared.result import Ok


@dataclass
class Probe:
    x: int
    items: list = field(default_factory=list)
    meta: dict = field(default_factory=dict)
    z: int = 3
    w: int = field(default=5, kw_only=True)


@dataclass(frozen=True)
class DOk:
    value: object


@dataclass(frozen=True)
class DNodeCompleted:
    node_name: str
    run_id: str
    duration_ms: float


def best(stmt, env, number=200_000, repeat=7):
    t = min(timeit.repeat(stmt, globals=env, number=number, repeat=repeat))
    return t / number * 1e9


CASES = [
    ("construct positional", "P(1)", "P(1)"),
    ("construct keywords", "P(x=1, z=2, w=3)", "P(x=1, z=2, w=3)"),
    ("construct frozen 1 field", "O(1)", "O(1)"),
    ("construct event by name", "N(node_name='n', run_id='r', duration_ms=1.0)",
     "N(node_name='n', run_id='r', duration_ms=1.0)"),
    ("getattr", "p.z", "p.z"),
    ("__eq__ (equal)", "p == q", "p == q"),
    ("hash frozen", "hash(o)", "hash(o)"),
    ("construct + hash frozen", "hash(O(1))", "hash(O(1))"),
    ("repr", "repr(p)", "repr(p)"),
]


def main():
    native = {"P": R.Probe, "O": Ok, "N": NodeCompleted}
    native.update(p=R.Probe(1), q=R.Probe(1), o=Ok(1))
    ref = {"P": Probe, "O": DOk, "N": DNodeCompleted}
    ref.update(p=Probe(1), q=Probe(1), o=DOk(1))
    print(f"{'operation':28} {'native ns':>10} {'dataclass ns':>13} {'relative':>9}")
    for name, stmt_n, stmt_r in CASES:
        n = best(stmt_n, native)
        r = best(stmt_r, ref)
        print(f"{name:28} {n:10.1f} {r:13.1f} {n / r:9.2f}")


if __name__ == "__main__":
    main()
