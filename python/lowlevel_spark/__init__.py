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
(_lowlevel_kernels): preparation, band keys, document frequencies, pair
scoring per group of LSH buckets, and clustering of the kept edges. When
the edges fit on the driver (`driver_edge_limit`) they are clustered there
in one call; otherwise components are found by label propagation with
Spark joins, and each component is split around its hubs on an executor.

`match_spark(df, "name", path)` matches a column against a match index saved
by lowlevel_match (see lowlevel_spark._match); the path must be readable on
every executor.
"""
from __future__ import annotations

from typing import TYPE_CHECKING, Iterator, Mapping, Sequence

if TYPE_CHECKING:
    import pandas as pd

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
    (n_threads is the worker count of each kernel call on an executor). `order` names a
    column that orders the rows for numbering unique names by first
    occurrence (ties and the default follow the DataFrame's own order);
    the clusters do not depend on it. `driver_edge_limit` is the largest
    number of kept pairs clustered on the driver; `bucket_groups` the
    number of groups of LSH buckets scored apart (default: the session's
    shuffle partitions).
    """
    import pandas as pd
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
    alias_items = None if aliases is None else {k: list(v) for k, v in aliases.items()}

    spark = df.sparkSession
    groups = bucket_groups or int(spark.conf.get("spark.sql.shuffle.partitions"))

    # Preparation, on the rows as they stand.
    def prepare(batches: Iterator[pd.DataFrame]) -> Iterator[pd.DataFrame]:
        import _lowlevel_kernels as kernels

        for pdf in batches:
            raw = [v if isinstance(v, str) else None for v in pdf[column].tolist()]
            prepared = kernels.prepare_names(
                raw, max_name_length=max_name_length, aliases=alias_items, n_threads=n_threads
            )
            pdf[_NAME] = pd.Series(prepared, index=pdf.index, dtype=object)
            yield pdf

    rows = df.withColumn(_ROW, F.monotonically_increasing_id())
    rows = rows.mapInPandas(
        prepare, T.StructType(rows.schema.fields + [T.StructField(_NAME, T.StringType())])
    ).persist()

    # Unique names, numbered by first occurrence.
    first = F.struct(F.col(order), F.col(_ROW)) if order else F.col(_ROW)
    firsts = (
        rows.where(F.col(_NAME).isNotNull())
        .groupBy(_NAME)
        .agg(F.min(first).alias("first"))
        .orderBy("first")
    )
    numbered = firsts.select(_NAME).rdd.map(lambda r: r[0]).zipWithIndex()
    unique = spark.createDataFrame(
        numbered.map(lambda t: (t[1], t[0])), "uid long, name string"
    ).persist()
    unique_count = unique.count()

    edges = _kept_edges(
        spark, unique, unique_count, groups, threshold, seed, ngram_size, lsh_bands, lsh_rows,
        n_threads,
    )
    if edges is None:
        assigned = spark.createDataFrame([], "uid long, canonical string, flagged boolean")
    else:
        edge_count = edges.count()
        if edge_count <= driver_edge_limit:
            assigned = _cluster_on_driver(
                spark, unique, edges, hub_radius_max, diameter_check_min_size
            )
        else:
            assigned = _cluster_distributed(
                unique, edges, hub_radius_max, diameter_check_min_size
            )

    # Every unique name in no kept pair is its own, unflagged cluster.
    named = unique.join(assigned, "uid", "left").select(
        F.col("name"),
        F.coalesce(F.col("canonical"), F.col("name")).alias("canonical"),
        F.coalesce(F.col("flagged"), F.lit(False)).alias("flagged"),
    )
    # Cluster ids follow the canonical names in byte order (Spark orders
    # binary values by unsigned bytes), as in cluster_lists.
    ranked = (
        named.select("canonical")
        .distinct()
        .orderBy(F.col("canonical").cast("binary"))
        .rdd.map(lambda r: r[0])
        .zipWithIndex()
    )
    ids = spark.createDataFrame(ranked, "canonical string, cluster_id long")
    per_name = named.join(ids, "canonical").withColumnRenamed("name", _NAME)
    out = rows.join(per_name, _NAME, "left")
    keep = [F.col(c) for c in df.columns] + [F.col("cluster_id")]
    if return_canonical:
        keep.append(F.col("canonical"))
    keep.append(F.when(F.col("cluster_id").isNotNull(), F.col("flagged")).alias("flagged"))
    return out.select(*keep)


