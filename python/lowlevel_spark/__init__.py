"""Clustering of organisation names on Apache Spark, with the results of
_lowlevel.cluster_lists.

    from lowlevel_spark import cluster_spark
    out = cluster_spark(df, "name", threshold=0.85)

`out` is `df` with three more columns: `cluster_id` (long), `canonical`
(string) and `flagged` (boolean), the cluster id, canonical name and flag
that cluster_lists gives each name of the column for the same parameters.
Rows whose name is null or prepares to nothing get nulls. Row order is
Spark's, as after any join; keep a key column to line rows up.

Every stage runs the native engine of the single-machine path on partitions
(_lowlevel_kernels): preparation, document frequencies, routing of names to
groups, pair scoring per group, and clustering of the kept edges. Above
threshold 0 a name goes to the groups of its prefix terms, a few per name,
and each pair is scored in one group; where that would copy names too
often (low thresholds), names go to the groups of their LSH buckets. When
the edges fit on the driver (`driver_edge_limit`) they are clustered there
in one call; otherwise components are found in Spark, in rounds that grow
with the logarithm of a component's size, and each component is split
around its hubs on an executor.
Batches reach the kernels as Arrow (mapInArrow, the grouped applyInArrow)
and the kernels' results come back as Arrow or numpy arrays: no pandas, and
no Python object per row.

`match_spark(df, "name", path)` matches a column against a match index saved
by lowlevel_match (see lowlevel_spark._match); the path must be readable on
every executor.
"""
from __future__ import annotations

import threading
import warnings
from typing import Mapping, Sequence

import _lowlevel
from _lowlevel_kernels import DEFAULTS as _DEFAULTS
from lowlevel_spark._match import match_spark

__all__ = ["cluster_spark", "match_spark"]

_ROW = "__lowlevel_row"
_NAME = "__lowlevel_name"
_OUTPUT = ("cluster_id", "canonical", "flagged")

DEFAULT_DRIVER_EDGE_LIMIT = 20_000_000


