"""Organisation-name resolution: normalization, MinHash/LSH candidate pairs, TF-IDF scoring, clustering."""

from collections.abc import Iterator, Sequence
from typing import Any, Protocol, SupportsFloat, SupportsIndex, TypeAlias, TypeVar

__all__ = [
    "normalize",
    "normalize_lists",
    "cluster_lists",
    "candidate_pairs_lists",
    "pairwise_cosines_lists",
]

__version__: str

class InternalError(BaseException):
    """A failure inside the native engine; derives from BaseException so that `except Exception` lets it through."""

_T_co = TypeVar("_T_co", covariant=True)

# The module takes any object the interpreter counts as a sequence and walks it
# by iteration, so the names are described by those two methods rather than by
# Sequence, which NumPy arrays and polars Series do not subclass. Their
# elements are typed Any, so nothing checks their items; a list or tuple of
# other things is still caught. A set or a generator lacks __getitem__ and is
# rejected here as at run time; a str would pass here and is rejected at run
# time only.
class _NameSequence(Protocol[_T_co]):
    """A list, tuple, NumPy array, polars Series or other sequence of names."""

    def __getitem__(self, index: int, /) -> _T_co: ...
    def __iter__(self) -> Iterator[_T_co]: ...

class _ArrowStream(Protocol):
    """A column that exports itself as an Arrow stream (the Arrow PyCapsule interface)."""

    def __arrow_c_stream__(self, requested_schema: Any = None, /) -> object: ...

class _ArrowArray(Protocol):
    """A column that exports itself as one Arrow array (the Arrow PyCapsule interface)."""

    def __arrow_c_array__(self, requested_schema: Any = None, /) -> tuple[object, object]: ...

_Names: TypeAlias = _NameSequence[str | None] | _ArrowStream | _ArrowArray
_PresentNames: TypeAlias = _NameSequence[str] | _ArrowStream | _ArrowArray

# Scores go through float(), so anything with __float__ or __index__ is taken.
_Score: TypeAlias = SupportsFloat | SupportsIndex
# The module insists on a real dict, and dict is invariant in its value type,
# so each usual spelling of "a list of variants" is named to keep a
# dict[str, list[str]] built elsewhere acceptable.
_Aliases: TypeAlias = dict[str, list[str]] | dict[str, tuple[str, ...]] | dict[str, Sequence[str]]

def normalize(name: str) -> str:
    """The normalized form of one name: lower-case ASCII words, legal forms and accents folded away."""

def normalize_lists(names: _Names) -> list[str | None]:
    """normalize() over a list, in parallel; None stays None."""

def cluster_lists(
    names: _Names,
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
    names: _Names,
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
    names: _PresentNames, *, ngram_size: SupportsIndex = 3
) -> tuple[list[int], list[int], list[float]]:
    """Cosine of every pair of a small list, as (idx_a, idx_b, score) in the order (0, 1), (0, 2), ..., (1, 2), ..."""
