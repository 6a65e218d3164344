#!/usr/bin/env python3
"""Connected components of cluster_spark's distributed path, on a chain.

A chain is the shape that costs most rounds when labels spread hop by hop
(one round per hop). This builds a chain of N edges over vertices numbered
in a random order, runs the plan's component step on local[2] and reports
the rounds, wall time and the CPU time of the whole process tree, and
checks that every vertex got the chain's smallest vertex.

    python3 bench/bench_components.py 1000000
    python3 bench/bench_components.py 2000 --before DIR

`--before DIR` also runs the component step of another version of the
package (DIR holds its `__init__.py`, e.g. written by
`git show <commit>:python/lowlevel_spark/__init__.py`) on the same edges.
Needs the [spark] extra and Java 17.
"""
import argparse
import os
import sys
import time


def tree_cpu():
    """CPU seconds of this process and its reaped children, plus those of
    the living descendants (the JVM and its Python workers)."""
    import resource

    total = sum(
        getattr(resource.getrusage(who), f)
        for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN)
        for f in ("ru_utime", "ru_stime")
    )
    ticks = os.sysconf("SC_CLK_TCK")
    pending = [os.getpid()]
    while pending:
        pid = pending.pop()
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                children = [int(c) for c in f.read().split()]
        except OSError:
            continue
        for child in children:
            try:
                with open(f"/proc/{child}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                total += (int(fields[11]) + int(fields[12])) / ticks
            except OSError:
                pass
        pending.extend(children)
    return total


def load_before(directory):
    import importlib.util

    spec = importlib.util.spec_from_file_location(
        "lowlevel_spark_before", os.path.join(directory, "__init__.py")
    )
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("edges", type=int)
    ap.add_argument("--before", help="directory of another version's lowlevel_spark/__init__.py")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args(argv)

    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    import numpy as np
    import pyarrow as pa
    from pyspark.sql import SparkSession

    import lowlevel_spark

    spark = (
        SparkSession.builder.master("local[2]")
        .config("spark.sql.shuffle.partitions", "8")
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.driver.memory", "4g")
        .getOrCreate()
    )
    spark.sparkContext.setLogLevel("ERROR")
    order = np.random.default_rng(args.seed).permutation(args.edges + 1).astype(np.int64)
    frame = spark.createDataFrame(pa.table({"a": order[:-1], "b": order[1:]})).localCheckpoint()

    plans = [("", lowlevel_spark)]
    if args.before:
        plans.append(("before ", load_before(args.before)))
    for label, module in plans:
        cpu0, wall0 = tree_cpu(), time.perf_counter()
        if label:
            # The earlier step spread labels until none moved and counted
            # no rounds: one per hop from the smallest vertex to the chain's
            # far end, and one that moves nothing.
            labels = module._components(frame, [])
            at = int(np.flatnonzero(order == 0)[0])
            rounds = max(at, args.edges - at) + 1
        else:
            labels, rounds = module._components(frame)
        comps = labels.groupBy("comp").count().collect()
        wall, cpu = time.perf_counter() - wall0, tree_cpu() - cpu0
        ok = len(comps) == 1 and comps[0]["comp"] == 0 and comps[0]["count"] == args.edges + 1
        print(
            f"{label}components of a chain of {args.edges:,} edges: rounds {rounds}, "
            f"wall {wall:.1f} s, CPU {cpu:.1f} s, one component labelled 0: {ok}",
            flush=True,
        )
        if not ok:
            return 1
    spark.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
