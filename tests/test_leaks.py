"""Leaks: every function, on its success path and on each error path, called
10,000 times, must not grow the interpreter's allocated blocks or the
resident memory, nor change the reference counts of its inputs. The same
holds for names given as Arrow columns and for calls that a signal handler
stops.

The harness is shown able to fail by a deliberately leaking control.

Growth is measured in a fresh interpreter per case. Resident memory cannot
grow while the allocators still hold memory that earlier tests freed: after
the kernel tests, pymalloc keeps about 12 MB of empty pools in arenas that
live objects pin and glibc about 15 MB of free heap, so a leak of a few
megabytes would reuse them unseen (the control showed no growth at all)."""

import contextlib
import ctypes
import gc
import json
import resource
import signal
import subprocess
import sys
from pathlib import Path

import numpy as np
import polars as pl
import pyarrow as pa
import pytest

import _lowlevel
from conftest import sanitized

CALLS = 10_000
WARMUP = 2_000
MAX_BLOCKS = 10
MAX_WINDOWS = 16
# Under the sanitizer runtime a few dozen blocks of the interpreter's own were
# seen to settle late in a full run (never in isolation); a leak of one block
# per call is still ten times more over the calls made there. Those are a
# tenth: the counts are only a rough check under the sanitizers, which see
# every leaked or misused native allocation on the first call (and the strict
# counts run unsanitized), while ten thousand sanitized calls per case took
# three quarters of each sanitizer pass.
MAX_BLOCKS_SANITIZED = 100
SANITIZED_SHARE = 10
MAX_RSS = 2**20

NAMES = ["Acme Inc", "ACME Incorporated", "Beta GmbH", "beta", None, "Gamma & Sons Ltd"]
ALIASES = {"acme": ["beta gmbh", "gamma"]}


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Raising:
    """A sequence whose iteration raises at position 2; __index__/__float__ raise too."""

    def __len__(self):
        return 5

    def __getitem__(self, i):
        if i == 2:
            raise KeyError(i)
        return "name"

    def __index__(self):
        raise ZeroDivisionError

    def __float__(self):
        raise ZeroDivisionError


class Mutating:
    """A variant sequence that grows the aliases dict it belongs to."""

    def __init__(self):
        self.target = None

    def __len__(self):
        return 1

    def __getitem__(self, i):
        if i == 0:
            self.target[f"added{len(self.target)}"] = []
            return "v"
        raise IndexError(i)


def mutating_aliases():
    variants = Mutating()
    aliases = {"a": variants, "b": ["c"]}
    variants.target = aliases
    return aliases


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()


class NullWriter:
    def write(self, text):
        return len(text)

    def flush(self):
        pass


@contextlib.contextmanager
def quiet_stderr():
    """The internal-error path reports on sys.stderr every time: 10,000 reports
    are noise, and a real stream's buffers would blur the block counts."""
    saved, sys.stderr = sys.stderr, NullWriter()
    try:
        yield
    finally:
        sys.stderr = saved


def run(call):
    try:
        call()
    except BaseException as e:  # noqa: BLE001 - the error paths are what is measured
        return type(e)
    return None


def growth(call, calls=CALLS, warmup=WARMUP):
    """(allocated blocks, resident bytes) gained over `calls` calls after warm-up."""
    for _ in range(warmup):
        run(call)
    gc.collect()
    blocks, rss = sys.getallocatedblocks(), resident_bytes()
    for _ in range(calls):
        run(call)
    gc.collect()
    return sys.getallocatedblocks() - blocks, resident_bytes() - rss


def refcounts(objects):
    return [sys.getrefcount(o) for o in objects]


def check_references(call, inputs):
    """One more call must leave the reference count of every input as it was."""
    before = refcounts(inputs)
    run(call)
    assert refcounts(inputs) == before


class ArrowArrayOnly:
    """A column that offers its data only through pyarrow's __arrow_array__ protocol."""

    def __init__(self, array):
        self.wrapped = array

    def __arrow_array__(self, type=None):
        return self.wrapped


