#!/usr/bin/env python3
"""How many groups each unique name reaches in cluster_spark's two routings.

For `entity,name` CSV files (bench/make_names.py) and a number of groups
(cluster_spark's bucket_groups; bench_spark.py runs with 8), prints per
unique name:

- prefix routing: the groups of its prefix terms (what the plan ships), and
  its prefix terms before equal groups merge, from the same kernel the plan
  runs (_lowlevel_kernels.prefix_routes);
- band routing: the groups of its band keys that another name shares, each
  group once, as the plan's band routing ships them (computed with Spark's
  own hash of the key, on a local session).

    python3 bench/routing_copies.py bench/data/names_500k.csv --thresholds 0.6,0.85,0.95

Nothing here is timed; the figures depend only on the names and parameters.
"""
import argparse
import csv
import json
import os
import sys


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("files", nargs="+")
    ap.add_argument("--thresholds", default="0.85")
    ap.add_argument("--groups", type=int, default=8)
    ap.add_argument("--no-band", action="store_true", help="skip the band routing's figure")
    args = ap.parse_args(argv)

    import numpy as np

    import _lowlevel
    import _lowlevel_kernels as kernels
    from lowlevel_spark import _parts

    spark = None
    for path in args.files:
        with open(path, newline="", encoding="utf-8") as f:
            names = [row["name"] for row in csv.DictReader(f)]
        unique = list(dict.fromkeys(p for p in kernels.prepare_names(names) if p is not None))
        terms, counts = kernels.document_frequencies(unique)
        figure = {"file": os.path.basename(path), "names": len(names), "unique": len(unique),
                  "groups": args.groups}
        for threshold in (float(t) for t in args.thresholds.split(",")):
            rows, _, prefix_terms, bounded = _parts.prefix_routes(
                unique, (terms, counts), len(unique), 3, threshold, args.groups)
            figure[f"prefix_copies_per_name@{threshold}"] = round(len(rows) / len(unique), 3)
            figure[f"prefix_terms_per_name@{threshold}"] = round(prefix_terms / len(unique), 3)
            figure[f"bounded@{threshold}"] = bounded
        if not args.no_band:
            if spark is None:
                os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
                from pyspark.sql import SparkSession

                spark = (SparkSession.builder.master("local[2]").appName("routing-copies")
                         .config("spark.driver.memory", "4g")
                         .config("spark.sql.shuffle.partitions", "8")
                         .config("spark.sql.execution.arrow.maxRecordsPerBatch", "2000000")
                         .config("spark.ui.enabled", "false").getOrCreate())
                spark.sparkContext.setLogLevel("ERROR")
            figure["band_copies_per_name"] = round(
                band_copies(spark, unique, args.groups) / len(unique), 3)
        print(json.dumps(figure), flush=True)
    if spark is not None:
        spark.stop()


def band_copies(spark, unique, groups):
    """The (group, name) pairs of the band routing: the routing of
    lowlevel_spark's band plan, applied to keys signed on the driver."""
    import numpy as np
    import pyarrow as pa
    from pyspark.sql import functions as F

    from lowlevel_spark import _parts

    keys = _parts.band_keys(unique, 32)
    uids = np.repeat(np.arange(len(unique), dtype=np.int64), 32)
    memberships = spark.createDataFrame(pa.table({"key": keys, "uid": uids}))
    shared = memberships.groupBy("key").count().where(F.col("count") >= 2).select("key")
    return (
        memberships.join(shared, "key")
        .select(F.pmod(F.xxhash64("key"), F.lit(groups)).alias("grp"), "uid")
        .distinct()
        .count()
    )


if __name__ == "__main__":
    main()
