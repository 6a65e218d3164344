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
_missing = [m for m in ("pyspark", "pandas", "pyarrow", "numpy")
            if importlib.util.find_spec(m) is None]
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
    # Edges beyond the driver limit are joined into components in Spark and
    # each component is split on an executor.
    "distributed components": ("family_names",
                               dict(threshold=0.6, hub_radius_max=1, driver_edge_limit=0)),
}
SPARK_ONLY = ("driver_edge_limit", "bucket_groups")


def spark_result(spark, names, partitions=5, **params):
    """(cluster_ids, canonical, flagged ids) of cluster_spark, in input order.

    The rows are spread over partitions by hash, so the plan meets the
    names, and keys them, in an order unlike the list's."""
    rows = [(k, n) for k, n in enumerate(names)]
    df = spark.createDataFrame(rows, "pos long, name string").repartition(partitions, "pos")
    out = cluster_spark(df, "name", **params).orderBy("pos").collect()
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


@pytest.fixture
def taken(monkeypatch):
    """The routing each plan of the test took, "prefix" or "band"."""
    import lowlevel_spark

    taken = []
    route = lowlevel_spark._prefix_routed_pairs

    def spied(*args, **kwargs):
        pairs = route(*args, **kwargs)
        taken.append("band" if pairs is None else "prefix")
        return pairs

    monkeypatch.setattr(lowlevel_spark, "_prefix_routed_pairs", spied)
    return taken


@pytest.mark.parametrize(
    "routing, limit, threshold",
    [("prefix", float("inf"), 0.7), ("band", 0.0, 0.7), ("band", float("inf"), 0.0)],
    ids=["prefix routing", "band routing past the copy limit", "band routing at threshold 0"],
)
def test_each_routing_gives_the_clusters_of_cluster_lists(spark, family_names, monkeypatch,
                                                           taken, routing, limit, threshold):
    """Names routed by prefix term, and the band routing the plan falls back
    to, over more groups than partitions: a name reaches several groups and
    a pair's names meet in more than one."""
    import lowlevel_spark

    monkeypatch.setattr(lowlevel_spark, "PREFIX_COPIES_PER_NAME", limit)
    names = family_names + load_names("orgnames.csv", 2_000) + [None, "ab c", "a bc", "a"]
    expected = _lowlevel.cluster_lists(names, threshold=threshold)
    assert spark_result(spark, names, threshold=threshold, bucket_groups=16) == expected
    assert (taken or ["band"]) == [routing]


def test_a_vector_past_the_prefix_bound_on_an_executor_sends_the_names_by_band(
        spark, family_names, monkeypatch, taken):
    """The driver's sample finds every vector within the prefix bound, but a
    batch routed on an executor does not: the groups' pairs are thrown
    away and the names go by band, to the same clusters."""
    from lowlevel_spark import _parts

    real = _parts.prefix_routes

    def unbounded_on_executors(*args, **kwargs):
        from pyspark import TaskContext

        rows, to, terms, bounded = real(*args, **kwargs)
        return rows, to, terms, bounded and TaskContext.get() is None

    monkeypatch.setattr(_parts, "prefix_routes", unbounded_on_executors)
    expected = _lowlevel.cluster_lists(family_names, threshold=0.7)
    assert spark_result(spark, family_names, threshold=0.7) == expected
    assert taken == ["band"]


@pytest.mark.parametrize(
    "names",
    [[], [None, None], ["Acme Inc", "ACME inc."], ["acme", "acme co", "acme corp", None]],
)
def test_cluster_spark_small_inputs(spark, names):
    expected = _lowlevel.cluster_lists(names, threshold=0.3)
    assert spark_result(spark, names, partitions=2, threshold=0.3) == expected


def test_order_is_deprecated_and_changes_nothing(spark):
    names = ["acme", "acme co", "acme corp", None, "zenith labs", "zenith lab"]
    df = spark.createDataFrame(list(enumerate(names)), "pos long, name string")
    with pytest.warns(DeprecationWarning, match="order is ignored"):
        out = cluster_spark(df, "name", threshold=0.3, order="pos")
    ids = [r["cluster_id"] for r in out.orderBy("pos").collect()]
    assert ids == _lowlevel.cluster_lists(names, threshold=0.3)[0]


def test_cluster_spark_rejects_what_cluster_lists_rejects(spark):
    df = spark.createDataFrame([(0, "acme")], "pos long, name string")
    with pytest.raises(ValueError, match="threshold"):
        cluster_spark(df, "name", threshold=1.5)
    with pytest.raises(TypeError, match="must hold strings"):
        cluster_spark(df, "pos")
    with pytest.raises(ValueError, match="already has a column 'canonical'"):
        cluster_spark(df.withColumnRenamed("name", "canonical"), "canonical")


def edge_shapes():
    """Edge lists whose components the Spark steps must find: a long chain
    numbered in random order, a chain numbered in order, a star, a cycle,
    a complete graph, and all of them at once with repeated and reversed
    edges."""
    import random

    rng = random.Random(5)
    order = list(range(1000, 3000))
    rng.shuffle(order)
    shuffled_chain = list(zip(order, order[1:]))
    chain = [(k, k + 1) for k in range(5000, 6000)]
    star = [(7000, k) for k in range(7001, 7100)]
    cycle = [(k, k + 1) for k in range(8000, 8099)] + [(8099, 8000)]
    clique = [(a, b) for a in range(9000, 9030) for b in range(a + 1, 9030)]
    everything = shuffled_chain + chain + star + cycle + clique
    everything += [(b, a) for a, b in everything[::7]] + everything[::11]
    return {"shuffled chain": shuffled_chain, "chain": chain, "star": star, "cycle": cycle,
            "clique": clique, "everything": everything}


