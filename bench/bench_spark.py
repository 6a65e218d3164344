#!/usr/bin/env python3
"""cluster_spark on local[2] against cluster_lists on one machine.

Reads `entity,name` CSV files (bench/make_names.py), runs cluster_lists on
the names in this process, then cluster_spark on a Spark session of
local[2] over the same file, checks that both give the same clusters, and
reports wall times and the shuffle bytes that Spark's own status API counts
for every stage of the plan.

On a shared machine wall times follow the load, so CPU seconds are reported
beside them: for cluster_lists this process's, for cluster_spark those of
the whole process tree (driver, JVM and its Python workers, each
process followed by sampling: see ProcessTree), split by kind, with the
busy time of the whole machine over the same interval as an upper bound,
and the peak resident memory of the JVM and of the largest Python worker.
`--stages` prints each stage's run time, CPU time and shuffle bytes,
grouped by the plan line that made it.

    python3 bench/make_names.py --n 1000000 --seed 1 --out bench/data/names_1m.csv
    python3 bench/bench_spark.py bench/data/names_1m.csv --json bench/out/spark.json

The first plan of a session also pays for the JVM's warm-up (its JIT
compiles Spark's code paths; about 40 CPU seconds on the 2-core machine),
which lands on whichever size runs first and swamps a marginal figure;
`--warmup FILE` runs the plans once on FILE first and leaves that run out
of the figures.

`--prefix-copies` sets the routed copies per unique name past which this
tree's plan routes by band instead of by prefix term (`inf` forces prefix
routing, `0` band routing), to compare the two at one threshold.

`--before DIR` runs, after each plan of this tree, the plan of another
version of the package (DIR holds its `__init__.py`, e.g. written by
`git show <commit>:python/lowlevel_spark/__init__.py`) on the same frame in
the same session, so both are measured under the same load; its figures
carry the prefix `before_`. That plan's own needs (pandas for older
plans) must be installed.

Needs the [spark] extra (PySpark, pyarrow, numpy) and Java 17.
"""
import argparse
import csv
import json
import os
import sys
import time
import urllib.request


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("files", nargs="+")
    ap.add_argument("--threshold", type=float, default=0.85)
    ap.add_argument("--partitions", type=int, default=8, help="shuffle partitions")
    ap.add_argument("--driver-memory", default="6g")
    ap.add_argument("--json", help="write the figures here")
    ap.add_argument("--stages", action="store_true", help="print the figures of every stage")
    ap.add_argument("--before", help="directory of another version's lowlevel_spark/__init__.py")
    ap.add_argument("--warmup", help="a file whose runs come first and are not reported")
    ap.add_argument("--prefix-copies", type=float,
                    help="this tree's PREFIX_COPIES_PER_NAME (inf: always route by prefix, "
                         "0: always by band)")
    args = ap.parse_args(argv)

    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    import _lowlevel
    import numpy as np
    from pyspark.sql import SparkSession
    from pyspark.sql import functions as F

    import lowlevel_spark
    from lowlevel_spark import cluster_spark

    if args.prefix_copies is not None:
        lowlevel_spark.PREFIX_COPIES_PER_NAME = args.prefix_copies

    plans = [("", cluster_spark)]
    if args.before:
        plans.append(("before_", load_before(args.before).cluster_spark))

    spark = (
        SparkSession.builder.master("local[2]")
        .appName("bench-spark")
        .config("spark.sql.shuffle.partitions", str(args.partitions))
        .config("spark.driver.memory", args.driver_memory)
        .config("spark.sql.execution.arrow.pyspark.enabled", "true")
        .getOrCreate()
    )
    spark.sparkContext.setLogLevel("ERROR")
    ui = spark.sparkContext.uiWebUrl
    app = spark.sparkContext.applicationId
    figures = []
    runs = [(args.warmup, False)] if args.warmup else []
    for path, report in runs + [(path, True) for path in args.files]:
        with open(path, newline="", encoding="utf-8") as f:
            names = [row["name"] for row in csv.DictReader(f)]
        start, cpu = time.perf_counter(), time.process_time()
        expected = _lowlevel.cluster_lists(names, threshold=args.threshold)[0]
        local_seconds = time.perf_counter() - start
        local_cpu = time.process_time() - cpu
        # Only the ids are checked; at tens of millions of names the rest
        # would take memory that the Spark plan beside it needs.
        count = len(names)
        del names

        # Spark reads the file itself, as it would a table: a list of ten
        # million tuples sent from Python would cost more than the plan.
        # The position column lines the rows up with the file, in which
        # order the list was given to cluster_lists (one file's splits are
        # numbered in file order).
        df = (spark.read.csv(path, header=True, schema="entity string, name string", escape='"')
              .withColumn("pos", F.monotonically_increasing_id())
              .repartition(args.partitions, "pos").persist())
        df.count()
        figure = {
            "file": os.path.basename(path),
            "names": count,
            "cluster_lists_s": round(local_seconds, 2),
            "cluster_lists_cpu_s": round(local_cpu, 2),
        }
        for prefix, plan_of in plans:
            stages_before = set(stage_ids(ui, app))
            start = time.perf_counter()
            # The rows come back in whatever order the plan leaves them and
            # are put in file order here, outside the measured interval: a
            # sort in Spark would be the check's cost, not the plan's.
            with ProcessTree() as tree:
                out = plan_of(df, "name", threshold=args.threshold)
                got = out.select("pos", "cluster_id").toArrow()
            spark_seconds = time.perf_counter() - start
            positions = got.column("pos").to_numpy()
            ids = got.column("cluster_id").take(np.argsort(positions, kind="stable")).to_pylist()
            identical = ids == expected
            plan = [st for st in stages(ui, app)
                    if (st["stageId"], st["attemptId"]) not in stages_before]
            read = sum(st.get("shuffleReadBytes", 0) for st in plan)
            written = sum(st.get("shuffleWriteBytes", 0) for st in plan)
            if args.stages and report:
                print(f"{prefix or 'this tree'}:")
                print_stages(plan)
            figure.update({
                f"{prefix}cluster_spark_s": round(spark_seconds, 2),
                f"{prefix}cluster_spark_cpu_s": round(sum(tree.cpu.values()), 2),
                f"{prefix}cluster_spark_cpu_split_s": tree.cpu,
                f"{prefix}machine_busy_s": tree.machine_busy_s,
                f"{prefix}peak_resident_mb": tree.peaks,
                f"{prefix}spark_stages": len(plan),
                f"{prefix}identical_cluster_ids": identical,
                f"{prefix}shuffle_read_bytes": read,
                f"{prefix}shuffle_write_bytes": written,
                f"{prefix}shuffle_write_bytes_per_name": round(written / max(count, 1)),
            })
            if report:
                print(json.dumps(figure), flush=True)  # what is measured so far
        if report:
            figures.append(figure)
        df.unpersist()
    spark.stop()
    if args.json:
        os.makedirs(os.path.dirname(args.json) or ".", exist_ok=True)
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=2)


