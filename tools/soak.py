#!/usr/bin/env python3
"""Soak: _lowlevel under load for a while, checked call by call.

Four threads (the main one and three others) make a random mix of calls of
all five functions, on lists and on pyarrow arrays, for --seconds. Another
thread sends SIGINT to the process at random moments; its handler raises
KeyboardInterrupt when the main thread is inside a call (which must then end
promptly, with no result) and counts the signal otherwise. The other threads'
calls are never interrupted and must all finish.

Every call is one of a fixed set of distinct calls, whose reference result is
computed first, one after another, without interrupts; the list call's
reference serves for its Arrow twin as well. A result that differs from its
reference is a difference; an interrupted call counts as interrupted. The
resident memory is sampled every --sample seconds.

It prints the calls, interrupts, differences and the resident memory at the
start, middle and end, and exits 1 on any difference, any unexpected
exception, or a clear growth of resident memory (the median of the last
quarter of the samples above the median of the second quarter by more than
20% plus 64 MiB).

    nice -n 10 .venv/bin/python tools/soak.py            # 600 s
    .venv/bin/python tools/soak.py --seconds 30          # a quick look
"""

import argparse
import os
import random
import signal
import statistics
import sys
import threading
import time

import pyarrow as pa

import _lowlevel

WORDS = ["acme", "globex", "initech", "umbrella", "stark", "wayne", "hooli", "vandelay",
         "soylent", "tyrell", "cyberdyne", "wonka", "oscorp", "monarch", "gringotts"]
FORMS = ["ltd", "limited", "inc", "gmbh", "& co", "holdings", "group", "s.a.", "plc", ""]


def names_of(count: int, seed: int) -> list:
    """Organisation-like names in families (spellings of one base), with the
    odd None and empty name."""
    rng = random.Random(seed)
    out = []
    while len(out) < count:
        base = f"{rng.choice(WORDS)} {rng.choice(WORDS)} {rng.randrange(count)}"
        for _ in range(rng.randrange(1, 6)):
            name = f"{base} {rng.choice(FORMS)}"
            if rng.random() < 0.3:
                at = rng.randrange(len(name))
                name = name[:at] + rng.choice("aeiou") + name[at + 1:]
            if rng.random() < 0.2:
                name = name.upper()
            out.append(name)
        roll = rng.random()
        if roll < 0.02:
            out.append(None)
        elif roll < 0.03:
            out.append("")
    return out[:count]


