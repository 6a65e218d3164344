"""Cluster a file of organisation names.

    python examples/cluster_names.py NAMES_FILE [--column NAME] [--threshold T]
                                     [--aliases ALIASES_JSON] [--threads N] [--output FILE]

NAMES_FILE is either plain text with one name per line, or a CSV file whose
column --column holds the names; empty lines or cells are kept and left
unclustered. ALIASES_JSON maps canonical names to lists of variants, for
example {"National Parks Board": ["NParks"]}. Writes a CSV of (name,
cluster_id, canonical, flagged) to --output (standard output by default) and
prints a one-line summary to standard error.
"""

from __future__ import annotations

import argparse
import csv
import json
import sys
import time
from pathlib import Path
from typing import TextIO

import _lowlevel


class InputError(Exception):
    """A problem with the user's files or options, reported as one line."""


def read_names(path: Path, column: str | None) -> list[str | None]:
    if not path.is_file():
        raise InputError(f"no such file: {path}")
    try:
        with open(path, encoding="utf-8", newline="") as f:
            if column is None:
                return [line.rstrip("\r\n") or None for line in f]
            reader = csv.DictReader(f)
            if reader.fieldnames is None or column not in reader.fieldnames:
                found = ", ".join(repr(c) for c in reader.fieldnames or [])
                raise InputError(f"{path} has no column {column!r} (columns: {found or 'none'})")
            # A short row has no cell for the column: DictReader gives None.
            return [row[column] or None for row in reader]
    except UnicodeDecodeError as e:
        raise InputError(f"{path} is not UTF-8 text ({e.reason} at byte {e.start})") from e
    except csv.Error as e:
        raise InputError(f"{path} is not a readable CSV file ({e})") from e
    except OSError as e:
        raise InputError(f"cannot read {path}: {e.strerror}") from e


def read_aliases(path: Path) -> dict[str, list[str]]:
    if not path.is_file():
        raise InputError(f"no such alias file: {path}")
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except UnicodeDecodeError as e:
        raise InputError(f"alias file {path} is not UTF-8 text") from e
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


def write_rows(out: TextIO, names: list[str | None], cluster_ids: list[int | None],
               canonical: list[str | None], flagged: set[int]) -> None:
    writer = csv.writer(out)
    writer.writerow(["name", "cluster_id", "canonical", "flagged"])
    for name, cluster_id, canon in zip(names, cluster_ids, canonical):
        writer.writerow([
            "" if name is None else name,
            "" if cluster_id is None else cluster_id,
            "" if canon is None else canon,
            "" if cluster_id is None else str(cluster_id in flagged).lower(),
        ])


def run(args: argparse.Namespace) -> None:
    names_file: Path = args.names_file
    column: str | None = args.column
    threshold: float = args.threshold
    aliases_file: Path | None = args.aliases
    threads: int | None = args.threads
    output: Path | None = args.output

    names = read_names(names_file, column)
    aliases = read_aliases(aliases_file) if aliases_file is not None else None

    started = time.perf_counter()
    try:
        cluster_ids, canonical, flagged_ids = _lowlevel.cluster_lists(
            names, threshold=threshold, aliases=aliases, n_threads=threads)
    except ValueError as e:
        # Out-of-range options (threshold) and inputs beyond the module's limits.
        raise InputError(str(e)) from e
    seconds = time.perf_counter() - started

    if output is None:
        write_rows(sys.stdout, names, cluster_ids, canonical, set(flagged_ids))
    else:
        try:
            with open(output, "w", encoding="utf-8", newline="") as out:
                write_rows(out, names, cluster_ids, canonical, set(flagged_ids))
        except OSError as e:
            raise InputError(f"cannot write {output}: {e.strerror}") from e

    clusters = len({c for c in cluster_ids if c is not None})
    print(f"{len(names)} names, {clusters} clusters, {len(flagged_ids)} flagged clusters, "
          f"{seconds:.3f} s", file=sys.stderr)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("names_file", type=Path, help="plain text (one name per line) or CSV")
    parser.add_argument("--column", help="CSV column holding the names (default: plain text)")
    parser.add_argument("--threshold", type=float, default=0.85,
                        help="edge threshold in [0, 1] (default: 0.85)")
    parser.add_argument("--aliases", type=Path, metavar="ALIASES_JSON",
                        help="JSON object: canonical name -> list of variant names")
    parser.add_argument("--threads", type=thread_count, metavar="N",
                        help="worker threads per stage (default: one per processor)")
    parser.add_argument("--output", type=Path, metavar="FILE",
                        help="CSV output file (default: standard output)")
    args = parser.parse_args(argv)
    try:
        run(args)
    except InputError as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
