"""The type stub installed with the module: where it lies, and that it tells the truth."""

import importlib.machinery
import importlib.util
import inspect
import json
import os
import shutil
import subprocess
import sys
import textwrap
import types
import typing
from pathlib import Path

import pytest

import _lowlevel

ROOT = Path(__file__).resolve().parent.parent
MODULE_FILE = Path(_lowlevel.__file__)
STUB = MODULE_FILE.with_name("_lowlevel.pyi")
MARKER = MODULE_FILE.with_name("_lowlevel") / "py.typed"


@pytest.fixture(scope="module")
def stub():
    """The installed stub, executed as a Python module: a stub is valid Python, so its
    signatures and annotations can be read with inspect and typing."""
    loader = importlib.machinery.SourceFileLoader("_lowlevel_stub", str(STUB))
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def test_stub_and_marker_are_installed_beside_the_module():
    assert STUB.is_file(), f"no stub beside {MODULE_FILE}"
    assert MARKER.is_file(), "type checkers ignore an installed stub without py.typed"
    # The marker directory must stay a bare marker: an __init__ in it would shadow the
    # extension module on import.
    assert sorted(p.name for p in MARKER.parent.iterdir()) == ["py.typed"]
    assert importlib.util.find_spec("_lowlevel").origin == str(MODULE_FILE)


def test_stub_declares_exactly_the_module_functions(stub):
    assert stub.__all__ == _lowlevel.__all__
    declared = {name for name, value in vars(stub).items()
                if inspect.isfunction(value) and not name.startswith("_")}
    assert declared == set(_lowlevel.__all__)


def test_stub_declares_the_other_attributes_as_they_are(stub):
    assert issubclass(stub.InternalError, BaseException)
    assert not issubclass(stub.InternalError, Exception)
    assert issubclass(_lowlevel.InternalError, BaseException)
    assert not issubclass(_lowlevel.InternalError, Exception)
    assert typing.get_type_hints(stub)["__version__"] is str
    assert type(_lowlevel.__version__) is str


def unannotated(signature: inspect.Signature) -> str:
    params = [p.replace(annotation=inspect.Parameter.empty) for p in signature.parameters.values()]
    return str(signature.replace(parameters=params, return_annotation=inspect.Signature.empty))


@pytest.mark.parametrize("name", _lowlevel.__all__)
def test_stub_signature_matches_text_signature(stub, name):
    stub_function = getattr(stub, name)
    assert unannotated(inspect.signature(stub_function)) == getattr(_lowlevel,
                                                                   name).__text_signature__
    doc = stub_function.__doc__
    assert doc and "\n" not in doc.strip(), "each stub function has a one-line doc"


def conforms(value, annotation) -> bool:
    """Whether a result has exactly the annotated shape (bool is no int, no subclasses)."""
    origin, args = typing.get_origin(annotation), typing.get_args(annotation)
    if origin is types.UnionType or origin is typing.Union:
        return any(conforms(value, arg) for arg in args)
    if origin is list:
        return type(value) is list and all(conforms(item, args[0]) for item in value)
    if origin is tuple:
        return (type(value) is tuple and len(value) == len(args)
                and all(conforms(item, arg) for item, arg in zip(value, args)))
    if annotation is None or annotation is type(None):
        return value is None
    return type(value) is annotation


# Inputs that make every element kind of every result appear at least once: None
# entries, unnormalizable names, pairs and (at a low threshold) a split cluster.
CHAIN = [f"{'ab' * k}{'xy' * (6 - k)}" for k in range(7)]
CALLS = {
    "normalize": lambda f: f("Grün GmbH & Co. KG"),
    "normalize_lists": lambda f: f(["Acme Inc", None, "!!!"]),
    "cluster_lists": lambda f: f(CHAIN + [None, "!!!"], threshold=0.3, diameter_check_min_size=3,
                                 hub_radius_max=1),
    "candidate_pairs_lists": lambda f: f(["Acme Industries", "Acme Industrie", "Zeta", None]),
    "pairwise_cosines_lists": lambda f: f(["acme", "acme inc", "zeta"]),
}


@pytest.mark.parametrize("name", _lowlevel.__all__)
def test_return_annotation_describes_the_result(stub, name):
    annotation = typing.get_type_hints(getattr(stub, name))["return"]
    result = CALLS[name](getattr(_lowlevel, name))
    assert conforms(result, annotation), f"{name} returned {result!r}, annotated {annotation}"


def test_mypy_strict_accepts_the_example_and_sees_the_stub(tmp_path):
    # Run from a scratch directory so that only the installed stub can answer for
    # _lowlevel. assert_type fails on Any, so a stub that was not found fails here;
    # the unused-ignore check makes the keyword-only marker matter to mypy.
    usage = tmp_path / "usage.py"
    usage.write_text(textwrap.dedent("""
        from typing import assert_type
        import _lowlevel

        ids, canonical, flagged = _lowlevel.cluster_lists(["Acme Inc", None], threshold=0.9)
        assert_type(ids, list[int | None])
        assert_type(canonical, list[str | None])
        assert_type(flagged, list[int])
        pairs = _lowlevel.candidate_pairs_lists(("a", "b"), aliases={"acme": ["acme inc"]})
        assert_type(pairs, tuple[list[int], list[int], list[float], list[str], list[int | None]])
        assert_type(_lowlevel.normalize_lists(["a", None]), list[str | None])
        assert_type(_lowlevel.pairwise_cosines_lists(["a", "b"]),
                    tuple[list[int], list[int], list[float]])
        _lowlevel.cluster_lists(["a"], 0.5)  # type: ignore[call-arg]
        """), encoding="utf-8")
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
         str(ROOT / "examples" / "cluster_names.py"), str(usage)],
        cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr


