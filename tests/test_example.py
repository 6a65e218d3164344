"""The example program: the README's main job."""

import csv
import io
import subprocess
import sys
from pathlib import Path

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
