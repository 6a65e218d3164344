"""Times the match index (lowlevel_match) against cluster_lists on generated names.

    python bench/bench_match.py                          # 1,000,000 master names, 10,000 queries
    python bench/bench_match.py --size 100000 --queries 2000

The master is bench/make_names.py output with seed 1 and the queries a
separate generated set with seed 2 (both cached under bench/data/). In one
run, side by side: cluster_lists on the master, the index build, the saved
file's size, the load of the saved file and the resident memory it adds
(each in a fresh child process), a batch of all queries at the default
threshold (median of --repeat), and one-query calls (median over 200
queries, Python call included). It uses the modules installed for the
Python that runs it.
"""

from __future__ import annotations

import argparse
import csv
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from measure import DATA, HERE, dataset

LOAD_CHILD = r"""
import sys, time
def rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
from lowlevel_match import MatchIndex
before = rss_kb()
start = time.perf_counter()
index = MatchIndex.load(sys.argv[1])
seconds = time.perf_counter() - start
print(seconds, (rss_kb() - before) * 1024, len(index))
"""


def read_names(path: Path) -> list:
    with open(path, encoding="utf-8", newline="") as f:
        return [row["name"] for row in csv.DictReader(f)]


def queries_file(count: int) -> Path:
    path = DATA / f"queries_{count}_seed2.csv"
    if not path.exists():
        DATA.mkdir(parents=True, exist_ok=True)
        subprocess.run([sys.executable, str(HERE / "make_names.py"), "--n", str(count),
                        "--seed", "2", "--out", str(path)], check=True)
    return path


def timed(fn):
    start = time.perf_counter()
    value = fn()
    return time.perf_counter() - start, value


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", type=int, default=1_000_000)
    parser.add_argument("--queries", type=int, default=10_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    import _lowlevel
    from lowlevel_match import MatchIndex

    master = read_names(dataset(args.size))
    queries = read_names(queries_file(args.queries))
    n = len(master)
    rows = []

    seconds, _ = timed(lambda: _lowlevel.cluster_lists(master))
    rows.append(("cluster_lists, master", f"{seconds:.2f} s"))
    seconds, index = timed(lambda: MatchIndex(master))
    rows.append(("MatchIndex build", f"{seconds:.2f} s"))

    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "master.idx"
        seconds, _ = timed(lambda: index.save(path))
        size = path.stat().st_size
        rows.append(("save", f"{seconds:.2f} s"))
        rows.append(("file bytes per master name", f"{size / n:.0f}"))
        loads = []
        for _ in range(3):
            out = subprocess.run([sys.executable, "-c", LOAD_CHILD, str(path)], check=True,
                                 capture_output=True, text=True).stdout.split()
            loads.append((float(out[0]), int(out[1])))
        rows.append(("load (fresh process, median of 3)",
                     f"{statistics.median(s for s, _ in loads):.3f} s"))
        rows.append(("resident bytes per master name after load",
                     f"{statistics.median(b for _, b in loads) / n:.0f}"))

    batch = []
    for _ in range(args.repeat):
        seconds, result = timed(lambda: index.match(queries))
        batch.append(seconds)
    median = statistics.median(batch)
    rows.append((f"match {len(queries):,} queries, threshold 0.85 (median of {args.repeat})",
                 f"{median * 1000:.1f} ms, {len(queries) / median:,.0f} queries/s, "
                 f"{len(result)} rows"))
    singles = []
    for q in queries[:200]:
        seconds, _ = timed(lambda: index.match([q]))
        singles.append(seconds)
    rows.append(("one-query call (median of 200)", f"{statistics.median(singles) * 1e6:.0f} us"))

    print(f"master {n:,} generated names (seed 1), {len(queries):,} generated queries (seed 2)")
    for label, value in rows:
        print(f"{label:58} {value}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
