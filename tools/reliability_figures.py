"""Measures the reliability figures of RELIABILITY.md with the installed module.

    python tools/reliability_figures.py [--rounds 50] [--forks 100] [--pools 20]

Prints a markdown table: leak growth per 10,000 calls for every case of
tests/test_leaks.py, concurrent rounds compared with sequential results,
forked children that hung, and how far a counter thread advances during a
long cluster_lists call. The same checks run, smaller, in the test suite;
this script runs them at a size worth quoting.
"""

import argparse
import multiprocessing
import os
import sys
import threading
import time
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import _lowlevel  # noqa: E402
import conftest  # noqa: E402
import test_leaks  # noqa: E402
import test_threads  # noqa: E402


def leak_rows():
    internal_error = conftest.internal_error_type()
    rows = []
    for case, call, raises, inputs in test_leaks.CASES:
        if raises == "InternalError":
            raises = internal_error
        with test_leaks.quiet_stderr():
            assert test_leaks.run(call) is raises, case
            before = test_leaks.refcounts(inputs)
            test_leaks.run(call)
            refs_changed = test_leaks.refcounts(inputs) != before
            calls = test_leaks.CALLS
            blocks, rss = test_leaks.growth(call, calls)
        outcome = "returns" if raises is None else raises.__name__
        rows.append((case, outcome, calls, blocks, rss, refs_changed))
    return rows


def concurrent_rounds(rounds):
    calls = [test_threads.thread_calls(k) for k in range(4)]
    expected = [[c() for c in per_thread] for per_thread in calls]
    differences = [0]
    errors = []
    start = threading.Barrier(4)

    def worker(k):
        try:
            start.wait()
            for round_ in range(rounds):
                for j in range(5):
                    i = (j + k + round_) % 5
                    if calls[k][i]() != expected[k][i]:
                        differences[0] += 1
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
    began = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return 4 * rounds * 5, differences[0], len(errors), time.perf_counter() - began


def wait_child(pid, limit=5.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status) == 0, False
        time.sleep(0.005)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return False, True


def fork_runs(forks):
    """Half the forks after parallel calls, half while another thread is inside one."""
    names = test_threads.NAMES
    expected = _lowlevel.cluster_lists(names[:300])
    stop = threading.Event()

    def busy():
        while not stop.is_set():
            _lowlevel.cluster_lists(names)
            _lowlevel.cluster_lists(names, n_threads=2)

    hangs = failures = 0
    thread = None
    for attempt in range(forks):
        if attempt == forks // 2:
            thread = threading.Thread(target=busy)
            thread.start()
        else:
            _lowlevel.cluster_lists(names[:500], n_threads=2)
            _lowlevel.normalize_lists(names)
        pid = os.fork()
        if pid == 0:
            ok = (_lowlevel.cluster_lists(names[:300]) == expected
                  and _lowlevel.cluster_lists(names[:300], n_threads=2) == expected)
            os._exit(0 if ok else 1)
        ok, hung = wait_child(pid)
        hangs += hung
        failures += not ok and not hung
    stop.set()
    if thread is not None:
        thread.join()
    return forks, hangs, failures


def multiprocessing_runs(runs):
    """Pools of the fork start method after parallel calls in the parent."""
    context = multiprocessing.get_context("fork")
    names = test_threads.NAMES
    expected = [_lowlevel.cluster_lists(names, n_threads=2),
                _lowlevel.cluster_lists(names[:500], n_threads=2)]
    hangs = failures = 0
    for _ in range(runs):
        _lowlevel.normalize_lists(names)
        with context.Pool(2) as pool:
            result = pool.map_async(test_threads._cluster_in_child, [names, names[:500]])
            try:
                failures += result.get(timeout=5) != expected
            except multiprocessing.TimeoutError:
                hangs += 1
                pool.terminate()
    return runs, hangs, failures


def counter_ticks():
    names = test_threads.NAMES * 400
    ticks = 0
    stop = threading.Event()

    def count():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1

    counter = threading.Thread(target=count)
    counter.start()
    time.sleep(0.05)
    before = ticks
    began = time.perf_counter()
    _lowlevel.cluster_lists(names, n_threads=1)
    seconds = time.perf_counter() - began
    during = ticks - before
    stop.set()
    counter.join()
    return len(names), seconds, during


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=50)
    parser.add_argument("--forks", type=int, default=100)
    parser.add_argument("--pools", type=int, default=20)
    args = parser.parse_args()
    warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running

    print("| leak case | outcome | calls | block growth | RSS growth (bytes) | input refcounts changed |")
    print("|---|---|---|---|---|---|")
    for case, outcome, calls, blocks, rss, refs in leak_rows():
        print(f"| {case} | {outcome} | {calls} | {blocks} | {rss} | {'yes' if refs else 'no'} |")
    calls, diffs, errors, seconds = concurrent_rounds(args.rounds)
    print(f"\nconcurrency: 4 threads x {args.rounds} rounds x 5 functions = {calls} calls, "
          f"{diffs} differences, {errors} errors, {seconds:.1f} s")
    forks, hangs, failures = fork_runs(args.forks)
    print(f"fork: {forks} children, {hangs} hangs, {failures} wrong results")
    runs, hangs, failures = multiprocessing_runs(args.pools)
    print(f"multiprocessing (fork): {runs} pools of 2 workers, {hangs} hangs, "
          f"{failures} wrong results")
    count, seconds, during = counter_ticks()
    print(f"GIL: counter thread advanced {during} times during a {seconds:.2f} s "
          f"cluster_lists of {count} names")


if __name__ == "__main__":
    main()
