"""The per-partition steps of the Spark plan, on numpy and Arrow arrays.

Each function here feeds one stage kernel of _lowlevel_kernels with one
partition or group of the data and turns its bytes back into arrays. Names
are Arrow string arrays in the plan, which the kernels read from their
buffers, and lists of str in the tests, which run these steps without
Spark; fixed-width results are wrapped by numpy and pyarrow without a copy.
"""
from __future__ import annotations

from typing import Sequence

import numpy as np

import _lowlevel_kernels as kernels

NO_ID = 0xFFFFFFFF


def _is_arrow(names) -> bool:
    return hasattr(names, "__arrow_c_array__") or hasattr(names, "__arrow_c_stream__")


def _names(names):
    """What the kernels read: an Arrow column as it is, any other sequence
    as a list."""
    return names if _is_arrow(names) else list(names)


def _take(names, order: np.ndarray):
    return names.take(order) if _is_arrow(names) else [names[k] for k in order]


class _Stream:
    """Holds a stream capsule of a kernel for pyarrow's reader."""

    def __init__(self, capsule):
        self._capsule = capsule

    def __arrow_c_stream__(self, requested_schema=None):
        return self._capsule


def _column(capsule):
    """The one column of a kernel's Arrow stream, as one array."""
    import pyarrow as pa

    return pa.RecordBatchReader.from_stream(_Stream(capsule)).read_all().column(0).combine_chunks()


def prepare_names(names, **params):
    """The prepared names of an Arrow string column, as an Arrow string
    array with nulls where cluster_lists drops a name."""
    return _column(kernels.prepare_names(names, arrow=True, **params))


def band_keys(names: Sequence[str], bands: int, **params) -> np.ndarray:
    """The band keys of names as int64 (Spark's long), `bands` per name."""
    raw = kernels.band_keys(_names(names), lsh_bands=bands, **params)
    return np.frombuffer(raw, dtype=np.int64)


def frequency_batch(names, ngram_size: int):
    """Partial document frequencies as a record batch of (term binary,
    df int64): the terms' bytes are wrapped, not copied per term."""
    import pyarrow as pa

    terms, counts = kernels.document_frequencies(names, ngram_size=ngram_size)
    fixed = pa.Array.from_buffers(
        pa.binary(ngram_size), len(terms) // ngram_size, [None, pa.py_buffer(terms)]
    )
    counts = np.frombuffer(counts, dtype=np.uint32).astype(np.int64)
    return pa.RecordBatch.from_arrays([fixed.cast(pa.binary()), pa.array(counts)], ["term", "df"])


def vocabulary_of_table(totals, ngram_size: int) -> tuple[bytes, bytes]:
    """Summed frequencies (an Arrow table of term, df) in the kernels' form:
    terms ascending by bytes, which is Arrow's order of binary values."""
    import pyarrow as pa
    import pyarrow.compute as pc

    if totals.num_rows == 0:
        return b"", b""
    totals = totals.take(pc.sort_indices(totals, [("term", "ascending")]))
    terms = totals.column("term").combine_chunks().cast(pa.binary(ngram_size))
    counts = totals.column("df").to_numpy().astype(np.uint32)
    start = terms.offset * ngram_size
    return terms.buffers()[1].to_pybytes()[start:start + len(terms) * ngram_size], counts.tobytes()


