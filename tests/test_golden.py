"""Golden vectors: calls whose expected results were computed by an independent
implementation. Scores are compared bit for bit (each is a float32 widened to
double)."""

import struct

import pytest

import _lowlevel
from conftest import DATA, load_golden

GOLDEN = sorted(p.name for p in (DATA / "golden").glob("*.json"))


def bits(values):
    return [struct.pack("<d", v) for v in values]


def call(vector, **extra):
    args = dict(vector["args"])
    names = args.pop("names")
    args.update(extra)
    return getattr(_lowlevel, vector["function"])(names, **args)


def assert_same(function, got, expected):
    got = list(got)
    if function == "normalize_lists":
        assert got == expected
        return
    if function == "cluster_lists":
        assert [list(x) for x in got] == expected
        return
    # pair functions: indices exact, scores bit for bit (including -0.0)
    assert got[0] == expected[0]
    assert got[1] == expected[1]
    assert bits(got[2]) == bits(expected[2])
    if function == "candidate_pairs_lists":
        assert got[3] == expected[3]
        assert got[4] == expected[4]


@pytest.mark.parametrize("name", GOLDEN)
def test_golden(name):
    vector = load_golden(name)
    assert_same(vector["function"], call(vector), vector["expected"])


@pytest.mark.parametrize("name", [g for g in GOLDEN if g.startswith(("cluster", "candidate"))])
@pytest.mark.parametrize("n_threads", [0, 2])
def test_golden_at_thread_counts(name, n_threads):
    vector = load_golden(name)
    assert_same(vector["function"], call(vector, n_threads=n_threads), vector["expected"])
