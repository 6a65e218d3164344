"""candidate_pairs_lists, pairwise_cosines_lists and cluster_lists end to end."""

import csv
import math
import random
import struct

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _lowlevel
from conftest import DATA

pairs = _lowlevel.candidate_pairs_lists
pairwise = _lowlevel.pairwise_cosines_lists
cluster = _lowlevel.cluster_lists


def f32(x: float) -> float:
    return struct.unpack("<f", struct.pack("<f", x))[0]


@pytest.fixture(scope="module")
def real_names():
    with open(DATA / "orgnames.csv", encoding="utf-8", newline="") as f:
        rows = list(csv.DictReader(f))
    rng = random.Random(5)
    sample = rng.sample(rows, 4000)
    names = [r["name"] for r in sample]
    # Some exact repeats and absent entries, as real lists have.
    names += names[:300]
    names[::97] = [None] * len(names[::97])
    rng.shuffle(names)
    return names


# --- shapes of empty and degenerate inputs ------------------------------------

def test_empty_inputs():
    assert pairs([]) == ([], [], [], [], [])
    assert pairwise([]) == ([], [], [])
    assert cluster([]) == ([], [], [])
    assert cluster([], return_canonical=False) == ([], [], [])


def test_only_absent_or_empty_names():
    assert pairs([None, None, "!!!"]) == ([], [], [], [], [None, None, None])
    assert cluster([None, None]) == ([None, None], [None, None], [])
    assert cluster([None, None], return_canonical=False) == ([None, None], [], [])


def test_fewer_than_three_unique_names_give_no_pairs():
    a, b, s, unique, mapping = pairs(["Acme Inc", "ACME", "Acme Ltd.", "Acmee"])
    assert (a, b, s) == ([], [], [])
    assert unique == ["acme", "acmee"]
    assert mapping == [0, 0, 0, 1]


def test_equal_normalized_names_share_an_index_in_first_occurrence_order():
    _, _, _, unique, mapping = pairs(["Zeta GmbH", None, "Alpha", "ZETA", "alpha corp", ""])
    assert unique == ["zeta", "alpha"]
    assert mapping == [0, None, 1, 0, 1, None]


@pytest.mark.parametrize("n_threads", [None, 1, 3])
def test_deduplication_matches_first_occurrence_reference(real_names, n_threads):
    """Many repeats spread over the whole list, so equal names fall in
    different parallel slices, and enough names to deduplicate in shards."""
    rng = random.Random(n_threads or 0)
    names = real_names + [rng.choice(real_names) for _ in range(40000)]
    normalized = _lowlevel.normalize_lists(names)
    expected_unique, expected_mapping, index = [], [], {}
    for text in normalized:
        if not text:
            expected_mapping.append(None)
            continue
        if text not in index:
            index[text] = len(expected_unique)
            expected_unique.append(text)
        expected_mapping.append(index[text])
    *_, unique, mapping = pairs(names, min_score=1.0, n_threads=n_threads)
    assert unique == expected_unique
    assert mapping == expected_mapping


# --- preparation: truncation and aliases ---------------------------------------

@pytest.mark.parametrize(
    "raw, max_len, expected",
    [
        ("x" * 300, 256, "x" * 256),
        ("a" * 255 + "é" + "b", 256, "a" * 255),  # byte 256 is inside 'é'
        ("a" * 254 + "é" + "b", 256, "a" * 254 + "e"),
        ("Acme Widgets", 4, "acme"),
        ("Acme Widgets", 0, None),
        ("日本", 4, None),  # cut before the second character, then folded to a space
    ],
)
def test_truncation_at_character_boundary(raw, max_len, expected):
    _, _, _, unique, mapping = pairs([raw], max_name_length=max_len)
    if expected is None:
        assert (unique, mapping) == ([], [None])
    else:
        assert (unique, mapping) == ([expected], [0])


