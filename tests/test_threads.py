"""Worker pools, the GIL and forked children."""

import multiprocessing
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _lowlevel
from conftest import load_golden, sanitized

NAMES = load_golden("cluster-synth1500.json")["args"]["names"]


def run_child(script: str, timeout: float = 60) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True,
                          text=True, timeout=timeout)


def _cluster_in_child(names):
    return _lowlevel.cluster_lists(names, n_threads=2)


FORK_WARNING = "ignore:This process .* is multi-threaded:DeprecationWarning"

# A child that is merely slow on a loaded machine must not fail these tests,
# only one that hangs (waiting on a lock or a pool its parent's threads held):
# the bound is minutes for work that takes well under a second.
HANG_SECONDS = 300


def wait_or_kill(pid):
    """The child's wait status, or None after killing a child that hangs."""
    deadline = time.monotonic() + HANG_SECONDS
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return status
        time.sleep(0.01)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return None


@pytest.mark.filterwarnings(FORK_WARNING)
@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_forked_child_runs_parallel_calls():
    _lowlevel.normalize_lists(NAMES)  # starts the default pool in the parent
    _lowlevel.cluster_lists(NAMES, n_threads=2)
    expected = _lowlevel.cluster_lists(NAMES)
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # child: must not wait for the parent's workers
        try:
            ok = (_lowlevel.cluster_lists(NAMES) == expected
                  and _lowlevel.normalize_lists(["Acme Inc"]) == ["acme"])
            os.write(write, b"ok" if ok else b"bad")
        finally:
            os._exit(0)
    os.close(write)
    if wait_or_kill(pid) is None:
        pytest.fail(f"forked child hung (killed after {HANG_SECONDS} s)")
    assert os.read(read, 16) == b"ok"
    os.close(read)


@pytest.mark.filterwarnings(FORK_WARNING)
@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_multiprocessing_fork_pool():
    _lowlevel.normalize_lists(NAMES)
    context = multiprocessing.get_context("fork")
    with context.Pool(2) as pool:
        result = pool.map_async(_cluster_in_child, [NAMES, NAMES[:500]])
        got = result.get(timeout=HANG_SECONDS)
    assert got == [_lowlevel.cluster_lists(NAMES), _lowlevel.cluster_lists(NAMES[:500])]


def test_other_threads_run_while_clustering():
    names = NAMES * 40
    ticks = 0
    stop = threading.Event()

    def count():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1

    counter = threading.Thread(target=count)
    counter.start()
    try:
        time.sleep(0.05)
        before = ticks
        _lowlevel.cluster_lists(names, n_threads=1)
        during = ticks - before
    finally:
        stop.set()
        counter.join()
    assert during > 1000


ROUNDS = 4


def thread_calls(k):
    """Thread k's own arguments for each of the five functions."""
    names = NAMES[k * 200 : k * 200 + 900]
    present = [n for n in names if n is not None]
    n_threads = [None, 1, 2, 3][k]
    return [
        lambda: _lowlevel.cluster_lists(names, threshold=0.5 + 0.1 * k, seed=k,
                                        n_threads=n_threads),
        lambda: _lowlevel.candidate_pairs_lists(names, min_score=0.2 * k, lsh_bands=16 + k,
                                                n_threads=n_threads),
        lambda: _lowlevel.normalize_lists(names),
        lambda: _lowlevel.pairwise_cosines_lists(present[k : k + 40], ngram_size=2 + k),
        lambda: [_lowlevel.normalize(n) for n in present[:200]],
    ]


def test_concurrent_calls_match_sequential_results():
    """4 threads, each with its own arguments, call all five functions at once
    for a fixed number of rounds; every result equals the same call made alone."""
    calls = [thread_calls(k) for k in range(4)]
    expected = [[c() for c in per_thread] for per_thread in calls]
    results = {}
    errors = []
    start = threading.Barrier(4)

    def worker(k):
        try:
            start.wait()
            for round_ in range(ROUNDS):
                for j in range(5):
                    i = (j + k + round_) % 5
                    results[(k, round_, i)] = calls[k][i]()
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert len(results) == 4 * ROUNDS * 5
    differences = [key for key, got in results.items() if got != expected[key[0]][key[2]]]
    assert differences == []


@pytest.mark.filterwarnings(FORK_WARNING)
@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.skipif(
    sanitized(),
    reason="GCC 12's ASan allocator does not lock its size-class regions across fork: a child "
           "forked while another thread allocates can wait forever on that lock (seen in gdb, "
           "inside the sanitizer's malloc); release builds run this test",
)
def test_fork_while_another_thread_is_inside_a_parallel_call():
    """A fork taken while another thread's call keeps the default pool busy:
    the child must not inherit a pool (or a pool lock) it cannot use."""
    expected = _lowlevel.cluster_lists(NAMES[:300])
    stop = threading.Event()

    def busy():
        while not stop.is_set():
            _lowlevel.cluster_lists(NAMES)
            _lowlevel.normalize_lists(NAMES)

    thread = threading.Thread(target=busy)
    thread.start()
    hung = []
    try:
        for attempt in range(5):
            time.sleep(0.01 * attempt)
            pid = os.fork()
            if pid == 0:
                ok = (_lowlevel.cluster_lists(NAMES[:300]) == expected
                      and _lowlevel.cluster_lists(NAMES[:300], n_threads=2) == expected)
                os._exit(0 if ok else 1)
            status = wait_or_kill(pid)
            if status is None:
                hung.append(attempt)
                break  # one hang is the fault; do not wait out the others
            else:
                assert os.waitstatus_to_exitcode(status) == 0
    finally:
        stop.set()
        thread.join()
    assert hung == []


def test_pool_that_cannot_start_is_an_internal_error():
    # Cap the address space so that thread stacks cannot be mapped: the
    # preparation pool of many workers cannot start.
    done = run_child(
        """
        import resource, sys
        import _lowlevel
        _lowlevel.cluster_lists(["warm up", "the module"])
        usage = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (usage + 64 * 2**20, resource.RLIM_INFINITY))
        try:
            _lowlevel.cluster_lists(["Acme", "Beta"], n_threads=4096)
        except BaseException as e:
            print(type(e).__name__, "|", e)
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print(_lowlevel.cluster_lists(["Acme", "Acme Inc"]))
        """
    )
    lines = done.stdout.splitlines()
    assert lines[0].startswith("InternalError | could not start worker pool 'preparation'"), done
    assert lines[1] == "([0, 0], ['acme', 'acme'], [])"
