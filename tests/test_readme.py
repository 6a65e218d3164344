"""The README as a user meets it: its examples run and print what it shows."""

import importlib.util
import re
import subprocess
import sys
from pathlib import Path

import pytest

import _lowlevel

ROOT = Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text(encoding="utf-8")

# A python block directly followed by a text block documents that program's
# standard output.
EXAMPLE = re.compile(r"```python\n(?P<code>.*?)```\n\n```text\n(?P<output>.*?)```", re.S)


def section(heading: str) -> str:
    """The text under a heading, up to the next heading (a "#" line inside a code block is
    no heading)."""
    lines, inside, in_fence = [], False, False
    for line in README.splitlines(keepends=True):
        if line.startswith("```"):
            in_fence = not in_fence
        elif not in_fence and re.match(r"#+ ", line):
            if inside:
                break
            inside = line.rstrip("\n").lstrip("#").strip() == heading
            continue
        if inside:
            lines.append(line)
    assert lines, f"README has no section {heading!r}"
    return "".join(lines)


def examples() -> list:
    found = [(m.group("code"), m.group("output")) for m in EXAMPLE.finditer(README)]
    return [pytest.param(code, output, id=f"example-{i}") for i, (code, output) in
            enumerate(found)]


def run_example(code: str) -> str:
    # From the project root, as a user following the README would, so the
    # examples can read examples/sample_names.txt.
    done = subprocess.run([sys.executable, "-c", code], cwd=ROOT, capture_output=True,
                          text=True, encoding="utf-8", timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_quick_start_prints_the_documented_output():
    match = EXAMPLE.search(section("Quick start"))
    assert match, "the quick start has no python block followed by its output"
    assert run_example(match.group("code")) == match.group("output")


@pytest.mark.parametrize("code, output", examples())
def test_every_example_prints_its_documented_output(code, output):
    assert run_example(code) == output


def test_normalization_table():
    rows = re.findall(r"^\| `([^`]+)` \| `([^`]*)` \|$", section("Normalization"), re.M)
    assert len(rows) >= 5, "the before/after table is missing"
    assert [(before, _lowlevel.normalize(before)) for before, _ in rows] == rows


def test_threshold_plot_is_drawn_from_the_counts_the_readme_shows():
    """The plot script counts links and clusters as the threshold example does, and the
    README shows the PNG it drew."""
    image = re.search(r"!\[[^\]]*\]\((examples/[^)]+\.png)\)", section("Choosing `threshold`"))
    assert image, "the threshold section shows no picture"
    assert (ROOT / image.group(1)).read_bytes().startswith(b"\x89PNG\r\n\x1a\n")
    spec = importlib.util.spec_from_file_location("plot_threshold",
                                                  ROOT / "examples" / "plot_threshold.py")
    script = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(script)  # matplotlib is imported only to draw
    shown = re.findall(r"^threshold (\S+) +(\d+) links +(\d+) clusters +(\d+) flagged$",
                       section("Choosing `threshold`"), re.M)
    assert len(shown) >= 5
    with open(ROOT / "examples" / "sample_names.txt", encoding="utf-8") as f:
        names = [line.rstrip("\n") for line in f]
    curve = {point[0]: point for point in script.threshold_curve(names, script.THRESHOLDS)}
    for threshold, links, clusters, flagged in shown:
        assert curve[float(threshold)] == (float(threshold), int(links), int(clusters),
                                           int(flagged))


def test_option_table_lists_every_option_of_the_example_program():
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "cluster_names.py"), "--help"],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    in_help = set(re.findall(r"(?<![\w-])(--[a-z][a-z-]*)", done.stdout)) - {"--help"}
    in_table = set(re.findall(r"^\| `(--[a-z][a-z-]*)", section("Install and run the main job"),
                              re.M))
    assert in_table == in_help


def test_ci_runs_the_readme_test_command_verbatim():
    command = re.search(r"```sh\n(.*?)\n```", section("Run the tests"), re.S)
    assert command, "the README names no test command"
    assert "[test,spark]" in command.group(1)
    lines = (ROOT / ".ci" / "run").read_text(encoding="utf-8").splitlines()
    assert command.group(1) in [line.strip() for line in lines]