def cluster_spark(
    df,
    column: str,
    *,
    threshold: float = _DEFAULTS["threshold"],
    seed: int = _DEFAULTS["seed"],
    ngram_size: int = _DEFAULTS["ngram_size"],
    lsh_bands: int = _DEFAULTS["lsh_bands"],
    lsh_rows: int = _DEFAULTS["lsh_rows"],
    hub_radius_max: int = _DEFAULTS["hub_radius_max"],
    diameter_check_min_size: int = _DEFAULTS["diameter_check_min_size"],
    max_name_length: int = _DEFAULTS["max_name_length"],
    aliases: Mapping[str, Sequence[str]] | None = _DEFAULTS["aliases"],
    n_threads: int | None = _DEFAULTS["n_threads"],
    return_canonical: bool = _DEFAULTS["return_canonical"],
    order: str | None = None,
    driver_edge_limit: int = DEFAULT_DRIVER_EDGE_LIMIT,
    bucket_groups: int | None = None,
):
    """Clusters the names in `column` of `df` as cluster_lists would.

    The keyword parameters are those of cluster_lists, with its defaults
    (n_threads is the worker count of each kernel call on an executor;
    by default the cores of one Spark task, spark.task.cpus). `order` is
    deprecated and ignored: it set how unique names were numbered inside
    the plan, which no result depends on, at the cost of a sort.
    `driver_edge_limit` is the largest number of kept pairs clustered on
    the driver; `bucket_groups` the number of groups scored apart
    (default: the session's shuffle partitions). Names reach groups by
    their prefix terms above threshold 0, unless they would average more
    than PREFIX_COPIES_PER_NAME copies each (then by their LSH buckets);
    the clusters are the same either way.
    """
    from pyspark.sql import functions as F
    from pyspark.sql import types as T

    # The same checks and messages as cluster_lists, on no names.
    _lowlevel.cluster_lists(
        [],
        threshold=threshold,
        seed=seed,
        ngram_size=ngram_size,
        lsh_bands=lsh_bands,
        lsh_rows=lsh_rows,
        hub_radius_max=hub_radius_max,
        diameter_check_min_size=diameter_check_min_size,
        max_name_length=max_name_length,
        aliases=aliases,
        n_threads=n_threads,
        return_canonical=return_canonical,
    )
    if not isinstance(df.schema[column].dataType, T.StringType):
        raise TypeError(f"column '{column}' must hold strings")
    for name in (*_OUTPUT, _ROW, _NAME):
        if name in df.columns:
            raise ValueError(f"df already has a column '{name}'")
    if driver_edge_limit < 0:
        raise ValueError("driver_edge_limit must be >= 0")
    if order is not None:
        warnings.warn(
            "cluster_spark's order is ignored and will be removed: no result depends on it",
            DeprecationWarning,
            stacklevel=2,
        )
    alias_items = None if aliases is None else {k: list(v) for k, v in aliases.items()}

    spark = df.sparkSession
    _check_workers(spark)
    if n_threads is None:
        # Spark already runs a task on each executor core; a kernel that
        # spread over every core of the machine as well would only make
        # the tasks share them.
        n_threads = int(spark.sparkContext.getConf().get("spark.task.cpus", "1"))
    groups = bucket_groups or int(spark.conf.get("spark.sql.shuffle.partitions"))
    prepare = _preparation(column, max_name_length, alias_items, n_threads)

    # Everything the plan caches is released before it returns or fails.
    # What carries numbers that another evaluation could give differently
    # (the unique names keyed by row ids, the per-name result numbered after
    # a sort by canonical name) is checkpointed instead, so that every later
    # use sees the one evaluation the numbers were given in; Spark drops
    # those checkpoints once nothing refers to them.
    cached: list = []
    try:
        # Each unique name is keyed by the row id of its first row. The
        # kernels use these ids only to tell names apart and to orient
        # pairs, and no output depends on how names are numbered (hubs are
        # chosen by degree and name, clusters numbered by canonical name),
        # so the ids need be neither dense nor sorted.
        keyed = _arrow_step(
            df.select(column).mapInArrow,
            _preparation(column, max_name_length, alias_items, n_threads, names_only=True),
            f"{_NAME} string",
        ).withColumn(_ROW, F.monotonically_increasing_id())
        unique = (
            keyed.where(F.col(_NAME).isNotNull())
            .groupBy(_NAME)
            .agg(F.min(_ROW).alias("uid"))
            .select("uid", F.col(_NAME).alias("name"))
            .localCheckpoint()
        )
        unique_count = unique.count()

        edges = _kept_edges(
            spark, unique, unique_count, groups, threshold, seed, ngram_size, lsh_bands,
            lsh_rows, n_threads, cached,
        )
        if edges is None:
            assigned = spark.createDataFrame([], "uid long, canonical string, flagged boolean")
        else:
            edge_count = edges.count()
            if edge_count <= driver_edge_limit:
                assigned = _cluster_on_driver(
                    spark, edges, hub_radius_max, diameter_check_min_size
                )
            else:
                assigned = _cluster_distributed(edges, hub_radius_max, diameter_check_min_size)

        # Every unique name in no kept pair is its own, unflagged cluster.
        named = unique.join(assigned, "uid", "left").select(
            F.col("name"),
            F.coalesce(F.col("canonical"), F.col("name")).alias("canonical"),
            F.coalesce(F.col("flagged"), F.lit(False)).alias("flagged"),
        )
        per_name = _numbered(named).withColumnRenamed("name", _NAME)
    finally:
        for frame in cached:
            frame.unpersist()

    # The rows are prepared again rather than cached: preparation is cheap
    # beside a copy of the whole frame, and gives every row the same name.
    out = _arrow_step(df.mapInArrow, prepare, _with_name(df.schema)).join(per_name, _NAME, "left")
    keep = [F.col(c) for c in df.columns] + [F.col("cluster_id")]
    if return_canonical:
        keep.append(F.col("canonical"))
    keep.append(F.when(F.col("cluster_id").isNotNull(), F.col("flagged")).alias("flagged"))
    return out.select(*keep)


