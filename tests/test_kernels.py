"""The stage kernels of _lowlevel_kernels against the single-machine pipeline.

Each kernel runs on parts of a list (as a distributed plan would run it on
partitions) and the parts, put together, must give exactly what
cluster_lists and candidate_pairs_lists give for the whole list.
"""
import csv
import struct
from pathlib import Path

import pytest

np = pytest.importorskip("numpy")

import _lowlevel
import _lowlevel_kernels as kernels
from conftest import growing_aliases
from lowlevel_spark import _parts

DATA = Path(__file__).parent / "data"


def load_names(file, count):
    with open(DATA / file, newline="", encoding="utf-8") as f:
        return [row["name"] for _, row in zip(range(count), csv.DictReader(f))]


def split(seq, parts):
    size = -(-len(seq) // parts)
    return [seq[k:k + size] for k in range(0, len(seq), size)]


def column(names, arrow):
    """Names as the plan hands them to the kernels (an Arrow string array)
    or as the tests write them (a list)."""
    if not arrow:
        return list(names)
    import pyarrow as pa

    return pa.array(list(names), pa.string())


def prepared_unique(names, parts, arrow=False, **params):
    """Prepared names per part, deduplicated in input order."""
    if arrow:
        prepared = [p for chunk in split(names, parts)
                    for p in _parts.prepare_names(column(chunk, True), **params).to_pylist()]
    else:
        prepared = [p for chunk in split(names, parts)
                    for p in kernels.prepare_names(chunk, **params)]
    index = {}
    for p in prepared:
        if p is not None:
            index.setdefault(p, len(index))
    return prepared, list(index)


def kept_pairs(unique, parts, groups, *, threshold, seed=0, ngram_size=3, lsh_bands=32,
               lsh_rows=4, arrow=False):
    """The pairs of unique ids that reach threshold, found part by part."""
    uids = np.arange(len(unique), dtype=np.int64)
    keys, owners = [], []
    frequencies = {}
    for chunk_ids in split(uids, parts):
        chunk = column([unique[u] for u in chunk_ids], arrow)
        keys.append(_parts.band_keys(chunk, lsh_bands, seed=seed, ngram_size=ngram_size,
                                     lsh_rows=lsh_rows))
        owners.append(np.repeat(chunk_ids, lsh_bands))
        if arrow:
            batch = _parts.frequency_batch(chunk, ngram_size)
            terms, counts = batch.column("term").to_pylist(), batch.column("df").to_numpy()
        else:
            terms, counts = _parts.document_frequencies(chunk, ngram_size)
        for t, c in zip(terms, counts.tolist()):
            frequencies[t] = frequencies.get(t, 0) + c
    keys, owners = np.concatenate(keys), np.concatenate(owners)
    if arrow:
        import pyarrow as pa

        # In the plan's order: the summed frequencies come back unsorted.
        totals = pa.table({"term": pa.array(list(frequencies)[::-1], pa.binary()),
                           "df": pa.array(list(frequencies.values())[::-1], pa.int64())})
        vocabulary = _parts.vocabulary_of_table(totals, ngram_size)
    else:
        vocabulary = _parts.vocabulary_bytes(list(frequencies), list(frequencies.values()))
    found = set()
    group_of = keys.view(np.uint64) % np.uint64(groups)
    for g in range(groups):
        mine = group_of == g
        members = np.unique(owners[mine])
        a, b, name_a, name_b = _parts.score_group(
            members, column([unique[u] for u in members], arrow), keys[mine], owners[mine],
            vocabulary, len(unique), ngram_size, threshold)
        if arrow:
            name_a, name_b = name_a.to_pylist(), name_b.to_pylist()
        assert (list(name_a), list(name_b)) == ([unique[u] for u in a], [unique[u] for u in b])
        found.update(zip(a.tolist(), b.tolist()))
    return sorted(found)


def clusters_from_parts(names, parts=3, groups=4, *, threshold, hub_radius_max=2,
                        diameter_check_min_size=5, aliases=None, max_name_length=256,
                        arrow=False, **lsh):
    prepared, unique = prepared_unique(names, parts, arrow=arrow, aliases=aliases,
                                       max_name_length=max_name_length)
    pairs = (kept_pairs(unique, parts, groups, threshold=threshold, arrow=arrow, **lsh)
             if len(unique) >= 3 else [])
    canonical = {u: unique[u] for u in range(len(unique))}
    flagged = {}
    if pairs:
        a = np.array([p[0] for p in pairs], dtype=np.int64)
        b = np.array([p[1] for p in pairs], dtype=np.int64)
        vertices = np.unique(np.concatenate([a, b]))
        uids, names_of, flags = _parts.cluster_edges(
            vertices, column([unique[u] for u in vertices], arrow), a, b, hub_radius_max,
            diameter_check_min_size)
        if arrow:
            names_of = names_of.to_pylist()
        for u, c, f in zip(uids.tolist(), names_of, flags.tolist()):
            canonical[u] = c
            flagged[u] = f
    order = sorted(set(canonical.values()), key=lambda s: s.encode())
    cluster_of = {c: k for k, c in enumerate(order)}
    position = {p: u for u, p in enumerate(unique)}
    ids = [None if p is None else cluster_of[canonical[position[p]]] for p in prepared]
    texts = [None if p is None else canonical[position[p]] for p in prepared]
    flagged_ids = sorted({cluster_of[canonical[u]] for u, f in flagged.items() if f})
    return ids, texts, flagged_ids


@pytest.fixture(scope="module")
def mixed_names():
    return load_names("orgnames.csv", 3000) + load_names("families_6k.csv", 3000) + [None, "", "  "]


@pytest.mark.parametrize(
    "params",
    [
        dict(threshold=0.85),
        dict(threshold=0.5, seed=7),
        dict(threshold=0.0, seed=1),
        dict(threshold=0.7, ngram_size=2, lsh_bands=16, lsh_rows=2, hub_radius_max=1,
             diameter_check_min_size=3),
        dict(threshold=0.8, ngram_size=9, max_name_length=20),
    ],
)
@pytest.mark.parametrize("arrow", [False, True], ids=["lists", "arrow"])
def test_parts_give_the_clusters_of_cluster_lists(mixed_names, params, arrow):
    expected = _lowlevel.cluster_lists(mixed_names, **params)
    assert clusters_from_parts(mixed_names, arrow=arrow, **params) == expected


@pytest.mark.parametrize("arrow", [False, True], ids=["lists", "arrow"])
def test_parts_with_aliases_give_the_clusters_of_cluster_lists(mixed_names, arrow):
    aliases = {"International Business Machines": ["IBM", "I.B.M."], "Acme Holdings": ["acme"]}
    names = mixed_names + ["IBM", "I.B.M. Corp", "International Business Machines", "ACME"]
    expected = _lowlevel.cluster_lists(names, threshold=0.6, aliases=aliases)
    assert clusters_from_parts(names, threshold=0.6, aliases=aliases, arrow=arrow) == expected


@pytest.mark.parametrize("threshold", [0.0, 0.6, 0.9])
def test_scored_groups_give_the_pairs_of_candidate_pairs_lists(mixed_names, threshold):
    a, b, scores, unique, _ = _lowlevel.candidate_pairs_lists(mixed_names, min_score=threshold)
    _, parts_unique = prepared_unique(mixed_names, 3)
    assert parts_unique == unique
    assert kept_pairs(unique, 3, 5, threshold=threshold) == list(zip(a, b))


def test_score_buckets_returns_the_scores_of_candidate_pairs_lists():
    names = ["acme widgets", "acme widget", "acme widgets co", "zenith labs", "zenith lab"]
    a, b, scores, unique, _ = _lowlevel.candidate_pairs_lists(names, min_score=0.0)
    terms, counts = kernels.document_frequencies(unique)
    every = np.arange(len(unique), dtype=np.uint32)
    members = np.append(every, _parts.NO_ID).astype(np.uint32).tobytes()
    got_a, got_b, got = kernels.score_buckets(unique, buckets=members, terms=terms,
                                              counts=counts, unique_count=len(unique))
    got = dict(zip(zip(np.frombuffer(got_a, np.uint32).tolist(),
                       np.frombuffer(got_b, np.uint32).tolist()),
                   np.frombuffer(got, np.float32).tolist()))
    for pair, score in zip(zip(a, b), scores):
        assert got[pair] == score


def test_document_frequencies_of_parts_add_up():
    names = ["abcd", "abc", "xyz", "aaaa"]
    whole = kernels.document_frequencies(names)
    assert whole[0] == b"aaaabcbcdxyz"
    assert struct.unpack("4I", whole[1]) == (1, 2, 1, 1)
    summed = {}
    for part in (names[:2], names[2:]):
        terms, counts = _parts.document_frequencies(part, 3)
        for t, c in zip(terms, counts.tolist()):
            summed[t] = summed.get(t, 0) + c
    assert _parts.vocabulary_bytes(list(summed), list(summed.values())) == whole


def test_band_keys_match_between_parts_and_whole():
    names = load_names("orgnames.csv", 200)
    prepared = [p for p in kernels.prepare_names(names) if p is not None]
    whole = kernels.band_keys(prepared, lsh_bands=8, lsh_rows=2)
    pieces = b"".join(kernels.band_keys(c, lsh_bands=8, lsh_rows=2) for c in split(prepared, 3))
    assert whole == pieces and len(whole) == 8 * 8 * len(prepared)


def test_band_keys_signed_through_the_ngram_table_are_those_signed_directly():
    """Enough names make the kernel sign through the permuted n-gram table, as
    cluster_lists does; one name at a time is too few to pay for it."""
    names = load_names("orgnames.csv", 3000) + load_names("families_6k.csv", 6000)
    prepared = [p for p in kernels.prepare_names(names) if p is not None]
    assert sum(len(p.encode()) for p in prepared) >= 36 ** 3  # the table's threshold
    whole = kernels.band_keys(prepared, seed=5, lsh_bands=4, lsh_rows=3)
    assert whole == b"".join(kernels.band_keys([p], seed=5, lsh_bands=4, lsh_rows=3)
                             for p in prepared)


def test_ngram_sizes_beyond_any_cap_give_the_pairs_of_candidate_pairs_lists():
    words = "alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima".split()
    base = " ".join(words[k % len(words)] for k in range(60))
    names = [base + " " + words[k % 5] * (1 + k % 3) for k in range(12)] + ["short", base[:100]]
    params = dict(ngram_size=300, max_name_length=2000, lsh_bands=64, lsh_rows=1)
    a, b, scores, unique, _ = _lowlevel.candidate_pairs_lists(names, **params)
    assert a, "long names share n-grams of 300 bytes"
    _, parts_unique = prepared_unique(names, 2, max_name_length=2000)
    assert parts_unique == unique
    lsh = {k: params[k] for k in ("ngram_size", "lsh_bands", "lsh_rows")}
    assert kept_pairs(unique, 2, 3, threshold=0.0, **lsh) == list(zip(a, b))


def routed_pairs(unique, parts, groups, *, threshold, seed=0, ngram_size=3, lsh_bands=32,
                 lsh_rows=4, arrow=False):
    """(a, b, score) of every pair kept by prefix routing: names routed part by
    part, each group scored on its own, every group's pairs listed."""
    terms, counts = kernels.document_frequencies(unique, ngram_size=ngram_size)
    vocabulary = dict(terms=terms, counts=counts, unique_count=len(unique), ngram_size=ngram_size,
                      min_score=threshold)
    uids = np.arange(len(unique), dtype=np.int64)
    routed = [[] for _ in range(groups)]
    for chunk_ids in split(uids, parts):
        rows, to, _, bounded = kernels.prefix_routes(
            column([unique[u] for u in chunk_ids], arrow), groups=groups, **vocabulary)
        assert bounded
        rows, to = np.frombuffer(rows, np.uint32), np.frombuffer(to, np.uint32)
        for row, group in zip(rows.tolist(), to.tolist()):
            routed[group].append(int(chunk_ids[row]))
    found = []
    for group, members in enumerate(routed):
        # Local ids follow the unique ids, as _parts.score_routed numbers them.
        members = sorted(members)
        assert len(members) == len(set(members)), "a name reaches a group once"
        a, b, score = kernels.score_routed(
            column([unique[u] for u in members], arrow), seed=seed, lsh_bands=lsh_bands,
            lsh_rows=lsh_rows, group=group, groups=groups, **vocabulary)
        found += [(members[x], members[y], s) for x, y, s in zip(
            np.frombuffer(a, np.uint32).tolist(), np.frombuffer(b, np.uint32).tolist(),
            np.frombuffer(score, np.float32).tolist())]
    return found


# Names that stress the routing: families of near-variants (long shared
# prefixes of common terms), names that strip to one text ("ab c", "a bc"),
# names shorter than an n-gram, names of one repeated letter, and names
# made only of terms that every name holds.
ADVERSARIAL = ["ab c", "a bc", "abc", "ab", "a", "aaaa", "aaaaa", "aaaaaaaa", "zzzz zzzz",
               "acme", "acme acme", "acme co", "acme corp", "acme corp.", "the acme corp"]


@pytest.mark.parametrize(
    "params",
    [
        dict(threshold=0.85),
        dict(threshold=0.5, seed=7),
        dict(threshold=0.05),
        dict(threshold=1.0),
        dict(threshold=0.6, ngram_size=1, lsh_bands=16, lsh_rows=2),
        dict(threshold=0.7, ngram_size=5, seed=3),
    ],
    ids=lambda p: ",".join(f"{k}={v}" for k, v in p.items()),
)
@pytest.mark.parametrize("groups", [1, 3, 16])
def test_prefix_routed_groups_give_the_pairs_and_scores_of_candidate_pairs_lists(
        mixed_names, params, groups):
    names = mixed_names + ADVERSARIAL
    params = dict(params)
    threshold = params.pop("threshold")
    a, b, scores, unique, _ = _lowlevel.candidate_pairs_lists(names, min_score=threshold,
                                                              **params)
    found = routed_pairs(unique, 3, groups, threshold=threshold, **params)
    assert len({(x, y) for x, y, _ in found}) == len(found), "each pair kept in one group"
    assert sorted(found) == list(zip(a, b, scores))


@pytest.mark.parametrize("arrow", [False, True], ids=["lists", "arrow"])
def test_prefix_routing_keeps_pairs_whose_score_equals_the_threshold(mixed_names, arrow):
    """At a threshold equal to scores that pairs reach exactly, a prefix cut
    or a bound drawn without its rounding allowance would lose those pairs."""
    a, b, scores, unique, _ = _lowlevel.candidate_pairs_lists(mixed_names, min_score=0.5)
    for threshold in sorted(set(scores))[::max(1, len(set(scores)) // 5)]:
        at = sum(s == threshold for s in scores)
        expected = [p for p in zip(a, b, scores) if p[2] >= threshold]
        got = sorted(routed_pairs(unique, 2, 7, threshold=threshold, arrow=arrow))
        assert got == expected and at >= 1


def test_prefix_routes_send_each_name_to_few_groups_at_a_high_threshold(mixed_names):
    """What the routing is for: at 0.85 a name reaches a few groups, not one
    per band, and a term that only one name holds routes nothing."""
    _, unique = prepared_unique(mixed_names, 1)
    terms, counts = kernels.document_frequencies(unique)
    common = dict(terms=terms, counts=counts, unique_count=len(unique), groups=64)
    rows, _, prefix_terms, bounded = kernels.prefix_routes(unique, min_score=0.85, **common)
    low_rows, _, low_terms, _ = kernels.prefix_routes(unique, min_score=0.3, **common)
    copies = len(rows) // 4
    assert bounded and copies <= prefix_terms < low_terms
    assert copies <= 4 * len(unique) and copies < len(low_rows) // 4
    alone = kernels.prefix_routes(["qqqxxx"], terms=b"qqqqqxqxxxxx", counts=struct.pack(
        "4I", 1, 1, 1, 1), unique_count=1, min_score=0.5, groups=2)
    assert alone == (b"", b"", 0, True)


def no_names_scored(**params):
    return kernels.score_buckets([], buckets=b"", terms=b"", counts=b"", unique_count=1, **params)


def no_names_routed(**params):
    return kernels.score_routed([], terms=b"", counts=b"", unique_count=1, group=0, groups=1,
                                **params)


@pytest.mark.parametrize(
    "kernel, function, params",
    [
        (lambda **p: kernels.band_keys(["abc"], **p), "cluster_lists", dict(lsh_rows=0)),
        (lambda **p: kernels.band_keys(["abc"], **p), "cluster_lists", dict(lsh_bands=65537)),
        (lambda **p: kernels.band_keys(["abc"], **p), "cluster_lists", dict(ngram_size=0)),
        (lambda **p: kernels.document_frequencies(["abc"], **p), "pairwise_cosines_lists",
         dict(ngram_size=0)),
        (no_names_scored, "candidate_pairs_lists", dict(min_score=1.5)),
        (no_names_scored, "candidate_pairs_lists", dict(min_score=float("nan"))),
        (no_names_routed, "candidate_pairs_lists", dict(min_score=1.5)),
        (no_names_routed, "candidate_pairs_lists", dict(min_score=float("nan"))),
        (lambda **p: no_names_routed(min_score=0.5, **p), "cluster_lists", dict(ngram_size=0)),
        (lambda **p: no_names_routed(min_score=0.5, **p), "cluster_lists", dict(lsh_rows=0)),
    ],
)
def test_kernel_parameter_checks_are_those_of_lowlevel(kernel, function, params):
    with pytest.raises(ValueError) as expected:
        getattr(_lowlevel, function)(["abc"], **params)
    with pytest.raises(ValueError) as got:
        kernel(**params)
    assert str(got.value) == str(expected.value)


def test_prepare_names_matches_normalize_lists_and_keeps_positions():
    names = ["Acme Inc.", None, "", "ACME INC", "Société Générale S.A."]
    assert kernels.prepare_names(names) == [
        None if n is None or not _lowlevel.normalize(n) else _lowlevel.normalize(n) for n in names
    ]


def score(names, buckets=(), terms=b"", counts=(), unique_count=2):
    return kernels.score_buckets(
        names,
        buckets=struct.pack(f"{len(buckets)}I", *buckets),
        terms=terms,
        counts=struct.pack(f"{len(counts)}I", *counts),
        unique_count=unique_count,
    )


NO_ID = 0xFFFFFFFF


def route(names=("abc",), **given):
    params = dict(terms=b"abc", counts=struct.pack("I", 1), unique_count=1, min_score=0.5,
                  groups=2)
    params.update(given)
    return kernels.prefix_routes(list(names), **{k: v for k, v in params.items()
                                                 if v is not None})


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: score(["a", "b"], [0, 1]), "the last bucket is not closed"),
        (lambda: score(["a", "b"], [0, NO_ID]), "every bucket must hold two or more ids"),
        (lambda: score(["a", "b"], [1, 0, NO_ID]), "bucket ids must be ascending and distinct"),
        (lambda: score(["a", "b"], [0, 5, NO_ID]), "bucket id beyond the names"),
        (lambda: score(["abc"], [], b"abcabc", [1, 1], 1), "terms must be ascending and distinct"),
        (lambda: score(["abc"], [], b"abc", [2], 1),
         "every count must lie between 1 and unique_count"),
        (lambda: score(["abc"], [], b"ab", [1], 1),
         "terms must hold ngram_size bytes for each of the counts"),
        # 4 counts of 2**62 bytes would be 2**64 bytes: a product that wraps to 0.
        (lambda: kernels.score_buckets(["abc"], buckets=b"", terms=b"", unique_count=1,
                                       counts=struct.pack("4I", 1, 1, 1, 1), ngram_size=2**62),
         "terms must hold ngram_size bytes for each of the counts"),
        (lambda: score(["a", "b", "c"], [], unique_count=2), "more names than unique_count"),
        (lambda: kernels.score_buckets(["abc"], buckets=b"\0", terms=b"", counts=b"",
                                       unique_count=1), "buckets must hold whole 4-byte values"),
        (lambda: kernels.score_buckets(["abc"], terms=b"", counts=b"", unique_count=1),
         "buckets is required"),
        (lambda: route(min_score=0.0), "min_score must be above 0 for prefix routing"),
        (lambda: route(groups=0), "groups must lie in 1 .. 2\\*\\*32 - 2"),
        (lambda: route(names=["a", "b", "c"]), "more names than unique_count"),
        (lambda: route(counts=b""), "terms must hold ngram_size bytes for each of the counts"),
        (lambda: route(groups=None), "groups is required"),
        (lambda: kernels.score_routed(["abc"], terms=b"abc", counts=struct.pack("I", 1),
                                      unique_count=1, min_score=0.5, group=3, groups=3),
         "group must be below groups"),
        (lambda: kernels.cluster_edges(["a", "b"], edges=struct.pack("2I", 0, 2)),
         "edge id beyond the names"),
        (lambda: kernels.cluster_edges(["a", "b"], edges=struct.pack("I", 0)),
         "edges must hold pairs of ids"),
    ],
)
def test_malformed_kernel_input_is_a_value_error(call, message):
    with pytest.raises(ValueError, match=message):
        call()