# (id, call, exception the call ends with or None, inputs whose refcounts are checked)
def cases():
    names = list(NAMES)
    present = [n for n in names if n is not None]
    aliases = {k: list(v) for k, v in ALIASES.items()}
    seed, rows, raising = Index(7), Index(3), Raising()
    surrogate = "acme\ud800"
    cluster, pairs = _lowlevel.cluster_lists, _lowlevel.candidate_pairs_lists
    column, chunks, series = pa.array(names), pa.chunked_array([names[:2], names[2:]]), pl.Series(names)
    ints, with_null = pa.array([1, 2]), pa.array(["a", None])
    bad_utf8 = pa.array([b"ok", b"\xff"], pa.binary()).view(pa.string())
    bad_offsets = pa.Array.from_buffers(pa.string(), 2, [None, pa.array([0, 2, 1], pa.int32()).buffers()[1],
                                                         pa.py_buffer(b"ab")])
    marked = np.array([*names, float("nan")], dtype=object)
    protocol_only = ArrowArrayOnly(column)
    schema = pa.schema([("name", pa.string())])
    batch = pa.record_batch([column], schema=schema)
    read_before = pa.RecordBatchReader.from_batches(schema, [batch])
    _lowlevel.normalize_lists(read_before)
    return [
        ("normalize", lambda: _lowlevel.normalize(names[0]), None, [names[0]]),
        ("normalize_lists", lambda: _lowlevel.normalize_lists(names), None, [names, *present]),
        ("cluster_lists",
         lambda: cluster(names, aliases=aliases, seed=seed, lsh_rows=rows), None,
         [names, *present, aliases, *aliases.values(), seed, rows]),
        ("cluster_lists-n_threads", lambda: cluster(names, n_threads=2), None, [names]),
        ("candidate_pairs_lists", lambda: pairs(names, aliases=aliases, min_score=0.1), None,
         [names, *present, aliases, *aliases.values()]),
        ("pairwise_cosines_lists", lambda: _lowlevel.pairwise_cosines_lists(present), None,
         [present, *present]),
        ("binding-extra-positional", lambda: cluster(names, 0.5), TypeError, [names]),
        ("binding-missing", lambda: pairs(), TypeError, []),
        ("binding-unknown-keyword", lambda: cluster(names, bogus=1), TypeError, [names]),
        ("binding-twice", lambda: _lowlevel.normalize_lists(names, names=names), TypeError,
         [names]),
        ("conversion-str-names", lambda: cluster("Acme"), TypeError, []),
        ("conversion-bad-element", lambda: pairs([*present, 3]), TypeError, present),
        ("conversion-threshold", lambda: cluster(names, threshold="x"), TypeError, [names]),
        ("conversion-alias-value", lambda: cluster(names, aliases={"a": "b"}), TypeError,
         [names]),
        ("conversion-return_canonical", lambda: cluster(names, return_canonical=1), TypeError,
         [names]),
        ("overflow-seed", lambda: cluster(names, seed=-1), OverflowError, [names]),
        ("unicode-encode", lambda: _lowlevel.normalize_lists([surrogate]), UnicodeEncodeError,
         [surrogate]),
        ("iteration-raises", lambda: cluster(raising), KeyError, [raising]),
        ("index-raises", lambda: pairs(names, lsh_bands=raising), ZeroDivisionError,
         [names, raising]),
        ("float-raises", lambda: cluster(names, threshold=raising), ZeroDivisionError,
         [names, raising]),
        ("validation-threshold", lambda: cluster(names, threshold=2), ValueError, [names]),
        ("validation-ngram", lambda: _lowlevel.pairwise_cosines_lists(present, ngram_size=0),
         ValueError, present),
        ("validation-signature", lambda: pairs(names, lsh_bands=2**40, lsh_rows=2**40),
         ValueError, [names]),
        ("internal-error-mutated-aliases", lambda: cluster(names, aliases=mutating_aliases()),
         "InternalError", [names]),
        ("arrow-normalize_lists", lambda: _lowlevel.normalize_lists(column), None, [column]),
        ("arrow-cluster_lists-chunked", lambda: cluster(chunks), None, [chunks]),
        ("arrow-candidate_pairs_lists-polars", lambda: pairs(series), None, [series]),
        ("arrow-wrong-type", lambda: _lowlevel.normalize_lists(ints), TypeError, [ints]),
        ("arrow-null-refused", lambda: _lowlevel.pairwise_cosines_lists(with_null), TypeError,
         [with_null]),
        ("arrow-invalid-utf8", lambda: cluster(bad_utf8), UnicodeEncodeError, [bad_utf8]),
        ("arrow-invalid-data", lambda: pairs(bad_offsets), ValueError, [bad_offsets]),
        ("sequence-missing-markers", lambda: _lowlevel.normalize_lists(marked), None,
         [marked, *marked]),
        ("arrow-array-protocol", lambda: cluster(protocol_only), None, [protocol_only, column]),
        ("arrow-reader", lambda: _lowlevel.normalize_lists(
            pa.RecordBatchReader.from_batches(schema, [batch])), None, [batch]),
        ("arrow-reader-read-before", lambda: _lowlevel.normalize_lists(read_before), ValueError,
         [read_before]),
    ]


CASES = cases()

KEPT = []
native_malloc = ctypes.CDLL(None).malloc  # memory the interpreter never sees
# (id, leaking call, whether the interpreter counts what it keeps as blocks)
CONTROLS = [
    ("control-keeps-one-object-per-call", lambda: KEPT.append(bytearray(200)), True),
    ("control-leaks-native-memory", lambda: native_malloc(200), False),
]
MEASURED = {case: call for case, call, _, _ in CASES}
MEASURED.update((case, call) for case, call, _ in CONTROLS)


