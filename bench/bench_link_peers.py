"""Link mode against string_grouper: new names matched against a master list.

    python3.12 bench/bench_link_peers.py                 # 990,000 master + 10,000 new names
    python3.12 bench/bench_link_peers.py --size 100000 --new 1000 --no-install

The names are bench/make_names.py output (1,000,000 rows, seed 1, cached
under bench/data/); --new of them, drawn at random with a fixed seed, are the
new names and the rest, in file order, the master, so that the generator's
entities give the true links. In the environment compare.py builds
(bench/.venv: string_grouper at its pinned versions and our module from the
last commit), each in a fresh process:

- ours, build + match: MatchIndex(master) and index.match(new) at the
  default threshold 0.85; the index is saved for the next row;
- ours, load + match: MatchIndex.load of that file and index.match(new), the
  daily job against a saved master (load and match also shown apart);
- string_grouper: match_strings(master, new) with its defaults.

Quality counts (new, master) pairs: a pair is true when both names come from
the same entity; precision = true pairs found / pairs found, recall = true
pairs found / all true pairs between the two lists.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import statistics
import sys
import tempfile
from collections import Counter
from pathlib import Path

from compare import PEERS, VENV, setup
from measure import HERE, OUT, dataset, measure, read_column

SPLIT_SEED = 7


def link_quality(entities: list[str], new_rows: list[int], pairs: dict) -> dict:
    new_set = set(new_rows)
    master_rows = [k for k in range(len(entities)) if k not in new_set]
    new_entity = [entities[k] for k in new_rows]
    master_entity = [entities[k] for k in master_rows]
    in_master = Counter(master_entity)
    true_pairs = sum(in_master[e] for e in new_entity)
    found = set(zip(pairs["new"], pairs["master"]))
    correct = sum(1 for q, m in found if new_entity[q] == master_entity[m])
    precision = correct / len(found) if found else None
    recall = correct / true_pairs if true_pairs else None
    f1 = (2 * precision * recall / (precision + recall)
          if precision and recall else None)
    return {"pairs": len(found), "true_pairs": true_pairs, "correct": correct,
            "precision": precision, "recall": recall, "f1": f1}


def fmt(value, spec: str) -> str:
    return "" if value is None else format(value, spec)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", type=int, default=1_000_000, help="master + new names")
    parser.add_argument("--new", type=int, default=10_000)
    parser.add_argument("--repeat", type=int, default=3, help="runs per measurement (median)")
    parser.add_argument("--peer-repeat", type=int, default=1)
    parser.add_argument("--timeout", type=float, default=3600)
    parser.add_argument("--venv", type=Path, default=VENV)
    parser.add_argument("--no-install", action="store_true")
    parser.add_argument("--module-source", choices=("head", "worktree"), default="head")
    args = parser.parse_args()
    args.skip = set(PEERS) - {"string_grouper"}
    if sys.version_info < (3, 12):
        parser.error("run it with Python 3.12 or later (the module is cp312-abi3)")

    python, install, commit = setup(args)
    for tool, status in install.items():
        if status != "ok":
            print(f"{tool}: {status}", file=sys.stderr)
            return 1
    names_path = dataset(args.size, str(python))
    entities = read_column(names_path, "entity")
    new_rows = sorted(random.Random(SPLIT_SEED).sample(range(len(entities)), args.new))
    OUT.mkdir(exist_ok=True)
    child = str(HERE / "child_link.py")
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        split_path = Path(tmp) / "split.json"
        split_path.write_text(json.dumps({"new": new_rows}))
        index_path = str(Path(tmp) / "master.idx")
        plan = [("ours, build + match", "ours-build", args.repeat),
                ("ours, load + match", "ours-load", args.repeat),
                ("string_grouper match_strings", "string_grouper", args.peer_repeat)]
        for label, tool, repeat in plan:
            pairs_path = Path(tmp) / f"{tool}.json"
            argv = [str(python), child, tool, str(names_path), str(split_path), str(pairs_path),
                    index_path]
            run = measure(argv, repeat, args.timeout)
            quality = None
            if run.get("status") == "ok":
                quality = link_quality(entities, new_rows, json.loads(pairs_path.read_text()))
            rows.append((label, run, quality))
            print(f"{label}: {json.dumps(run)}", file=sys.stderr, flush=True)

    peer = rows[2][1].get("seconds")
    print(f"master {args.size - args.new:,} and new {args.new:,} generated names "
          f"(seed 1, split seed {SPLIT_SEED}); commit {commit}; load average "
          f"{os.getloadavg()[0]:.1f}")
    print()
    print("| tool, task | seconds | of which | peak MB | string_grouper / this | pairs | precision | recall | F1 |")
    print("|---|---|---|---|---|---|---|---|---|")
    for label, run, quality in rows:
        if run.get("status") != "ok":
            print(f"| {label} | {run.get('status')} | {run.get('error', '')} | | | | | | |")
            continue
        parts = [f"{key[:-2]} {run[key]:.3f} s" for key in ("build_s", "load_s", "match_s") if key in run]
        ratio = f"{peer / run['seconds']:.0f}x" if peer and label.startswith("ours") else ""
        q = quality or {}
        print(f"| {label} | {run['seconds']:.3f} | {', '.join(parts)} | {run['peak_mb']:.0f} | {ratio} "
              f"| {q.get('pairs', '')} | {fmt(q.get('precision'), '.3f')} | {fmt(q.get('recall'), '.3f')} "
              f"| {fmt(q.get('f1'), '.3f')} |")
    if peer and rows[1][1].get("match_s"):
        print()
        print(f"match of the batch against the loaded index: {rows[1][1]['match_s'] * 1000:.1f} ms, "
              f"{peer / rows[1][1]['match_s']:.0f}x faster than string_grouper's whole call")
    return 0


if __name__ == "__main__":
    sys.exit(main())