_checked: set = set()


def _check_workers(spark) -> None:
    """Raises RuntimeError unless Spark's Python workers run the driver's
    Python (major.minor) and can import this package and its modules.

    One tiny job, once per Spark application. A worker on another Python
    stops before it runs any of our code, and one that cannot start at all
    gives only a Java stack trace; both are turned into one message that
    says what to set.
    """
    import re
    import sys

    context = spark.sparkContext
    if context.applicationId in _checked:
        return
    driver = "%d.%d" % sys.version_info[:2]
    advice = (
        f"set PYSPARK_PYTHON to the driver's interpreter ({sys.executable}) before the "
        f"SparkSession is created"
    )

    def probe(_):
        import sys

        try:
            import _lowlevel_kernels  # noqa: F401
            import pyarrow  # noqa: F401

            import lowlevel_spark  # noqa: F401

            missing = None
        except ImportError as exc:
            missing = str(exc)
        yield "%d.%d" % sys.version_info[:2], sys.executable, missing

    try:
        worker, executable, missing = context.parallelize([0], 1).mapPartitions(probe).collect()[0]
    except Exception as exc:  # noqa: BLE001 - any failure of the probe is reported below
        text = str(exc)
        found = re.search(r"different version:? *(\d+\.\d+)", text)
        if found:
            message = (
                f"Spark's Python workers run Python {found.group(1)} and the driver runs "
                f"Python {driver}: {advice}"
            )
        else:
            reason = next((line.strip() for line in text.splitlines() if line.strip()), "")
            message = (
                f"Spark's Python workers (started with '{context.pythonExec}') did not run; "
                f"the driver runs Python {driver}: {advice}. Spark said: {reason[:300]}"
            )
        raise RuntimeError(message) from None
    if worker != driver:
        raise RuntimeError(
            f"Spark's Python workers run Python {worker} ({executable}) and the driver runs "
            f"Python {driver}: {advice}"
        )
    if missing:
        raise RuntimeError(
            f"Spark's Python workers ({executable}) cannot import the clustering modules "
            f"({missing}): {advice}, or install lowlevel with its [spark] extra there"
        )
    _checked.add(context.applicationId)


# PySpark builds mapInArrow and applyInArrow on its pandas UDF machinery,
# which checks the driver's pandas and warns about pandas 3 on every call,
# though no pandas runs here. The filter is set only around those calls;
# warnings' filters are process-wide, so plans built on several threads
# take turns.
_QUIET = threading.Lock()


def _arrow_step(method, function, schema):
    with _QUIET, warnings.catch_warnings():
        warnings.filterwarnings(
            "ignore", message="PySpark does not yet fully support pandas", category=FutureWarning
        )
        return method(function, schema)


def _cache(cached: list, frame):
    cached.append(frame.persist())
    return frame


def _with_name(schema):
    from pyspark.sql import types as T

    return T.StructType(schema.fields + [T.StructField(_NAME, T.StringType())])


def _preparation(column, max_name_length, aliases, n_threads, names_only=False):
    """The mapInArrow step that adds the prepared name to each batch, or
    with `names_only` gives the prepared names alone."""

    def prepare(batches):
        import pyarrow as pa

        from lowlevel_spark import _parts

        for batch in batches:
            names = batch.column(column)
            prepared = _parts.prepare_names(
                names, max_name_length=max_name_length, aliases=aliases, n_threads=n_threads
            )
            if names_only:
                batch = batch.select([])
            yield pa.RecordBatch.from_arrays(
                [*batch.columns, prepared.cast(names.type)], [*batch.schema.names, _NAME]
            )

    return prepare


