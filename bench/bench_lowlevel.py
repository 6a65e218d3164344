"""Times the module's list functions on generated or real names.

    python bench/bench_lowlevel.py                       # all functions, 100k and 1M names + orgnames
    python bench/bench_lowlevel.py --sizes 100000 --functions cluster_lists --repeat 5
    python bench/bench_lowlevel.py --threads 1           # n_threads=1 for the pipeline functions

Every measurement runs in a fresh child process that reads the names, times
one call with time.perf_counter and reports its peak resident memory
(resource.getrusage, which includes the input list). The median of --repeat
runs is printed. Inputs come from bench/make_names.py (seed 1), cached under
bench/data/.
"""

from __future__ import annotations

import argparse
import csv
import json
import statistics
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
DATA = HERE / "data"
ORGNAMES = HERE.parent / "tests" / "data" / "orgnames.csv"

CHILD = r"""
import csv, json, resource, sys, time
import _lowlevel
path, function, threads = sys.argv[1], sys.argv[2], sys.argv[3]
with open(path, encoding="utf-8", newline="") as f:
    names = [row["name"] for row in csv.DictReader(f)]
kwargs = {} if threads == "default" or function == "normalize_lists" else {"n_threads": int(threads)}
call = getattr(_lowlevel, function)
started = time.perf_counter()
result = call(names, **kwargs)
seconds = time.perf_counter() - started
peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(json.dumps({"seconds": seconds, "peak_mb": peak_mb}))
"""


def dataset(size: int) -> Path:
    DATA.mkdir(exist_ok=True)
    path = DATA / f"names_{size}_seed1.csv"
    if not path.exists():
        subprocess.run([sys.executable, str(HERE / "make_names.py"), "--n", str(size), "--seed", "1",
                        "--base", str(ORGNAMES), "--out", str(path)], check=True)
    return path


def measure(path: Path, function: str, threads: str, repeat: int) -> dict:
    runs = []
    for _ in range(repeat):
        done = subprocess.run([sys.executable, "-c", CHILD, str(path), function, threads],
                              capture_output=True, text=True, check=True)
        runs.append(json.loads(done.stdout))
    return {
        "seconds": statistics.median(r["seconds"] for r in runs),
        "peak_mb": statistics.median(r["peak_mb"] for r in runs),
    }


def count_rows(path: Path) -> int:
    with open(path, encoding="utf-8", newline="") as f:
        return sum(1 for _ in csv.DictReader(f))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="100000,1000000")
    parser.add_argument("--functions", default="normalize_lists,candidate_pairs_lists,cluster_lists")
    parser.add_argument("--threads", default="default")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--no-orgnames", action="store_true")
    args = parser.parse_args()

    inputs = [(f"generated {int(s):,}", dataset(int(s))) for s in args.sizes.split(",") if s]
    if not args.no_orgnames:
        inputs.append(("orgnames", ORGNAMES))
    print(f"{'function':24} {'input':20} {'names':>10} {'threads':>8} {'seconds':>9} "
          f"{'names/s':>12} {'peak MB':>9}")
    for label, path in inputs:
        rows = count_rows(path)
        for function in args.functions.split(","):
            m = measure(path, function, args.threads, args.repeat)
            print(f"{function:24} {label:20} {rows:>10,} {args.threads:>8} {m['seconds']:>9.3f} "
                  f"{rows / m['seconds']:>12,.0f} {m['peak_mb']:>9.0f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