@pytest.mark.parametrize(
    "names, aliases, expected_unique",
    [
        # whole-name match only
        (["Big Blue", "Big Blue Services"], {"IBM": ["Big Blue"]}, ["ibm", "big blue svc"]),
        # the variant is normalized before matching; the canonical is not entered as a key
        (["BIG-BLUE inc", "IBM"], {"IBM": ["bigblue"]}, ["ibm"]),
        # a variant claimed twice goes to the byte-wise greater raw key, whatever the dict order
        (["Acme"], {"Zed": ["acme"], "Able": ["acme"]}, ["zed"]),
        (["Acme"], {"Able": ["acme"], "Zed": ["acme"]}, ["zed"]),
        (["Acme"], {"zed": ["acme"], "Zed Corp": ["acme"]}, ["zed"]),
        (["Acme"], {"Zedd": ["acme"], "Zed": ["acme"]}, ["zedd"]),  # a proper prefix sorts first
        # empty canonical or empty variant: no effect
        (["Acme", "Inc"], {"!!!": ["Acme"], "Foo": ["...", "Inc"]}, ["acme", "foo"]),
    ],
)
def test_aliases(names, aliases, expected_unique):
    _, _, _, unique, _ = pairs(names, aliases=aliases)
    assert unique == expected_unique


def test_alias_canonical_replaces_whole_name_beyond_max_length():
    _, _, _, unique, _ = pairs(["Acme", "Acme Corp Intl"], max_name_length=8,
                               aliases={"Acme Worldwide Holdings": ["acme"]})
    assert unique == ["acme worldwide hldg", "acme cor"]


# --- candidate pairs --------------------------------------------------------------

def test_candidate_pairs_sorted_unique_and_scored(real_names):
    a, b, s, unique, mapping = pairs(real_names)
    got = list(zip(a, b))
    assert got == sorted(set(got))
    assert all(x < y < len(unique) for x, y in got)
    assert all(0.0 <= v <= 1.0000001 and f32(v) == v for v in s)
    assert len(mapping) == len(real_names)


def families(count, seed=8):
    """Names in large families that share most words but few distinguishing
    ones, the shape whose pairs are ruled out without a full dot product."""
    rng = random.Random(seed)
    words = ["".join(rng.choice("bcdfghklmnprstvz") + rng.choice("aeiou") for _ in range(3))
             for _ in range(60)]
    suffixes = ["district of {} schools division deped", "{} regional electric cooperative inc",
                "municipality of {} public library"]
    return [f"{rng.choice(words)} {rng.choice(['north', 'south', 'east', 'west', 'i', 'ii'])} "
            + rng.choice(suffixes).format(rng.choice(words)) for _ in range(count)]


@pytest.mark.parametrize("source", ["real", "families"])
def test_min_score_filters_the_same_pairs(real_names, source):
    names = real_names if source == "real" else families(1200)
    a, b, s, *_ = pairs(names)
    for minimum in (0.3, 0.5, 0.7, f32(0.85), 1.0):
        fa, fb, fs, *_ = pairs(names, min_score=minimum)
        expected = [(x, y, v) for x, y, v in zip(a, b, s) if v >= f32(minimum)]
        assert list(zip(fa, fb, fs)) == expected


def test_names_differing_only_in_spaces_are_candidates_scoring_one():
    a, b, s, unique, _ = pairs(["blue sky", "bluesky", "zzz top", "qqq"])
    scored = {(unique[x], unique[y]): v for x, y, v in zip(a, b, s)}
    assert scored[("blue sky", "bluesky")] == pytest.approx(1.0, abs=1e-6)


def test_short_names_are_all_candidates_of_each_other():
    a, b, s, unique, _ = pairs(["ab", "a b", "é", "xy"])
    assert unique == ["ab", "a b", "e", "xy"]
    # 'ab' and 'a b' have no trigram, like 'e' and 'xy': all six pairs, scoring 0.
    assert list(zip(a, b)) == [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]
    assert s == [0.0] * 6