def document_frequencies(names: Sequence[str], ngram_size: int) -> tuple[list[bytes], np.ndarray]:
    """Partial document frequencies: the terms (bytes) and their counts."""
    terms, counts = kernels.document_frequencies(_names(names), ngram_size=ngram_size)
    n = ngram_size
    return [terms[k * n:(k + 1) * n] for k in range(len(terms) // n)], np.frombuffer(
        counts, dtype=np.uint32
    ).astype(np.int64)


def vocabulary_bytes(terms: Sequence[bytes], counts: Sequence[int]) -> tuple[bytes, bytes]:
    """Summed frequencies in the kernels' form: terms ascending by bytes."""
    order = sorted(range(len(terms)), key=lambda k: terms[k])
    return (
        b"".join(terms[k] for k in order),
        np.asarray([counts[k] for k in order], dtype=np.uint32).tobytes(),
    )


def bucket_members(keys: np.ndarray, ids: np.ndarray) -> np.ndarray:
    """Buckets of (key, id) memberships as the kernels take them.

    Ids are grouped by key, each group ascending without repeats and closed
    by NO_ID; groups of a single id never give a pair and are left out.
    """
    keys = np.asarray(keys, dtype=np.int64)
    ids = np.asarray(ids, dtype=np.int64)
    if len(keys) == 0:
        return np.empty(0, dtype=np.uint32)
    order = np.lexsort((ids, keys))
    keys, ids = keys[order], ids[order]
    fresh = np.ones(len(keys), dtype=bool)
    fresh[1:] = (keys[1:] != keys[:-1]) | (ids[1:] != ids[:-1])
    keys, ids = keys[fresh], ids[fresh]
    starts = np.flatnonzero(np.r_[True, keys[1:] != keys[:-1]])
    sizes = np.diff(np.r_[starts, len(keys)])
    shared = sizes >= 2
    kept_ids = ids[np.repeat(shared, sizes)]
    kept_sizes = sizes[shared]
    out = np.empty(len(kept_ids) + len(kept_sizes), dtype=np.uint32)
    closers = np.cumsum(kept_sizes + 1) - 1
    is_id = np.ones(len(out), dtype=bool)
    is_id[closers] = False
    out[closers] = NO_ID
    out[is_id] = kept_ids
    return out


def by_uid(uids: np.ndarray, names: Sequence[str]) -> tuple[np.ndarray, list[str]]:
    """The unique ids ascending and their names in the same order: a
    vertex's local id is then its place in `uids`, found by searchsorted."""
    uids = np.asarray(uids, dtype=np.int64)
    order = np.argsort(uids, kind="stable")
    return uids[order], _take(names, order)


def score_group(
    uids: np.ndarray,
    names: Sequence[str],
    keys: np.ndarray,
    member_uids: np.ndarray,
    vocabulary: tuple[bytes, bytes],
    unique_count: int,
    ngram_size: int,
    min_score: float,
    n_threads: int | None = None,
) -> tuple:
    """The kept pairs of the buckets of one group: (a, b, name_a, name_b),
    a < b as unique ids, with the two names.

    `uids` and `names` are the group's unique names, `keys` and
    `member_uids` its bucket memberships. Local ids follow the unique ids,
    so a pair keeps its orientation.
    """
    uids, names = by_uid(uids, names)
    local = np.searchsorted(uids, np.asarray(member_uids, dtype=np.int64))
    members = bucket_members(keys, local)
    if len(members) == 0:
        return _pairs(uids, names, b"", b"")
    terms, counts = vocabulary
    a, b, _ = kernels.score_buckets(
        _names(names),
        buckets=members.tobytes(),
        terms=terms,
        counts=counts,
        unique_count=unique_count,
        ngram_size=ngram_size,
        min_score=min_score,
        n_threads=n_threads,
    )
    return _pairs(uids, names, a, b)


def _pairs(uids: np.ndarray, names, a: bytes, b: bytes) -> tuple:
    """A kernel's pairs of local positions (uint32 bytes) as unique ids,
    with the names of both ends."""
    a = np.frombuffer(a, dtype=np.uint32)
    b = np.frombuffer(b, dtype=np.uint32)
    return uids[a], uids[b], _take(names, a), _take(names, b)


def prefix_routes(
    names,
    vocabulary: tuple[bytes, bytes],
    unique_count: int,
    ngram_size: int,
    min_score: float,
    groups: int,
    n_threads: int | None = None,
) -> tuple[np.ndarray, np.ndarray, int, bool]:
    """Where prefix routing sends names: (rows, groups, prefix_terms,
    bounded), name rows[k] going to group groups[k] (uint32 arrays)."""
    terms, counts = vocabulary
    rows, routed, prefix_terms, bounded = kernels.prefix_routes(
        _names(names),
        terms=terms,
        counts=counts,
        unique_count=unique_count,
        ngram_size=ngram_size,
        min_score=min_score,
        groups=groups,
        n_threads=n_threads,
    )
    return (
        np.frombuffer(rows, dtype=np.uint32),
        np.frombuffer(routed, dtype=np.uint32),
        prefix_terms,
        bounded,
    )


def score_routed(
    uids: np.ndarray,
    names,
    vocabulary: tuple[bytes, bytes],
    unique_count: int,
    ngram_size: int,
    seed: int,
    lsh_bands: int,
    lsh_rows: int,
    min_score: float,
    group: int,
    groups: int,
    n_threads: int | None = None,
) -> tuple:
    """The kept pairs that one group of prefix routing owns, as score_group
    gives them; `uids` and `names` are the names routed to it."""
    uids, names = by_uid(uids, names)
    terms, counts = vocabulary
    a, b, _ = kernels.score_routed(
        _names(names),
        terms=terms,
        counts=counts,
        unique_count=unique_count,
        ngram_size=ngram_size,
        seed=seed,
        lsh_bands=lsh_bands,
        lsh_rows=lsh_rows,
        min_score=min_score,
        group=group,
        groups=groups,
        n_threads=n_threads,
    )
    return _pairs(uids, names, a, b)


def cluster_edges(
    uids: np.ndarray,
    names: Sequence[str],
    a: np.ndarray,
    b: np.ndarray,
    hub_radius_max: int,
    diameter_check_min_size: int,
) -> tuple[np.ndarray, list[str], np.ndarray]:
    """Canonical name and flag of every vertex of a set of whole components.

    Returns the vertices' unique ids (ascending), their canonical names (an
    Arrow string array when the names are an Arrow column) and whether their
    cluster is flagged.
    """
    arrow = _is_arrow(names)
    uids, names = by_uid(uids, names)
    ends = np.empty(2 * len(a), dtype=np.uint32)
    ends[0::2] = np.searchsorted(uids, np.asarray(a, dtype=np.int64))
    ends[1::2] = np.searchsorted(uids, np.asarray(b, dtype=np.int64))
    ids, canonical, flagged_ids = kernels.cluster_edges(
        names,
        edges=ends.tobytes(),
        hub_radius_max=hub_radius_max,
        diameter_check_min_size=diameter_check_min_size,
        arrow=arrow,
    )
    cluster = np.frombuffer(ids, dtype=np.uint32)
    if arrow:
        canonical = _column(canonical)
    flagged = np.zeros(len(canonical), dtype=bool)
    flagged[np.frombuffer(flagged_ids, dtype=np.uint32)] = True
    return uids, _take(canonical, cluster), flagged[cluster]