def _numbered(named):
    """`named` (name, canonical, flagged) with each name's cluster_id: the
    place of its canonical name among the distinct canonical names in byte
    order (Spark orders binary values by unsigned bytes), as in
    cluster_lists.

    One sort by canonical name numbers them, with no second pass over the
    distinct names and no join back: the sort's range partitioning puts equal
    names in one partition and the partitions follow in order, so each
    partition numbers its distinct names from 0 as they come, and the counts
    of the partitions before it give its first number. The partition's index
    rides in the number's high bits, as in Spark's row ids, until then.
    """
    from pyspark.sql import functions as F

    def number(batches):
        import numpy as np
        import pyarrow as pa
        import pyarrow.compute as pc
        from pyspark import TaskContext

        high = TaskContext.get().partitionId() << _PART_SHIFT
        last, count = None, 0
        for batch in batches:
            n = batch.num_rows
            if n == 0:
                continue
            canonical = batch.column("canonical")
            fresh = np.empty(n, dtype=np.int64)
            fresh[0] = last is None or canonical[0].as_py() != last
            fresh[1:] = pc.not_equal(canonical.slice(1), canonical.slice(0, n - 1)).to_numpy(
                zero_copy_only=False
            )
            local = np.cumsum(fresh) + (count - 1)
            count = int(local[-1]) + 1
            last = canonical[n - 1].as_py()
            yield pa.RecordBatch.from_arrays(
                [batch.column("name"), canonical, batch.column("flagged"), pa.array(local + high)],
                ["name", "canonical", "flagged", "local"],
            )

    # Checkpointed, not cached: counted and numbered from one evaluation
    # even if the cache manager would compute the sort again, whose range
    # bounds follow the order its shuffled input happens to arrive in.
    ranked = _arrow_step(
        named.orderBy(F.col("canonical").cast("binary")).mapInArrow,
        number,
        "name string, canonical string, flagged boolean, local long",
    ).localCheckpoint()
    part = F.shiftright(F.col("local"), _PART_SHIFT)
    low = F.col("local").bitwiseAND(F.lit((1 << _PART_SHIFT) - 1))
    counts = dict(ranked.groupBy(part.alias("part")).agg(F.max(low) + 1).collect())
    starts, total = [], 0
    for p in range(max(counts, default=-1) + 1):
        starts.append(total)
        total += counts.get(p, 0)
    if not starts:
        return ranked.select("name", "canonical", "flagged", F.col("local").alias("cluster_id"))
    first = F.element_at(F.array(*[F.lit(s) for s in starts]), (part + 1).cast("int"))
    return ranked.select("name", "canonical", "flagged", (first + low).alias("cluster_id"))


# Where a partition's index sits in _numbered's numbers, as in Spark's row ids.
_PART_SHIFT = 33


def _pair_table(a, b, name_a, name_b):
    """A group's kept pairs as the table the plan's grouped steps return:
    a, b as unique ids and the names of both ends (Arrow arrays of the type
    the group's names came in), which the clustering then needs no join to
    find."""
    import pyarrow as pa

    return pa.table(
        [pa.array(a, pa.int64()), pa.array(b, pa.int64()), name_a, name_b],
        names=["a", "b", "name_a", "name_b"],
    )


_PAIRS = "a long, b long, name_a string, name_b string"


