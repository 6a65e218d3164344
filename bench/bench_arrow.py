"""normalize_lists and cluster_lists on the same generated names given as a
list and as Arrow columns (pyarrow, polars, pandas), each run in a fresh
process, the forms interleaved run by run so that the machine's drift hits
them alike; median of --repeat runs.

    python bench/bench_arrow.py [--size 1000000] [--repeat 3] [--forms list,pyarrow,...]
    python bench/bench_arrow.py --in-process [--repeat 7]

The forms beyond the default ones: pandas-arrow, a Series of dtype
string[pyarrow] (under pandas 2 it offers its data only through
__arrow_array__, on its .array).

With --in-process all forms are built once in this process and called in
turn, round after round: no process start-up or file reading between the
calls compared, which shows small differences that the spread of fresh
processes hides; peak memory is then not reported. There the function
"conversion" times reading the names alone (pairwise_cosines_lists with
ngram_size=0 reads them all, then fails validation). A list's first
conversion also encodes every non-ASCII str to UTF-8, which the str then
keeps; the rounds after the first see the kept encodings.
"""

from __future__ import annotations

import argparse
import statistics
import sys

from measure import HERE, dataset, read_names, run_child

FUNCTIONS = ["normalize_lists", "cluster_lists"]
FORMS = ["list", "pyarrow", "polars", "pandas"]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--functions", default=",".join(FUNCTIONS))
    parser.add_argument("--forms", default=",".join(FORMS))
    parser.add_argument("--in-process", action="store_true")
    args = parser.parse_args()
    path = dataset(args.size)
    forms = args.forms.split(",")
    if args.in_process:
        in_process(args, path, forms)
        return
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


def in_process(args, path, forms: list[str]) -> None:
    import time

    import _lowlevel
    import pandas as pd
    import polars as pl
    import pyarrow as pa

    names = read_names(path)
    make = {"list": lambda: names, "pyarrow": lambda: pa.array(names, pa.string()),
            "polars": lambda: pl.Series("name", names, dtype=pl.String),
            "pandas": lambda: pd.Series(names, dtype="str"),
            "pandas-arrow": lambda: pd.Series(names, dtype="string[pyarrow]")}
    columns = {form: make[form]() for form in forms}
    print(f"| function | names | form | call s (median of {args.repeat}, one process) | × list |")
    print("|---|---:|---|---:|---:|")
    def conversion(column):
        try:
            _lowlevel.pairwise_cosines_lists(column, ngram_size=0)
        except (ValueError, TypeError):
            pass

    for function in args.functions.split(","):
        call = conversion if function == "conversion" else getattr(_lowlevel, function)
        times: dict[str, list[float]] = {form: [] for form in forms}
        for r in range(args.repeat):
            for form in forms if r % 2 == 0 else reversed(forms):
                started = time.perf_counter()
                call(columns[form])
                times[form].append(time.perf_counter() - started)
        base = statistics.median(times[forms[0]])
        for form in forms:
            seconds = statistics.median(times[form])
            print(f"| `{function}` | {args.size:,} | {form} | {seconds:.3f} | {seconds / base:.2f} |",
                  flush=True)


if __name__ == "__main__":
    main()
