"""What interruptible calls cost, and how fast a signal stops a call.

    python bench/bench_interrupt.py overhead --baseline DIR [--size 1000000] [--repeat 7]
    python bench/bench_interrupt.py latency [--size N | --names CSV] [--every 1.0] [--stop-at 20]

overhead: loads the module built from an earlier commit (the `_lowlevel`
shared library in DIR, for instance built by CMake from `git archive` of
that commit) next to the installed one, in one process, and times
normalize_lists and cluster_lists on the same generated names with each,
alternating call by call so that the machine's drift hits both alike.
Prints the medians and the ratios of wall time and of the process's CPU
time (all threads), which another program's load on the machine disturbs
less.

latency: one call of --function on the names, while a thread sends the
process SIGUSR1 every --every seconds (its handler only notes when it ran:
the delay is how long the engine took to let a handler run) and SIGINT at
--stop-at seconds (the delay is until KeyboardInterrupt reached the caller:
the handler's turn, the workers' stop and freeing everything the call
built). Prints every delay with the time into the call it was sent.
"""

from __future__ import annotations

import argparse
import importlib.machinery
import importlib.util
import os
import signal
import statistics
import sys
import threading
import time
from pathlib import Path

from measure import dataset, read_names


def load_module(directory: Path):
    """The _lowlevel library in `directory`, imported beside the installed one."""
    files = sorted(directory.glob("_lowlevel*.so"))
    if not files:
        raise SystemExit(f"no _lowlevel*.so in {directory}")
    loader = importlib.machinery.ExtensionFileLoader("_lowlevel", str(files[0]))
    spec = importlib.util.spec_from_file_location("_lowlevel", files[0], loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def overhead(args) -> None:
    import _lowlevel as current

    baseline = load_module(Path(args.baseline))
    if baseline is current or Path(baseline.__file__) == Path(current.__file__):
        raise SystemExit("the baseline is the installed module")
    names = read_names(dataset(args.size))
    print(f"current: {current.__file__}\nbaseline: {baseline.__file__}")
    print(f"| function | names | baseline s | interruptible s | wall ratio | CPU ratio "
          f"(medians of {args.repeat} pairs) |")
    print("|---|---:|---:|---:|---:|---:|")
    for function in args.functions.split(","):
        times = {"baseline": [], "current": []}
        cpu = {"baseline": [], "current": []}
        getattr(current, function)(names[:1000])
        getattr(baseline, function)(names[:1000])
        for r in range(args.repeat):
            order = [("baseline", baseline), ("current", current)]
            if r % 2:
                order.reverse()
            for label, module in order:
                started, started_cpu = time.perf_counter(), time.process_time()
                getattr(module, function)(names)
                times[label].append(time.perf_counter() - started)
                cpu[label].append(time.process_time() - started_cpu)
        ratios = [c / b for b, c in zip(times["baseline"], times["current"])]
        cpu_ratios = [c / b for b, c in zip(cpu["baseline"], cpu["current"])]
        print(f"| `{function}` | {args.size:,} | {statistics.median(times['baseline']):.3f} | "
              f"{statistics.median(times['current']):.3f} | {statistics.median(ratios):.4f} | "
              f"{statistics.median(cpu_ratios):.4f} |", flush=True)


def latency(args) -> None:
    import _lowlevel

    names = read_names(args.names) if args.names else read_names(dataset(args.size))
    kwargs = {} if args.threads is None else {"n_threads": args.threads}
    call = getattr(_lowlevel, args.function)
    sent: list[float] = []
    ran: list[float] = []

    def note(signum, frame):
        ran.append(time.perf_counter())

    signal.signal(signal.SIGUSR1, note)
    start = time.perf_counter()

    def sender():
        at = args.every
        while at < args.stop_at:
            time.sleep(max(0.0, start + at - time.perf_counter()))
            if done.is_set():
                return
            sent.append(time.perf_counter())
            os.kill(os.getpid(), signal.SIGUSR1)
            at += args.every
        time.sleep(max(0.0, start + args.stop_at - time.perf_counter()))
        if not done.is_set():
            stop_sent.append(time.perf_counter())
            os.kill(os.getpid(), signal.SIGINT)

    done = threading.Event()
    stop_sent: list[float] = []
    thread = threading.Thread(target=sender, daemon=True)
    print(f"{args.function} on {len(names):,} names, {kwargs or 'default pool'}", flush=True)
    start = time.perf_counter()
    thread.start()
    try:
        call(names, **kwargs)
        outcome = f"finished after {time.perf_counter() - start:.2f} s"
    except KeyboardInterrupt:
        ended = time.perf_counter()
        outcome = (f"KeyboardInterrupt {1000 * (ended - stop_sent[0]):.1f} ms after SIGINT "
                   f"(sent {stop_sent[0] - start:.2f} s into the call)")
    done.set()
    delays = [1000 * (r - s) for s, r in zip(sent, ran)]
    for s, d in zip(sent, delays):
        print(f"  SIGUSR1 at {s - start:6.2f} s: handler ran after {d:7.1f} ms")
    if delays:
        print(f"handler delays: median {statistics.median(delays):.1f} ms, "
              f"max {max(delays):.1f} ms over {len(delays)} signals")
    print(outcome)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    o = sub.add_parser("overhead")
    o.add_argument("--baseline", required=True)
    o.add_argument("--size", type=int, default=1_000_000)
    o.add_argument("--repeat", type=int, default=7)
    o.add_argument("--functions", default="normalize_lists,cluster_lists")
    lat = sub.add_parser("latency")
    lat.add_argument("--size", type=int, default=1_000_000)
    lat.add_argument("--names")
    lat.add_argument("--function", default="cluster_lists")
    lat.add_argument("--threads", type=int)
    lat.add_argument("--every", type=float, default=1.0)
    lat.add_argument("--stop-at", type=float, default=20.0)
    args = parser.parse_args()
    overhead(args) if args.command == "overhead" else latency(args)


if __name__ == "__main__":
    main()