def call_specs() -> list:
    """The distinct calls: (label, function, names, keyword arguments)."""
    lists = {size: names_of(size, seed=size) for size in (200, 2_000, 20_000)}
    present = {size: [n for n in names if n] for size, names in lists.items()}
    aliases = {"acme": ["akme", "acme group"], "globex corporation": ["globex"]}
    specs = []
    for size, names in lists.items():
        specs.append((f"normalize_lists {size}", _lowlevel.normalize_lists, names, {}))
        for kwargs in ({}, {"threshold": 0.6, "n_threads": 2}, {"n_threads": 1, "seed": 7},
                       {"ngram_size": 2, "lsh_bands": 16, "lsh_rows": 3, "aliases": aliases},
                       {"return_canonical": False, "hub_radius_max": 0}):
            specs.append((f"cluster_lists {size} {kwargs}", _lowlevel.cluster_lists, names,
                          kwargs))
        for kwargs in ({}, {"min_score": 0.5, "n_threads": 1}, {"ngram_size": 4, "seed": 3}):
            specs.append((f"candidate_pairs_lists {size} {kwargs}",
                          _lowlevel.candidate_pairs_lists, names, kwargs))
    for size in (200, 2_000):
        for kwargs in ({}, {"ngram_size": 2}):
            specs.append((f"pairwise_cosines_lists {size} {kwargs}",
                          _lowlevel.pairwise_cosines_lists, present[size][:size // 4], kwargs))
    # normalize takes one name: a call of it here is one pass over a list.
    specs.append(("normalize x2000", lambda names: [_lowlevel.normalize(n) for n in names],
                   present[2_000], {}))
    return specs


def arrow_twin(function, names):
    """The same names as a pyarrow array, where the function takes one."""
    if function is _lowlevel.normalize_lists or function in (
            _lowlevel.cluster_lists, _lowlevel.candidate_pairs_lists,
            _lowlevel.pairwise_cosines_lists):
        return pa.array(names, type=pa.string())
    return None


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class Soak:
    def __init__(self, seconds: float, seed: int):
        self.seconds = seconds
        self.rng = random.Random(seed)
        self.lock = threading.Lock()
        self.calls = 0
        self.arrow_calls = 0
        self.interrupted = 0
        self.signals_sent = 0
        self.signals_outside = 0
        self.differences = []
        self.errors = []
        self.samples = []
        self.main_in_call = False
        self.stop = threading.Event()

    def prepare(self) -> None:
        self.specs = call_specs()
        self.references = []
        self.arrow_inputs = []
        started = time.perf_counter()
        for label, function, names, kwargs in self.specs:
            self.references.append(function(names, **kwargs))
            twin = arrow_twin(function, names)
            self.arrow_inputs.append(twin)
            if twin is not None and function(twin, **kwargs) != self.references[-1]:
                self.differences.append(f"{label}: the Arrow input differs, one after another")
        print(f"{len(self.specs)} distinct calls, references in "
              f"{time.perf_counter() - started:.1f} s", flush=True)

    def on_sigint(self, signum, frame):
        if self.main_in_call:
            raise KeyboardInterrupt
        with self.lock:
            self.signals_outside += 1

    def caller(self, seed: int, is_main: bool) -> None:
        rng = random.Random(seed)
        while not self.stop.is_set():
            k = rng.randrange(len(self.specs))
            label, function, names, kwargs = self.specs[k]
            use_arrow = self.arrow_inputs[k] is not None and rng.random() < 0.4
            argument = self.arrow_inputs[k] if use_arrow else names
            result = None
            interrupted = False
            try:
                if is_main:
                    self.main_in_call = True
                    try:
                        result = function(argument, **kwargs)
                    finally:
                        self.main_in_call = False
                else:
                    result = function(argument, **kwargs)
            except KeyboardInterrupt:
                interrupted = True
            except BaseException as e:  # noqa: BLE001 - any other is a finding
                with self.lock:
                    self.errors.append(f"{label} ({'arrow' if use_arrow else 'list'}): {e!r}")
                continue
            with self.lock:
                self.calls += 1
                self.arrow_calls += use_arrow
                if interrupted:
                    self.interrupted += 1
                elif result != self.references[k]:
                    self.differences.append(f"{label} ({'arrow' if use_arrow else 'list'})")

    def sender(self) -> None:
        while not self.stop.wait(self.rng.uniform(0.05, 1.5)):
            os.kill(os.getpid(), signal.SIGINT)
            with self.lock:
                self.signals_sent += 1

    def sampler(self, every: float) -> None:
        while True:
            self.samples.append((time.monotonic(), rss_bytes()))
            if self.stop.wait(every):
                break
        self.samples.append((time.monotonic(), rss_bytes()))

    def run(self, every: float) -> int:
        self.prepare()
        signal.signal(signal.SIGINT, self.on_sigint)
        threads = [threading.Thread(target=self.caller, args=(i, False)) for i in (1, 2, 3)]
        threads += [threading.Thread(target=self.sender),
                    threading.Thread(target=self.sampler, args=(every,))]
        started = time.monotonic()
        for t in threads:
            t.start()
        timer = threading.Timer(self.seconds, self.stop.set)
        timer.start()
        self.caller(0, True)
        for t in threads:
            t.join()
        timer.join()
        signal.signal(signal.SIGINT, signal.default_int_handler)
        elapsed = time.monotonic() - started
        return self.report(elapsed)

    def report(self, elapsed: float) -> int:
        rss = [r for _, r in self.samples]
        mib = [r / 2**20 for r in rss]
        q = max(1, len(rss) // 4)
        early = statistics.median(rss[q:2 * q]) if len(rss) >= 4 else rss[0]
        late = statistics.median(rss[-q:])
        grew = late > early * 1.2 + 64 * 2**20
        print(f"{elapsed:.0f} s, 4 threads: {self.calls} calls ({self.arrow_calls} on Arrow "
              f"input), {self.interrupted} interrupted, {len(self.differences)} differences, "
              f"{len(self.errors)} unexpected exceptions")
        print(f"SIGINT sent {self.signals_sent} times, {self.signals_outside} outside a call of "
              f"the main thread")
        print(f"RSS MiB: start {mib[0]:.0f}, middle {mib[len(mib) // 2]:.0f}, end {mib[-1]:.0f} "
              f"(min {min(mib):.0f}, max {max(mib):.0f}, {len(mib)} samples; median of the "
              f"second quarter {early / 2**20:.0f}, of the last {late / 2**20:.0f})")
        for line in (self.differences + self.errors)[:20]:
            print("  " + line)
        if grew:
            print("resident memory grew")
        return 1 if self.differences or self.errors or grew else 0


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=float, default=600)
    ap.add_argument("--sample", type=float, default=5, help="seconds between RSS samples")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    sys.exit(Soak(args.seconds, args.seed).run(args.sample))


if __name__ == "__main__":
    main()
