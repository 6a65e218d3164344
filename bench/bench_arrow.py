"""normalize_lists and cluster_lists on the same generated names given as a
list and as Arrow columns (pyarrow, polars, pandas), each run in a fresh
process, the forms interleaved run by run so that the machine's drift hits
them alike; median of --repeat runs.

    python bench/bench_arrow.py [--size 1000000] [--repeat 3] [--forms list,pyarrow,...]
"""

from __future__ import annotations

import argparse
import statistics
import sys

from measure import HERE, dataset, run_child

FUNCTIONS = ["normalize_lists", "cluster_lists"]
FORMS = ["list", "pyarrow", "polars", "pandas"]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--functions", default=",".join(FUNCTIONS))
    parser.add_argument("--forms", default=",".join(FORMS))
    args = parser.parse_args()
    path = dataset(args.size)
    forms = args.forms.split(",")
    print(f"| function | names | form | call s (median of {args.repeat}) | × list | "
          f"building the column s | peak MB |")
    print("|---|---:|---|---:|---:|---:|---:|")
    for function in args.functions.split(","):
        runs: dict[str, list[dict]] = {form: [] for form in forms}
        for _ in range(args.repeat):
            for form in forms:
                run = run_child([sys.executable, str(HERE / "child_arrow.py"), function, str(path),
                                 form])
                if run["status"] != "ok":
                    raise SystemExit(f"{function} {form}: {run}")
                runs[form].append(run)
        base = statistics.median(r["seconds"] for r in runs[forms[0]])
        for form in forms:
            seconds = statistics.median(r["seconds"] for r in runs[form])
            build = statistics.median(r["build_s"] for r in runs[form])
            peak = statistics.median(r["peak_mb"] for r in runs[form])
            print(f"| `{function}` | {args.size:,} | {form} | {seconds:.3f} | "
                  f"{seconds / base:.2f} | {build:.3f} | {peak:.0f} |", flush=True)


if __name__ == "__main__":
    main()
