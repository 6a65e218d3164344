"""Arrow columns as names: every producer the test extras install (pyarrow,
polars, pandas on pyarrow) gives exactly the results of the equivalent list,
with nulls as None; other Arrow types, bad bytes and broken producers give
the errors a list would get, or name the fault."""

import csv
import gc
import weakref

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

import _lowlevel
from conftest import DATA


def _sample():
    with open(DATA / "orgnames.csv", encoding="utf-8", newline="") as f:
        real = [row["name"] for row, _ in zip(csv.DictReader(f), range(400))]
    made = [
        "Acme Inc.", "ACME Corporation", "Acme Incorporated", "Société Générale S.A.",
        "Societe Generalle", "Deutsche Bahn AG", "Deutsche Bahn Aktiengesellschaft",
        "", "x", "Ab", "株式会社トヨタ", "Globex International Holdings Ltd " * 4,
    ]
    names = real + made
    # Nulls scattered over the column, some next to each other, one first.
    for i in (0, 3, 4, 97, 250, 251, len(names) - 1):
        names[i] = None
    return names


NAMES = _sample()
PRESENT = [n for n in NAMES if n is not None]


def chunked(names, cuts, type=pa.string()):
    bounds = [0, *cuts, len(names)]
    return pa.chunked_array([names[a:b] for a, b in zip(bounds, bounds[1:])], type=type)


# (id, the column, the list it stands for)
PRODUCERS = [
    ("pyarrow-string", lambda n: pa.array(n, pa.string()), lambda n: n),
    ("pyarrow-large_string", lambda n: pa.array(n, pa.large_string()), lambda n: n),
    ("pyarrow-string_view", lambda n: pa.array(n, pa.string_view()), lambda n: n),
    ("pyarrow-slice", lambda n: pa.array(n).slice(5, 300), lambda n: n[5:305]),
    ("pyarrow-string_view-slice", lambda n: pa.array(n, pa.string_view()).slice(3, 200),
     lambda n: n[3:203]),
    ("pyarrow-chunked", lambda n: chunked(n, [1, 1, 100, 251]), lambda n: n),
    ("pyarrow-chunked-large", lambda n: chunked(n, [50], pa.large_string()), lambda n: n),
    ("pyarrow-chunked-sliced-chunks",
     lambda n: pa.chunked_array([pa.array(n[:200]).slice(7, 100), pa.array(n[200:]).slice(1)]),
     lambda n: n[7:107] + n[201:]),
    ("pyarrow-chunked-no-chunks", lambda n: pa.chunked_array([], pa.string()), lambda n: []),
    ("pyarrow-empty", lambda n: pa.array([], pa.string()), lambda n: []),
    ("pyarrow-all-null", lambda n: pa.array([None] * 5, pa.string()), lambda n: [None] * 5),
    ("pyarrow-null-type", lambda n: pa.array([None] * 3), lambda n: [None] * 3),
    ("pyarrow-table-one-column", lambda n: pa.table({"name": n}), lambda n: n),
    ("pyarrow-table-slice", lambda n: pa.table({"name": n}).slice(10, 50), lambda n: n[10:60]),
    ("polars", lambda n: pl.Series("name", n), lambda n: n),
    ("polars-slice", lambda n: pl.Series("name", n).slice(2, 100), lambda n: n[2:102]),
    ("polars-chunked",
     lambda n: pl.concat([pl.Series(n[:100]), pl.Series(n[100:])], rechunk=False),
     lambda n: n),
    ("polars-empty", lambda n: pl.Series("name", [], dtype=pl.String), lambda n: []),
    ("polars-frame-one-column", lambda n: pl.DataFrame({"name": n}), lambda n: n),
    ("pandas-str", lambda n: pd.Series(n, dtype="str"), lambda n: n),
    ("pandas-string-pyarrow", lambda n: pd.Series(n, dtype="string[pyarrow]"), lambda n: n),
    ("pandas-object-nan",
     lambda n: pd.Series([float("nan") if x is None else x for x in n], dtype=object),
     lambda n: n),
    ("pandas-slice", lambda n: pd.Series(n, dtype="str").iloc[20:120], lambda n: n[20:120]),
    ("pandas-empty", lambda n: pd.Series([], dtype="str"), lambda n: []),
]


