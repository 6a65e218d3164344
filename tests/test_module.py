"""The module object, its function table and the call frame."""

import importlib
import importlib.metadata
import inspect
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import _lowlevel
from conftest import provoke_internal_error

ROOT = Path(__file__).resolve().parent.parent

FUNCTIONS = ["normalize", "normalize_lists", "cluster_lists", "candidate_pairs_lists",
             "pairwise_cosines_lists"]

SIGNATURES = {
    "normalize": "(name)",
    "normalize_lists": "(names)",
    "cluster_lists": "(names, *, threshold=0.85, seed=0, ngram_size=3, lsh_bands=32, lsh_rows=4, "
                     "hub_radius_max=2, diameter_check_min_size=5, max_name_length=256, "
                     "aliases=None, n_threads=None, return_canonical=True)",
    "candidate_pairs_lists": "(names, *, min_score=0.0, seed=0, ngram_size=3, lsh_bands=32, "
                             "lsh_rows=4, max_name_length=256, aliases=None, n_threads=None)",
    "pairwise_cosines_lists": "(names, *, ngram_size=3)",
}


def test_module_is_abi3_build():
    assert _lowlevel.__file__.endswith(".abi3.so")


def test_all_lists_functions_in_table_order():
    assert _lowlevel.__all__ == FUNCTIONS
    for name in FUNCTIONS:
        assert getattr(_lowlevel, name).__name__ == name
    assert _lowlevel.__doc__ == ""


def test_version_is_the_installed_package_version():
    assert _lowlevel.__version__ == importlib.metadata.version("lowlevel-orgnames")


def test_attributes_beyond_the_functions_stay_out_of_all():
    assert "InternalError" in dir(_lowlevel) and "__version__" in dir(_lowlevel)
    assert _lowlevel.__all__ == FUNCTIONS
    with pytest.raises(AttributeError, match="^module '_lowlevel' has no attribute 'nope'$"):
        _lowlevel.nope  # noqa: B018


def test_repeated_import_returns_cached_module():
    first = importlib.import_module("_lowlevel")
    del sys.modules["_lowlevel"]
    second = importlib.import_module("_lowlevel")
    assert first is second is _lowlevel


@pytest.mark.parametrize("name", FUNCTIONS)
def test_text_signature_and_docs(name):
    function = getattr(_lowlevel, name)
    assert function.__text_signature__ == SIGNATURES[name]
    assert str(inspect.signature(function)) == SIGNATURES[name]
    if name == "normalize":
        assert function.__doc__ is None
    else:
        assert function.__doc__ and not function.__doc__.startswith(name)


def test_docstrings_say_what_each_function_returns():
    assert "None stays None" in _lowlevel.normalize_lists.__doc__
    assert "(cluster_ids, canonical, flagged_cluster_ids)" in _lowlevel.cluster_lists.__doc__
    assert "return_canonical=False" in _lowlevel.cluster_lists.__doc__
    assert ("(idx_a, idx_b, score, unique_normalized, original_to_unique)"
            in _lowlevel.candidate_pairs_lists.__doc__)
    assert "min_score" in _lowlevel.candidate_pairs_lists.__doc__
    assert "explain()" in _lowlevel.pairwise_cosines_lists.__doc__


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: _lowlevel.cluster_lists(["a"], 0.5),
         "cluster_lists() takes 1 positional arguments but 2 were given"),
        (lambda: _lowlevel.normalize("a", "b", "c"),
         "normalize() takes 1 positional arguments but 3 were given"),
        (lambda: _lowlevel.cluster_lists(),
         "cluster_lists() missing 1 required positional argument: 'names'"),
        (lambda: _lowlevel.normalize(),
         "normalize() missing 1 required positional argument: 'name'"),
        (lambda: _lowlevel.cluster_lists(threshold=0.5),
         "cluster_lists() missing 1 required positional argument: 'names'"),
        (lambda: _lowlevel.cluster_lists(["a"], names=["b"]),
         "cluster_lists() got multiple values for argument 'names'"),
        (lambda: _lowlevel.cluster_lists(["a"], thresold=0.5),
         "cluster_lists() got an unexpected keyword argument 'thresold'"),
        (lambda: _lowlevel.pairwise_cosines_lists(["a"], min_score=0.5),
         "pairwise_cosines_lists() got an unexpected keyword argument 'min_score'"),
        (lambda: _lowlevel.normalize_lists(["a"], n_threads=1),
         "normalize_lists() got an unexpected keyword argument 'n_threads'"),
    ],
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_first_parameter_may_be_given_by_keyword():
    assert _lowlevel.normalize(name="Acme Inc") == "acme"
    assert _lowlevel.normalize_lists(names=["Acme Inc", None]) == ["acme", None]


def test_internal_error_is_a_base_exception_only(InternalError):
    assert issubclass(InternalError, BaseException)
    assert not issubclass(InternalError, Exception)
    assert InternalError.__module__ == "_lowlevel"
    # Created once: provoking it again gives the same class.
    from conftest import internal_error_type

    assert internal_error_type() is InternalError


@pytest.mark.parametrize("looked_up", ["before", "after"])
def test_internal_error_attribute_is_the_raised_class(looked_up):
    """The class is created on first use: naming it before any internal failure and after
    one give the class the module raises."""
    script = textwrap.dedent(
        f"""
        import sys
        sys.path.insert(0, {str(ROOT / "tests")!r})
        import _lowlevel
        from conftest import provoke_internal_error

        named = _lowlevel.InternalError if {looked_up == "before"} else None
        try:
            provoke_internal_error()
        except _lowlevel.InternalError as e:
            raised = type(e)
        from _lowlevel import InternalError
        assert raised is InternalError is _lowlevel.InternalError
        assert named in (None, raised)
        print("caught", raised.__module__, raised.__name__)
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=60)
    assert done.stdout == "caught _lowlevel InternalError\n", done.stdout + done.stderr


def test_internal_error_report_gives_a_project_relative_source(capsys):
    with pytest.raises(_lowlevel.InternalError):
        provoke_internal_error()
    report = capsys.readouterr().err
    where = re.search(r"internal error on thread \S+ at (\S+):(\d+): ", report)
    assert where, report
    assert not Path(where.group(1)).is_absolute(), report
    assert (ROOT / where.group(1)).is_file(), report


def test_second_interpreter_cannot_import():
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "run_in_subinterp"):
        pytest.skip("no legacy subinterpreter runner in this build")
    script = textwrap.dedent(
        """
        import _testcapi, os
        import _lowlevel
        code = (
            "import os\\n"
            "try:\\n"
            "    import _lowlevel\\n"
            "    os.write(1, b'imported')\\n"
            "except ImportError as e:\\n"
            "    os.write(1, ('ImportError: ' + str(e)).encode())\\n"
        )
        _testcapi.run_in_subinterp(code)
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=60)
    assert done.stdout.startswith("ImportError: "), done.stdout + done.stderr
    assert "subinterpreters" in done.stdout
