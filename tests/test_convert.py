"""Argument conversion and validation of the five functions."""

import math

import pytest

import _lowlevel

cluster = _lowlevel.cluster_lists
pairs = _lowlevel.candidate_pairs_lists
pairwise = _lowlevel.pairwise_cosines_lists


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Floaty:
    def __float__(self):
        return 0.25


def names_gen():
    yield "a"


TYPE_ERRORS = [
    # (call, prefix, text fragment)
    (lambda: cluster("Acme"), "argument 'names': ", "str"),
    (lambda: _lowlevel.normalize_lists("Acme"), "argument 'names': ", "str"),
    (lambda: cluster(names_gen()), "argument 'names': ", "generator"),
    (lambda: cluster({"a": 1}), "argument 'names': ", "dict"),
    (lambda: cluster({"a", "b"}), "argument 'names': ", "set"),
    (lambda: cluster(["a", 3]), "argument 'names': ", "int"),
    (lambda: pairs([b"a"]), "argument 'names': ", "bytes"),
    (lambda: pairwise(["a", None]), "argument 'names': ", "NoneType"),
    (lambda: _lowlevel.normalize(None), "argument 'name': ", "NoneType"),
    (lambda: _lowlevel.normalize(b"x"), "argument 'name': ", "bytes"),
    (lambda: cluster(["a"], threshold="0.5"), "argument 'threshold': ", "str"),
    (lambda: pairs(["a"], min_score=None), "argument 'min_score': ", "NoneType"),
    (lambda: cluster(["a"], seed=3.0), "argument 'seed': ", "float"),
    (lambda: cluster(["a"], seed=None), "argument 'seed': ", "NoneType"),
    (lambda: pairs(["a"], ngram_size="3"), "argument 'ngram_size': ", "str"),
    (lambda: pairwise(["a"], ngram_size=2.5), "argument 'ngram_size': ", "float"),
    (lambda: cluster(["a"], n_threads=1.0), "argument 'n_threads': ", "float"),
    (lambda: cluster(["a"], aliases=[("a", ["b"])]), "argument 'aliases': ", "list"),
    (lambda: cluster(["a"], aliases={"a": "b"}), "argument 'aliases': ", "str"),
    (lambda: cluster(["a"], aliases={"a": 5}), "argument 'aliases': ", "int"),
    (lambda: cluster(["a"], aliases={"a": ["b", None]}), "argument 'aliases': ", "NoneType"),
    (lambda: cluster(["a"], aliases={1: ["b"]}), "argument 'aliases': ", "int"),
    (lambda: cluster(["a"], return_canonical=1), "argument 'return_canonical': ", "int"),
    (lambda: cluster(["a"], return_canonical=None), "argument 'return_canonical': ", "NoneType"),
]


@pytest.mark.parametrize("call, prefix, fragment", TYPE_ERRORS)
def test_type_errors_name_the_argument(call, prefix, fragment):
    with pytest.raises(TypeError) as info:
        call()
    message = str(info.value)
    assert message.startswith(prefix)
    assert fragment in message


def test_type_error_wrapping_keeps_the_cause():
    class Bad:
        def __index__(self):
            try:
                raise KeyError("inner")
            except KeyError as e:
                raise TypeError("bad index") from e

    with pytest.raises(TypeError) as info:
        cluster(["a"], seed=Bad())
    assert str(info.value) == "argument 'seed': bad index"
    assert isinstance(info.value.__cause__, KeyError)


@pytest.mark.parametrize(
    "call, exception",
    [
        (lambda: cluster(["a"], seed=-1), OverflowError),
        (lambda: cluster(["a"], seed=2**64), OverflowError),
        (lambda: pairs(["a"], lsh_rows=-5), OverflowError),
        (lambda: cluster(["a"], n_threads=-1), OverflowError),
        (lambda: cluster(["a"], seed=Index(-1)), OverflowError),
        (lambda: cluster(["\ud800"]), UnicodeEncodeError),
        (lambda: _lowlevel.normalize("a\udfffb"), UnicodeEncodeError),
        (lambda: cluster(["a"], threshold=10**400), OverflowError),
    ],
)
def test_other_conversion_errors_pass_unchanged(call, exception):
    with pytest.raises(exception) as info:
        call()
    assert not str(info.value).startswith("argument '")


