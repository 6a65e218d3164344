"""The example program: the README's main job."""

import csv
import io
import re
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


NAMES = {"names.txt": "Acme Inc\n"}


# Each case: the files to write in a fresh directory, the arguments (the names
# file first; "{dir}" is that directory) and a text the one error line holds.
@pytest.mark.parametrize(
    "files, args, message",
    [
        pytest.param({}, ["{dir}/nope.txt"], "no such file", id="missing-names-file"),
        pytest.param({}, ["{dir}"], "error: {dir} is a directory, not a file\n",
                     id="directory-as-names-file"),
        pytest.param({"in.csv": "a,b\n1,2\n"}, ["{dir}/in.csv", "--column", "company"],
                     "no column 'company'", id="unknown-column"),
        pytest.param({"latin1.txt": "Société\n".encode("latin-1")}, ["{dir}/latin1.txt"],
                     "is not UTF-8 text", id="non-utf8-names"),
        pytest.param({"in.txt": b"Acme\nBeta\nGamma \xe9\n"}, ["{dir}/in.txt"],
                     "in.txt is not UTF-8 text (line 3: invalid continuation byte); give its "
                     "encoding with --encoding", id="non-utf8-line-3"),
        pytest.param({"in.csv": b"name\nAcme\n\xc3"}, ["{dir}/in.csv", "--column", "name"],
                     "in.csv is not UTF-8 text (line 3: unexpected end of data)",
                     id="truncated-utf8-csv"),
        pytest.param({"in.txt": "Acme\n".encode("utf-16-le") + b"\x00\xd8"},
                     ["{dir}/in.txt", "--encoding", "utf-16-le"],
                     "in.txt is not utf-16-le text (line 2: ", id="bad-utf16"),
        pytest.param({"in.csv": b"id,name,id\n"}, ["{dir}/in.csv", "--column", "id"],
                     "in.csv has 2 columns named 'id'", id="column-named-twice"),
        pytest.param({"in.csv": b"id,company,canonical\n"}, ["{dir}/in.csv", "--column", "company"],
                     "in.csv has a column 'canonical', which the output adds",
                     id="column-the-output-adds"),
        pytest.param({"in.csv": b"id,name\n1,Acme\n2,Acme, Inc\n"},
                     ["{dir}/in.csv", "--column", "name"], "in.csv, line 3: 3 cells but 2 columns",
                     id="ragged-csv"),
        pytest.param({"in.csv": b""}, ["{dir}/in.csv", "--column", "name"],
                     "in.csv has no column 'name' (columns: none)", id="empty-csv"),
        pytest.param(NAMES, ["{dir}/names.txt", "--aliases", "{dir}/nope.json"],
                     "no such alias file", id="missing-aliases"),
        pytest.param({**NAMES, "a.json": "{not json"}, ["{dir}/names.txt", "--aliases", "{dir}/a.json"],
                     "is not valid JSON", id="aliases-not-json"),
        pytest.param({**NAMES, "a.json": '["IBM"]'}, ["{dir}/names.txt", "--aliases", "{dir}/a.json"],
                     "must hold a JSON object", id="aliases-not-object"),
        pytest.param({**NAMES, "a.json": '{"IBM": "I.B.M."}'},
                     ["{dir}/names.txt", "--aliases", "{dir}/a.json"],
                     "the variants of 'IBM' must be a list of strings", id="aliases-variant-string"),
        pytest.param({**NAMES, "a.json": '{"IBM": ["I.B.M.", 7]}'},
                     ["{dir}/names.txt", "--aliases", "{dir}/a.json"],
                     "the variants of 'IBM' must be a list of strings", id="aliases-variant-number"),
        pytest.param({**NAMES, "a.json": b"{}\n"}, ["{dir}/names.txt", "--aliases", "{dir}"],
                     "is a directory, not a file", id="aliases-directory"),
        pytest.param({**NAMES, "a.json": b'{"A": ["\xe9"]}'},
                     ["{dir}/names.txt", "--aliases", "{dir}/a.json"],
                     "a.json is not UTF-8 text (line 1)", id="aliases-not-utf8"),
        pytest.param(NAMES, ["{dir}/names.txt", "--threshold", "1.5"],
                     "threshold must be in [0.0, 1.0], got 1.5", id="threshold-out-of-range"),
        pytest.param(NAMES, ["{dir}/names.txt", "--threads", str(2**70)],
                     f"--threads {2**70} is too large", id="threads-too-large"),
        # A names file that cannot even be decoded: reading it first would
        # report that instead, so these show the output is tried before any work.
        pytest.param({"names.txt": b"Acme Inc\n\xff\n"}, ["{dir}/names.txt", "--output", "{dir}"],
                     "error: cannot write ", id="output-is-a-directory"),
        pytest.param({"names.txt": b"Acme Inc\n\xff\n"},
                     ["{dir}/names.txt", "--output", "{dir}/missing/out.csv"],
                     "error: cannot write ", id="output-in-missing-directory"),
        pytest.param(NAMES, ["{dir}/names.txt", "--output", "{dir}/missing/out.csv"],
                     "cannot write", id="output-in-missing-directory-readable-names"),
        pytest.param(NAMES, ["{dir}/names.txt", "--output", "{dir}/./names.txt"],
                     "would overwrite the input file", id="output-is-the-input"),
    ],
)
def test_bad_input_gives_one_line_error_and_changes_no_file(tmp_path, files, args, message):
    for name, data in files.items():
        (tmp_path / name).write_bytes(data.encode("utf-8") if isinstance(data, str) else data)
    before = {path: path.read_bytes() for path in tmp_path.rglob("*") if path.is_file()}
    done = run(*(a.format(dir=tmp_path) for a in args))
    assert done.returncode == 1, done.stderr
    assert done.stderr.startswith("error: ") and done.stderr.count("\n") == 1, done.stderr
    assert message.format(dir=tmp_path) in done.stderr and "Traceback" not in done.stderr
    assert done.stdout == ""
    assert {path: path.read_bytes() for path in tmp_path.rglob("*") if path.is_file()} == before


