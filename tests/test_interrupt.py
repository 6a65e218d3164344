"""Ctrl-C and other signals during a call: a handler that raises ends the
call promptly on the main thread, with no result and the default pool still
usable; a handler that returns (or itself calls the module) lets the call
finish with an unchanged result; calls on other threads run on.

Each case runs in a child process, which gets the signals; the bounds are
about responsiveness, and generous."""

import json
import signal
import subprocess
import sys
import time

import pytest

import _lowlevel

# Numbered companies of ten words: names alike enough that their buckets
# grow large, so a call on a million of them runs for a minute or more,
# while building the list takes well under a second.
PRELUDE = r"""
import json, signal, sys, threading, time
import _lowlevel

WORDS = ["acme", "globex", "initech", "umbrella", "stark", "wayne", "hooli", "vandelay",
         "soylent", "tyrell"]

def numbered(n):
    return [f"{WORDS[i % 10]} {WORDS[i // 10 % 10]} {i} holdings ltd" for i in range(n)]

def report(**fields):
    print(json.dumps(fields), flush=True)

SMALL = ["Acme Inc", "ACME Incorporated", None, "Beta GmbH", "Beta"]
"""

SMALL = ["Acme Inc", "ACME Incorporated", None, "Beta GmbH", "Beta"]

# How long after SIGINT the call may take to raise. The engine looks at least
# every 20 ms; the rest is room for a loaded machine and the sanitizer build.
INTERRUPT_BOUND = 5.0


def run_child(code, signal_times=(), timeout=300):
    """Runs `code` after PRELUDE in a child; once it prints "calling", sends
    SIGINT at each of signal_times (seconds after that line). Returns the
    JSON object the child printed last."""
    child = subprocess.Popen([sys.executable, "-c", PRELUDE + code], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        line = child.stdout.readline()
        assert line == "calling\n", line + child.stderr.read()
        started = time.monotonic()
        for at in signal_times:
            time.sleep(max(0.0, started + at - time.monotonic()))
            child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=timeout)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    return json.loads(out.strip().splitlines()[-1])


@pytest.mark.parametrize("function, kwargs", [
    ("cluster_lists", {}),
    ("cluster_lists", {"n_threads": 1}),
    ("candidate_pairs_lists", {"min_score": 0.5}),
], ids=["cluster_lists", "cluster_lists-one-thread", "candidate_pairs_lists"])
def test_sigint_ends_a_long_call_with_keyboardinterrupt(function, kwargs):
    result = run_child(f"""
names = numbered(1_000_000)
print("calling", flush=True)
start = time.monotonic()
try:
    _lowlevel.{function}(names, **{kwargs!r})
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "interrupted"
elapsed = time.monotonic() - start
report(outcome=outcome, elapsed=elapsed, after=_lowlevel.cluster_lists(SMALL))
""", signal_times=[0.5])
    assert result["outcome"] == "interrupted"
    assert result["elapsed"] < 0.5 + INTERRUPT_BOUND
    # The default pool (and a fresh dedicated one) still work afterwards.
    assert result["after"] == [list(part) for part in _lowlevel.cluster_lists(SMALL)]


@pytest.mark.parametrize("kwargs", [{}, {"n_threads": 2}], ids=["default-pool", "own-pools"])
def test_a_handler_that_calls_the_module_does_not_deadlock(kwargs):
    result = run_child(f"""
calls = []
def handler(signum, frame):
    # The default pool may be busy with the interrupted call's slices.
    calls.append(_lowlevel.normalize_lists(["Acme Inc", None]))
    calls.append(_lowlevel.cluster_lists(SMALL)[0])
    if len(calls) == 4:
        raise KeyboardInterrupt
signal.signal(signal.SIGINT, handler)
names = numbered(1_000_000)
print("calling", flush=True)
try:
    _lowlevel.cluster_lists(names, **{kwargs!r})
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "interrupted"
report(outcome=outcome, calls=calls)
""", signal_times=[0.5, 1.5])
    assert result["outcome"] == "interrupted"
    ids = _lowlevel.cluster_lists(SMALL)[0]
    assert result["calls"] == [["acme", None], ids, ["acme", None], ids]


def test_handlers_that_return_leave_the_result_unchanged():
    """Handlers run during the call, not only after it, and change nothing."""
    result = run_child("""
names = numbered(60_000)
expected = _lowlevel.cluster_lists(names)
during = []
in_call = False
def handler(signum, frame):
    during.append(in_call)
    _lowlevel.normalize_lists(["Acme Inc"])
signal.signal(signal.SIGALRM, handler)
print("calling", flush=True)
signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
in_call = True
got = _lowlevel.cluster_lists(names)
in_call = False
signal.setitimer(signal.ITIMER_REAL, 0)
report(same=got == expected, during=sum(during))
""")
    assert result["same"]
    assert result["during"] > 0


def test_calls_on_other_threads_are_not_interrupted():
    result = run_child("""
names = numbered(60_000)
expected = _lowlevel.cluster_lists(names)
out = {}
done = threading.Event()
def work():
    out["result"] = _lowlevel.cluster_lists(names)
    done.set()
# Waiting on an event rather than in Thread.join, which a KeyboardInterrupt
# leaves believing the thread has ended (Python 3.12).
threading.Thread(target=work).start()
print("calling", flush=True)
try:
    while not done.wait(0.01):
        pass
    interrupted_while_running = False
except KeyboardInterrupt:
    interrupted_while_running = not done.is_set()
done.wait()
report(interrupted_while_running=interrupted_while_running, same=out.get("result") == expected)
""", signal_times=[0.2])
    assert result["interrupted_while_running"]
    assert result["same"]
