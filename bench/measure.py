"""Runs one measurement in a fresh child process; shared by the benchmark scripts.

Parent side: `dataset(size)` builds (and caches under bench/data/) the
generated names of bench/make_names.py with seed 1; `measure(...)` runs a
child script `repeat` times, each in a new process, and returns the median
seconds and peak resident memory, or the reason it could not ("failed: ...",
"timeout").

Child side: a child script reads its names with `read_names`, times the call
it measures with time.perf_counter, and ends with `report(seconds)`, which
prints one result line holding the seconds and the peak resident memory of
the child (the interpreter, imported libraries and the input list included;
see peak_mb for why /proc/self/status is read before resource.getrusage).

Standard library only, so it runs under any Python 3.
"""

from __future__ import annotations

import csv
import json
import os
import resource
import signal
import statistics
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
DATA = HERE / "data"
OUT = HERE / "out"
ORGNAMES = HERE.parent / "tests" / "data" / "orgnames.csv"
MARKER = "@@result "


# ---------------------------------------------------------------- inputs

def dataset(size: int, python: str = sys.executable) -> Path:
    """Generated names with ground truth (`entity,name`), seed 1, cached."""
    DATA.mkdir(exist_ok=True)
    path = DATA / f"names_{size}_seed1.csv"
    if not path.exists():
        tmp = path.with_suffix(".tmp")
        subprocess.run([python, str(HERE / "make_names.py"), "--n", str(size), "--seed", "1",
                        "--base", str(ORGNAMES), "--out", str(tmp)], check=True)
        tmp.replace(path)
    return path


def read_column(path: Path | str, column: str) -> list[str]:
    with open(path, encoding="utf-8", newline="") as f:
        return [row[column] for row in csv.DictReader(f)]


def read_names(path: Path | str) -> list[str]:
    return read_column(path, "name")


def count_rows(path: Path | str) -> int:
    with open(path, encoding="utf-8", newline="") as f:
        return sum(1 for _ in csv.DictReader(f))


# ---------------------------------------------------------------- child side

def peak_mb() -> float:
    """Peak resident memory of this process in MB.

    resource.getrusage's ru_maxrss survives execve: a child started by
    subprocess (fork or vfork, then exec) begins with its parent's peak, so a
    small measurement run from a parent that once held a large list would
    report the parent's figure. On Linux the high-water mark of the process's
    own address space (VmHWM, which exec resets) is exact, so it is preferred;
    elsewhere ru_maxrss is used, and the parent stays small to keep it honest.
    """
    try:
        with open("/proc/self/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024  # kB
    except (OSError, ValueError, IndexError):
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024  # Linux, BSD: KiB


def report(seconds: float, **extra: object) -> None:
    rusage_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(MARKER + json.dumps({"seconds": seconds, "peak_mb": peak_mb(),
                               "ru_maxrss_mb": rusage_mb, **extra}), flush=True)


def write_ids(path: str, ids: list) -> None:
    """Cluster ids of a child's clustering, for the quality check in the parent."""
    if path and path != "-":
        with open(path, "w", encoding="utf-8") as f:
            json.dump(ids, f)


# ---------------------------------------------------------------- parent side

def run_child(argv: list[str], timeout: float | None = None) -> dict:
    """One child process; {"status": "ok", "seconds", "peak_mb", ...} or a failure status."""
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        # the child leads its own process group: end it with any workers it started
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.communicate()
        return {"status": "timeout", "timeout_s": timeout}
    results = [line[len(MARKER):] for line in out.splitlines() if line.startswith(MARKER)]
    if proc.returncode != 0 or not results:
        lines = [line for line in err.strip().splitlines() if line.strip()]
        last = lines[-1].strip() if lines else f"exit status {proc.returncode}"
        if proc.returncode < 0:
            last = f"killed by signal {-proc.returncode}; {last}"
        return {"status": "failed", "error": last[:200]}
    return {"status": "ok", **json.loads(results[-1])}


def measure(argv: list[str], repeat: int, timeout: float | None = None) -> dict:
    """Median of `repeat` child runs; stops at the first run that fails or times out."""
    runs = []
    for _ in range(repeat):
        run = run_child(argv, timeout)
        if run["status"] != "ok":
            return run
        runs.append(run)
    return {
        "status": "ok",
        "runs": len(runs),
        "seconds": statistics.median(r["seconds"] for r in runs),
        "all_seconds": [r["seconds"] for r in runs],
        "peak_mb": statistics.median(r["peak_mb"] for r in runs),
        # a step's own time (build, load, match) is a median too, not the first run's
        **{k: (statistics.median(r[k] for r in runs) if isinstance(v, float) else v)
           for k, v in runs[0].items() if k not in ("status", "seconds", "peak_mb")},
    }
