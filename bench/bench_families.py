"""cluster_lists on families of near-identical names against generated names of the same count.

    python bench/bench_families.py [--sizes 300000] [--kinds numbered,franchise,...]
                                   [--peer-size 100000] [--peer-python bench/.venv/bin/python]

Families (bench/make_families.py) fill LSH buckets with thousands of names
that look alike but are distinct entities; their cost shows whether scoring
follows the pairs that can reach the threshold or the size of the buckets.
Each row is the median of --repeat runs of cluster_lists with its defaults,
each in a fresh process (bench/child_lowlevel.py), timing only the call; the
last column divides by the same count of bench/make_names.py names. With a
Python that has string_grouper (as bench/compare.py installs it in
bench/.venv), each kind is also clustered by it at --peer-size names.
"""

import argparse
import subprocess
import sys
from pathlib import Path

from measure import DATA, HERE, dataset, measure

KINDS = ["numbered", "franchise", "chapters", "typos", "mixed"]


def families(kind: str, size: int, python: str) -> Path:
    """The cached family input of this kind and size (seed 1)."""
    path = DATA / f"families_{kind}_{size}_seed1.csv"
    if not path.exists():
        DATA.mkdir(parents=True, exist_ok=True)
        tmp = path.with_suffix(".tmp")
        subprocess.run([python, str(HERE / "make_families.py"), "--kind", kind, "--n", str(size),
                        "--seed", "1", "--out", str(tmp)], check=True)
        tmp.replace(path)
    return path


def ours(python: str, path: Path, repeat: int, timeout: float | None) -> dict:
    return measure([python, str(HERE / "child_lowlevel.py"), "cluster_lists", str(path),
                    "default"], repeat, timeout)


def cell(result: dict) -> str:
    if result["status"] != "ok":
        return result["status"]
    return f"{result['seconds']:.2f} s, {result['peak_mb']:.0f} MB"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="300000")
    parser.add_argument("--kinds", default=",".join(KINDS))
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--timeout", type=float, default=600.0, help="seconds per run")
    parser.add_argument("--python", default=sys.executable,
                        help="the interpreter that imports _lowlevel (default: this one)")
    parser.add_argument("--peer-size", type=int, default=100000)
    parser.add_argument("--peer-python", default=str(HERE / ".venv" / "bin" / "python"),
                        help="an interpreter with string_grouper; - (or a missing path) skips it")
    args = parser.parse_args()
    kinds = [k for k in args.kinds.split(",") if k]
    peer = Path(args.peer_python).exists()

    print("| input | names | cluster_lists | × generated names |")
    print("|---|---:|---:|---:|")
    for size in (int(s) for s in args.sizes.split(",") if s):
        base = ours(args.python, dataset(size, args.python), args.repeat, args.timeout)
        print(f"| generated | {size:,} | {cell(base)} | 1.0 |", flush=True)
        for kind in kinds:
            result = ours(args.python, families(kind, size, args.python), args.repeat, args.timeout)
            ratio = (f"{result['seconds'] / base['seconds']:.1f}"
                     if result["status"] == "ok" and base["status"] == "ok" else "")
            print(f"| {kind} | {size:,} | {cell(result)} | {ratio} |", flush=True)

    if peer:
        print()
        print("| input | names | cluster_lists | string_grouper | our speed-up |")
        print("|---|---:|---:|---:|---:|")
        size = args.peer_size
        inputs = [("generated", dataset(size, args.python))]
        inputs += [(kind, families(kind, size, args.python)) for kind in kinds]
        for label, path in inputs:
            mine = ours(args.python, path, args.repeat, args.timeout)
            theirs = measure([args.peer_python, str(HERE / "child_peers.py"), "string_grouper",
                              str(path)], args.repeat, args.timeout)
            speedup = (f"{theirs['seconds'] / mine['seconds']:.0f}×"
                       if mine["status"] == "ok" and theirs["status"] == "ok" else "")
            print(f"| {label} | {size:,} | {cell(mine)} | {cell(theirs)} | {speedup} |",
                  flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