@pytest.fixture(params=PRODUCERS, ids=[p[0] for p in PRODUCERS])
def column(request):
    _, make, as_list = request.param
    return make(NAMES), as_list(NAMES)


def test_normalize_lists_matches_the_list(column):
    obj, names = column
    assert _lowlevel.normalize_lists(obj) == _lowlevel.normalize_lists(names)


def test_cluster_lists_matches_the_list(column):
    obj, names = column
    for kwargs in ({"threshold": 0.5}, {"threshold": 0.7, "n_threads": 1, "return_canonical": False}):
        result = _lowlevel.cluster_lists(obj, **kwargs)
        assert result == _lowlevel.cluster_lists(names, **kwargs)
        assert all(type(part) is list for part in result)


def test_candidate_pairs_lists_matches_the_list(column):
    obj, names = column
    assert _lowlevel.candidate_pairs_lists(obj) == _lowlevel.candidate_pairs_lists(names)


@pytest.mark.parametrize("make", [
    lambda n: pa.array(n), lambda n: pa.array(n, pa.string_view()), lambda n: pl.Series(n),
    lambda n: pd.Series(n, dtype="str"),
], ids=["pyarrow", "pyarrow-string_view", "polars", "pandas"])
def test_pairwise_cosines_lists_matches_the_list(make):
    names = PRESENT[:40]
    assert _lowlevel.pairwise_cosines_lists(make(names)) == _lowlevel.pairwise_cosines_lists(names)


@pytest.mark.parametrize("obj", [
    pa.array(["a", None]), pa.chunked_array([["a", "b"], [None]]), pl.Series(["a", None]),
    pd.Series(["a", None], dtype="str"), pa.array([None], pa.null()),
], ids=["pyarrow", "pyarrow-chunked", "polars", "pandas", "null-type"])
def test_a_null_where_none_is_refused_gets_the_error_of_none(obj):
    with pytest.raises(TypeError) as from_list:
        _lowlevel.pairwise_cosines_lists(["a", None])
    with pytest.raises(TypeError) as from_arrow:
        _lowlevel.pairwise_cosines_lists(obj)
    assert str(from_arrow.value) == str(from_list.value)


# (id, column, the type its error names)
WRONG_TYPES = [
    ("int64", pa.array([1, 2]), "'int64'"),
    ("double", pa.array([1.5, None]), "'double'"),
    ("bool", pa.array([True]), "'bool'"),
    ("binary", pa.array([b"a"]), "'binary'"),
    ("large_binary", pa.array([b"a"], pa.large_binary()), "'large_binary'"),
    ("timestamp", pa.array([0], pa.timestamp("ms", tz="UTC")), "'timestamp[ms, tz=UTC]'"),
    ("decimal", pa.array([1], pa.decimal128(5, 2)), "'decimal128(5,2)'"),
    ("list", pa.array([["a"]]), "'list<item: string>'"),
    ("dictionary", pa.array(["a", "b", "a"]).dictionary_encode(),
     "'dictionary<values=string, indices=int32>'"),
    ("struct-two-columns", pa.table({"a": ["x"], "b": [1]}),
     "'struct<a: string, b: int64>'; pass a single column"),
    ("struct-of-ints", pa.table({"a": [1]}), "'struct<a: int64>'"),
    ("polars-categorical", pl.Series(["a", "b"], dtype=pl.Categorical), "dictionary<values="),
    ("polars-int", pl.Series([1, 2]), "'int64'"),
    ("pandas-float-nan", pd.Series([float("nan"), 1.0]), "'double'"),
    ("pandas-category", pd.Series(["a", "b"], dtype="category"), "dictionary<values="),
]


@pytest.mark.parametrize("obj, fragment", [w[1:] for w in WRONG_TYPES],
                         ids=[w[0] for w in WRONG_TYPES])
@pytest.mark.parametrize("function", ["normalize_lists", "cluster_lists",
                                      "candidate_pairs_lists", "pairwise_cosines_lists"])
def test_other_arrow_types_are_type_errors_naming_the_type(function, obj, fragment):
    with pytest.raises(TypeError) as raised:
        getattr(_lowlevel, function)(obj)
    message = str(raised.value)
    assert message.startswith("argument 'names': expected an Arrow array of strings "
                              "(string, large_string or string_view), got Arrow type ")
    assert fragment in message