def load_before(directory):
    """The package in `directory` under another name; its functions are
    pickled by value, since the workers cannot import that name."""
    import importlib.util

    from pyspark import cloudpickle  # the copy PySpark pickles closures with

    spec = importlib.util.spec_from_file_location(
        "lowlevel_spark_before", os.path.join(directory, "__init__.py"),
        submodule_search_locations=[directory])
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    cloudpickle.register_pickle_by_value(module)
    return module


def stages(ui, app):
    with urllib.request.urlopen(f"{ui}/api/v1/applications/{app}/stages?status=complete") as r:
        return json.load(r)


def stage_ids(ui, app):
    return [(s["stageId"], s["attemptId"]) for s in stages(ui, app)]


def print_stages(plan):
    """Run time, CPU time and shuffle bytes per plan line, largest first."""
    lines = {}
    for st in plan:
        line = lines.setdefault(st["name"], [0, 0.0, 0.0, 0, 0])
        line[0] += 1
        line[1] += st.get("executorRunTime", 0) / 1e3
        line[2] += st.get("executorCpuTime", 0) / 1e9
        line[3] += st.get("shuffleReadBytes", 0)
        line[4] += st.get("shuffleWriteBytes", 0)
    print(f"{'stages':>6} {'run s':>8} {'cpu s':>8} {'read MB':>9} {'written MB':>10}  plan line")
    for name, (count, run, cpu, read, written) in sorted(lines.items(), key=lambda x: -x[1][1]):
        print(f"{count:6d} {run:8.1f} {cpu:8.1f} {read / 1e6:9.1f} {written / 1e6:10.1f}  {name}")


