"""Times the module's list functions on generated or real names.

    python bench/bench_lowlevel.py                       # all functions, 100k and 1M names + orgnames
    python bench/bench_lowlevel.py --sizes 100000 --functions cluster_lists --repeat 5
    python bench/bench_lowlevel.py --threads 1           # n_threads=1 for the pipeline functions

Every measurement runs in a fresh child process (bench/child_lowlevel.py,
through bench/measure.py) that reads the names, times one call with
time.perf_counter and reports its own peak resident memory (input list
included; see measure.peak_mb). The median of --repeat runs is printed.
Inputs come from bench/make_names.py (seed 1), cached under bench/data/.
It uses the _lowlevel installed for the Python that runs it; for the
comparison with other tools see bench/compare.py.
"""

from __future__ import annotations

import argparse
import sys

from measure import HERE, ORGNAMES, count_rows, dataset, measure


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="100000,1000000")
    parser.add_argument("--functions", default="normalize_lists,candidate_pairs_lists,cluster_lists")
    parser.add_argument("--threads", default="default")
    parser.add_argument("--min-score", default="-", help="min_score for candidate_pairs_lists")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--timeout", type=float, default=None, help="seconds per run")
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
            argv = [sys.executable, str(HERE / "child_lowlevel.py"), function, str(path),
                    args.threads, args.min_score]
            m = measure(argv, args.repeat, args.timeout)
            if m["status"] != "ok":
                print(f"{function:24} {label:20} {rows:>10,} {args.threads:>8} {m['status']}", flush=True)
                continue
            print(f"{function:24} {label:20} {rows:>10,} {args.threads:>8} {m['seconds']:>9.3f} "
                  f"{rows / m['seconds']:>12,.0f} {m['peak_mb']:>9.0f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