# What the names parameters take, as a user's code meets it. Each line that the module
# rejects at run time must be flagged by both checkers: mypy's unused-ignore check and
# pyright's unnecessary-ignore check fail on a suppression that suppresses nothing.
NAMES_USAGE = """
from collections.abc import Iterator
from typing import Any, assert_type

import numpy as np
import _lowlevel


class ArrowColumn:
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object:
        return None


class ArrowChunk:
    def __arrow_c_array__(self, requested_schema: Any = None) -> tuple[object, object]:
        return None, None


class SeriesLike:
    # How polars declares its Series: elements typed Any, no Sequence base.
    def __getitem__(self, key: int) -> Any:
        return None

    def __iter__(self) -> Iterator[Any]:
        return iter([])


objects = np.array(["Acme Inc", None], dtype=object)
assert_type(_lowlevel.normalize_lists(objects), list[str | None])
_lowlevel.cluster_lists(np.array(["Acme Inc", "Acme"]), threshold=0.9)
_lowlevel.pairwise_cosines_lists(np.array(["acme", "acme inc"]))
_lowlevel.normalize_lists(SeriesLike())
_lowlevel.normalize_lists(("Acme", None))
_lowlevel.cluster_lists(ArrowColumn())
_lowlevel.candidate_pairs_lists(ArrowChunk())
_lowlevel.pairwise_cosines_lists(ArrowColumn())
_lowlevel.normalize_lists(ArrowChunk())
assert_type(_lowlevel.__version__, str)
try:
    _lowlevel.normalize("Acme")
except _lowlevel.InternalError as e:
    assert_type(e, _lowlevel.InternalError)

_lowlevel.normalize_lists({"a", "b"})  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
_lowlevel.normalize_lists(n for n in ["a"])  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
_lowlevel.normalize_lists(object())  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
_lowlevel.normalize_lists([1, 2])  # type: ignore[list-item]  # pyright: ignore[reportArgumentType]
_lowlevel.pairwise_cosines_lists(["a", None])  # type: ignore[list-item]  # pyright: ignore[reportArgumentType]
"""

PYRIGHT_CONFIG = {
    "typeCheckingMode": "strict",
    # Only pyright's own suppressions count, so that each must be needed.
    "enableTypeIgnoreComments": False,
    "reportUnnecessaryTypeIgnoreComment": "error",
}


def pyright(args: list[str], cwd: Path, extra_path: Path | None = None):
    if shutil.which("pyright", path=str(Path(sys.executable).parent)) is None:
        pytest.fail("pyright is part of the test extras: pip install '.[test]'")
    env = dict(os.environ)
    # No version check against the package index, and no sanitizer runtime for node
    # (tools/run_sanitized_tests.sh preloads it into everything it starts).
    env["PYRIGHT_PYTHON_IGNORE_WARNINGS"] = "1"
    env.pop("LD_PRELOAD", None)
    if extra_path is not None:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(extra_path),
                                                          env.get("PYTHONPATH")]))
    return subprocess.run([sys.executable, "-m", "pyright", "--pythonpath", sys.executable, *args],
                          cwd=cwd, env=env, capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("checker", ["mypy", "pyright"])
def test_names_parameters_take_what_the_module_takes(tmp_path, checker):
    # From a scratch directory, so that only the installed stub answers for _lowlevel.
    usage = tmp_path / "usage.py"
    usage.write_text(NAMES_USAGE, encoding="utf-8")
    if checker == "mypy":
        done = subprocess.run(
            [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
             str(usage)], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    else:
        (tmp_path / "pyrightconfig.json").write_text(json.dumps(PYRIGHT_CONFIG),
                                                     encoding="utf-8")
        done = pyright([str(usage)], tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


def test_pyright_verifytypes_finds_the_stub_complete(tmp_path):
    # verifytypes skips modules whose names start with an underscore and looks for
    # py.typed beside a single-file module, so it is shown the installed stub as the
    # package it describes.
    package = tmp_path / "lowlevel_api"
    package.mkdir()
    shutil.copy(STUB, package / "__init__.pyi")
    (package / "py.typed").write_text("", encoding="utf-8")
    done = pyright(["--verifytypes", "lowlevel_api", "--outputjson"], tmp_path, tmp_path)
    report = json.loads(done.stdout)
    completeness = report["typeCompleteness"]
    exported = {s["name"].removeprefix("lowlevel_api.") for s in completeness["symbols"]
                if s["isExported"]}
    assert exported >= {*_lowlevel.__all__, "InternalError"}, exported
    assert completeness["completenessScore"] == 1, done.stdout
    assert completeness["missingFunctionDocStringCount"] == 0
    assert completeness["missingClassDocStringCount"] == 0
    assert done.returncode == 0, done.stdout + done.stderr