def test_errors_raised_while_iterating_names_propagate():
    class Exploding:
        def __len__(self):
            return 3

        def __getitem__(self, i):
            if i == 1:
                raise KeyError("boom")
            return "a"

    with pytest.raises(KeyError):
        cluster(Exploding())


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: cluster(["a"], threshold=1.5), "threshold must be in [0.0, 1.0], got 1.5"),
        (lambda: cluster(["a"], threshold=2), "threshold must be in [0.0, 1.0], got 2"),
        (lambda: cluster(["a"], threshold=-0.1), "threshold must be in [0.0, 1.0], got -0.1"),
        (lambda: cluster(["a"], threshold=math.nan), "threshold must be in [0.0, 1.0], got NaN"),
        (lambda: cluster(["a"], threshold=math.inf), "threshold must be in [0.0, 1.0], got inf"),
        (lambda: cluster(["a"], threshold=-math.inf), "threshold must be in [0.0, 1.0], got -inf"),
        (lambda: cluster(["a"], threshold=1e20),
         "threshold must be in [0.0, 1.0], got 100000000000000000000"),
        (lambda: cluster(["a"], threshold=1e300), "threshold must be in [0.0, 1.0], got inf"),
        (lambda: pairs(["a"], min_score=1.0000001), "min_score must be in [0.0, 1.0], got 1.0000001"),
        (lambda: pairs(["a"], min_score=-2.5), "min_score must be in [0.0, 1.0], got -2.5"),
        (lambda: cluster(["a"], ngram_size=0), "ngram_size must be >= 1"),
        (lambda: cluster(["a"], ngram_size=0, threshold=5),
         "threshold must be in [0.0, 1.0], got 5"),
        (lambda: cluster(["a"], lsh_rows=0), "lsh_bands and lsh_rows must both be >= 1"),
        (lambda: cluster(["a"], lsh_bands=0), "lsh_bands and lsh_rows must both be >= 1"),
        (lambda: pairs(["a"], lsh_bands=0), "ngram_size, lsh_bands, lsh_rows must all be >= 1"),
        (lambda: pairs(["a"], ngram_size=0), "ngram_size, lsh_bands, lsh_rows must all be >= 1"),
        (lambda: pairwise(["a"], ngram_size=0), "ngram_size must be >= 1"),
        (lambda: cluster(["a"], lsh_bands=2**63, lsh_rows=4),
         "lsh_bands * lsh_rows must be at most 65536, got 9223372036854775808 * 4"),
        (lambda: pairs(["a"], lsh_bands=65537), "lsh_bands * lsh_rows must be at most 65536, got 65537 * 4"),
    ],
)
def test_validation_errors(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


def test_all_conversions_precede_validation():
    with pytest.raises(OverflowError):
        cluster(["a"], threshold=5, seed=-1)
    with pytest.raises(TypeError, match="argument 'aliases'"):
        pairs(["a"], min_score=7, aliases=3)


@pytest.mark.parametrize(
    "kwargs",
    [
        {"threshold": 1.00000001},  # rounds to 1.0 in single precision
        {"threshold": 0},
        {"threshold": Floaty()},
        {"threshold": Index(1)},
        {"seed": True},
        {"seed": Index(7)},
        {"seed": 2**64 - 1},
        {"hub_radius_max": 0, "diameter_check_min_size": 0, "max_name_length": 0},
        {"n_threads": None},
        {"n_threads": 0},
        {"aliases": None},
        {"aliases": {}},
        {"aliases": {"Acme": ("Acme Corp", "ACME")}},
        {"return_canonical": False},
    ],
)
def test_accepted_values(kwargs):
    ids, canonical, flagged = cluster(["Acme", "Acme Corp", None], **kwargs)
    assert len(ids) == 3 and ids[2] is None


# Names chosen so that each parameter below changes the result: "abab" and
# "ababab" score 0.99999994 (just under 1.0); with one band of one row the
# candidate pairs of the northwind names depend on the seed.
JUST_UNDER_ONE = ["abab", "ababab", "xyzxyz", None]
SEED_SENSITIVE = ["northwind traders", "northwind trading", "southwind traders",
                  "north wind tradings", "northwind trade house", "westwind traders",
                  "northwood traders", None]
ALIASED = ["Acme", "Zeta Holdings", None, "Beta"]


def one_band_pairs(**kwargs):
    return pairs(SEED_SENSITIVE, lsh_bands=1, lsh_rows=1, **kwargs)


@pytest.mark.parametrize(
    "call, given, same_as, differs_from",
    [
        (lambda **k: cluster(JUST_UNDER_ONE, **k),
         {"threshold": 1.00000001}, {"threshold": 1.0}, {"threshold": 0.99999994}),
        (lambda **k: cluster(JUST_UNDER_ONE, **k),
         {"threshold": Index(1)}, {"threshold": 1.0}, {"threshold": 0.99999994}),
        (lambda **k: pairs(JUST_UNDER_ONE, **k),
         {"min_score": Floaty()}, {"min_score": 0.25}, {"min_score": 1.0}),
        (one_band_pairs, {"seed": True}, {"seed": 1}, {"seed": 0}),
        (one_band_pairs, {"seed": Index(7)}, {"seed": 7}, {"seed": 0}),
        (one_band_pairs, {"seed": 2**64 - 1}, {"seed": Index(2**64 - 1)}, {"seed": 2**64 - 2}),
        (lambda **k: cluster(ALIASED, **k), {"aliases": {"Acme": ("Zeta Holdings", "Beta")}},
         {"aliases": {"Acme": ["Zeta Holdings", "Beta"]}}, {"aliases": None}),
    ],
    ids=["threshold-rounds-to-1", "threshold-index", "min_score-float", "seed-bool",
         "seed-index", "seed-max", "aliases-tuple"],
)
def test_accepted_values_act_as_their_plain_equivalents(call, given, same_as, differs_from):
    """An accepted spelling of a value must act as that value, on inputs where
    the value changes the result."""
    got = call(**given)
    assert got == call(**same_as)
    assert got != call(**differs_from)


def test_tuple_and_sequence_subclasses_accepted():
    class Names(list):
        pass

    class Name(str):
        pass

    assert _lowlevel.normalize_lists(("Acme Inc", None)) == ["acme", None]
    assert _lowlevel.normalize_lists(Names([Name("Acme Inc")])) == ["acme"]
    assert _lowlevel.normalize(Name("Acme Inc")) == "acme"


def test_numpy_bool_accepted_for_return_canonical():
    np = pytest.importorskip("numpy")
    _, canonical, _ = cluster(["Acme"], return_canonical=np.bool_(False))
    assert canonical == []
    _, canonical, _ = cluster(["Acme"], return_canonical=np.bool_(True))
    assert canonical == ["acme"]


def test_dict_subclass_aliases_use_the_dicts_own_entries():
    class Aliases(dict):
        def items(self):
            raise AssertionError("not consulted")

    ids, canonical, _ = cluster(["Acme Corp", "Foo"], aliases=Aliases({"Foo": ["Acme Corp"]}))
    assert canonical == ["foo", "foo"]


def test_aliases_mutated_during_conversion_is_an_internal_error(InternalError, capsys):
    class Shrinking:
        def __init__(self, target):
            self.target = target

        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i == 0:
                del self.target["b"]
                return "v"
            raise IndexError(i)

    aliases = {"a": None, "b": ["x"]}
    aliases["a"] = Shrinking(aliases)
    with pytest.raises(InternalError) as info:
        cluster(["x"], aliases=aliases)
    assert str(info.value) == "dictionary changed size during iteration"
    assert "dictionary changed size during iteration" in capsys.readouterr().err


def test_strings_with_nul_keep_their_bytes():
    assert _lowlevel.normalize("Acme\x00Widgets") == "acme widgets"
    _, _, _, unique, _ = pairs(["ab\x00cd"], ngram_size=1)
    assert unique == ["ab cd"]