def string_array(offsets, data, nulls=()):
    """A string array made from raw buffers, which pyarrow does not check."""
    validity = pa.array([i not in nulls for i in range(len(offsets) - 1)]).buffers()[1]
    return pa.Array.from_buffers(pa.string(), len(offsets) - 1,
                                 [validity, pa.array(offsets, pa.int32()).buffers()[1],
                                  pa.py_buffer(data)])


@pytest.mark.parametrize("binary, string", [
    (pa.binary(), pa.string()), (pa.large_binary(), pa.large_string()),
    (pa.binary_view(), pa.string_view()),
], ids=["string", "large_string", "string_view"])
@pytest.mark.parametrize("bad", [b"a\xffbc", b"a long name with one bad byte \xff in it",
                                 b"\xed\xa0\x80 encoded surrogate"],
                         ids=["short", "long", "surrogate"])
def test_invalid_utf8_gets_the_error_of_a_bad_str(binary, string, bad):
    obj = pa.array([b"ok", None, bad], binary).view(string)
    as_str = bad.decode("utf-8", "surrogateescape")
    with pytest.raises(UnicodeEncodeError) as from_list:
        _lowlevel.normalize_lists(["ok", None, as_str])
    with pytest.raises(UnicodeEncodeError) as from_arrow:
        _lowlevel.normalize_lists(obj)
    assert str(from_arrow.value) == str(from_list.value)


def test_invalid_bytes_under_a_null_are_not_read():
    obj = string_array([0, 2, 4], b"ok\xff\xff", nulls={1})
    assert _lowlevel.normalize_lists(obj) == ["ok", None]


def test_decreasing_offsets_are_a_value_error():
    obj = string_array([0, 5, 3, 5], b"acme.")
    with pytest.raises(ValueError, match=r"^argument 'names': invalid Arrow data: the offsets "
                                         r"of a string array decrease at position 1$"):
        _lowlevel.normalize_lists(obj)


class Exporter:
    """A column whose capsule methods say what a test tells them to."""

    def __init__(self, stream=None, array=None):
        if stream is not None:
            self.__class__ = type("StreamExporter", (Exporter,), {"__arrow_c_stream__": stream})
        if array is not None:
            self.__class__ = type("ArrayExporter", (Exporter,), {"__arrow_c_array__": array})


def raise_lookup(self, requested_schema=None):
    raise LookupError("no column here")


@pytest.mark.parametrize("obj, error, match", [
    (Exporter(stream=lambda self, requested_schema=None: 42), TypeError,
     r"^argument 'names': expected __arrow_c_stream__\(\) to return a PyCapsule named "
     r"'arrow_array_stream', got 'int'$"),
    (Exporter(stream=lambda self, requested_schema=None: pa.array(["a"]).__arrow_c_array__()[0]),
     TypeError, r"got 'PyCapsule'$"),
    (Exporter(array=lambda self, requested_schema=None: ("a", "b", "c")), TypeError,
     r"^argument 'names': expected __arrow_c_array__\(\) to return a tuple of PyCapsules named "
     r"'arrow_schema' and 'arrow_array', got 'tuple'$"),
    (Exporter(array=lambda self, requested_schema=None: pa.array(["a"]).__arrow_c_array__()[::-1]),
     TypeError, r"got 'PyCapsule'$"),
    (Exporter(stream=raise_lookup), LookupError, r"^no column here$"),
], ids=["stream-not-capsule", "stream-wrong-capsule", "array-not-pair", "array-swapped",
        "producer-raises"])
def test_broken_exporters(obj, error, match):
    with pytest.raises(error, match=match):
        _lowlevel.normalize_lists(obj)


def test_arrow_c_array_alone_is_enough():
    arr = pa.array(NAMES)
    obj = Exporter(array=lambda self, requested_schema=None: arr.__arrow_c_array__())
    assert _lowlevel.cluster_lists(obj) == _lowlevel.cluster_lists(NAMES)


class ListWithArrow(list):
    def __arrow_c_stream__(self, requested_schema=None):
        return pa.chunked_array([["from arrow"]]).__arrow_c_stream__()


class OnlySequence:
    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


def test_only_exact_lists_and_tuples_skip_the_capsule_protocol():
    assert _lowlevel.normalize_lists(ListWithArrow(["from list"])) == ["from arrow"]
    assert _lowlevel.normalize_lists(["from list"]) == ["from list"]
    assert _lowlevel.normalize_lists(("from tuple",)) == ["from tuple"]


