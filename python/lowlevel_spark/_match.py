"""Matching a Spark column against a saved match index.

    from lowlevel_spark import match_spark
    out = match_spark(df, "name", "/shared/master.idx", threshold=0.85)

`out` is `df` left-joined with the matches that `MatchIndex.match` gives its
names: one row per match, with `master` (long, position in the master list),
`score` (double), `identical` (boolean) and, when the index has clusters,
`cluster_id` (long) and `canonical` (string); a row without a match (a null
name, a name that prepares to nothing, or one no master entry reaches) is kept
once with nulls in those columns. The matches, their scores and `k` per row
are those of the local `index.match(names, threshold=..., k=...)`.

The index path must be readable under the same name on every executor (a
shared file system, or a file shipped to the same path on each node). Each
Python worker maps the file once and keeps it for every later batch and task;
a file saved over that path (a new size, time or inode) is mapped afresh.
"""
from __future__ import annotations

import functools
import os
from typing import TYPE_CHECKING, Iterator

if TYPE_CHECKING:
    import pyarrow as pa

from lowlevel_match import MatchIndex

# The result columns that join the rows of df; `query` is the row itself.
_PLAIN = (("master", "long"), ("score", "double"), ("identical", "boolean"))
_CLUSTERED = (("cluster_id", "long"), ("canonical", "string"))

# path -> (the file's identity when it was mapped, its index), per process.
_loaded: dict[str, tuple[tuple[int, int, int, int], MatchIndex]] = {}


def _identity(path: str) -> tuple[int, int, int, int]:
    st = os.stat(path)
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


def _index_at(path: str) -> MatchIndex:
    """The index saved at `path`, mapped once per process and mapped again
    only when another file has been saved over the path."""
    try:
        identity = _identity(path)
    except OSError:
        # The loader's own error for a path it cannot open (should the file
        # appear meanwhile, it is loaded and left uncached).
        return MatchIndex.load(path)
    cached = _loaded.get(path)
    if cached is not None and cached[0] == identity:
        return cached[1]
    # Drop the old mapping before making the new one: one index per path.
    _loaded.pop(path, None)
    index = MatchIndex.load(path)
    _loaded[path] = (identity, index)
    return index


def match_spark(df, column: str, index_path, *, threshold: float = 0.85, k: int | None = None):
    """The rows of `df` left-joined with the matches of `column` against the
    index saved at `index_path` (see the module's text)."""
    from pyspark.sql import types as T

    path = os.fsdecode(os.fspath(index_path))
    if not isinstance(df.schema[column].dataType, T.StringType):
        raise TypeError(f"column '{column}' must hold strings")
    # Load once here, so that a missing or bad file, and a bad threshold or
    # k, fail with the loader's and match's own errors before any job.
    index = _index_at(path)
    index.match([], threshold=threshold, k=k)
    added = _PLAIN + (_CLUSTERED if index.has_clusters else ())
    for name, _ in added:
        if name in df.columns:
            raise ValueError(f"df already has a column '{name}'")

    spark_types = {"long": T.LongType(), "double": T.DoubleType(), "boolean": T.BooleanType(),
                   "string": T.StringType()}
    schema = T.StructType(
        df.schema.fields + [T.StructField(name, spark_types[kind]) for name, kind in added]
    )
    batches = functools.partial(
        _match_batches,
        position=df.columns.index(column),
        path=path,
        threshold=threshold,
        k=k,
        clustered=index.has_clusters,
    )
    # The plan's own wrapper: PySpark's pandas-version warning is not ours to
    # print, as no pandas runs here.
    from lowlevel_spark import _arrow_step

    return _arrow_step(df.mapInArrow, batches, schema)


def _match_batches(
    batches: Iterator["pa.RecordBatch"],
    *,
    position: int,
    path: str,
    threshold: float,
    k: int | None,
    clustered: bool,
) -> Iterator["pa.RecordBatch"]:
    """Runs on the executors: each batch of rows, repeated once per match of
    its name (once with nulls when it has none), with the match columns."""
    import numpy as np
    import pyarrow as pa

    index = _index_at(path)
    if index.has_clusters != clustered:
        raise ValueError(
            f"the index at '{path}' was replaced by one "
            f"{'without' if clustered else 'with'} clusters while the job ran"
        )
    types = {
        "long": pa.int64(), "double": pa.float64(), "boolean": pa.bool_(), "string": pa.string()
    }
    added = _PLAIN + (_CLUSTERED if clustered else ())
    for batch in batches:
        # One task runs per core, so one matching thread per task.
        names = batch.column(position)
        found = pa.table(index._match_arrow(names, threshold=threshold, k=k, n_threads=1))
        rows = batch.num_rows
        counts = np.bincount(found.column("query").to_numpy(), minlength=rows)
        repeats = np.maximum(counts, 1)
        # The result is ordered by query, so its rows fill the slots of the
        # matched rows in order; an unmatched row's slot takes a null index,
        # which `take` turns into nulls.
        matched = np.repeat(counts > 0, repeats)
        slots = np.zeros(len(matched), dtype=np.int64)
        slots[matched] = np.arange(found.num_rows, dtype=np.int64)
        picks = pa.array(slots, mask=~matched)
        kept = np.repeat(np.arange(rows, dtype=np.int64), repeats)
        columns = list(batch.take(pa.array(kept)).columns)
        columns += [
            found.column(name).combine_chunks().take(picks).cast(types[kind])
            for name, kind in added
        ]
        yield pa.RecordBatch.from_arrays(
            columns, names=batch.schema.names + [name for name, _ in added]
        )
