#!/usr/bin/env python3
"""cluster_spark on local[2] against cluster_lists on one machine.

Reads `entity,name` CSV files (bench/make_names.py), runs cluster_lists on
the names in this process, then cluster_spark on a Spark session of
local[2] over the same file, checks that both give the same clusters, and
reports wall times and the shuffle bytes that Spark's own status API counts
for every stage of the plan.

    python3 bench/make_names.py --n 1000000 --seed 1 --out bench/data/names_1m.csv
    python3 bench/bench_spark.py bench/data/names_1m.csv --json bench/out/spark.json

Needs the [spark] extra (PySpark, pandas, pyarrow) and Java 17.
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
    args = ap.parse_args(argv)

    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    import _lowlevel
    from pyspark.sql import SparkSession
    from pyspark.sql import functions as F
    import pandas as pd

    from lowlevel_spark import cluster_spark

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
    for path in args.files:
        with open(path, newline="", encoding="utf-8") as f:
            names = [row["name"] for row in csv.DictReader(f)]
        start = time.perf_counter()
        expected = _lowlevel.cluster_lists(names, threshold=args.threshold)
        local_seconds = time.perf_counter() - start

        # Spark reads the file itself, as it would a table: a list of ten
        # million tuples sent from Python would cost more than the plan.
        # The position column orders rows as the file does (one file's
        # splits are numbered in file order), which is the order the list
        # was given to cluster_lists in.
        df = (spark.read.csv(path, header=True, schema="entity string, name string", escape='"')
              .withColumn("pos", F.monotonically_increasing_id())
              .repartition(args.partitions, "pos").persist())
        df.count()
        stages_before = set(stage_ids(ui, app))
        start = time.perf_counter()
        out = cluster_spark(df, "name", threshold=args.threshold, order="pos")
        got = out.select("pos", "cluster_id").toPandas()
        spark_seconds = time.perf_counter() - start
        ids = got.sort_values("pos")["cluster_id"].astype("Int64").tolist()
        identical = [None if pd.isna(i) else int(i) for i in ids] == expected[0]
        read, written = shuffle_bytes(ui, app, stages_before)
        figure = {
            "file": os.path.basename(path),
            "names": len(names),
            "cluster_lists_s": round(local_seconds, 2),
            "cluster_spark_s": round(spark_seconds, 2),
            "identical_cluster_ids": identical,
            "shuffle_read_bytes": read,
            "shuffle_write_bytes": written,
        }
        print(json.dumps(figure), flush=True)
        figures.append(figure)
        df.unpersist()
    spark.stop()
    if args.json:
        os.makedirs(os.path.dirname(args.json) or ".", exist_ok=True)
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=2)


def stages(ui, app):
    with urllib.request.urlopen(f"{ui}/api/v1/applications/{app}/stages?status=complete") as r:
        return json.load(r)


def stage_ids(ui, app):
    return [(s["stageId"], s["attemptId"]) for s in stages(ui, app)]


def shuffle_bytes(ui, app, before):
    read = written = 0
    for s in stages(ui, app):
        if (s["stageId"], s["attemptId"]) in before:
            continue
        read += s.get("shuffleReadBytes", 0)
        written += s.get("shuffleWriteBytes", 0)
    return read, written


if __name__ == "__main__":
    main()
