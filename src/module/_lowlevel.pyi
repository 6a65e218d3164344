"""Organisation-name resolution: normalization, MinHash/LSH candidate pairs, TF-IDF scoring, clustering."""

from collections.abc import Sequence
from typing import SupportsFloat, SupportsIndex, TypeAlias

__all__ = [
    "normalize",
    "normalize_lists",
    "cluster_lists",
    "candidate_pairs_lists",
    "pairwise_cosines_lists",
]

# Scores go through float(), so anything with __float__ or __index__ is taken.
_Score: TypeAlias = SupportsFloat | SupportsIndex
# The module insists on a real dict, and dict is invariant in its value type,
# so each usual spelling of "a list of variants" is named to keep a
# dict[str, list[str]] built elsewhere acceptable.
_Aliases: TypeAlias = dict[str, list[str]] | dict[str, tuple[str, ...]] | dict[str, Sequence[str]]

def normalize(name: str) -> str:
    """The normalized form of one name: lower-case ASCII words, legal forms and accents folded away."""

def normalize_lists(names: Sequence[str | None]) -> list[str | None]:
    """normalize() over a list, in parallel; None stays None."""

def cluster_lists(
    names: Sequence[str | None],
    *,
    threshold: _Score = 0.85,
    seed: SupportsIndex = 0,
    ngram_size: SupportsIndex = 3,
    lsh_bands: SupportsIndex = 32,
    lsh_rows: SupportsIndex = 4,
    hub_radius_max: SupportsIndex = 2,
    diameter_check_min_size: SupportsIndex = 5,
    max_name_length: SupportsIndex = 256,
    aliases: _Aliases | None = None,
    n_threads: SupportsIndex | None = None,
    return_canonical: bool = True,
) -> tuple[list[int | None], list[str | None], list[int]]:
    """Cluster the names: (cluster_ids, canonical, flagged_cluster_ids), None where a name is None or empty."""

def candidate_pairs_lists(
    names: Sequence[str | None],
    *,
    min_score: _Score = 0.0,
    seed: SupportsIndex = 0,
    ngram_size: SupportsIndex = 3,
    lsh_bands: SupportsIndex = 32,
    lsh_rows: SupportsIndex = 4,
    max_name_length: SupportsIndex = 256,
    aliases: _Aliases | None = None,
    n_threads: SupportsIndex | None = None,
) -> tuple[list[int], list[int], list[float], list[str], list[int | None]]:
    """Scored candidate pairs over the unique normalized names: (idx_a, idx_b, score, unique_normalized, original_to_unique)."""

def pairwise_cosines_lists(
    names: Sequence[str], *, ngram_size: SupportsIndex = 3
) -> tuple[list[int], list[int], list[float]]:
    """Cosine of every pair of a small list, as (idx_a, idx_b, score) in the order (0, 1), (0, 2), ..., (1, 2), ..."""
