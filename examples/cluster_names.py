"""Cluster a file of organisation names.

    python examples/cluster_names.py NAMES_FILE [--column NAME] [--skip-bad-rows]
                                     [--threshold T] [--aliases ALIASES_JSON]
                                     [--threads N] [--encoding ENCODING]
                                     [--output FILE] [--quiet]

NAMES_FILE is either plain text with one name per line, or a CSV file whose
column --column holds the names (a .csv file of several columns needs
--column). It is read as UTF-8, with or without a byte-order mark, unless
--encoding names another encoding. Every input row gives exactly one output
row, in input order: a blank line, an empty cell or a missing cell is a row
without a name and stays unclustered. A CSV row with more cells than the
header has columns stops the run, or with --skip-bad-rows is counted on
standard error and left unclustered, its cells empty. ALIASES_JSON maps
canonical names to lists of variants, for example
{"National Parks Board": ["NParks"]}.

Writes UTF-8 CSV with "\\n" line endings to --output (standard output by
default): for a CSV input its other columns unchanged, then name, cluster_id,
canonical and flagged. The output file is written under a temporary name
beside it and renamed into place at the end, so a run that fails leaves an
existing output as it was and creates no new one. Unless --quiet is given,
standard error gets one line per stage (read, cluster, write) and a one-line
summary.
"""

from __future__ import annotations

import argparse
import codecs
import csv
import itertools
import json
import os
import stat
import sys
import tempfile
import time
from contextlib import ExitStack, suppress
from dataclasses import dataclass, field
from pathlib import Path
from types import TracebackType
from typing import TextIO

import _lowlevel

OUTPUT_COLUMNS = ["name", "cluster_id", "canonical", "flagged"]


class InputError(Exception):
    """A problem with the user's files or options, reported as one line."""


@dataclass
class Table:
    """The input rows: the names, and for a CSV input the other columns of every row."""

    names: list[str | None]
    other_columns: list[str]
    other_cells: list[list[str]] | None
    # Lines of the rows left out for having too many cells (--skip-bad-rows).
    skipped_lines: list[int] = field(default_factory=list)


def python_encoding(name: str) -> str:
    # Spreadsheets save "CSV UTF-8" with a byte-order mark; utf-8-sig drops it
    # and reads a file without one the same way.
    return "utf-8-sig" if codecs.lookup(name).name in ("utf-8", "utf-8-sig") else name


def encoding_label(name: str) -> str:
    return "UTF-8" if python_encoding(name) == "utf-8-sig" else name


def undecodable_line(path: Path, encoding: str) -> int:
    """The number of the line holding the first byte that does not decode.

    Only called after a read has failed, so the fast read needs no line
    bookkeeping: decoding again line by line finds the place.
    """
    decoder = codecs.getincrementaldecoder(encoding)()
    line = 1
    with open(path, "rb") as f:
        for chunk in f:
            try:
                line += decoder.decode(chunk).count("\n")
            except UnicodeDecodeError:
                return line
    return line  # the file ends inside a character


def check_is_file(path: Path, what: str) -> None:
    if path.is_dir():
        raise InputError(f"{what}{path} is a directory, not a file")
    if not path.exists():
        raise InputError(f"no such {what}file: {path}")


def check_one_column(path: Path, first_line: str) -> None:
    """A .csv file read as one name per line must not hide a table: its header
    would be clustered as a name and every row's cells as one name."""
    header = next(csv.reader([first_line]), [])
    if len(header) > 1:
        found = ", ".join(repr(c) for c in header)
        raise InputError(f"{path} has {len(header)} columns ({found}); say which one holds "
                         f"the names with --column")


def read_csv_rows(f: TextIO, path: Path, column: str, skip_bad_rows: bool) -> Table:
    reader = csv.reader(f)
    try:
        header = next(reader, None)
        if header is None or column not in header:
            found = ", ".join(repr(c) for c in header or [])
            raise InputError(f"{path} has no column {column!r} (columns: {found or 'none'})")
        if header.count(column) > 1:
            raise InputError(f"{path} has {header.count(column)} columns named {column!r}")
        at = header.index(column)
        others = header[:at] + header[at + 1:]
        for name in others:
            if name in OUTPUT_COLUMNS:
                raise InputError(f"{path} has a column {name!r}, which the output adds; rename "
                                 f"or drop it")
        names: list[str | None] = []
        cells: list[list[str]] = []
        skipped: list[int] = []
        for row in reader:
            if len(row) > len(header):
                if not skip_bad_rows:
                    raise InputError(f"{path}, line {reader.line_num}: {len(row)} cells but "
                                     f"{len(header)} columns; --skip-bad-rows leaves such "
                                     f"rows unclustered")
                # Which cell is the name is anyone's guess: the row keeps its
                # place in the output, with every cell empty.
                skipped.append(reader.line_num)
                row = []
            # A blank line is a row of no cells, and a short row lacks its last
            # cells: the missing ones are empty, the name among them.
            row.extend([""] * (len(header) - len(row)))
            names.append(row.pop(at) or None)
            cells.append(row)
    except csv.Error as e:
        raise InputError(f"{path}, line {reader.line_num}: not a readable CSV row ({e})") from e
    return Table(names, others, cells, skipped)