@pytest.mark.parametrize("obj, message", [
    (OnlySequence(["a", 1.5]), "argument 'names': expected a string or None, got 'float'"),
    (pd.Index(["a", 2]), "argument 'names': expected a string or None, got 'int'"),
], ids=["sequence", "pandas-index"])
def test_sequences_without_the_protocol_keep_the_list_texts(obj, message):
    with pytest.raises(TypeError) as raised:
        _lowlevel.normalize_lists(obj)
    assert str(raised.value) == message


def reader_of(batches, schema):
    """A stream whose producer holds a generator: once both the reader and the
    stream exported from it are released, the generator goes, and the returned
    finalizer says so."""
    def generate():
        yield from batches
    generator = generate()
    released = weakref.finalize(generator, lambda: None)
    reader = pa.RecordBatchReader.from_batches(schema, generator)
    del generator
    return reader, released


def batch(values, type=pa.string()):
    return pa.record_batch([pa.array(values, type)], names=["name"])


def failing_batches():
    yield batch(["Acme Inc", None])
    raise RuntimeError("the source went away")


@pytest.mark.parametrize("batches, type, call, error", [
    ([batch(["Acme Inc", None]), batch(["Beta GmbH"])], pa.string(),
     _lowlevel.normalize_lists, None),
    ([batch([1, 2], pa.int64())], pa.int64(), _lowlevel.normalize_lists, TypeError),
    ([batch(["a", "b"]), batch(["c", None])], pa.string(), _lowlevel.pairwise_cosines_lists,
     TypeError),
    ([batch(["Acme"]), pa.record_batch([string_array([0, 1], b"\xff")], names=["name"])],
     pa.string(), _lowlevel.cluster_lists, UnicodeEncodeError),
    ([batch(["Acme"]), pa.record_batch([string_array([0, 2, 1], b"ab")], names=["name"])],
     pa.string(), _lowlevel.cluster_lists, ValueError),
], ids=["read", "wrong-type", "null-refused", "bad-utf8-second-chunk", "bad-offsets"])
def test_every_stream_is_released_on_success_and_failure(batches, type, call, error):
    schema = pa.schema([("name", type)])
    reader, released = reader_of(batches, schema)
    if error is None:
        assert call(reader) == call(["Acme Inc", None, "Beta GmbH"])
    else:
        with pytest.raises(error):
            call(reader)
    del reader
    gc.collect()
    assert released.alive is False


def test_a_failing_stream_is_an_os_error_and_released():
    generator = failing_batches()
    released = weakref.finalize(generator, lambda: None)
    reader = pa.RecordBatchReader.from_batches(pa.schema([("name", pa.string())]), generator)
    del generator
    with pytest.raises(OSError, match="the source went away"):
        _lowlevel.normalize_lists(reader)
    del reader
    gc.collect()
    assert released.alive is False


def test_results_are_python_lists():
    normalized = _lowlevel.normalize_lists(pa.array(["Acme Inc", None]))
    pairs = _lowlevel.candidate_pairs_lists(pa.array(["Acme Inc", "Acme", "Acme Co"]))
    assert type(normalized) is list
    assert all(type(part) is list for part in pairs)


# Missing values as pandas and NumPy write them, in every column that is not a
# list or a tuple: each counts as None.
WITH_MARKERS = ["Acme Inc", None, "ACME Corp.", float("nan"), "Zeta Systems", pd.NA,
                "Zeta Systems AG", pd.NaT, np.nan, "Beta"]
AS_NONE = [x if isinstance(x, str) else None for x in WITH_MARKERS]


class NotWalked(OnlySequence):
    """A sequence of names that refuses to be read element by element."""

    def __getitem__(self, i):
        raise AssertionError("read element by element")


class ArrowArrayOnly(NotWalked):
    """A column that offers its data only through pyarrow's __arrow_array__ protocol."""

    def __arrow_array__(self, type=None):
        return pa.array(self.items, type=type)


class ProtocolOnItsArray(NotWalked):
    """Like a pandas-2 Series of an Arrow-backed dtype: the protocol sits on its .array."""

    @property
    def array(self):
        return ArrowArrayOnly(self.items)