@pytest.mark.parametrize("arrow", [False, True], ids=["lists", "arrow"])
def test_cluster_edges_splits_a_long_path_around_its_hub(arrow):
    names = ["a", "b", "m", "y", "z"]
    edges = struct.pack("8I", 0, 1, 1, 2, 2, 3, 3, 4)
    ids, canonical, flagged = kernels.cluster_edges(column(names, arrow), edges=edges,
                                                    arrow=arrow)
    assert struct.unpack("5I", ids) == (0, 0, 0, 0, 1)
    assert (_parts._column(canonical).to_pylist() if arrow else canonical) == ["b", "z"]
    assert struct.unpack("2I", flagged) == (0, 1)


def test_prepare_names_gives_an_arrow_column_of_what_it_gives_as_a_list():
    import pyarrow as pa

    names = ["Acme Inc.", None, "", "ACME INC", "Société Générale S.A.", "  ,  "] * 3
    for given in (pa.array(names), pa.array(names, pa.large_string()),
                  pa.chunked_array([names[:5], names[5:]])):
        got = _parts.prepare_names(given, max_name_length=12)
        assert got.type == pa.string()
        assert got.to_pylist() == kernels.prepare_names(names, max_name_length=12)


def test_kernel_failures_are_the_internal_errors_of_lowlevel(InternalError, capsys):
    """A caller running both paths catches one class: a kernel's internal
    failure is raised as _lowlevel.InternalError, not as a class of its own."""
    with pytest.raises(BaseException) as info:
        kernels.prepare_names(["x"], aliases=growing_aliases())
    assert type(info.value) is InternalError is _lowlevel.InternalError
    assert "dictionary changed size during iteration" in capsys.readouterr().err


def test_kernels_module_surface():
    assert sorted(kernels.__all__) == sorted(
        ["prepare_names", "band_keys", "document_frequencies", "score_buckets", "prefix_routes",
         "score_routed", "cluster_edges"])
    assert _lowlevel.__all__ == ["normalize", "normalize_lists", "cluster_lists",
                                 "candidate_pairs_lists", "pairwise_cosines_lists"]


def test_kernels_convert_every_argument_before_checking_any():
    # As in _lowlevel: a bad type or range later in the signature wins over a
    # value that converts but fails its check.
    with pytest.raises(OverflowError):
        kernels.band_keys(["abc"], ngram_size=0, lsh_bands=-1)
    with pytest.raises(OverflowError):
        _lowlevel.cluster_lists(["abc"], ngram_size=0, lsh_bands=-1)
