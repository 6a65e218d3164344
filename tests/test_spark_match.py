"""match_spark on local[2] against MatchIndex.match on the same names."""
import uuid

import pytest

from test_spark import load_names, spark  # noqa: F401 - the shared session fixture

import _lowlevel
from lowlevel_match import MatchIndex
from lowlevel_spark import match_spark
from lowlevel_spark import _match

PARTITIONS = 3


@pytest.fixture(scope="module")
def master():
    families = load_names("families_6k.csv", 2_000)
    return load_names("orgnames.csv", 1_200) + families[:700] + [None, "", "  ,  "]


@pytest.fixture(scope="module")
def queries(master):
    """New members of the master's families, names of the master itself,
    names of neither, names that are null or prepare to nothing, and a
    repeated stretch: duplicate rows in df."""
    families = load_names("families_6k.csv", 2_000)
    fresh = load_names("orgnames.csv", 1_500)[1_200:]
    names = families[700:1_100] + master[1_000:1_300] + fresh + [None, "", "  ,  ", "Acme"]
    return names + names[:80]


@pytest.fixture(scope="module")
def index_paths(master, tmp_path_factory):
    """An index without clusters and one with the master's clusters."""
    folder = tmp_path_factory.mktemp("match_index")
    ids, canonical, _ = _lowlevel.cluster_lists(master, threshold=0.6)
    paths = {}
    for kind, extra in (("plain", {}), ("clusters", dict(cluster_ids=ids, canonical=canonical))):
        paths[kind] = str(folder / f"{kind}.idx")
        MatchIndex(master, **extra).save(paths[kind])
    return paths


# (index, threshold, k)
CASES = {
    "plain, defaults": ("plain", 0.85, None),
    "clusters, threshold 0.5": ("clusters", 0.5, None),
    "clusters, threshold 0.5, k 2": ("clusters", 0.5, 2),
}


def local_rows(path, names, threshold, k):
    """The rows match_spark must give, from the local match: (key, name, tag,
    result columns but query), and a row of nulls for a name without a match."""
    result = MatchIndex.load(path).match(names, threshold=threshold, k=k)
    columns = result.to_dict()
    queries = columns.pop("query")
    rows = [(q, names[q], f"t{q}") + v for q, v in zip(queries, zip(*columns.values()))]
    matched = set(queries)
    rows += [(q, names[q], f"t{q}") + (None,) * len(columns)
             for q in range(len(names)) if q not in matched]
    return sorted(rows, key=row_order)


def row_order(row):
    return (row[0], row[3] is not None, row[3] or 0)


def spark_rows(spark, path, names, threshold, k):
    rows = [(q, name, f"t{q}") for q, name in enumerate(names)]
    df = spark.createDataFrame(
        spark.sparkContext.parallelize(rows, PARTITIONS), "key long, name string, tag string"
    )
    out = match_spark(df, "name", path, threshold=threshold, k=k).collect()
    return sorted((tuple(r) for r in out), key=row_order)


@pytest.fixture(scope="module")
def small_batches(spark):
    """Arrow batches of 100 rows: several batches per partition, each
    matched against the index its worker mapped for the first."""
    key = "spark.sql.execution.arrow.maxRecordsPerBatch"
    before = spark.conf.get(key)
    spark.conf.set(key, "100")
    yield
    spark.conf.set(key, before)


@pytest.fixture(scope="module")
def spark_results(spark, small_batches, index_paths, queries):
    """Every case's job, run side by side."""
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(len(CASES)) as pool:
        futures = {
            case: pool.submit(spark_rows, spark, index_paths[kind], queries, threshold, k)
            for case, (kind, threshold, k) in CASES.items()
        }
        return {case: future.result() for case, future in futures.items()}


