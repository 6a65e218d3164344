"""The defaults of the call parameters have one home, the engine's config.

_lowlevel_kernels.DEFAULTS exports them; every signature that shows a
default (the modules, the stub, the Spark wrapper, the match index) and the
README's parameter table must show that value, and a call that leaves a parameter
out must run with it.
"""
import ast
import csv
import importlib.machinery
import importlib.util
import inspect
import re
from pathlib import Path

import pytest

import _lowlevel
import _lowlevel_kernels as kernels
import _lowlevel_match
import lowlevel_spark
from lowlevel_match import MatchIndex

ROOT = Path(__file__).resolve().parent.parent
DEFAULTS = kernels.DEFAULTS


def load_stub():
    path = Path(_lowlevel.__file__).with_name("_lowlevel.pyi")
    loader = importlib.machinery.SourceFileLoader("_lowlevel_stub_defaults", str(path))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


STUB = load_stub()
MODULE_FUNCTIONS = ["cluster_lists", "candidate_pairs_lists", "pairwise_cosines_lists"]
SIGNED = (
    [getattr(_lowlevel, name) for name in MODULE_FUNCTIONS]
    + [getattr(STUB, name) for name in MODULE_FUNCTIONS]
    + [getattr(kernels, name) for name in
       ["prepare_names", "band_keys", "document_frequencies", "score_buckets", "prefix_routes",
        "score_routed", "cluster_edges"]]
    + [lowlevel_spark.cluster_spark]
    + [_lowlevel_match.build, _lowlevel_match.match, MatchIndex.__init__, MatchIndex.match]
)


def shown_defaults(function) -> dict:
    return {name: p.default for name, p in inspect.signature(function).parameters.items()
            if p.default is not inspect.Parameter.empty}


def test_defaults_are_the_engine_values():
    # The values themselves are fixed by the module's contract; this is the one
    # place a test states them, everything else is compared with DEFAULTS.
    assert dict(DEFAULTS) == {
        "threshold": 0.85, "min_score": 0.0, "seed": 0, "ngram_size": 3, "lsh_bands": 32,
        "lsh_rows": 4, "hub_radius_max": 2, "diameter_check_min_size": 5,
        "max_name_length": 256, "aliases": None, "n_threads": None, "return_canonical": True,
    }
    with pytest.raises(TypeError):
        DEFAULTS["seed"] = 1  # read-only: no caller changes what the next one reads


@pytest.mark.parametrize("function", SIGNED, ids=lambda f: f"{f.__module__}.{f.__qualname__}")
def test_every_signature_shows_the_engine_defaults(function):
    shown = {name: value for name, value in shown_defaults(function).items()
             if name in DEFAULTS}
    assert shown == {name: DEFAULTS[name] for name in shown}
    assert all(type(shown[name]) is type(DEFAULTS[name]) for name in shown)
    if function.__module__ == "_lowlevel":
        # Every defaulted parameter of the module has its engine default.
        assert set(shown) == set(shown_defaults(function))


def test_spark_wrapper_takes_every_parameter_of_cluster_lists_with_its_default():
    assert shown_defaults(_lowlevel.cluster_lists).items() <= shown_defaults(
        lowlevel_spark.cluster_spark).items()


def test_readme_parameter_table_shows_the_engine_defaults():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    rows = dict(re.findall(r"^\| `(\w+)` \| `([^`]*)` \|", readme, re.M))
    documented = {name: ast.literal_eval(text) for name, text in rows.items() if name in DEFAULTS}
    assert documented.keys() >= shown_defaults(_lowlevel.cluster_lists).keys()
    assert documented == {name: DEFAULTS[name] for name in documented}


@pytest.fixture(scope="module")
def names():
    with open(ROOT / "tests" / "data" / "orgnames.csv", newline="", encoding="utf-8") as f:
        return [row["name"] for _, row in zip(range(1500), csv.DictReader(f))] + [None]


@pytest.mark.parametrize("function", MODULE_FUNCTIONS)
def test_a_left_out_parameter_takes_the_engine_default(names, function):
    call = getattr(_lowlevel, function)
    given = {name: DEFAULTS[name] for name in shown_defaults(call)}
    if function == "pairwise_cosines_lists":
        names = [n for n in names[:60] if n is not None]
    assert call(names) == call(names, **given)