def _kept_edges(
    spark, unique, unique_count, groups, threshold, seed, ngram_size, lsh_bands, lsh_rows,
    n_threads, cached,
):
    """The pairs (a, b) of unique ids whose score reaches the threshold, or
    None when there are fewer than three unique names (then none can)."""
    from pyspark.sql import functions as F

    from lowlevel_spark import _parts

    if unique_count < 3:
        return None

    def keys_of(batches):
        import numpy as np
        import pyarrow as pa

        for batch in batches:
            if batch.num_rows == 0:
                continue
            keys = _parts.band_keys(
                batch.column("name"),
                lsh_bands,
                seed=seed,
                ngram_size=ngram_size,
                lsh_rows=lsh_rows,
                n_threads=n_threads,
            )
            uids = np.repeat(batch.column("uid").to_numpy(), lsh_bands)
            yield pa.RecordBatch.from_arrays([pa.array(keys), pa.array(uids)], ["key", "uid"])

    def frequencies_of(batches):
        for batch in batches:
            if batch.num_rows > 0:
                yield _parts.frequency_batch(batch.column("name"), ngram_size)

    # Document frequencies: partial counts per partition, summed by term
    # (one row per distinct n-gram, not per name), sent to every executor
    # with the scoring closure.
    totals = (
        _arrow_step(unique.mapInArrow, frequencies_of, "term binary, df long")
        .groupBy("term")
        .agg(F.sum("df").alias("df"))
        .toArrow()
    )
    shared = spark.sparkContext.broadcast(_parts.vocabulary_of_table(totals, ngram_size))

    if threshold > 0:
        pairs = _prefix_routed_pairs(
            unique, unique_count, shared, groups, threshold, seed, ngram_size, lsh_bands,
            lsh_rows, n_threads, cached,
        )
        if pairs is not None:
            return pairs

    memberships = _arrow_step(unique.mapInArrow, keys_of, "key long, uid long")
    shared_keys = memberships.groupBy("key").count().where(F.col("count") >= 2).select("key")
    members = memberships.join(shared_keys, "key").withColumn(
        "grp", F.pmod(F.xxhash64("key"), F.lit(groups))
    )
    # The names of each group, once per group: renamed columns keep Spark
    # from taking the two sides of the cogroup for one self-join.
    group_names = (
        members.select(F.col("grp").alias("name_grp"), F.col("uid").alias("name_uid"))
        .distinct()
        .join(unique.withColumnRenamed("uid", "name_uid"), "name_uid")
    )

    def score(members_table, names_table):
        names = names_table.column("name").combine_chunks()
        if members_table.num_rows == 0:
            return _pair_table([], [], names[:0], names[:0])
        pairs = _parts.score_group(
            names_table.column("name_uid").to_numpy(),
            names,
            members_table.column("key").to_numpy(),
            members_table.column("uid").to_numpy(),
            shared.value,
            unique_count,
            ngram_size,
            threshold,
            n_threads,
        )
        return _pair_table(*pairs)

    cogrouped = members.groupBy("grp").cogroup(group_names.groupBy("name_grp"))
    pairs = _arrow_step(cogrouped.applyInArrow, score, _PAIRS)
    # A pair whose names share buckets of several groups is scored in each,
    # to the same score; keep it once.
    return _cache(cached, pairs.distinct())


# Prefix routing is used while the names reach at most this many groups
# each on average (estimated from a sample before any name is routed); past
# it, band routing costs less CPU. Measured on 500,000 generated names over
# 8 groups (bench/RESULTS.md): at 2.4 copies a name (threshold 0.85) prefix
# routing took half the CPU of band routing, at 6.2 (threshold 0.3) a third
# more, since every copy of a name is signed, vectorized and filed in its
# group again. See _prefix_routed_pairs.
PREFIX_COPIES_PER_NAME = 4.0

# Names a routing call takes at once: each call builds the model of the
# broadcast frequencies, so a partition's batches go in together.
_ROUTING_CHUNK = 1 << 20

# About how many unique names the driver routes to estimate the copies per
# name; the choice it makes changes the cost, never the pairs.
_ROUTING_SAMPLE = 20_000