def _kept_edges(
    spark, unique, unique_count, groups, threshold, seed, ngram_size, lsh_bands, lsh_rows, n_threads
):
    """The pairs (a, b) of unique ids whose score reaches the threshold, or
    None when there are fewer than three unique names (then none can)."""
    import numpy as np
    import pandas as pd
    from pyspark.sql import functions as F

    from lowlevel_spark import _parts

    if unique_count < 3:
        return None

    def keys_of(batches: Iterator[pd.DataFrame]) -> Iterator[pd.DataFrame]:
        for pdf in batches:
            if len(pdf) == 0:
                continue
            keys = _parts.band_keys(
                pdf["name"].tolist(),
                lsh_bands,
                seed=seed,
                ngram_size=ngram_size,
                lsh_rows=lsh_rows,
                n_threads=n_threads,
            )
            uids = np.repeat(pdf["uid"].to_numpy(dtype=np.int64), lsh_bands)
            yield pd.DataFrame({"key": keys, "uid": uids})

    def frequencies_of(batches: Iterator[pd.DataFrame]) -> Iterator[pd.DataFrame]:
        for pdf in batches:
            if len(pdf) == 0:
                continue
            terms, counts = _parts.document_frequencies(pdf["name"].tolist(), ngram_size)
            yield pd.DataFrame({"term": pd.Series(terms, dtype=object), "df": counts})

    # Document frequencies: partial counts per partition, summed by term,
    # sent to every executor with the scoring closure.
    totals = (
        unique.mapInPandas(frequencies_of, "term binary, df long")
        .groupBy("term")
        .agg(F.sum("df").alias("df"))
        .toPandas()
    )
    vocabulary = _parts.vocabulary_bytes(
        [bytes(t) for t in totals["term"].tolist()], totals["df"].tolist()
    )
    shared = spark.sparkContext.broadcast(vocabulary)

    memberships = unique.mapInPandas(keys_of, "key long, uid long")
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

    def score(members_pdf: pd.DataFrame, names_pdf: pd.DataFrame) -> pd.DataFrame:
        if len(members_pdf) == 0:
            return pd.DataFrame({"a": [], "b": []}, dtype=np.int64)
        a, b = _parts.score_group(
            names_pdf["name_uid"].to_numpy(dtype=np.int64),
            names_pdf["name"].tolist(),
            members_pdf["key"].to_numpy(dtype=np.int64),
            members_pdf["uid"].to_numpy(dtype=np.int64),
            shared.value,
            unique_count,
            ngram_size,
            threshold,
            n_threads,
        )
        return pd.DataFrame({"a": a, "b": b})

    pairs = (
        members.groupBy("grp")
        .cogroup(group_names.groupBy("name_grp"))
        .applyInPandas(score, "a long, b long")
    )
    # A pair whose names share buckets of several groups is scored in each,
    # to the same score; keep it once.
    return pairs.distinct().persist()


def _cluster_on_driver(spark, unique, edges, hub_radius_max, diameter_check_min_size):
    """Clusters all kept edges in one kernel call on the driver."""
    import numpy as np
    import pandas as pd

    from lowlevel_spark import _parts

    pairs = edges.toPandas()
    if len(pairs) == 0:
        return spark.createDataFrame([], "uid long, canonical string, flagged boolean")
    a = pairs["a"].to_numpy(dtype=np.int64)
    b = pairs["b"].to_numpy(dtype=np.int64)
    vertices = np.unique(np.concatenate([a, b]))
    wanted = spark.createDataFrame(pd.DataFrame({"uid": vertices}))
    named = unique.join(wanted, "uid").toPandas()
    uids, canonical, flagged = _parts.cluster_edges(
        named["uid"].to_numpy(dtype=np.int64),
        named["name"].tolist(),
        a,
        b,
        hub_radius_max,
        diameter_check_min_size,
    )
    return spark.createDataFrame(
        pd.DataFrame({"uid": uids, "canonical": canonical, "flagged": flagged}),
        "uid long, canonical string, flagged boolean",
    )


def _components(edges):
    """(uid, comp) for every vertex of an edge: comp is the smallest uid of
    its connected component, found by spreading the smallest label over the
    edges until no label changes (one round per hop of the widest
    component)."""
    from pyspark.sql import functions as F

    links = edges.select(F.col("a").alias("src"), F.col("b").alias("dst")).union(
        edges.select(F.col("b").alias("src"), F.col("a").alias("dst"))
    ).persist()
    labels = (
        links.groupBy("src")
        .agg(F.least(F.min("dst"), F.first("src")).alias("comp"))
        .withColumnRenamed("src", "uid")
        .localCheckpoint()
    )
    while True:
        offered = (
            links.join(labels.withColumnRenamed("uid", "dst"), "dst")
            .groupBy("src")
            .agg(F.min("comp").alias("offer"))
            .withColumnRenamed("src", "uid")
        )
        updated = labels.join(offered, "uid").select(
            "uid",
            F.least("comp", "offer").alias("comp"),
            (F.col("offer") < F.col("comp")).alias("moved"),
        ).localCheckpoint()
        moved = updated.where("moved").count()
        labels = updated.drop("moved")
        if moved == 0:
            links.unpersist()
            return labels


def _cluster_distributed(unique, edges, hub_radius_max, diameter_check_min_size):
    """Splits each component around its hubs on an executor."""
    import numpy as np
    import pandas as pd

    from lowlevel_spark import _parts

    labels = _components(edges)
    names = unique.select("uid", "name")
    located = (
        edges.join(labels.withColumnRenamed("uid", "a"), "a")
        .join(names.withColumnRenamed("uid", "a").withColumnRenamed("name", "name_a"), "a")
        .join(names.withColumnRenamed("uid", "b").withColumnRenamed("name", "name_b"), "b")
    )

    def split(pdf: pd.DataFrame) -> pd.DataFrame:
        a = pdf["a"].to_numpy(dtype=np.int64)
        b = pdf["b"].to_numpy(dtype=np.int64)
        by_uid = dict(zip(a.tolist(), pdf["name_a"].tolist()))
        by_uid.update(zip(b.tolist(), pdf["name_b"].tolist()))
        uids = np.fromiter(by_uid.keys(), dtype=np.int64, count=len(by_uid))
        uids, canonical, flagged = _parts.cluster_edges(
            uids, list(by_uid.values()), a, b, hub_radius_max, diameter_check_min_size
        )
        return pd.DataFrame({"uid": uids, "canonical": canonical, "flagged": flagged})

    return located.groupBy("comp").applyInPandas(
        split, "uid long, canonical string, flagged boolean"
    )
