"""lowlevel_match: the matching index against its reference definition,
candidate_pairs_lists on the master plus one query; save/load and the
loader's handling of bad files; result order, k and the Arrow export."""

import csv
import json
import random
import signal
import struct
import subprocess
import sys
import threading
import time

import pytest

import _lowlevel
from conftest import DATA
from lowlevel_match import MatchIndex

pairs = _lowlevel.candidate_pairs_lists


@pytest.fixture(scope="module")
def real_names():
    with open(DATA / "orgnames.csv", encoding="utf-8", newline="") as f:
        return [r["name"] for r in csv.DictReader(f)]


def edit(rng: random.Random, name: str) -> str:
    """A near variant: a legal form, a case change, a dropped, doubled or
    swapped character."""
    kind = rng.randrange(5)
    if kind == 0:
        return name + rng.choice([" Ltd", " Inc.", " GmbH", " & Co"])
    if kind == 1:
        return name.upper()
    if len(name) < 3:
        return name + "x"
    i = rng.randrange(1, len(name) - 1)
    if kind == 2:
        return name[:i] + name[i + 1 :]
    if kind == 3:
        return name[:i] + name[i] + name[i:]
    return name[: i - 1] + name[i] + name[i - 1] + name[i + 1 :]


def draw_master(rng: random.Random, real: list, size: int) -> list:
    """Real names, families of edited names, exact repeats and names that
    prepare to nothing."""
    names = rng.sample(real, size // 2)
    for base in rng.sample(names, size // 6):
        names += [edit(rng, base) for _ in range(rng.randrange(1, 4))]
    names += rng.sample(names, size // 10)
    names += [None, "", "   ", "Ltd", "!!!", "ab"]
    rng.shuffle(names)
    return names


def draw_queries(rng: random.Random, real: list, master: list, size: int) -> list:
    present = [m for m in master if m]
    queries = [rng.choice(present) for _ in range(size // 4)]
    queries += [edit(rng, rng.choice(present)) for _ in range(size // 2)]
    queries += rng.sample(real, size // 4)
    queries += [None, "", "Inc.", "a"]
    rng.shuffle(queries)
    return queries


def reference(master, query, threshold, params):
    """The rows of one query by definition: its identical master entries, then
    the pairs candidate_pairs_lists finds on master + [query]."""
    a, b, s, _, original_to_unique = pairs(list(master) + [query], min_score=threshold, **params)
    own = original_to_unique[-1]
    if own is None:
        return []
    positions: dict = {}
    for i, u in enumerate(original_to_unique[:-1]):
        positions.setdefault(u, []).append(i)
    rows = [(m, 1.0, True) for m in positions.get(own, [])]
    for x, y, score in zip(a, b, s):
        if own in (x, y):
            other = y if x == own else x
            rows += [(m, score, False) for m in positions.get(other, [])]
    rows.sort(key=lambda r: (-r[1], r[0]))
    return rows


def rows_by_query(result, count):
    out = [[] for _ in range(count)]
    for q, m, s, i in zip(result.query, result.master, result.score, result.identical):
        out[q].append((m, s, i))
    return out


PARAMS = [
    {},
    {"seed": 7, "ngram_size": 2, "lsh_bands": 16, "lsh_rows": 2},
    {"seed": 3, "ngram_size": 4, "lsh_bands": 8, "lsh_rows": 1, "aliases": "drawn"},
    {"ngram_size": 1, "lsh_bands": 4, "lsh_rows": 3},
    {"seed": 11, "ngram_size": 9, "lsh_bands": 24, "lsh_rows": 1, "max_name_length": 14},
]


@pytest.mark.parametrize("params", PARAMS, ids=range(len(PARAMS)))
def test_matches_equal_the_reference_definition(real_names, params):
    rng = random.Random(len(str(params)))
    master = draw_master(rng, real_names, 160)
    queries = draw_queries(rng, real_names, master, 40)
    if params.get("aliases") == "drawn":
        # Aliases that rewrite master names and queries, onto a master name
        # and onto a name of their own.
        a, b, c, d = rng.sample([m for m in master if m], 4)
        params = {**params, "aliases": {a: [b, c], "Zeta Holdings": [d, "Omega"]}}
        queries += [b, c.lower(), d, "Omega", "Zeta Holdings"]
    index = MatchIndex(master, **params)
    assert len(index) == len(master)
    # Thresholds equal to exact pair scores of the query: the boundary cases.
    for threshold in (0.0, 0.85):
        got = rows_by_query(index.match(queries, threshold=threshold), len(queries))
        for q, query in enumerate(queries):
            assert got[q] == reference(master, query, threshold, params), (query, threshold)
    for query in queries:
        # A pair may score a rounding step above 1, which is no valid threshold.
        scores = sorted({s for _, s, i in reference(master, query, 0.0, params) if not i and s <= 1})
        for threshold in scores[-2:]:
            got = rows_by_query(index.match([query], threshold=threshold), 1)[0]
            assert got == reference(master, query, threshold, params), (query, threshold)


def float32_above(x: float) -> float:
    """The next float32 value above x (a float32 value >= 0)."""
    (bits,) = struct.unpack("<I", struct.pack("<f", x))
    return struct.unpack("<f", struct.pack("<I", bits + 1))[0]


@pytest.mark.parametrize("seed, suffixes", [(5, (" 7q9z", " 8x5k")), (9, (" & Sons", " Trading"))])
def test_thresholds_at_scores_where_the_pruning_bound_is_tight(real_names, seed, suffixes):
    # A master name whose terms are a subset of the query's, with the same
    # counts, is weighed with the query's idf on each of them: its vector is
    # the query's on those terms, scaled, so its score is the norm of the
    # query's weights there, which is exactly what candidates are ruled out
    # by. A bound without its rounding allowance drops such a pair when the
    # threshold is its own score. The query equal to a master name ("+ 7q9z")
    # runs the same bound under the master's own model. Candidates meet the
    # term filter first, whose sum is that same norm when none of the query's
    # other terms hits the filter by chance (most of these pairs): there the
    # filter's bound equals the threshold too. One float32 step above the
    # score the pair must go, and the reference says so.
    rng = random.Random(seed)
    bases = [n for n in rng.sample(real_names, 40) if n and len(n) > 12][:12]
    master = rng.sample(real_names, 150) + bases + [b + suffixes[0] for b in bases]
    queries = [b + suffix for suffix in suffixes for b in bases]
    index = MatchIndex(master)
    tight = 0
    for query in queries:
        rows = reference(master, query, 0.0, {})
        scores = sorted({s for _, s, i in rows if not i and s <= 1})
        tight += any(master[m] in bases and not i for m, _, i in rows)
        for threshold in scores + [float32_above(s) for s in scores if s < 1]:
            got = rows_by_query(index.match([query], threshold=threshold), 1)[0]
            assert got == reference(master, query, threshold, {}), (query, threshold)
    assert tight >= len(queries) // 2


@pytest.mark.parametrize(
    "master, query",
    [
        ([], "Acme"),                        # empty master
        ([None, "", "Ltd"], "Acme"),         # master of names that prepare to nothing
        (["Acme", "ACME"], "acme"),          # one unique name: identical only
        (["Acme", "Globex"], "Acme Inc"),    # two unique names, q among them: no pair
        (["Acme", "Acmex"], "Acmey"),        # two unique names plus q: three, scored
        (["Acme", "Acmex", "Acmey"], None),  # absent query
        (["Acme", "Acmex", "Acmey"], "Inc"), # query that prepares to nothing
        (["ab", "a b", "ba"], "ab"),         # names without n-grams share every band
    ],
)
def test_corners_follow_candidate_pairs_lists(master, query):
    got = rows_by_query(MatchIndex(master).match([query], threshold=0.0), 1)[0]
    assert got == reference(master, query, 0.0, {})


def test_row_order_and_k(real_names):
    rng = random.Random(1)
    master = draw_master(rng, real_names, 120)
    queries = draw_queries(rng, real_names, master, 30)
    index = MatchIndex(master, lsh_bands=16, lsh_rows=2)
    full = index.match(queries, threshold=0.0)
    keys = list(zip(full.query, [-s for s in full.score], full.master))
    assert keys == sorted(keys) and len(set(keys)) == len(keys)
    assert any(n > 2 for n in map(len, rows_by_query(full, len(queries))))
    for k in (0, 1, 2):
        cut = index.match(queries, threshold=0.0, k=k)
        assert rows_by_query(cut, len(queries)) == [r[:k] for r in rows_by_query(full, len(queries))]


def test_results_do_not_depend_on_threads_or_batch(real_names):
    rng = random.Random(2)
    master = draw_master(rng, real_names, 200)
    queries = draw_queries(rng, real_names, master, 200)
    index = MatchIndex(master, n_threads=1)
    assert MatchIndex(master, n_threads=2).match(queries).to_dict() == index.match(queries).to_dict()
    expected = index.match(queries, threshold=0.5, n_threads=1).to_dict()
    assert index.match(queries, threshold=0.5, n_threads=2).to_dict() == expected
    alone = [rows_by_query(index.match([q], threshold=0.5), 1)[0] for q in queries]
    assert rows_by_query(index.match(queries, threshold=0.5), len(queries)) == alone
    # One index serving several threads at once.
    results = [None] * 4

    def run(slot):
        results[slot] = index.match(queries, threshold=0.5).to_dict()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [expected] * 4


def test_repeated_queries_and_large_batches_match_as_each_query_alone(real_names):
    # A batch matches each distinct prepared name once and gives its rows to
    # every query that prepares to it (equal texts, and texts that differ in
    # case or spacing); a batch holding more bytes than the alphabet has
    # 3-grams signs its names with a table of n-gram values. Families of a
    # few dozen edits of one name give their name more band entries than a
    # query sorts; those queries are checked against the definition too.
    rng = random.Random(4)
    bases = rng.sample([n for n in real_names if len(n) > 20], 3)
    master = draw_master(rng, real_names, 200) + [edit(rng, b) for b in bases for _ in range(40)]
    queries = draw_queries(rng, real_names, master, 400) + bases
    repeats = rng.sample([q for q in queries if q], 200)
    batch = queries + repeats + [q.upper() for q in repeats] + [f"  {q} " for q in repeats]
    batch += rng.sample(real_names, 7000)
    rng.shuffle(batch)
    assert sum(len(q) for q in set(batch) if q) > 2 * 36**3
    index = MatchIndex(master)
    alone = [rows_by_query(index.match([q], threshold=0.5), 1)[0] for q in batch]
    assert sum(map(bool, alone)) > 600
    for k in (None, 1):
        got = rows_by_query(index.match(batch, threshold=0.5, k=k), len(batch))
        assert got == [rows[:k] for rows in alone]
    for base in bases:
        assert alone[batch.index(base)] == reference(master, base, 0.5, {}), base


def test_columns_from_arrow_pandas_and_numpy(real_names):
    pa = pytest.importorskip("pyarrow")
    pd = pytest.importorskip("pandas")
    np = pytest.importorskip("numpy")
    rng = random.Random(3)
    master = draw_master(rng, real_names, 80)
    queries = draw_queries(rng, real_names, master, 20)
    expected = MatchIndex(master).match(queries, threshold=0.3).to_dict()
    for wrap in (pa.array, pd.Series, lambda x: np.array(x, dtype=object)):
        assert MatchIndex(wrap(master)).match(wrap(queries), threshold=0.3).to_dict() == expected


def test_clusters_are_reported_and_exported(real_names):
    pa = pytest.importorskip("pyarrow")
    rng = random.Random(4)
    master = draw_master(rng, real_names, 100)
    queries = draw_queries(rng, real_names, master, 30)
    cluster_ids, canonical, _ = _lowlevel.cluster_lists(master)
    index = MatchIndex(master, cluster_ids=cluster_ids, canonical=canonical)
    result = index.match(queries, threshold=0.5)
    assert result.cluster_id == [cluster_ids[m] for m in result.master]
    assert result.canonical == [canonical[m] for m in result.master]
    assert pa.table(result).to_pydict() == result.to_dict()
    plain = MatchIndex(master).match(queries, threshold=0.5)
    assert pa.table(plain).column_names == ["query", "master", "score", "identical"]
    assert pa.table(plain).to_pydict() == plain.to_dict()
    assert pa.table(MatchIndex(master).match([])).num_rows == 0
    # The Arrow path that Spark tasks take gives the same table, types included.
    for source, k in ((index, None), (index, 2), (MatchIndex(master), None)):
        lists = pa.table(source.match(queries, threshold=0.5, k=k))
        assert pa.table(source._match_arrow(queries, threshold=0.5, k=k)).equals(lists)
    with pytest.raises(ValueError, match="given together"):
        MatchIndex(master, cluster_ids=cluster_ids)
    with pytest.raises(ValueError, match="one entry per master name"):
        MatchIndex(master, cluster_ids=cluster_ids[1:], canonical=canonical[1:])


@pytest.mark.parametrize(
    "kwargs",
    [{"ngram_size": 0}, {"lsh_bands": 0}, {"lsh_rows": 0}, {"lsh_bands": 70000, "lsh_rows": 2}],
)
def test_parameters_are_validated_as_cluster_lists_does(kwargs):
    with pytest.raises(ValueError) as expected:
        _lowlevel.cluster_lists(["a"], **kwargs)
    with pytest.raises(ValueError) as got:
        MatchIndex(["a"], **kwargs)
    assert str(got.value) == str(expected.value)


def test_threshold_is_validated_as_cluster_lists_does():
    index = MatchIndex(["a"])
    for bad in (1.5, -0.1, float("nan")):
        with pytest.raises(ValueError) as expected:
            _lowlevel.cluster_lists(["a"], threshold=bad)
        with pytest.raises(ValueError) as got:
            index.match(["a"], threshold=bad)
        assert str(got.value) == str(expected.value)


def test_native_part_is_an_abi3_module_that_checks_its_index_argument():
    import _lowlevel_match

    assert _lowlevel_match.__file__.endswith(".abi3.so")
    with pytest.raises(TypeError, match="native match index"):
        _lowlevel_match.match(object(), queries=[])


# --- save and load --------------------------------------------------------------

HEADER = struct.Struct("<8sII11Q")
SECTIONS = 23


def section_table(data: bytes) -> list:
    return [struct.unpack_from("<QQ", data, HEADER.size + 16 * s) for s in range(SECTIONS)]


@pytest.fixture(scope="module")
def saved(tmp_path_factory, real_names):
    rng = random.Random(6)
    master = draw_master(rng, real_names, 120)
    queries = draw_queries(rng, real_names, master, 40)
    cluster_ids, canonical, _ = _lowlevel.cluster_lists(master, seed=5)
    index = MatchIndex(master, seed=5, aliases={"Acme": ["acme corp"]},
                       cluster_ids=cluster_ids, canonical=canonical)
    path = tmp_path_factory.mktemp("index") / "master.idx"
    index.save(path)
    return index, path, queries


def test_save_and_load_round_trip(saved, tmp_path):
    index, path, queries = saved
    loaded = MatchIndex.load(path)
    assert len(loaded) == len(index) and loaded.parameters == index.parameters
    assert loaded.has_clusters
    assert loaded.match(queries, threshold=0.0).to_dict() == index.match(queries, threshold=0.0).to_dict()
    again = tmp_path / "again.idx"
    loaded.save(again)
    assert again.read_bytes() == path.read_bytes()
    assert [p.name for p in tmp_path.iterdir()] == ["again.idx"]  # no temporary file left


@pytest.mark.parametrize("master", [[], [None, "", "Ltd"], ["Acme"]], ids=["empty", "nothing", "one"])
def test_degenerate_masters_round_trip(tmp_path, master):
    index = MatchIndex(master)
    index.save(tmp_path / "small.idx")
    loaded = MatchIndex.load(tmp_path / "small.idx")
    assert len(loaded) == len(master)
    queries = ["Acme", "acme inc", None, ""]
    assert loaded.match(queries, threshold=0.0).to_dict() == index.match(queries, threshold=0.0).to_dict()


def bad_files(data: bytes):
    """(name, bytes) of damaged copies of a saved index."""
    cuts = {0, 7, 8, 16, HEADER.size, HEADER.size + 16 * SECTIONS, len(data) - 8, len(data) - 1}
    for offset, length in section_table(data):
        cuts |= {offset, offset + length}
    for cut in sorted(c for c in cuts if 0 < c < len(data)):
        yield f"truncated at {cut}", data[:cut]
    for at in sorted({8, 20, 40, 60, HEADER.size + 5} | {o for o, _ in section_table(data)}):
        if at < len(data):
            flipped = bytearray(data)
            flipped[at] ^= 0x40
            yield f"byte {at} flipped", bytes(flipped)
    yield "checksum flipped", data[:-1] + bytes([data[-1] ^ 1])
    yield "trailing bytes", data + b"\0" * 8
    yield "wrong magic", b"PK\x03\x04" + data[4:]


def test_damaged_files_are_rejected(saved, tmp_path):
    _, path, _ = saved
    data = path.read_bytes()
    for name, damaged in bad_files(data):
        target = tmp_path / "bad.idx"
        target.write_bytes(damaged)
        with pytest.raises(ValueError, match="not a valid match index file"):
            MatchIndex.load(target)
            pytest.fail(name)


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda p, data: p.write_bytes(b""), "empty"),
        (lambda p, data: p.write_bytes(data[:8] + struct.pack("<I", 2) + data[12:]), "newer version"),
        (lambda p, data: p.write_bytes(b"\x89LLMATCH"), "truncated"),
        (lambda p, data: p.write_bytes(b"hello world" * 100), "magic"),
        (lambda p, data: p.mkdir(), "directory"),
    ],
    ids=["zero length", "future version", "magic only", "foreign", "directory"],
)
def test_bad_files_give_clear_errors(saved, tmp_path, make, message):
    _, path, _ = saved
    target = tmp_path / "bad.idx"
    make(target, path.read_bytes())
    with pytest.raises(ValueError, match=message):
        MatchIndex.load(target)


def test_io_failures_are_oserrors(saved, tmp_path):
    index, _, _ = saved
    with pytest.raises(FileNotFoundError):
        MatchIndex.load(tmp_path / "missing.idx")
    with pytest.raises(FileNotFoundError):
        index.save(tmp_path / "no such dir" / "x.idx")


# --- Ctrl-C ----------------------------------------------------------------------

INTERRUPTED_MATCH = r"""
import json, time
from lowlevel_match import MatchIndex
words = ["acme", "globex", "initech", "umbrella", "stark", "wayne", "hooli", "vandelay"]
names = [f"{words[i % 8]} {words[i // 8 % 8]} {i} holdings ltd" for i in range(20_000)]
# One row per band: every query shares a band with most of the master, so
# the batch takes minutes.
index = MatchIndex(names, lsh_bands=32, lsh_rows=1)
print("calling", flush=True)
start = time.monotonic()
try:
    index.match(names, threshold=0.0)
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "interrupted"
print(json.dumps({"outcome": outcome, "seconds": time.monotonic() - start}), flush=True)
"""


def test_sigint_stops_a_long_match():
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_MATCH], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "calling\n"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    result = json.loads(out.strip().splitlines()[-1])
    assert result["outcome"] == "interrupted" and result["seconds"] < 5.5