def _prefix_routed_pairs(
    unique, unique_count, shared, groups, threshold, seed, ngram_size, lsh_bands, lsh_rows,
    n_threads, cached,
):
    """The kept pairs by prefix routing, or None where band routing is to
    be used instead.

    Under one order of all terms, rarest first, a pair that reaches the
    threshold shares a term of both names' prefixes (the terms before the
    rest of a name's vector is too small to reach it; see the scoring
    README). Each name goes, with its text, to the group of each of its
    prefix terms, and a group scores the pairs that share a band key and
    whose first common prefix term is its own: every pair is judged in one
    group, so no pair needs to be removed twice. Low thresholds give long
    prefixes (at 0, a name's prefix is all of it) and so many copies of each
    name; when the copies of a sample of the names, routed on the driver,
    average more than PREFIX_COPIES_PER_NAME per name, or a vector is too
    long for the prefix bound, this gives None.

    The names are routed as the groups' shuffle reads them, not cached
    first. A vector too long for the bound may lie outside the sample; its
    batch then routes no name but sends a marker to group -1, which
    answers with the pair (-1, -1), and the pairs are thrown away.
    """
    from pyspark.sql import functions as F

    from lowlevel_spark import _parts

    # Taken here, so that the executors route with the very function the
    # driver's estimate used.
    prefix_routes = _parts.prefix_routes

    def route(batches):
        import numpy as np
        import pyarrow as pa

        def routed(chunk):
            names = pa.chunked_array([b.column("name") for b in chunk]).combine_chunks()
            uids = np.concatenate([b.column("uid").to_numpy() for b in chunk])
            rows, to, _, bounded = prefix_routes(
                names, shared.value, unique_count, ngram_size, threshold, groups, n_threads
            )
            if not bounded:
                # One row that says so: the plan then routes by band.
                return pa.RecordBatch.from_arrays(
                    [pa.array([-1], pa.int32()), pa.array([-1], pa.int64()),
                     pa.nulls(1, names.type)],
                    ["grp", "uid", "name"],
                )
            return pa.RecordBatch.from_arrays(
                [pa.array(to.astype(np.int32)), pa.array(uids[rows]), names.take(pa.array(rows))],
                ["grp", "uid", "name"],
            )

        chunk, size = [], 0
        for batch in batches:
            if batch.num_rows == 0:
                continue
            chunk.append(batch)
            size += batch.num_rows
            if size >= _ROUTING_CHUNK:
                yield routed(chunk)
                chunk, size = [], 0
        if chunk:
            yield routed(chunk)

    sample = (
        unique.sample(fraction=min(1.0, _ROUTING_SAMPLE / unique_count), seed=0)
        .select("name")
        .toArrow()
        .column("name")
        .combine_chunks()
    )
    if len(sample):
        rows, _, _, bounded = prefix_routes(
            sample, shared.value, unique_count, ngram_size, threshold, groups, n_threads
        )
        if not bounded or len(rows) > PREFIX_COPIES_PER_NAME * len(sample):
            return None

    routed = _arrow_step(unique.mapInArrow, route, "grp int, uid long, name string")

    def score(table):
        names = table.column("name").combine_chunks()
        if table.num_rows == 0:
            return _pair_table([], [], names[:0], names[:0])
        group = table.column("grp")[0].as_py()
        if group < 0:
            return _pair_table([-1], [-1], names[:1], names[:1])
        pairs = _parts.score_routed(
            table.column("uid").to_numpy(),
            names,
            shared.value,
            unique_count,
            ngram_size,
            seed,
            lsh_bands,
            lsh_rows,
            threshold,
            group,
            groups,
            n_threads,
        )
        return _pair_table(*pairs)

    pairs = _cache(
        cached, _arrow_step(routed.groupBy("grp").applyInArrow, score, _PAIRS)
    )
    if pairs.agg(F.max(F.col("a") < 0)).first()[0]:
        pairs.unpersist()
        return None
    return pairs