# (id, the column made from WITH_MARKERS)
MARKED_COLUMNS = [
    ("pandas-object", lambda m: pd.Series(m, dtype=object)),
    ("pandas-object-values", lambda m: pd.Series(m, dtype=object).values),
    ("pandas-object-array", lambda m: pd.Series(m, dtype=object).array),
    ("pandas-str", lambda m: pd.Series(m, dtype="str")),
    ("pandas-str-values", lambda m: pd.Series(m, dtype="str").values),
    ("pandas-string-pyarrow", lambda m: pd.Series(m, dtype="string[pyarrow]")),
    ("pandas-string-pyarrow-array", lambda m: pd.Series(m, dtype="string[pyarrow]").array),
    ("pandas-string-python", lambda m: pd.Series(m, dtype="string[python]")),
    ("pandas-index", lambda m: pd.Index(m, dtype=object)),
    ("numpy-object", lambda m: np.array(m, dtype=object)),
    ("sequence", lambda m: OnlySequence(m)),
    ("arrow-array-only", lambda m: ArrowArrayOnly([x if isinstance(x, str) else None for x in m])),
    ("protocol-on-its-array",
     lambda m: ProtocolOnItsArray([x if isinstance(x, str) else None for x in m])),
]


@pytest.mark.parametrize("make", [c[1] for c in MARKED_COLUMNS], ids=[c[0] for c in MARKED_COLUMNS])
def test_missing_value_markers_in_columns_count_as_none(make):
    """NaN and pd.NA in a pandas-2 Series, or in any column's .values or .array, used to
    raise TypeError."""
    column = make(WITH_MARKERS)
    assert _lowlevel.normalize_lists(column) == _lowlevel.normalize_lists(AS_NONE)
    assert _lowlevel.cluster_lists(column, threshold=0.5) == _lowlevel.cluster_lists(
        AS_NONE, threshold=0.5)
    with pytest.raises(TypeError) as from_list:
        _lowlevel.pairwise_cosines_lists(AS_NONE)
    with pytest.raises(TypeError) as from_column:
        _lowlevel.pairwise_cosines_lists(column)
    assert str(from_column.value) == str(from_list.value)


class NamesList(list):
    pass


@pytest.mark.parametrize("names, type_name", [
    (["Acme", float("nan")], "float"), (("Acme", pd.NA), "NAType"), (["Acme", pd.NaT], "NaTType"),
    (NamesList(["Acme", np.nan]), "float"),
], ids=["list-nan", "tuple-na", "list-nat", "list-subclass-nan"])
def test_lists_and_tuples_take_no_missing_markers(names, type_name):
    with pytest.raises(TypeError) as raised:
        _lowlevel.normalize_lists(names)
    assert str(raised.value) == f"argument 'names': expected a string or None, got '{type_name}'"


def test_what_arrow_array_returns_must_export_arrow_data():
    class Wrong(ArrowArrayOnly):
        def __arrow_array__(self, type=None):
            return ["Acme"]

    with pytest.raises(TypeError, match=r"^argument 'names': expected __arrow_array__\(\) to "
                                        r"return an object exporting Arrow data .*, got 'list'$"):
        _lowlevel.normalize_lists(Wrong([]))


def test_a_reader_read_before_is_an_error_not_an_empty_result():
    """A one-shot reader passed a second time used to give empty results."""
    schema = pa.schema([("name", pa.string())])
    reader = pa.RecordBatchReader.from_batches(schema, [batch(["Acme Inc", None])])
    assert _lowlevel.normalize_lists(reader) == ["acme", None]
    for call in (_lowlevel.normalize_lists, _lowlevel.cluster_lists):
        with pytest.raises(ValueError, match=r"^argument 'names': this Arrow stream was already "
                                             r"read by an earlier call and has nothing left; "):
            call(reader)
    # An empty reader gives nothing either time, and so does its second stream.
    empty = pa.RecordBatchReader.from_batches(schema, [])
    assert _lowlevel.normalize_lists(empty) == [] and _lowlevel.normalize_lists(empty) == []
    # Columns and tables export a fresh stream every time.
    for column in (pa.table({"name": ["Acme"]}), pa.chunked_array([["Acme"]]),
                   pl.Series(["Acme"])):
        assert _lowlevel.normalize_lists(column) == _lowlevel.normalize_lists(column) == ["acme"]
