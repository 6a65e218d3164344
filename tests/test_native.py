"""Runs the engine's native test binary (tests/native), built here with CMake.

The engine is a static library with no Python in it; its own tests cover what
the Python surface cannot reach directly (the fold of every code point, the
ChaCha block function, the clustering reference checks).
"""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


def _cmake() -> str:
    found = shutil.which("cmake", path=os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", ""))
    if found is None:
        pytest.fail("cmake is needed to build the native tests (pip install '.[test]' brings it)")
    return found


@pytest.fixture(scope="session")
def engine_tests(tmp_path_factory) -> Path:
    build = Path(os.environ.get("LOWLEVEL_NATIVE_BUILD", tmp_path_factory.mktemp("native-build")))
    cmake = _cmake()
    generator = ["-G", "Ninja"] if shutil.which("ninja", path=os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", "")) else []
    subprocess.run(
        [cmake, "-S", str(ROOT), "-B", str(build), *generator,
         "-DLOWLEVEL_BUILD_MODULE=OFF", "-DLOWLEVEL_BUILD_TESTS=ON", "-DCMAKE_BUILD_TYPE=Release"],
        check=True, capture_output=True, text=True,
    )
    done = subprocess.run([cmake, "--build", str(build), "--parallel"], capture_output=True, text=True)
    if done.returncode != 0:
        pytest.fail(f"native test build failed:\n{done.stdout[-4000:]}\n{done.stderr[-4000:]}")
    return build / "engine_tests"


def test_engine(engine_tests):
    done = subprocess.run([str(engine_tests)], capture_output=True, text=True, timeout=600)
    summary = done.stdout.strip().splitlines()[-1] if done.stdout.strip() else ""
    assert done.returncode == 0, f"{summary}\n{done.stdout[-8000:]}\n{done.stderr[-2000:]}"
    assert " passed, 0 failed" in summary


def test_native_vectors_match_the_reference_script():
    """The native tests hard-code values that tools/candidate_reference.py
    prints; every value it prints (other than the seeds it is given) must
    still be in them, so the script and the tests cannot drift apart."""
    done = subprocess.run([sys.executable, str(ROOT / "tools" / "candidate_reference.py"), "vectors"],
                          capture_output=True, text=True, check=True, timeout=120)
    printed = done.stdout
    inputs = set(re.findall(r"^seed (0x[0-9A-F]+)", printed, flags=re.MULTILINE))
    values = [v for v in re.findall(r"\b0x[0-9A-F]+\b|\b[0-9a-f]{64}\b", printed) if v not in inputs]
    assert len(values) > 100, printed
    native = " ".join(p.read_text(encoding="utf-8") for p in (ROOT / "tests" / "native").glob("*.cpp"))
    written = {v.upper() for v in re.findall(r"0x[0-9A-Fa-f]+|\b[0-9a-f]{64}\b", native)}
    assert [v for v in values if v.upper() not in written] == []


@pytest.mark.parametrize("golden", ["candidate_pairs-synth1500.json",
                                    "candidate_pairs-synth1500-n2-min03.json"])
def test_reference_script_reproduces_the_candidate_golden_vectors(golden):
    done = subprocess.run([sys.executable, str(ROOT / "tools" / "candidate_reference.py"), "golden",
                           str(ROOT / "tests" / "data" / "golden" / golden)],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