@pytest.mark.parametrize("kwargs", [{"lsh_bands": 1, "lsh_rows": 128}, {"lsh_rows": 1},
                                    {"seed": 12345}, {"ngram_size": 2}, {"ngram_size": 9}])
def test_parameters_keep_the_invariants(real_names, kwargs):
    a, b, s, unique, _ = pairs(real_names[:1500], **kwargs)
    got = list(zip(a, b))
    assert got == sorted(set(got))
    if kwargs.get("lsh_rows") == 1:
        assert len(got) >= len(pairs(real_names[:1500])[0])


# --- pairwise cosines ---------------------------------------------------------------

def reference_pairwise(names, n):
    counts = []
    for name in names:
        t = name.replace(" ", "").encode()
        c = {}
        for i in range(len(t) - n + 1):
            c[t[i:i + n]] = c.get(t[i:i + n], 0) + 1
        counts.append(c)
    norms = []
    for c in counts:
        s = 0.0
        for v in c.values():
            s = f32(s + f32(float(v) * float(v)))
        norms.append(f32(math.sqrt(s)))
    out = []
    for x in range(len(names)):
        for y in range(x + 1, len(names)):
            dot = -0.0
            for g, v in counts[x].items():
                if g in counts[y]:
                    dot = f32(dot + f32(float(counts[y][g]) * float(v)))
            d = f32(norms[y] * norms[x])
            out.append((x, y, f32(dot / d) if d > 0 else 0.0))
    return out


def test_pairwise_examples():
    assert pairwise(["only"]) == ([], [], [])
    a, b, s = pairwise(["Acme", "acme", "xy", "Acme"])
    assert a == [0, 0, 0, 1, 1, 2] and b == [1, 2, 3, 2, 3, 3]
    assert s[0] == f32(1 / f32(f32(math.sqrt(2)) * f32(math.sqrt(2))))  # only 'cme' shared
    assert s[1] == 0.0 and math.copysign(1, s[1]) == 1  # short name: +0.0
    assert s[2] == pytest.approx(1.0)
    assert s[3] == 0.0 and math.copysign(1, s[3]) == 1
    _, _, s = pairwise(["abcd", "wxyz"])
    assert s == [0.0] and math.copysign(1, s[0]) == -1  # no common n-gram: -0.0


def test_pairwise_matches_reference_on_real_names(real_names):
    names = [n for n in real_names[:60] if n is not None]
    for n in (1, 2, 3, 5):
        a, b, s = pairwise(names, ngram_size=n)
        got = list(zip(a, b, s))
        expected = reference_pairwise(names, n)
        assert [(x, y) for x, y, _ in got] == [(x, y) for x, y, _ in expected]
        assert [struct.pack("<d", v) for *_, v in got] == [struct.pack("<d", v) for *_, v in expected]


# --- clustering -----------------------------------------------------------------------

def test_cluster_basics():
    names = ["Acme Inc", "ACME", None, "Zeta Systems", "Acme", "!!!", "Beta Corp"]
    ids, canonical, flagged = cluster(names)
    assert ids[2] is None and canonical[2] is None and ids[5] is None and canonical[5] is None
    assert ids[0] == ids[1] == ids[4] and canonical[0] == canonical[1] == canonical[4] == "acme"
    # ids follow canonical order: acme < beta < zeta systems
    assert ids[0] == 0 and ids[6] == 1 and ids[3] == 2
    assert canonical[6] == "beta" and canonical[3] == "zeta systems"
    assert flagged == []
    ids2, canonical2, flagged2 = cluster(names, return_canonical=False)
    assert (ids2, canonical2, flagged2) == (ids, [], flagged)


def components_of(unique_count, edges):
    parent = list(range(unique_count))

    def find(x):
        while parent[x] != x:
            parent[x] = parent[parent[x]]
            x = parent[x]
        return x

    for x, y in edges:
        parent[find(x)] = find(y)
    return [find(i) for i in range(unique_count)]


