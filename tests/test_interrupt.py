"""Ctrl-C and other signals during a call: a handler that raises ends the
call promptly on the main thread, with no result and the default pool still
usable; a handler that returns (or itself calls the module) lets the call
finish with an unchanged result; calls on other threads run on.

Each case runs in a child process, which signals itself. The signals are
sent from the moment the call is entered until it ends, and each handler
records whether it ran inside the call (through the call's own poll) or only
after it had returned; a call that finished before any signal was taken is
run again on a larger input, so no case passes without having been tested.
The time bound is about responsiveness, and generous."""

import json
import subprocess
import sys

import pytest

import _lowlevel

PRELUDE = r"""
import json, os, signal, sys, threading, time
import _lowlevel

WORDS = ["acme", "globex", "initech", "umbrella", "stark", "wayne", "hooli", "vandelay",
         "soylent", "tyrell"]

def numbered(n):
    return [f"{WORDS[i % 10]} {WORDS[i // 10 % 10]} {i} holdings ltd" for i in range(n)]

def report(**fields):
    print(json.dumps(fields), flush=True)

SMALL = ["Acme Inc", "ACME Incorporated", None, "Beta GmbH", "Beta"]

# Names alike enough that their buckets grow large. The first size already
# keeps a call busy for many poll intervals; the larger ones are for a
# machine fast enough to finish it before its first poll.
SIZES = (50_000, 200_000, 800_000, 3_200_000)


class InCall:
    # One call of a native function, watched by a profile hook on the thread
    # that makes it: `entered` is set just as the function starts, `ended`
    # ("c_return" or "c_exception") just as it leaves. Setting `entered` is
    # the hook's last step, so no signal handler can run between it and the
    # call; a handler that runs inside the call does so from the call's own
    # poll, with the caller's frame current, while one that runs after it
    # sees `ended` set or runs in the hook's frame. (The hook also runs when a
    # handler is called, and a signal that arrived meanwhile is then taken in
    # the hook's frame: handlers act only when running() says so.)

    def __init__(self, function):
        self.function = function
        self.caller = None
        self.entered = False
        self.ended = None
        self.done = False

    def _hook(self, frame, event, arg):
        if arg is self.function and frame is self.caller:
            if event == "c_call":
                self.entered = True
            else:
                self.ended = event

    def call(self, *args, **kwargs):
        self.caller = sys._getframe()
        sys.setprofile(self._hook)
        try:
            return self.function(*args, **kwargs)
        finally:
            sys.setprofile(None)
            self.done = True

    def running(self, frame=None):
        # Whether the call is under way, as seen from a handler's `frame`
        # (None: from another thread).
        inside = frame is None or frame is self.caller
        return self.entered and self.ended is None and not self.done and inside


def signal_during(watch, signum, every=0.005):
    # Sends `signum` to this process every `every` seconds from the moment
    # watch's call is entered until it is over; the thread's `first` is the
    # time of the first signal.
    def send():
        while not (watch.entered or watch.done):
            time.sleep(0.0005)
        while not watch.done:
            if sender.first is None:
                sender.first = time.monotonic()
            os.kill(os.getpid(), signum)
            time.sleep(every)
    sender = threading.Thread(target=send, daemon=True)
    sender.first = None
    sender.start()
    return sender


def on_larger_inputs(attempt):
    # Runs attempt(n) for each size until it says the signals were taken
    # inside the call; reports its last outcome and the sizes tried.
    tried = []
    for n in SIZES:
        tried.append(n)
        outcome = attempt(n)
        if outcome["in_call"]:
            break
    report(tried=tried, **outcome)
"""

SMALL = ["Acme Inc", "ACME Incorporated", None, "Beta GmbH", "Beta"]

# How long after the first SIGINT the call may take to raise. The engine
# looks at least every 20 ms; the rest is room for a loaded machine and the
# sanitizer build.
INTERRUPT_BOUND = 5.0


def run_child(code, timeout=600):
    """Runs `code` after PRELUDE in a child and returns the JSON object it
    printed last, after checking that the signals were taken in the call."""
    child = subprocess.run([sys.executable, "-c", PRELUDE + code], capture_output=True,
                           text=True, timeout=timeout)
    assert child.returncode == 0, child.stderr
    result = json.loads(child.stdout.strip().splitlines()[-1])
    assert result["in_call"], f"every call ended before a signal reached it: {result}"
    return result


