"""The per-partition steps of the Spark plan, on numpy arrays.

Each function here feeds one stage kernel of _lowlevel_kernels with one
partition or group of the data and turns its bytes back into arrays. They
need no Spark, so the tests run them on plain lists as well.
"""
from __future__ import annotations

from typing import Sequence

import numpy as np

import _lowlevel_kernels as kernels

NO_ID = 0xFFFFFFFF


def band_keys(names: Sequence[str], bands: int, **params) -> np.ndarray:
    """The band keys of names as int64 (Spark's long), `bands` per name."""
    raw = kernels.band_keys(list(names), lsh_bands=bands, **params)
    return np.frombuffer(raw, dtype=np.int64)


def document_frequencies(names: Sequence[str], ngram_size: int) -> tuple[list[bytes], np.ndarray]:
    """Partial document frequencies: the terms (bytes) and their counts."""
    terms, counts = kernels.document_frequencies(list(names), ngram_size=ngram_size)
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
    return uids[order], [names[k] for k in order]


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
) -> tuple[np.ndarray, np.ndarray]:
    """The kept pairs (a, b as unique ids, a < b) of the buckets of one group.

    `uids` and `names` are the group's unique names, `keys` and
    `member_uids` its bucket memberships. Local ids follow the unique ids,
    so a pair keeps its orientation.
    """
    uids, names = by_uid(uids, names)
    local = np.searchsorted(uids, np.asarray(member_uids, dtype=np.int64))
    members = bucket_members(keys, local)
    if len(members) == 0:
        empty = np.empty(0, dtype=np.int64)
        return empty, empty
    terms, counts = vocabulary
    a, b, _ = kernels.score_buckets(
        names,
        buckets=members.tobytes(),
        terms=terms,
        counts=counts,
        unique_count=unique_count,
        ngram_size=ngram_size,
        min_score=min_score,
        n_threads=n_threads,
    )
    return (
        uids[np.frombuffer(a, dtype=np.uint32)],
        uids[np.frombuffer(b, dtype=np.uint32)],
    )


def cluster_edges(
    uids: np.ndarray,
    names: Sequence[str],
    a: np.ndarray,
    b: np.ndarray,
    hub_radius_max: int,
    diameter_check_min_size: int,
) -> tuple[np.ndarray, list[str], np.ndarray]:
    """Canonical name and flag of every vertex of a set of whole components.

    Returns the vertices' unique ids (ascending), their canonical names and
    whether their cluster is flagged.
    """
    uids, names = by_uid(uids, names)
    ends = np.empty(2 * len(a), dtype=np.uint32)
    ends[0::2] = np.searchsorted(uids, np.asarray(a, dtype=np.int64))
    ends[1::2] = np.searchsorted(uids, np.asarray(b, dtype=np.int64))
    ids, canonical, flagged_ids = kernels.cluster_edges(
        names,
        edges=ends.tobytes(),
        hub_radius_max=hub_radius_max,
        diameter_check_min_size=diameter_check_min_size,
    )
    cluster = np.frombuffer(ids, dtype=np.uint32)
    flagged = np.zeros(len(canonical), dtype=bool)
    flagged[np.frombuffer(flagged_ids, dtype=np.uint32)] = True
    return uids, [canonical[c] for c in cluster], flagged[cluster]