@pytest.mark.parametrize("value", ["-1", "two"])
def test_bad_thread_count_is_a_usage_error(value):
    done = run(SAMPLE, "--threads", value)
    assert done.returncode == 2 and "argument --threads" in done.stderr
    assert "Traceback" not in done.stderr


def output_rows(path):
    """The output file's rows, after checking that every line ends in a bare newline."""
    data = path.read_bytes()
    assert data.endswith(b"\n") and b"\r" not in data, data
    return list(csv.reader(io.StringIO(data.decode("utf-8"), newline="")))


ACME_ROWS = [["Acme Inc", "0", "acme", "false"], ["", "", "", ""],
             ["ACME Corp.", "0", "acme", "false"]]


@pytest.mark.parametrize(
    "data, options, rows",
    [
        pytest.param(b"\xef\xbb\xbfAcme Inc\n\nACME Corp.\n", [], ACME_ROWS, id="bom-text"),
        pytest.param(b"\xef\xbb\xbfname\r\nAcme Inc\r\n\r\nACME Corp.\r\n", ["--column", "name"],
                     ACME_ROWS, id="bom-crlf-csv"),
        pytest.param(b"Acme Inc\r\n\r\nACME Corp.\r\n", [], ACME_ROWS, id="crlf-text"),
        pytest.param(b"Acme Inc\n   \nACME Corp.", [],
                     [ACME_ROWS[0], ["   ", "", "", ""], ACME_ROWS[2]], id="spaces-no-last-eol"),
        pytest.param("Société Générale\n\nSociete Generale\n".encode("latin-1"),
                     ["--encoding", "latin-1"],
                     [["Société Générale", "0", "societe generale", "false"], ["", "", "", ""],
                      ["Societe Generale", "0", "societe generale", "false"]], id="latin-1"),
        pytest.param("name\nÉcole Polytechnique\nEcole Polytechnique\n".encode("cp1252"),
                     ["--column", "name", "--encoding", "cp1252"],
                     [["École Polytechnique", "0", "ecole polytechnique", "false"],
                      ["Ecole Polytechnique", "0", "ecole polytechnique", "false"]], id="cp1252"),
    ],
)
def test_every_input_row_gives_one_output_row(tmp_path, data, options, rows):
    source = tmp_path / "in"
    source.write_bytes(data)
    out = tmp_path / "out.csv"
    done = run(source, *options, "--output", out)
    assert done.returncode == 0, done.stderr
    assert output_rows(out) == [["name", "cluster_id", "canonical", "flagged"], *rows]


def test_other_csv_columns_are_carried_before_the_new_ones(tmp_path):
    source = tmp_path / "in.csv"
    source.write_text('id,company,note\n'
                      '1,Acme Inc,"two\nlines, a comma"\n'
                      '\n'
                      '2,,kept\n'
                      '3,ACME Corp.\n'
                      '4,Zeta Systems,"say ""hi"""\n', encoding="utf-8")
    out = tmp_path / "out.csv"
    done = run(source, "--column", "company", "--output", out)
    assert done.returncode == 0, done.stderr
    assert output_rows(out) == [
        ["id", "note", "name", "cluster_id", "canonical", "flagged"],
        ["1", "two\nlines, a comma", "Acme Inc", "0", "acme", "false"],
        ["", "", "", "", "", ""],
        ["2", "kept", "", "", "", ""],
        ["3", "", "ACME Corp.", "0", "acme", "false"],
        ["4", 'say "hi"', "Zeta Systems", "1", "zeta systems", "false"],
    ]


