import json
from pathlib import Path

import pytest

DATA = Path(__file__).resolve().parent / "data"


def sanitized() -> bool:
    """Whether this process runs with AddressSanitizer's runtime loaded
    (tools/run_sanitized_tests.sh)."""
    try:
        with open("/proc/self/maps", encoding="utf-8", errors="replace") as f:
            return "libasan" in f.read()
    except OSError:
        return False


def load_golden(name: str) -> dict:
    with open(DATA / "golden" / name, encoding="utf-8") as f:
        return json.load(f)


def growing_aliases() -> dict:
    """An aliases dict that gains a key while the module converts it: one of
    the few internal failures reachable from Python."""
    class Growing:
        def __init__(self, target):
            self.target = target

        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i == 0:
                self.target["zzz-added"] = ["x"]
                return "v"
            raise IndexError(i)

    aliases = {"a": None}
    aliases["a"] = Growing(aliases)
    aliases["b"] = ["c"]
    return aliases


def provoke_internal_error() -> None:
    """Makes the module raise its internal-error exception."""
    import _lowlevel

    _lowlevel.cluster_lists(["x"], aliases=growing_aliases())


def internal_error_type():
    """The class of the exception the module actually raises on an internal failure, found by
    provoking one rather than by trusting the module attribute."""
    try:
        provoke_internal_error()
    except BaseException as e:  # noqa: BLE001 - we want exactly this one
        return type(e)
    raise AssertionError("mutating the aliases dict did not fail")


@pytest.fixture(scope="session")
def InternalError():
    return internal_error_type()
