"""cluster_spark on local[2] against cluster_lists on the same names.

One Spark session serves the whole file and the identity plans run side by
side. On inputs this small a plan's time is Spark's latency per job and
stage, so the session keeps both few: two shuffle partitions and no
adaptive execution, which would run every shuffle stage as a job of its own.
"""
import csv
import importlib.util
import os
import sys
from pathlib import Path

import pytest

# The README's test command installs the spark extra, and CI runs that
# command: a run without pyspark fails here rather than passing with a skip
# line nobody reads, unless whoever runs it says the skip is meant.
_missing = [m for m in ("pyspark", "pandas", "pyarrow") if importlib.util.find_spec(m) is None]
if _missing:
    if os.environ.get("LOWLEVEL_SKIP_SPARK") == "1":
        pytest.skip(f"{', '.join(_missing)} not installed, LOWLEVEL_SKIP_SPARK=1",
                    allow_module_level=True)
    pytest.fail(f"the Spark tests need the spark extra, and {', '.join(_missing)} is not "
                f"installed: run python -m pip install \".[test,spark]\" (or set "
                f"LOWLEVEL_SKIP_SPARK=1 to skip these tests)", pytrace=False)

import _lowlevel
from lowlevel_spark import cluster_spark

DATA = Path(__file__).parent / "data"
SIZE = 20_000


def load_names(file, count):
    with open(DATA / file, newline="", encoding="utf-8") as f:
        return [row["name"] for _, row in zip(range(count), csv.DictReader(f))]


@pytest.fixture(scope="session")
def spark():
    from pyspark.sql import SparkSession

    # Python workers must run this interpreter, which has the modules.
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    session = (
        SparkSession.builder.master("local[2]")
        .appName("lowlevel-tests")
        .config("spark.sql.shuffle.partitions", "2")
        .config("spark.default.parallelism", "2")
        .config("spark.sql.adaptive.enabled", "false")
        .config("spark.ui.enabled", "false")
        .config("spark.sql.execution.arrow.pyspark.enabled", "true")
        .config("spark.driver.memory", "1g")
        .getOrCreate()
    )
    session.sparkContext.setLogLevel("ERROR")
    yield session
    session.stop()


@pytest.fixture(scope="module")
def names():
    """20,000 names: registry names, a family-heavy list, and absent ones."""
    base = load_names("orgnames.csv", SIZE - 6_000 - 3)
    return base + load_names("families_6k.csv", 6_000) + [None, "", "  ,  "]


@pytest.fixture(scope="module")
def family_names():
    """3,000 names of families of near-variants: long chains to split."""
    return load_names("families_6k.csv", 3_000)


ALIASES = {"Gazprom": ["ООО «Газпром ПХГ»", "Gazprom PJSC"], "Rotary Club": ["rotary"]}

# (names fixture, parameters); three bucket groups over two partitions
# give groups that share a partition and pairs scored in several groups.
CASES = {
    **{f"seed 0, threshold {t}": ("names", dict(threshold=t, bucket_groups=3))
       for t in (0.5, 0.75, 0.9)},
    **{f"seed 11, threshold {t}, aliases": ("names", dict(seed=11, threshold=t, aliases=ALIASES))
       for t in (0.5, 0.75, 0.9)},
    # Edges beyond the driver limit go through label propagation in Spark,
    # one round per hop: a few thousand names keep the rounds few.
    "distributed components": ("family_names",
                               dict(threshold=0.6, hub_radius_max=1, driver_edge_limit=0)),
}
SPARK_ONLY = ("driver_edge_limit", "bucket_groups")


def spark_result(spark, names, partitions=5, **params):
    """(cluster_ids, canonical, flagged ids) of cluster_spark, in input order."""
    rows = [(k, n) for k, n in enumerate(names)]
    df = spark.createDataFrame(rows, "pos long, name string").repartition(partitions, "pos")
    out = cluster_spark(df, "name", order="pos", **params).orderBy("pos").collect()
    ids = [r["cluster_id"] for r in out]
    canonical = [r["canonical"] for r in out]
    flagged = sorted({r["cluster_id"] for r in out if r["flagged"]})
    return ids, canonical, flagged


@pytest.fixture(scope="module")
def spark_results(spark, request):
    """Every case's plan, run side by side: most of a small plan's time is
    Spark's latency between jobs, which concurrent plans share."""
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(3) as pool:
        futures = {
            case: pool.submit(spark_result, spark, request.getfixturevalue(source), **params)
            for case, (source, params) in CASES.items()
        }
        return {case: future.result() for case, future in futures.items()}


@pytest.mark.parametrize("case", list(CASES))
def test_cluster_spark_gives_the_clusters_of_cluster_lists(spark_results, request, case):
    source, params = CASES[case]
    params = {k: v for k, v in params.items() if k not in SPARK_ONLY}
    expected = _lowlevel.cluster_lists(request.getfixturevalue(source), **params)
    assert spark_results[case] == expected
    if case == "distributed components":
        assert expected[2], "the case should split some component"


@pytest.mark.parametrize(
    "names",
    [[], [None, None], ["Acme Inc", "ACME inc."], ["acme", "acme co", "acme corp", None]],
)
def test_cluster_spark_small_inputs(spark, names):
    expected = _lowlevel.cluster_lists(names, threshold=0.3)
    assert spark_result(spark, names, partitions=2, threshold=0.3) == expected


def test_cluster_spark_rejects_what_cluster_lists_rejects(spark):
    df = spark.createDataFrame([(0, "acme")], "pos long, name string")
    with pytest.raises(ValueError, match="threshold"):
        cluster_spark(df, "name", threshold=1.5)
    with pytest.raises(TypeError, match="must hold strings"):
        cluster_spark(df, "pos")
    with pytest.raises(ValueError, match="already has a column 'canonical'"):
        cluster_spark(df.withColumnRenamed("name", "canonical"), "canonical")
