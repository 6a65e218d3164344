"""Two builds of lowlevel_match side by side on one saved index, alternating.

    python bench/ab_match.py --old OLD_SITE master.idx              # 10,000 generated queries
    python bench/ab_match.py --old OLD_SITE master.idx --rounds 4 --queries 2000

OLD_SITE is a directory that holds the other build's modules
(`_lowlevel_match*.so`, `_lowlevel*.so`, `lowlevel_match/`), for instance
the site-packages of a virtual environment where an older commit is
installed; it is put first on PYTHONPATH of the "old" runs, and the "new"
runs use the modules installed for the Python that runs this script. Each
run is a fresh process that loads the index (wall time and the resident
memory the load adds), matches the queries three times (median wall and
process CPU time, all workers), makes 200 one-query calls (median, Python
call included) and hashes the four columns of the batch's rows. Rounds run
old, new, new, old, then new, old, old, new, and so on; the table gives the
medians of all runs of each build and the set of row hashes it saw. The
queries are bench/make_names.py output with seed 2, as in bench_match.py.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

from bench_match import queries_file, read_names

CHILD = r"""
import hashlib, json, statistics, sys, time
def rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
index_path, queries_path = sys.argv[1], sys.argv[2]
queries = json.load(open(queries_path, encoding="utf-8"))
from lowlevel_match import MatchIndex
before = rss()
start = time.perf_counter()
index = MatchIndex.load(index_path)
load = time.perf_counter() - start
resident = rss() - before
walls, cpus = [], []
for _ in range(3):
    start, cpu = time.perf_counter(), time.process_time()
    result = index.match(queries)
    walls.append(time.perf_counter() - start)
    cpus.append(time.process_time() - cpu)
digest = hashlib.sha256()
for column in (result.query, result.master, result.score, result.identical):
    digest.update(repr(column).encode())
singles = []
for q in queries[:200]:
    start = time.perf_counter()
    index.match([q])
    singles.append(time.perf_counter() - start)
print(json.dumps({"load": load, "resident": resident, "names": len(index),
                  "wall": statistics.median(walls), "cpu": statistics.median(cpus),
                  "single": statistics.median(singles), "rows": len(result.query),
                  "hash": digest.hexdigest()[:16]}))
"""


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("index", type=Path)
    parser.add_argument("--old", type=Path, required=True)
    parser.add_argument("--queries", type=int, default=10_000)
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()

    queries = read_names(queries_file(args.queries))
    queries_json = args.index.with_name(args.index.name + ".queries.json")
    queries_json.write_text(json.dumps(queries), encoding="utf-8")
    runs: dict = {"old": [], "new": []}
    try:
        for r in range(args.rounds):
            order = ["old", "new", "new", "old"] if r % 2 == 0 else ["new", "old", "old", "new"]
            for build in order:
                env = dict(os.environ)
                env.pop("PYTHONPATH", None)
                if build == "old":
                    env["PYTHONPATH"] = str(args.old)
                out = subprocess.run([sys.executable, "-c", CHILD, str(args.index), str(queries_json)],
                                     env=env, check=True, capture_output=True, text=True).stdout
                runs[build].append(json.loads(out))
    finally:
        queries_json.unlink()

    def median(build: str, key: str) -> float:
        return statistics.median(run[key] for run in runs[build])

    names = runs["new"][0]["names"]
    size = args.index.stat().st_size
    print(f"{names:,} master names, {len(queries):,} queries, {len(runs['new'])} runs of each build")
    print("| | old | new | old / new |")
    print("|---|---|---|---|")
    for label, key, scale, unit in (("batch, wall", "wall", 1e3, "ms"),
                                    ("batch, CPU (all workers)", "cpu", 1e3, "ms"),
                                    ("one-query call", "single", 1e6, "us"),
                                    ("load, fresh process", "load", 1, "s")):
        old, new = median("old", key) * scale, median("new", key) * scale
        digits = 3 if unit == "s" else 1 if unit == "ms" else 0
        print(f"| {label} | {old:.{digits}f} {unit} | {new:.{digits}f} {unit} | {old / new:.2f}x |")
    print(f"| resident bytes per name after load | {median('old', 'resident') / names:.0f} | "
          f"{median('new', 'resident') / names:.0f} | |")
    print(f"| file bytes per name | {size / names:.0f} | (same file) | |")
    for build in ("old", "new"):
        print(f"{build}: rows {sorted({(run['rows'], run['hash']) for run in runs[build]})}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
