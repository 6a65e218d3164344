"""Matching new names against a master list, exactly as the pipeline pairs them.

    from lowlevel_match import MatchIndex
    index = MatchIndex(master_names)             # build once (same parameters as cluster_lists)
    index.save("master.idx")                     # one file, memory-mapped on load
    index = MatchIndex.load("master.idx")
    result = index.match(new_names, threshold=0.85)
    for q, m, s in zip(result.query, result.master, result.score): ...

For a query q, the matches are the master entries whose prepared name equals
q's (`identical`, score 1.0) and every master entry m that
`_lowlevel.candidate_pairs_lists(master + [q], min_score=threshold, ...)`
pairs with q, with that pair's score bit for bit. Each query is judged on its
own: the rows of one query never depend on the other queries of the batch.
A query that is None or prepares to nothing matches nothing; when master + [q]
holds fewer than three unique names no pair is scored, so only identical
entries match.

The result's columns are Python lists of equal length, ordered by query
position, then score descending, then master position; it also exports them
through the Arrow PyCapsule stream interface, so `pyarrow.table(result)`,
polars and DuckDB read it directly.
"""
from __future__ import annotations

import os
from typing import Any, Mapping, Optional, Sequence

import _lowlevel_match as _native

__all__ = ["MatchIndex", "MatchResult"]


class MatchResult:
    """The rows of one `MatchIndex.match` call, as equal-length list columns."""

    __slots__ = ("query", "master", "score", "identical", "cluster_id", "canonical")

    query: list[int]
    master: list[int]
    score: list[float]
    identical: list[bool]
    cluster_id: Optional[list[Optional[int]]]
    canonical: Optional[list[Optional[str]]]

    def __init__(self, columns: tuple) -> None:
        self.query, self.master, self.score, self.identical = columns[:4]
        self.cluster_id = columns[4] if len(columns) > 4 else None
        self.canonical = columns[5] if len(columns) > 5 else None

    def _columns(self) -> tuple:
        base = (self.query, self.master, self.score, self.identical)
        if self.cluster_id is None:
            return base
        return base + (self.cluster_id, self.canonical)

    @property
    def column_names(self) -> list[str]:
        names = ["query", "master", "score", "identical"]
        if self.cluster_id is not None:
            names += ["cluster_id", "canonical"]
        return names

    def to_dict(self) -> dict[str, list]:
        return dict(zip(self.column_names, self._columns()))

    def __len__(self) -> int:
        return len(self.query)

    def __arrow_c_stream__(self, requested_schema: Any = None) -> Any:
        # The requested schema is a hint the interface lets a producer
        # ignore; the columns go out in their own types.
        return _native.arrow_stream(self._columns())

    def __repr__(self) -> str:
        return f"MatchResult({len(self)} rows: {', '.join(self.column_names)})"


class _ArrowRows:
    """A stream capsule made by the native module, readable once through the
    PyCapsule interface (`pyarrow.table(rows)`)."""

    __slots__ = ("_capsule",)

    def __init__(self, capsule: Any) -> None:
        self._capsule = capsule

    def __arrow_c_stream__(self, requested_schema: Any = None) -> Any:
        capsule, self._capsule = self._capsule, None
        if capsule is None:
            raise ValueError("these rows were already read")
        return capsule


class MatchIndex:
    """A master list prepared once for matching new names against it.

    The parameters are those of `_lowlevel.cluster_lists` and must be the same
    as the ones the master was (or will be) clustered with for the scores to
    agree. `cluster_ids` and `canonical`, when given, are the first two lists
    that cluster_lists returned for the same master; every match then also
    reports its master entry's cluster id and canonical name.
    """

    __slots__ = ("_native",)

    def __init__(
        self,
        master: Any,
        *,
        seed: int = 0,
        ngram_size: int = 3,
        lsh_bands: int = 32,
        lsh_rows: int = 4,
        max_name_length: int = 256,
        aliases: Optional[Mapping[str, Sequence[str]]] = None,
        n_threads: Optional[int] = None,
        cluster_ids: Optional[Sequence[Optional[int]]] = None,
        canonical: Any = None,
    ) -> None:
        self._native = _native.build(
            master,
            seed=seed,
            ngram_size=ngram_size,
            lsh_bands=lsh_bands,
            lsh_rows=lsh_rows,
            max_name_length=max_name_length,
            aliases=aliases,
            n_threads=n_threads,
            cluster_ids=cluster_ids,
            canonical=canonical,
        )

    @classmethod
    def load(cls, path: "str | os.PathLike[str]") -> "MatchIndex":
        """Maps an index written by `save`. ValueError for a file that is not
        a valid index (foreign, truncated, corrupted, a newer format, a
        directory); OSError when it cannot be read."""
        index = cls.__new__(cls)
        index._native = _native.load(os.fsdecode(os.fspath(path)))
        return index

    def save(self, path: "str | os.PathLike[str]") -> None:
        """Writes the index to one file, through a temporary file renamed into
        place, so that no reader sees a partly written index."""
        _native.save(self._native, path=os.fsdecode(os.fspath(path)))

    def __len__(self) -> int:
        return _native.describe(self._native)[0]

    def _describe(self) -> tuple:
        return _native.describe(self._native)

    @property
    def parameters(self) -> dict[str, int]:
        """seed, ngram_size, lsh_bands, lsh_rows and max_name_length."""
        d = self._describe()
        return {
            "seed": d[2],
            "ngram_size": d[3],
            "lsh_bands": d[4],
            "lsh_rows": d[5],
            "max_name_length": d[6],
        }

    @property
    def has_clusters(self) -> bool:
        return bool(self._describe()[7])

    def match(
        self,
        queries: Any,
        *,
        threshold: float = 0.85,
        k: Optional[int] = None,
        n_threads: Optional[int] = None,
    ) -> MatchResult:
        """The master entries that match each query (see the module's text),
        keeping the first k rows of each query when k is given."""
        return MatchResult(
            _native.match(
                self._native, queries=queries, threshold=threshold, k=k, n_threads=n_threads
            )
        )

    def _match_arrow(
        self,
        queries: Any,
        *,
        threshold: float = 0.85,
        k: Optional[int] = None,
        n_threads: Optional[int] = None,
    ) -> "_ArrowRows":
        """The rows of `match` as Arrow columns, made without a Python object
        per row (for Spark's record batches)."""
        return _ArrowRows(
            _native.match_arrow(
                self._native, queries=queries, threshold=threshold, k=k, n_threads=n_threads
            )
        )

    def __repr__(self) -> str:
        d = self._describe()
        return f"MatchIndex({d[0]} master names, {d[1]} unique)"