def test_progress_goes_to_stderr_one_line_per_stage_unless_quiet(tmp_path):
    source = tmp_path / "names.txt"
    source.write_text("Acme Inc\n\nACME Corp.\nZeta\n", encoding="utf-8")
    done = run(source)
    assert done.returncode == 0, done.stderr
    lines = done.stderr.splitlines()
    assert [re.sub(r"[0-9.]+ s$", "S", line) for line in lines] == [
        "read: 4 rows (1 without a name) in S",
        "cluster: 2 clusters (0 flagged) in S",
        "write: 4 rows in S",
        "4 names, 2 clusters, 0 flagged clusters, S",
    ]
    quiet = run(source, "--quiet")
    assert quiet.returncode == 0 and quiet.stderr == "" and quiet.stdout == done.stdout


# (files, options) of runs that fail after the output file was opened.
FAILED_RUNS = [
    pytest.param({"in.csv": b"id,name\n1,Acme\n2,Acme, Inc\n"}, ["--column", "name"],
                 id="too-many-cells"),
    pytest.param({"in.txt": b"Acme\nBeta\n\xff\n"}, [], id="bad-encoding"),
    pytest.param({"in.csv": b"id,name\n1,Acme\n"}, [], id="csv-without-column"),
]


@pytest.mark.parametrize("existing", [b"precious\n", None], ids=["existing-output", "new-output"])
@pytest.mark.parametrize("files, options", FAILED_RUNS)
def test_a_failed_run_leaves_the_output_as_it_was(tmp_path, files, options, existing):
    """A failed run used to truncate the output file, or leave an empty new one."""
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    out = tmp_path / "out.csv"
    if existing is not None:
        out.write_bytes(existing)
    done = run(tmp_path / next(iter(files)), *options, "--output", out)
    assert done.returncode == 1 and done.stderr.startswith("error: "), done.stderr
    if existing is None:
        assert not out.exists()
    else:
        assert out.read_bytes() == existing
    # No temporary file is left behind either.
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        [*files, *([out.name] if existing is not None else [])])


def test_a_replaced_output_keeps_its_permissions(tmp_path):
    source = tmp_path / "names.txt"
    source.write_text("Acme Inc\nACME Corp.\n", encoding="utf-8")
    out = tmp_path / "out.csv"
    out.write_text("old\n", encoding="utf-8")
    out.chmod(0o640)
    done = run(source, "--output", out)
    assert done.returncode == 0, done.stderr
    assert output_rows(out)[1] == ["Acme Inc", "0", "acme", "false"]
    assert out.stat().st_mode & 0o777 == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == ["names.txt", "out.csv"]


@pytest.mark.parametrize("name, data, error, rows", [
    pytest.param("in.csv", b"id,company\n1,Acme Inc\n", "error: {dir}/in.csv has 2 columns "
                 "('id', 'company'); say which one holds the names with --column\n", None,
                 id="csv-of-two-columns"),
    pytest.param("in.CSV", b'id,"company, name"\n', "has 2 columns ('id', 'company, name')",
                 None, id="quoted-header"),
    pytest.param("in.csv", b"Acme Inc\nACME Corp.\n", None,
                 [["Acme Inc", "0", "acme", "false"], ["ACME Corp.", "0", "acme", "false"]],
                 id="csv-of-one-column"),
    pytest.param("in.txt", b"Acme, Inc\nACME Inc.\n", None,
                 [["Acme, Inc", "0", "acme", "false"], ["ACME Inc.", "0", "acme", "false"]],
                 id="text-with-commas"),
])
def test_a_csv_file_needs_column_unless_it_has_one(tmp_path, name, data, error, rows):
    """A .csv file given without --column used to be read as one name per line, header
    and all."""
    source = tmp_path / name
    source.write_bytes(data)
    done = run(source, "--quiet")
    if error is not None:
        assert done.returncode == 1 and done.stdout == ""
        assert error.format(dir=tmp_path) in done.stderr and done.stderr.count("\n") == 1
    else:
        assert done.returncode == 0, done.stderr
        assert list(csv.reader(io.StringIO(done.stdout)))[1:] == rows


def test_skip_bad_rows_keeps_every_row_and_counts_the_skipped(tmp_path):
    source = tmp_path / "in.csv"
    source.write_text("id,company\n1,Acme Inc\n2,Acme, Inc\n3,ACME Corp.\n4,Zeta,Systems,AG\n"
                      "5,Zeta Systems\n", encoding="utf-8")
    out = tmp_path / "out.csv"
    for quiet in ([], ["--quiet"]):
        done = run(source, "--column", "company", "--skip-bad-rows", "--output", out, *quiet)
        assert done.returncode == 0, done.stderr
        assert done.stderr.splitlines()[0] == ("skipped 2 rows with more cells than columns "
                                               "(lines 3, 5), left unclustered")
        assert quiet == [] or done.stderr.count("\n") == 1
        assert output_rows(out) == [
            ["id", "name", "cluster_id", "canonical", "flagged"],
            ["1", "Acme Inc", "0", "acme", "false"],
            ["", "", "", "", ""],
            ["3", "ACME Corp.", "0", "acme", "false"],
            ["", "", "", "", ""],
            ["5", "Zeta Systems", "1", "zeta systems", "false"],
        ]