class ProcessTree:
    """While entered, samples this process and its descendants every quarter
    second: CPU seconds by kind of process ({"driver": this process,
    "jvm": the java processes, "workers": the rest, PySpark's daemon and
    its Python workers}) and the peak resident MB of the JVM and of the
    largest Python worker.

    Each process's own user and system time is followed from sample to
    sample, so CPU is counted even where a process ends and is reaped
    outside the tree: a snapshot of the tree before and after, with the
    times of waited-for children, lost nearly all the workers' CPU in some
    runs. What a process uses after its last sample (at most a quarter
    second) or a process shorter than a quarter second is missed.
    `machine_busy_s`, the busy time of every core over the same interval,
    bounds the figure from above."""

    def __enter__(self):
        import threading

        self._start = self._read()
        self._last = dict(self._start)
        self.peaks = {"jvm": 0, "python_worker": 0}
        self._busy = machine_busy_seconds()
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._done.set()
        self._thread.join()
        self.machine_busy_s = round(machine_busy_seconds() - self._busy, 2)
        cpu = {"driver": 0.0, "jvm": 0.0, "workers": 0.0}
        for key, (kind, seconds, _) in self._last.items():
            start = self._start.get(key)
            cpu[kind] += seconds - (start[1] if start else 0.0)
        self.cpu = {k: round(v, 2) for k, v in cpu.items()}

    def _sample(self):
        while True:
            now = self._read()
            self._last.update(now)
            for kind, _, rss in now.values():
                if kind != "driver":
                    peak = "jvm" if kind == "jvm" else "python_worker"
                    self.peaks[peak] = max(self.peaks[peak], rss)
            if self._done.wait(0.25):
                self._last.update(self._read())
                return

    @staticmethod
    def _read():
        """{(pid, start time): (kind, own CPU seconds, resident MB)}."""
        tick = os.sysconf("SC_CLK_TCK")
        me = os.getpid()
        children, stat = {}, {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    head, tail = f.read().rsplit(")", 1)
            except OSError:
                continue
            fields = tail.split()
            stat[int(entry)] = (head.split("(", 1)[1], fields)
            children.setdefault(int(fields[1]), []).append(int(entry))
        found, todo = {}, [me]
        while todo:
            pid = todo.pop()
            todo.extend(children.get(pid, []))
            if pid not in stat:
                continue
            name, fields = stat[pid]
            kind = "driver" if pid == me else "jvm" if name == "java" else "workers"
            # fields[11], fields[12]: utime, stime; fields[19]: start time;
            # fields[21]: resident pages.
            rss = int(fields[21]) * os.sysconf("SC_PAGE_SIZE") // (1 << 20)
            seconds = (int(fields[11]) + int(fields[12])) / tick
            found[(pid, fields[19])] = (kind, seconds, rss)
        return found


def machine_busy_seconds():
    """Busy time of all cores since boot (user, nice, system, irq, softirq)."""
    with open("/proc/stat") as f:
        fields = f.readline().split()[1:]
    return sum(int(fields[k]) for k in (0, 1, 2, 5, 6)) / os.sysconf("SC_CLK_TCK")


if __name__ == "__main__":
    main()