@pytest.mark.parametrize("threshold", [0.5, 0.85])
def test_clusters_refine_the_threshold_graph(real_names, threshold):
    """Each cluster lies inside one connected component of the pairs that reach
    the threshold, and an unflagged cluster is a whole component."""
    a, b, s, unique, mapping = pairs(real_names, min_score=threshold)
    ids, canonical, flagged = cluster(real_names, threshold=threshold)
    roots = components_of(len(unique), zip(a, b))
    cluster_of_unique = {}
    for u, c in zip(mapping, ids):
        assert (u is None) == (c is None)
        if u is not None:
            assert cluster_of_unique.setdefault(u, c) == c
    by_cluster = {}
    for u, c in cluster_of_unique.items():
        by_cluster.setdefault(c, set()).add(u)
    by_root = {}
    for u, r in enumerate(roots):
        by_root.setdefault(r, set()).add(u)
    name_of = dict(zip(ids, canonical))
    for c, members in by_cluster.items():
        assert len({roots[u] for u in members}) == 1
        if c not in flagged:
            assert members == by_root[roots[next(iter(members))]]
        assert name_of[c] in {unique[u] for u in members}
    assert sorted(by_cluster) == list(range(len(by_cluster)))
    names_in_order = [name_of[c] for c in sorted(by_cluster)]
    assert names_in_order == sorted(names_in_order, key=lambda t: t.encode())


@pytest.mark.parametrize("function", ["cluster", "pairs"])
def test_thread_counts_give_identical_results(real_names, function):
    call = cluster if function == "cluster" else pairs
    kwargs = {"threshold": 0.6} if function == "cluster" else {}
    reference = call(real_names, **kwargs)
    for n_threads in (None, 0, 1, 8):
        assert call(real_names, n_threads=n_threads, **kwargs) == reference


def test_repeated_calls_are_identical_and_seed_matters(real_names):
    first = pairs(real_names[:2000])
    assert pairs(real_names[:2000]) == first
    other = pairs(real_names[:2000], seed=99)
    assert other[3] == first[3]
    assert (other[0], other[1]) != (first[0], first[1])


def first_seen_labels(labels):
    """The partition a labelling describes, numbered in order of first
    appearance, so that two labellings of one partition compare equal."""
    number = {}
    return [None if x is None else number.setdefault(x, len(number)) for x in labels]


# Names made of a few overlapping words, so that random lists hold many similar
# pairs, repeats and absent names.
WORDS = ["acme", "acne", "akme", "northwind", "north", "wind", "nordwind", "blue", "sky",
         "bluesky", "trading", "traders", "trade"]
NAME_LISTS = st.lists(
    st.one_of(st.none(), st.lists(st.sampled_from(WORDS), min_size=1, max_size=3).map(" ".join)),
    min_size=8, max_size=60, unique=True)
THRESHOLDS = st.floats(0.0, 1.0) | st.sampled_from([0.3, 0.5, 0.7])


@settings(max_examples=60, deadline=None)
@given(names=NAME_LISTS, threshold=THRESHOLDS)
def test_without_diameter_checks_clusters_are_the_components_of_the_kept_pairs(names, threshold):
    a, b, _, unique, mapping = pairs(names, min_score=threshold)
    ids, _, flagged = cluster(names, threshold=threshold, diameter_check_min_size=2**64 - 1)
    roots = components_of(len(unique), zip(a, b))
    assert flagged == []
    assert first_seen_labels(ids) == first_seen_labels(
        [None if u is None else roots[u] for u in mapping])


@settings(max_examples=30, deadline=None)
@given(names=NAME_LISTS, threshold=THRESHOLDS, n_threads=st.sampled_from([None, 0, 2, 3, 8]))
def test_n_threads_never_changes_a_result(names, threshold, n_threads):
    assert (cluster(names, threshold=threshold, n_threads=n_threads)
            == cluster(names, threshold=threshold, n_threads=1))
    assert (pairs(names, min_score=threshold, n_threads=n_threads)
            == pairs(names, min_score=threshold, n_threads=1))