def read_names(path: Path, column: str | None, encoding: str, skip_bad_rows: bool) -> Table:
    try:
        with open(path, encoding=python_encoding(encoding), newline="") as f:
            if column is None:
                first = f.readline()
                if path.suffix.lower() == ".csv":
                    check_one_column(path, first)
                lines = itertools.chain([first] if first else [], f)
                return Table([line.rstrip("\r\n") or None for line in lines], [], None)
            return read_csv_rows(f, path, column, skip_bad_rows)
    except UnicodeDecodeError as e:
        line = undecodable_line(path, python_encoding(encoding))
        raise InputError(f"{path} is not {encoding_label(encoding)} text (line {line}: "
                         f"{e.reason}); give its encoding with --encoding") from e
    except OSError as e:
        raise InputError(f"cannot read {path}: {e.strerror}") from e


def read_aliases(path: Path) -> dict[str, list[str]]:
    check_is_file(path, "alias ")
    try:
        # JSON is UTF-8; a byte-order mark from an editor is forgiven.
        with open(path, encoding="utf-8-sig") as f:
            data = json.load(f)
    except UnicodeDecodeError as e:
        line = undecodable_line(path, "utf-8-sig")
        raise InputError(f"alias file {path} is not UTF-8 text (line {line})") from e
    except OSError as e:
        raise InputError(f"cannot read alias file {path}: {e.strerror}") from e
    except json.JSONDecodeError as e:
        raise InputError(f"alias file {path} is not valid JSON: {e.msg} "
                         f"(line {e.lineno}, column {e.colno})") from e
    if not isinstance(data, dict):
        raise InputError(f"alias file {path} must hold a JSON object mapping each canonical "
                         f"name to a list of variant names")
    aliases: dict[str, list[str]] = {}
    for canonical, variants in data.items():
        if not isinstance(variants, list) or not all(isinstance(v, str) for v in variants):
            raise InputError(f"alias file {path}: the variants of {canonical!r} must be a list "
                             f"of strings")
        aliases[canonical] = variants
    return aliases


def thread_count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected a whole number >= 0, got {text!r}")
    return value


def encoding_name(text: str) -> str:
    try:
        codecs.lookup(text)
    except LookupError:
        raise argparse.ArgumentTypeError(f"unknown encoding {text!r}") from None
    return text


def same_file(a: Path, b: Path | None) -> bool:
    return b is not None and a.exists() and b.exists() and os.path.samefile(a, b)


class OutputFile:
    """The output file, written under a temporary name in its folder and
    renamed over it only when the run succeeds: a failed or interrupted run
    leaves an existing output exactly as it was and creates no new one.

    The file replaced keeps its permissions; a new one gets those the umask
    allows, as open() would give it. A path that is not a regular file (a
    pipe, a terminal) cannot be replaced and is written in place.
    """

    def __init__(self, output: Path) -> None:
        self.output = output
        self.target = Path(os.path.realpath(output))
        self.temp: Path | None = None
        self.file: TextIO | None = None

    def __enter__(self) -> TextIO:
        try:
            if self.target.exists() and not self.target.is_file():
                self.file = open(self.target, "w", encoding="utf-8", newline="")
                return self.file
            if self.target.exists() and not os.access(self.target, os.W_OK):
                raise PermissionError(13, os.strerror(13))
            fd, temp = tempfile.mkstemp(dir=self.target.parent, prefix=f".{self.target.name}.",
                                        suffix=".tmp")
        except OSError as e:
            raise InputError(f"cannot write {self.output}: {e.strerror}") from e
        self.temp = Path(temp)
        self.file = open(fd, "w", encoding="utf-8", newline="")
        return self.file

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        assert self.file is not None
        try:
            if exc is not None or self.temp is None:
                self.file.close()
                return
            try:
                self.file.flush()
                os.fsync(self.file.fileno())
                self.file.close()
                os.chmod(self.temp, self.mode())
                os.replace(self.temp, self.target)
            except OSError as e:
                raise InputError(f"cannot write {self.output}: {e.strerror}") from e
        finally:
            if self.temp is not None:
                with suppress(FileNotFoundError):
                    self.temp.unlink()

    def mode(self) -> int:
        if self.target.exists():
            return stat.S_IMODE(self.target.stat().st_mode)
        umask = os.umask(0)
        os.umask(umask)
        return 0o666 & ~umask


def open_output(output: Path, inputs: list[Path | None]) -> OutputFile:
    for source in inputs:
        if same_file(output, source):
            raise InputError(f"--output {output} would overwrite the input file {source}")
    return OutputFile(output)