@pytest.mark.parametrize("shape", list(edge_shapes()))
def test_components_take_the_smallest_vertex_in_few_rounds(spark, shape):
    from lowlevel_spark import _components

    edges = edge_shapes()[shape]
    parent = {}

    def root(v):
        while parent.setdefault(v, v) != v:
            parent[v] = parent[parent[v]]
            v = parent[v]
        return v

    for a, b in edges:
        ra, rb = root(a), root(b)
        parent[max(ra, rb)] = min(ra, rb)
    expected = {v: root(v) for v in parent}

    frame = spark.createDataFrame(edges, "a long, b long")
    labels, rounds = _components(frame)
    got = {r["uid"]: r["comp"] for r in labels.collect()}
    assert got == expected
    # Spreading labels hop by hop takes one round per hop (about 2,000 on
    # the shuffled chain); these steps take a handful per doubling.
    assert rounds <= 24


def test_the_readme_reading_recipe_keeps_every_name_and_the_file_order(spark, tmp_path):
    """Names with doubled quotes, commas and backslashes, written by the csv
    module, read back by the README's recipe over several partitions: every
    name as written, and row ids in the file's order."""
    from pyspark.sql import functions as F

    shapes = ('Smith "{}" & Sons', "Acme, {} \\ Co", "Zenith {}")
    names = [shapes[k % 3].format(k) for k in range(3000)]
    path = tmp_path / "names.csv"
    with open(path, "w", newline="", encoding="utf-8") as f:
        writer = csv.writer(f)
        writer.writerow(["name"])
        writer.writerows([n] for n in names)
    previous = spark.conf.get("spark.sql.files.maxPartitionBytes")
    spark.conf.set("spark.sql.files.maxPartitionBytes", "8192")
    try:
        df = spark.read.csv(str(path), header=True, escape='"')
        df = df.withColumn("row_id", F.monotonically_increasing_id())
        assert df.rdd.getNumPartitions() > 3
        got = [r["name"] for r in df.orderBy("row_id").collect()]
    finally:
        spark.conf.set("spark.sql.files.maxPartitionBytes", previous)
    assert got == names


WORKER_CHECK = r'''
import json, os, sys
from pyspark.sql import SparkSession
import _lowlevel
from lowlevel_spark import cluster_spark

def session():
    # Workers see the directory whose pandas cannot be imported; the driver
    # does not, since PySpark's own mapInArrow checks the driver's pandas.
    return (SparkSession.builder.master("local[2]").config("spark.ui.enabled", "false")
            .config("spark.sql.shuffle.partitions", "2")
            .config("spark.executorEnv.PYTHONPATH", os.environ["BLOCKED"]).getOrCreate())

names = ["acme", "acme co", "acme corp", None, "zenith labs", "zenith lab", "zenith"]
report = {}
os.environ["PYSPARK_PYTHON"] = sys.executable
spark = session()
df = spark.createDataFrame(list(enumerate(names)), "pos long, name string")
out = cluster_spark(df, "name", threshold=0.3).orderBy("pos").collect()
report["identical"] = [r["cluster_id"] for r in out] == _lowlevel.cluster_lists(
    names, threshold=0.3)[0]
spark.stop()
for worker in sys.argv[1:]:
    os.environ["PYSPARK_PYTHON"] = worker
    spark = session()
    try:
        cluster_spark(spark.createDataFrame([(0, "acme")], "pos long, name string"), "name")
        report[worker] = None
    except RuntimeError as exc:
        report[worker] = str(exc)
    spark.stop()
print(json.dumps(report))
'''


def other_python():
    """An interpreter on PATH whose major.minor is not this one's, if any."""
    import shutil
    import subprocess

    for name in ("python3", "python3.11", "python3.13", "python3.10", "python3.12"):
        path = shutil.which(name)
        if path is None:
            continue
        version = subprocess.run([path, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                                 capture_output=True, text=True).stdout.strip()
        if version and version != "%d.%d" % sys.version_info[:2]:
            return path, version
    return None, None


def test_workers_need_no_pandas_and_a_wrong_worker_interpreter_is_named(tmp_path):
    """In a process of its own, with a pandas that the workers cannot
    import: the plan still gives the clusters of cluster_lists. Then, in
    sessions whose workers cannot start or run another Python, it raises one
    short error that says what to set."""
    import json
    import subprocess

    blocked = tmp_path / "blocked" / "pandas"
    blocked.mkdir(parents=True)
    (blocked / "__init__.py").write_text("raise ImportError('pandas is blocked in this test')\n")
    dead = tmp_path / "dead-python"
    dead.write_text("#!/bin/sh\nexit 3\n")
    dead.chmod(0o755)
    other, other_version = other_python()
    workers = [str(dead)] + ([other] if other else [])
    env = dict(os.environ, BLOCKED=str(blocked.parent))
    run = subprocess.run([sys.executable, "-c", WORKER_CHECK, *workers], env=env,
                         capture_output=True, text=True, timeout=900)
    assert run.returncode == 0, run.stderr[-3000:]
    report = json.loads(run.stdout.strip().splitlines()[-1])
    assert report["identical"] is True
    driver = "%d.%d" % sys.version_info[:2]
    for worker in workers:
        message = report[worker]
        assert message is not None, f"a session with workers on {worker} ran"
        assert "PYSPARK_PYTHON" in message and f"Python {driver}" in message
        assert "\n" not in message and len(message) < 800
    if other:
        assert f"Python {other_version}" in report[other]