@pytest.mark.parametrize("case", list(CASES))
def test_match_spark_gives_the_rows_of_the_local_match(spark_results, index_paths, queries, case):
    kind, threshold, k = CASES[case]
    expected = local_rows(index_paths[kind], queries, threshold, k)
    got = spark_results[case]
    assert got == expected
    # The case reaches what it is meant to: names with several matches,
    # rows kept with nulls, the master's entities, and k cutting rows off.
    per_key = {}
    for row in expected:
        per_key[row[0]] = per_key.get(row[0], 0) + (row[3] is not None)
    assert max(per_key.values()) >= 2 and min(per_key.values()) == 0
    assert len(got[0]) == 3 + (5 if kind == "clusters" else 3)
    if k is not None:
        assert max(per_key.values()) == k
        assert len(local_rows(index_paths[kind], queries, threshold, None)) > len(expected)


def test_match_spark_of_no_rows(spark, index_paths):
    df = spark.createDataFrame([], "key long, name string")
    out = match_spark(df, "name", index_paths["clusters"])
    assert out.columns == ["key", "name", "master", "score", "identical", "cluster_id", "canonical"]
    assert out.collect() == []


def bad_file(folder):
    path = folder / "bad.idx"
    path.write_bytes(b"not an index at all" * 8)
    return str(path)


def load_error(path):
    return MatchIndex.load(path)


# Each: (index path from (index_paths, tmp_path), df schema, column,
# match_spark keywords, the error: a local call that raises it, or its type and text).
ERRORS = {
    "missing file": (lambda p, t: str(t / "missing.idx"), "name", {}, load_error),
    "foreign file": (lambda p, t: bad_file(t), "name", {}, load_error),
    "directory": (lambda p, t: str(t), "name", {}, load_error),
    "threshold above 1": (lambda p, t: p["plain"], "name", dict(threshold=1.5),
                          lambda path: MatchIndex.load(path).match(["x"], threshold=1.5)),
    "threshold not a number": (lambda p, t: p["plain"], "name", dict(threshold="high"),
                               lambda path: MatchIndex.load(path).match(["x"], threshold="high")),
    "negative k": (lambda p, t: p["plain"], "name", dict(k=-1),
                   lambda path: MatchIndex.load(path).match(["x"], k=-1)),
    "column named score": (lambda p, t: p["plain"], "name", {"schema": "score long, name string"},
                           (ValueError, "df already has a column 'score'")),
    "column named canonical, index with clusters": (
        lambda p, t: p["clusters"], "name", {"schema": "canonical long, name string"},
        (ValueError, "df already has a column 'canonical'")),
    "column of numbers": (lambda p, t: p["plain"], "key", {},
                          (TypeError, "column 'key' must hold strings")),
}


@pytest.mark.parametrize("case", list(ERRORS))
def test_match_spark_fails_before_any_job(spark, index_paths, tmp_path, case):
    make_path, column, keywords, error = ERRORS[case]
    path = make_path(index_paths, tmp_path)
    keywords = dict(keywords)
    df = spark.createDataFrame([(0, "acme")], keywords.pop("schema", "key long, name string"))
    if callable(error):
        with pytest.raises(Exception) as local:
            error(path)
        error = (local.type, str(local.value))

    group = f"errors-{uuid.uuid4().hex}"
    spark.sparkContext.setJobGroup(group, case)
    try:
        with pytest.raises(error[0]) as info:
            match_spark(df, column, path, **keywords)
    finally:
        spark.sparkContext.setLocalProperty("spark.jobGroup.id", None)
    assert str(info.value) == error[1]
    assert spark.sparkContext.statusTracker().getJobIdsForGroup(group) == []


def test_a_column_named_like_a_cluster_column_is_kept_without_clusters(spark, index_paths):
    df = spark.createDataFrame([(0, "acme")], "canonical long, name string")
    out = match_spark(df, "name", index_paths["plain"])
    assert out.columns == ["canonical", "name", "master", "score", "identical"]


def test_a_worker_maps_an_index_once_and_again_when_the_file_is_replaced(tmp_path, master):
    path = str(tmp_path / "master.idx")
    MatchIndex(master[:500]).save(path)
    first = _match._index_at(path)
    assert _match._index_at(path) is first
    MatchIndex(master[:600]).save(path)
    second = _match._index_at(path)
    assert second is not first and len(second) == 600
    assert _match._index_at(path) is second