@pytest.mark.parametrize("function, kwargs", [
    ("cluster_lists", {}),
    ("cluster_lists", {"n_threads": 1}),
    ("candidate_pairs_lists", {"min_score": 0.5}),
], ids=["cluster_lists", "cluster_lists-one-thread", "candidate_pairs_lists"])
def test_sigint_ends_a_long_call_with_keyboardinterrupt(function, kwargs):
    result = run_child(f"""
def attempt(n):
    names = numbered(n)
    watch = InCall(_lowlevel.{function})
    taken = []
    def interrupt(signum, frame):
        # Raises for the first signal taken in the call; the others were
        # already in flight, or taken in the profile hook.
        if watch.running(frame) and not taken:
            taken.append(True)
            raise KeyboardInterrupt
    signal.signal(signal.SIGINT, interrupt)
    sender = signal_during(watch, signal.SIGINT)
    got = None
    try:
        got = watch.call(names, **{kwargs!r})
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "interrupted"
    end = time.monotonic()
    sender.join()
    return dict(in_call=bool(taken), outcome=outcome, ended=watch.ended,
                result_kept=got is not None, elapsed=end - sender.first,
                after=_lowlevel.cluster_lists(SMALL))
on_larger_inputs(attempt)
""")
    assert result["outcome"] == "interrupted"
    assert result["ended"] == "c_exception" and not result["result_kept"]
    assert result["elapsed"] < INTERRUPT_BOUND
    # The default pool (and a fresh dedicated one) still work afterwards.
    assert result["after"] == [list(part) for part in _lowlevel.cluster_lists(SMALL)]


@pytest.mark.parametrize("kwargs", [{}, {"n_threads": 2}], ids=["default-pool", "own-pools"])
def test_a_handler_that_calls_the_module_does_not_deadlock(kwargs):
    result = run_child(f"""
def attempt(n):
    names = numbered(n)
    watch = InCall(_lowlevel.cluster_lists)
    calls = []
    inside = []
    def handler(signum, frame):
        if not watch.running(frame) or len(inside) == 2:
            return
        inside.append(True)
        # The default pool may be busy with the interrupted call's slices.
        calls.append(_lowlevel.normalize_lists(["Acme Inc", None]))
        calls.append(_lowlevel.cluster_lists(SMALL)[0])
        if len(inside) == 2:
            raise KeyboardInterrupt
    signal.signal(signal.SIGINT, handler)
    sender = signal_during(watch, signal.SIGINT)
    try:
        watch.call(names, **{kwargs!r})
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "interrupted"
    sender.join()
    return dict(in_call=len(inside) == 2, outcome=outcome, calls=calls)
on_larger_inputs(attempt)
""")
    assert result["outcome"] == "interrupted"
    ids = _lowlevel.cluster_lists(SMALL)[0]
    assert result["calls"] == [["acme", None], ids, ["acme", None], ids]


def test_handlers_that_return_leave_the_result_unchanged():
    """Handlers run during the call, not only after it, and change nothing."""
    result = run_child("""
def attempt(n):
    names = numbered(n)
    expected = _lowlevel.cluster_lists(names)
    watch = InCall(_lowlevel.cluster_lists)
    during = []
    def handler(signum, frame):
        during.append(watch.running(frame))
        _lowlevel.normalize_lists(["Acme Inc"])
    signal.signal(signal.SIGALRM, handler)
    sender = signal_during(watch, signal.SIGALRM)
    got = watch.call(names)
    sender.join()
    return dict(in_call=any(during), same=got == expected)
on_larger_inputs(attempt)
""")
    assert result["same"]


def test_calls_on_other_threads_are_not_interrupted():
    result = run_child("""
def attempt(n):
    names = numbered(n)
    expected = _lowlevel.cluster_lists(names)
    watch = InCall(_lowlevel.cluster_lists)
    out = {}
    done = threading.Event()
    def work():
        out["result"] = watch.call(names)
        done.set()
    taken = []
    def interrupt(signum, frame):
        # Raises on this thread while the other one's call runs, once.
        if watch.running() and not taken:
            taken.append(True)
            raise KeyboardInterrupt
    signal.signal(signal.SIGINT, interrupt)
    sender = signal_during(watch, signal.SIGINT)
    # Waiting on an event rather than in Thread.join, which a KeyboardInterrupt
    # leaves believing the thread has ended (Python 3.12). The signal may
    # already come while start() waits for the thread.
    try:
        threading.Thread(target=work).start()
        while not done.wait(0.01):
            pass
        interrupted = False
    except KeyboardInterrupt:
        interrupted = True
    done.wait()
    sender.join()
    return dict(in_call=bool(taken), interrupted=interrupted,
                same=out.get("result") == expected)
on_larger_inputs(attempt)
""")
    assert result["interrupted"]
    assert result["same"]
