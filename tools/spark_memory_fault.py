"""What cluster_spark does when a Python worker runs out of memory.

Runs cluster_spark on local[2, 4] with the Python workers' address space
capped (spark.executor.pyspark.memory) and a band count whose keys do not
fit under the cap, writing the result as Parquet, and reports how the call
ended, what it raised and whether anything was written. The cap lets the
workers start and prepare the names; the band keys stage then fails, Spark
retries the task up to four times and aborts the job.

    .venv/bin/python tools/spark_memory_fault.py [--cap 700m] [--bands 16384]
"""
import argparse
import csv
import os
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--cap", default="700m", help="spark.executor.pyspark.memory")
    parser.add_argument("--bands", type=int, default=16384)
    parser.add_argument("--names", type=int, default=3000)
    args = parser.parse_args()

    from lowlevel_spark import cluster_spark

    # The session of the Spark fault tests, with the workers' cap.
    sys.path.insert(0, str(ROOT / "tests"))
    from test_spark_faults import retrying_session

    spark = retrying_session("lowlevel-memory-fault", {"spark.executor.pyspark.memory": args.cap})
    with open(ROOT / "tests" / "data" / "orgnames.csv", newline="", encoding="utf-8") as f:
        names = [row["name"] for _, row in zip(range(args.names), csv.DictReader(f))]
    df = spark.createDataFrame(list(enumerate(names)), "pos long, name string")
    out = Path(tempfile.mkdtemp()) / "clusters.parquet"
    started = time.perf_counter()
    try:
        cluster_spark(df, "name", lsh_bands=args.bands, lsh_rows=1).write.parquet(str(out))
        ended = "returned"
        text = ""
    except Exception as e:  # noqa: BLE001 - the report is what was raised
        ended = f"raised {type(e).__module__}.{type(e).__name__}"
        text = str(e)
    elapsed = time.perf_counter() - started
    memory_lines = [line.strip() for line in text.splitlines() if "MemoryError" in line]
    print(f"cap {args.cap}, {args.names} names, lsh_bands {args.bands}: {ended} "
          f"after {elapsed:.0f} s")
    print("first lines:", [line[:300] for line in text.splitlines()[:3]])
    print("lines naming MemoryError:", len(memory_lines))
    print("output written:", out.exists(), sorted(p.name for p in out.parent.iterdir()))
    spark.stop()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