def write_rows(out: TextIO, table: Table, cluster_ids: list[int | None],
               canonical: list[str | None], flagged: set[int]) -> None:
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow([*table.other_columns, *OUTPUT_COLUMNS])
    cells = table.other_cells
    for i, (name, cluster_id, canon) in enumerate(zip(table.names, cluster_ids, canonical)):
        writer.writerow([
            *(cells[i] if cells is not None else ()),
            "" if name is None else name,
            "" if cluster_id is None else cluster_id,
            "" if canon is None else canon,
            "" if cluster_id is None else str(cluster_id in flagged).lower(),
        ])


class Progress:
    """One line on standard error as each stage ends, unless quiet."""

    def __init__(self, quiet: bool) -> None:
        self.quiet = quiet
        self.started = time.perf_counter()
        self.stage_started = self.started

    def done(self, text: str) -> None:
        now = time.perf_counter()
        if not self.quiet:
            print(f"{text} in {now - self.stage_started:.3f} s", file=sys.stderr)
        self.stage_started = now

    def total(self) -> float:
        return time.perf_counter() - self.started


def run(args: argparse.Namespace) -> None:
    names_file: Path = args.names_file
    column: str | None = args.column
    threshold: float = args.threshold
    aliases_file: Path | None = args.aliases
    threads: int | None = args.threads
    encoding: str = args.encoding
    output: Path | None = args.output
    skip_bad_rows: bool = args.skip_bad_rows

    # Everything that can be checked without reading the names comes first, so
    # a mistake costs no time on a large file.
    check_is_file(names_file, "")
    with ExitStack() as stack:
        out = sys.stdout
        if output is not None:
            out = stack.enter_context(open_output(output, [names_file, aliases_file]))
        aliases = read_aliases(aliases_file) if aliases_file is not None else None
        try:
            # On an empty list the module checks the options and does nothing
            # else.
            _lowlevel.cluster_lists([], threshold=threshold, aliases=aliases, n_threads=threads)
        except ValueError as e:
            raise InputError(str(e)) from e
        except OverflowError as e:
            raise InputError(f"--threads {threads} is too large") from e

        progress = Progress(args.quiet)
        table = read_names(names_file, column, encoding, skip_bad_rows)
        names = table.names
        skipped = table.skipped_lines
        if skipped:
            # Said even with --quiet: these rows' names are lost to the result.
            shown = ", ".join(map(str, skipped[:10])) + (", ..." if len(skipped) > 10 else "")
            rows, lines = ("row", "line") if len(skipped) == 1 else ("rows", "lines")
            print(f"skipped {len(skipped)} {rows} with more cells than columns ({lines} "
                  f"{shown}), left unclustered", file=sys.stderr)
        progress.done(f"read: {len(names)} rows ({names.count(None)} without a name)")

        try:
            cluster_ids, canonical, flagged_ids = _lowlevel.cluster_lists(
                names, threshold=threshold, aliases=aliases, n_threads=threads)
        except ValueError as e:
            # Inputs beyond the module's limits.
            raise InputError(str(e)) from e
        clusters = len({c for c in cluster_ids if c is not None})
        progress.done(f"cluster: {clusters} clusters ({len(flagged_ids)} flagged)")

        try:
            write_rows(out, table, cluster_ids, canonical, set(flagged_ids))
            out.flush()
        except OSError as e:
            raise InputError(f"cannot write {output or 'standard output'}: {e.strerror}") from e
        progress.done(f"write: {len(names)} rows")

    if not progress.quiet:
        print(f"{len(names)} names, {clusters} clusters, {len(flagged_ids)} flagged clusters, "
              f"{progress.total():.3f} s", file=sys.stderr)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("names_file", type=Path, help="plain text (one name per line) or CSV")
    parser.add_argument("--column", help="CSV column holding the names (default: plain text)")
    parser.add_argument("--skip-bad-rows", action="store_true",
                        help="leave CSV rows with more cells than columns unclustered instead "
                             "of stopping")
    parser.add_argument("--threshold", type=float, default=0.85,
                        help="edge threshold in [0, 1] (default: 0.85)")
    parser.add_argument("--aliases", type=Path, metavar="ALIASES_JSON",
                        help="JSON object: canonical name -> list of variant names")
    parser.add_argument("--threads", type=thread_count, metavar="N",
                        help="worker threads per stage (default: one per processor)")
    parser.add_argument("--encoding", type=encoding_name, default="utf-8",
                        help="encoding of NAMES_FILE (default: UTF-8, with or without a "
                             "byte-order mark)")
    parser.add_argument("--output", type=Path, metavar="FILE",
                        help="CSV output file (default: standard output)")
    parser.add_argument("--quiet", action="store_true",
                        help="no progress lines or summary on standard error")
    args = parser.parse_args(argv)
    try:
        run(args)
    except InputError as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
