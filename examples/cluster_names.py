"""Cluster a file of organisation names.

    python examples/cluster_names.py NAMES_FILE [--column NAME] [--threshold T] [--output FILE]

NAMES_FILE is either plain text with one name per line, or a CSV file whose
column --column holds the names. Writes a CSV of (name, cluster_id,
canonical, flagged) to --output (standard output by default) and prints a
one-line summary to standard error.
"""

from __future__ import annotations

import argparse
import csv
import sys
import time
from pathlib import Path

import _lowlevel


def read_names(path: Path, column: str | None) -> list[str | None]:
    with open(path, encoding="utf-8", newline="") as f:
        if column is None:
            return [line.rstrip("\r\n") or None for line in f]
        reader = csv.DictReader(f)
        if reader.fieldnames is None or column not in reader.fieldnames:
            raise SystemExit(f"error: {path} has no column {column!r}")
        return [row[column] or None for row in reader]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("names_file", type=Path)
    parser.add_argument("--column", help="CSV column holding the names (default: plain text)")
    parser.add_argument("--threshold", type=float, default=0.85)
    parser.add_argument("--output", type=Path, help="CSV output file (default: standard output)")
    args = parser.parse_args(argv)

    if not args.names_file.is_file():
        raise SystemExit(f"error: no such file: {args.names_file}")
    names = read_names(args.names_file, args.column)

    started = time.perf_counter()
    cluster_ids, canonical, flagged_ids = _lowlevel.cluster_lists(names, threshold=args.threshold)
    seconds = time.perf_counter() - started

    flagged = set(flagged_ids)
    out = open(args.output, "w", encoding="utf-8", newline="") if args.output else sys.stdout
    try:
        writer = csv.writer(out)
        writer.writerow(["name", "cluster_id", "canonical", "flagged"])
        for name, cluster_id, canon in zip(names, cluster_ids, canonical):
            writer.writerow([
                "" if name is None else name,
                "" if cluster_id is None else cluster_id,
                "" if canon is None else canon,
                "" if cluster_id is None else str(cluster_id in flagged).lower(),
            ])
    finally:
        if out is not sys.stdout:
            out.close()

    clusters = len({c for c in cluster_ids if c is not None})
    print(f"{len(names)} names, {clusters} clusters, {len(flagged_ids)} flagged clusters, "
          f"{seconds:.3f} s", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