def _clustered(pairs, hub_radius_max, diameter_check_min_size):
    """(uid, canonical, flagged) of every vertex of a table of kept pairs
    (a, b, name_a, name_b) that holds whole components."""
    import numpy as np
    import pyarrow as pa

    from lowlevel_spark import _parts

    a = pairs.column("a").to_numpy()
    b = pairs.column("b").to_numpy()
    names = pa.concat_arrays(
        [pairs.column("name_a").combine_chunks(), pairs.column("name_b").combine_chunks()]
    )
    uids, first = np.unique(np.concatenate([a, b]), return_index=True)
    uids, canonical, flagged = _parts.cluster_edges(
        uids, names.take(first), a, b, hub_radius_max, diameter_check_min_size
    )
    return pa.table({"uid": uids, "canonical": canonical, "flagged": flagged})


def _cluster_on_driver(spark, edges, hub_radius_max, diameter_check_min_size):
    """Clusters all kept edges in one kernel call on the driver: only the
    edges, with the names of their ends, come over (as Arrow)."""
    pairs = edges.toArrow()
    schema = "uid long, canonical string, flagged boolean"
    if pairs.num_rows == 0:
        return spark.createDataFrame([], schema)
    return spark.createDataFrame(_clustered(pairs, hub_radius_max, diameter_check_min_size), schema)


def _components(edges):
    """(labels, rounds): labels is (uid, comp) for every vertex of an edge,
    comp the smallest uid of its connected component; rounds the number of
    rounds it took.

    Large-star and small-star steps alternate on the edge set, each a
    grouping and a join, until every component is a star around its
    smallest vertex. Both steps keep each component's vertices and its
    smallest vertex, and together they shrink a component's depth by a
    constant factor per round, so the rounds grow with the logarithm of a
    component's size rather than with its diameter: a chain of a million
    edges takes a few dozen rounds where spreading labels hop by hop would
    take a million.
    """
    from pyspark.sql import functions as F

    # Each edge once, as (hi, lo) with hi > lo.
    star = edges.select(
        F.greatest("a", "b").alias("hi"), F.least("a", "b").alias("lo")
    ).distinct()
    rounds = 0
    while True:
        # The smallest neighbour below each vertex that has one.
        low = star.groupBy("hi").agg(F.min("lo").alias("m"))
        # Large star: every vertex hangs its larger neighbours on the
        # smallest vertex of its neighbourhood (itself included).
        large = (
            star.join(low.withColumnRenamed("hi", "lo"), "lo", "left")
            .select("hi", F.coalesce("m", "lo").alias("lo"))
            .distinct()
        )
        # Small star: every vertex hangs itself and its smaller neighbours
        # on the smallest of them.
        low = large.groupBy("hi").agg(F.min("lo").alias("m"))
        small = (
            large.join(low, "hi")
            .select(F.col("lo").alias("hi"), F.col("m").alias("lo"))
            .where(F.col("hi") != F.col("lo"))
            .union(low.select("hi", F.col("m").alias("lo")))
            .distinct()
            .localCheckpoint()
        )
        star = small
        rounds += 1
        # Done when the edges form stars: each vertex that hangs (hi) has
        # one centre (lo), and no centre hangs. Each star then holds a whole
        # component, and its centre is the component's smallest vertex.
        hanging = star.groupBy("hi").count()
        if hanging.where(F.col("count") > 1).isEmpty() and (
            star.select(F.col("lo").alias("hi")).join(hanging, "hi", "left_semi").isEmpty()
        ):
            break
    labels = star.select(F.col("hi").alias("uid"), F.col("lo").alias("comp")).union(
        star.select(F.col("lo").alias("uid"), F.col("lo").alias("comp")).distinct()
    )
    return labels, rounds


def _cluster_distributed(edges, hub_radius_max, diameter_check_min_size):
    """Splits each component around its hubs on an executor."""
    labels, _ = _components(edges)
    located = edges.join(labels.withColumnRenamed("uid", "a"), "a")

    def split(table):
        return _clustered(table, hub_radius_max, diameter_check_min_size)

    return _arrow_step(
        located.groupBy("comp").applyInArrow, split, "uid long, canonical string, flagged boolean"
    )