def within_limits(blocks, rss):
    if sanitized():  # ASan's quarantine holds freed memory on purpose
        return blocks <= MAX_BLOCKS_SANITIZED
    return blocks <= MAX_BLOCKS and rss <= MAX_RSS


def measure(case):
    """(allocated blocks, resident bytes) gained by a case's calls, in the
    first window within the limits or else the last of MAX_WINDOWS."""
    call = MEASURED[case]
    # A call with n_threads starts and joins three pools: a tenth of the calls
    # already starts 6,000 threads.
    calls = CALLS // 10 if case.endswith("n_threads") else CALLS
    warmup = WARMUP
    if sanitized():
        calls, warmup = calls // SANITIZED_SHARE, warmup // SANITIZED_SHARE
    with quiet_stderr():
        blocks, rss = growth(call, calls, warmup)
        for _ in range(MAX_WINDOWS - 1):
            if within_limits(blocks, rss):
                break
            # A cache elsewhere in the interpreter may still be filling: on
            # 3.13 the internal-error path was seen to gain 64, 59, 42, 41,
            # 36, 44, 18, 8, 19, 7 ... blocks in successive windows, settling
            # at 4 only after about twenty, and once still 12 in the eighth. A
            # leak of even one block per thousand calls exceeds the limit in
            # every window, so one window within it clears the call.
            blocks, rss = growth(call, calls)
    return blocks, rss


MEASURE_IN_CHILD = """
import json, sys
sys.path.insert(0, sys.argv[1])
import test_leaks
print(json.dumps(test_leaks.measure(sys.argv[2])))
"""


def growth_in_fresh_interpreter(case):
    here = Path(__file__).resolve().parent
    done = subprocess.run([sys.executable, "-c", MEASURE_IN_CHILD, str(here), case],
                          capture_output=True, text=True, cwd=here)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize("case, call, raises, inputs", CASES, ids=[c[0] for c in CASES])
def test_no_leak_over_ten_thousand_calls(case, call, raises, inputs, InternalError):
    if raises == "InternalError":
        raises = InternalError
    with quiet_stderr():
        assert run(call) is raises
        check_references(call, inputs)
    blocks, rss = growth_in_fresh_interpreter(case)
    assert within_limits(blocks, rss), (blocks, rss)


@pytest.mark.parametrize("control, counted", [(c[0], c[2]) for c in CONTROLS],
                         ids=[c[0] for c in CONTROLS])
def test_harness_catches_a_leak(control, counted):
    """The control: a call that keeps memory must fail every check that can see it."""
    counts_blocks = sys.getallocatedblocks() > 0  # not under PYTHONMALLOC=malloc
    if sanitized() and not (counted and counts_blocks):
        pytest.skip("under ASan only pymalloc's blocks are meaningful")
    blocks, rss = growth_in_fresh_interpreter(control)
    if counted and counts_blocks:
        assert blocks > MAX_BLOCKS
    if not sanitized():
        assert rss > MAX_RSS


def test_harness_catches_a_reference_leak():
    """The control: the check every case goes through must reject a call that
    keeps a reference to its input."""
    kept = []
    names = list(NAMES)
    with pytest.raises(AssertionError):
        check_references(lambda: kept.append(names), [names])
    kept.clear()


class Stop(Exception):
    """Raised by the test's signal handler."""


def stop(signum, frame):
    raise Stop


# Alike enough that a call on them runs for a second or so; stopped at the
# engine's first look at pending signals, it takes about 20 ms.
NUMBERED = [f"acme globex {i} holdings" for i in range(40_000)]


@pytest.mark.parametrize("kwargs", [{}, {"n_threads": 2}], ids=["default-pool", "own-pools"])
def test_no_leak_when_a_signal_handler_stops_the_call(kwargs):
    """A hundred stopped calls per window: each takes the engine's 20 ms before
    its first look at pending signals, and a leak of one block per call is
    still ten times the limit."""
    def interrupted():
        signal.setitimer(signal.ITIMER_REAL, 0.001)
        try:
            _lowlevel.cluster_lists(NUMBERED, **kwargs)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)

    previous = signal.signal(signal.SIGALRM, stop)
    try:
        assert run(interrupted) is Stop
        check_references(interrupted, [NUMBERED])
        blocks, rss = growth(interrupted, calls=100, warmup=25)
        for _ in range(MAX_WINDOWS - 1):
            if within_limits(blocks, rss):
                break
            blocks, rss = growth(interrupted, calls=100, warmup=0)
    finally:
        signal.signal(signal.SIGALRM, previous)
    assert within_limits(blocks, rss), (blocks, rss)
