"""The example program: the README's main job."""

import csv
import io
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
EXAMPLE = ROOT / "examples" / "cluster_names.py"
SAMPLE = ROOT / "examples" / "sample_names.txt"


def run(*args):
    return subprocess.run([sys.executable, str(EXAMPLE), *map(str, args)], capture_output=True,
                          text=True, timeout=120)


def test_clusters_the_shipped_sample():
    done = run(SAMPLE)
    assert done.returncode == 0, done.stderr
    rows = list(csv.DictReader(io.StringIO(done.stdout)))
    names = SAMPLE.read_text(encoding="utf-8").splitlines()
    assert [r["name"] for r in rows] == names
    ids = [r["cluster_id"] for r in rows]
    clusters = {i for i in ids if i}
    assert 0 < len(clusters) < len(names)
    summary = done.stderr.strip().splitlines()[-1]
    assert summary.startswith(f"{len(names)} names, {len(clusters)} clusters, ")
    # Rows of one cluster share its canonical name.
    canonical = {}
    for r in rows:
        if r["cluster_id"]:
            assert canonical.setdefault(r["cluster_id"], r["canonical"]) == r["canonical"]


def test_csv_column_input_and_output_file(tmp_path):
    source = tmp_path / "in.csv"
    source.write_text("id,company\n1,Acme Inc\n2,ACME Corp.\n3,\n4,Zeta Systems\n",
                      encoding="utf-8")
    out = tmp_path / "out.csv"
    done = run(source, "--column", "company", "--output", out)
    assert done.returncode == 0, done.stderr
    rows = list(csv.DictReader(out.open(encoding="utf-8", newline="")))
    assert [(r["name"], r["cluster_id"], r["canonical"], r["flagged"]) for r in rows] == [
        ("Acme Inc", "0", "acme", "false"),
        ("ACME Corp.", "0", "acme", "false"),
        ("", "", "", ""),
        ("Zeta Systems", "1", "zeta systems", "false"),
    ]


def test_clear_errors_instead_of_tracebacks(tmp_path):
    missing = run(tmp_path / "nope.txt")
    assert missing.returncode != 0 and "no such file" in missing.stderr
    assert "Traceback" not in missing.stderr
    source = tmp_path / "in.csv"
    source.write_text("a,b\n1,2\n", encoding="utf-8")
    unknown = run(source, "--column", "company")
    assert unknown.returncode != 0 and "no column 'company'" in unknown.stderr
    assert "Traceback" not in unknown.stderr


def read_rows(path):
    with path.open(encoding="utf-8", newline="") as f:
        return [(r["name"], r["cluster_id"], r["canonical"]) for r in csv.DictReader(f)]


def test_aliases_file_merges_its_variants(tmp_path):
    source = tmp_path / "names.txt"
    source.write_text("NParks\nNational Parks Board\nNat'l Parks Board\nZeta Systems\n",
                      encoding="utf-8")
    aliases = tmp_path / "aliases.json"
    aliases.write_text('{"National Parks Board": ["NParks", "Nat\'l Parks Board"]}',
                       encoding="utf-8")
    out = tmp_path / "out.csv"
    done = run(source, "--aliases", aliases, "--output", out)
    assert done.returncode == 0, done.stderr
    assert read_rows(out) == [
        ("NParks", "0", "national parks board"),
        ("National Parks Board", "0", "national parks board"),
        ("Nat'l Parks Board", "0", "national parks board"),
        ("Zeta Systems", "1", "zeta systems"),
    ]


def test_thread_count_does_not_change_the_output():
    outputs = {threads: run(SAMPLE, *(["--threads", threads] if threads else [])).stdout
               for threads in (None, "1", "2")}
    assert outputs[None] and outputs["1"] == outputs[None] and outputs["2"] == outputs[None]


@pytest.mark.parametrize(
    "files, options, message",
    [
        ({}, ["--aliases", "{dir}/nope.json"], "no such alias file"),
        ({"a.json": "{not json"}, ["--aliases", "{dir}/a.json"], "is not valid JSON"),
        ({"a.json": '["IBM"]'}, ["--aliases", "{dir}/a.json"], "must hold a JSON object"),
        ({"a.json": '{"IBM": "I.B.M."}'}, ["--aliases", "{dir}/a.json"],
         "the variants of 'IBM' must be a list of strings"),
        ({"a.json": '{"IBM": ["I.B.M.", 7]}'}, ["--aliases", "{dir}/a.json"],
         "the variants of 'IBM' must be a list of strings"),
        ({}, ["--threshold", "1.5"], "threshold must be in [0.0, 1.0], got 1.5"),
        ({}, ["--output", "{dir}/missing/out.csv"], "cannot write"),
    ],
)
def test_bad_input_gives_one_line_error(tmp_path, files, options, message):
    source = tmp_path / "names.txt"
    source.write_text("Acme Inc\n", encoding="utf-8")
    for name, text in files.items():
        (tmp_path / name).write_text(text, encoding="utf-8")
    done = run(source, *(o.format(dir=tmp_path) for o in options))
    assert done.returncode == 1
    assert done.stderr.startswith("error: ") and message in done.stderr
    assert "Traceback" not in done.stderr and done.stdout == ""


def test_non_utf8_names_file_is_reported(tmp_path):
    source = tmp_path / "latin1.txt"
    source.write_bytes("Société\n".encode("latin-1"))
    done = run(source)
    assert done.returncode == 1 and "is not UTF-8 text" in done.stderr
    assert "Traceback" not in done.stderr


@pytest.mark.parametrize("value", ["-1", "two"])
def test_bad_thread_count_is_a_usage_error(value):
    done = run(SAMPLE, "--threads", value)
    assert done.returncode == 2 and "argument --threads" in done.stderr
    assert "Traceback" not in done.stderr
