"""Benchmarks _lowlevel against the tools a user would pick instead.

    python3.12 bench/compare.py                 # everything (about 15 minutes on 2 busy cores)
    python3.12 bench/compare.py --sizes 10000 --peer-sizes 10000 --repeat 1   # a quick look

It creates its own environment, bench/.venv (gitignored), with the
interpreter that runs it (Python 3.12 or later), installs the peers from
PyPI at the pinned versions below and our module built from the last commit
of this repository (`git archive HEAD`, so work in progress in the work tree
is not measured), then:

- builds the inputs with bench/make_names.py, seed 1 (cached under
  bench/data/): 10,000, 100,000 and 1,000,000 generated names with ground
  truth, and the real tests/data/orgnames.csv;
- times normalize_lists, candidate_pairs_lists and cluster_lists with their
  defaults, the pipeline functions both with the default pool and with
  n_threads=1; at 1,000,000 names candidate_pairs_lists runs with
  min_score=0.85 (with min_score 0 it returns about 100 million pairs and
  needs more than 13 GB; --full-pairs-1m runs it anyway);
- runs the peers on the same raw names: string_grouper, datasketch and
  cleanco at 10,000 and 100,000 names, rapidfuzz at 10,000 (see
  bench/child_peers.py for every setting);
- prints one Markdown table: tool, task, input, names, threads, seconds
  (median of --repeat runs, each in a fresh process), names per second,
  peak resident memory of that process, our speed-up against each peer
  (peer seconds / our seconds for the same task on the same input: cluster
  with default threads, or normalize), and the pairwise precision, recall
  and F1 of each clustering against the ground truth (bench/pair_quality.py).

A peer that fails to install, fails or runs past --timeout is reported as
such in the table. Results are also written to bench/out/compare.json.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import subprocess
import sys
import tempfile
import time
import venv
from pathlib import Path

from measure import HERE, ORGNAMES, OUT, count_rows, dataset, measure, read_column
from pair_quality import pair_quality

ROOT = HERE.parent
VENV = HERE / ".venv"

# Versions that install and run together on CPython 3.12 (string_grouper
# 0.8 works with pandas 2.3 and numpy 2; no older pins are needed).
PEERS = {
    "string_grouper": ["string_grouper==0.8.0", "pandas==2.3.3", "numpy==2.5.5", "scipy==1.18.1",
                       "scikit-learn==1.10.0", "sparse-dot-topn==1.2.0", "sp-matmul-rs==0.2.1"],
    "datasketch": ["datasketch==2.0.0", "numpy==2.5.5", "scipy==1.18.1"],
    "rapidfuzz": ["rapidfuzz==3.14.7", "numpy==2.5.5"],
    "cleanco": ["cleanco==2.3"],
}
PEER_TASK = {"string_grouper": "cluster", "datasketch": "cluster", "rapidfuzz": "cluster",
             "cleanco": "normalize"}
# how many cores each peer uses as run here
PEER_THREADS = {"string_grouper": "default (n_processes = cores - 1)", "datasketch": "1 (Python)",
                "rapidfuzz": "all (workers=-1)", "cleanco": "1 (Python)"}
FUNCTION_TASK = {"normalize_lists": "normalize", "candidate_pairs_lists": "candidate pairs",
                 "cluster_lists": "cluster"}


def log(message: str) -> None:
    print(f"[{time.strftime('%H:%M:%S')}] {message}", file=sys.stderr, flush=True)


def venv_python(path: Path) -> Path:
    return path / "bin" / "python"


def pip(python: Path, *args: str) -> subprocess.CompletedProcess:
    return subprocess.run([str(python), "-m", "pip", "--disable-pip-version-check", *args],
                          capture_output=True, text=True)


def last_line(text: str) -> str:
    lines = [line for line in text.strip().splitlines() if line.strip()]
    return lines[-1].strip()[:200] if lines else ""


def setup(args) -> tuple[Path, dict, str]:
    """The benchmark's venv with the peers and our module; install status per tool."""
    python = venv_python(args.venv)
    if not python.exists():
        log(f"creating {args.venv}")
        venv.EnvBuilder(with_pip=True).create(args.venv)
    status = {}
    for tool, requirements in PEERS.items():
        if tool in args.skip:
            continue
        if args.no_install:
            status[tool] = "ok"
            continue
        log(f"installing {tool}")
        done = pip(python, "install", "-q", *requirements)
        status[tool] = "ok" if done.returncode == 0 else f"install failed: {last_line(done.stderr)}"
    commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip() or "unknown"
    if not args.no_install:
        with tempfile.TemporaryDirectory() as tmp:
            if args.module_source == "head":
                log(f"building _lowlevel from commit {commit}")
                archive = subprocess.run(["git", "-C", str(ROOT), "archive", "HEAD"],
                                         capture_output=True, check=True)
                subprocess.run(["tar", "-x", "-C", tmp], input=archive.stdout, check=True)
                source = tmp
            else:
                log("building _lowlevel from the work tree")
                source = str(ROOT)
                commit += "+work tree"
            done = pip(python, "install", "-q", "--force-reinstall", "--no-deps", source)
        status["_lowlevel"] = "ok" if done.returncode == 0 else f"install failed: {last_line(done.stderr)}"
    else:
        status["_lowlevel"] = "ok"
    return python, status, commit


def quality(truth_path: Path, ids_path: Path) -> dict | None:
    if not ids_path.exists():
        return None
    with open(ids_path, encoding="utf-8") as f:
        ids = json.load(f)
    return pair_quality(read_column(truth_path, "entity"), ids)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="10000,100000,1000000",
                        help="generated input sizes for our module")
    parser.add_argument("--peer-sizes", default="10000,100000",
                        help="generated input sizes for string_grouper, datasketch and cleanco")
    parser.add_argument("--rapidfuzz-sizes", default="10000")
    parser.add_argument("--no-orgnames", action="store_true")
    parser.add_argument("--repeat", type=int, default=3, help="runs per measurement (median)")
    parser.add_argument("--timeout", type=float, default=1200, help="seconds per run before 'timeout'")
    parser.add_argument("--skip", default="", help="comma-separated tools not to run "
                        "(string_grouper,datasketch,rapidfuzz,cleanco,_lowlevel)")
    parser.add_argument("--full-pairs-1m", action="store_true",
                        help="candidate_pairs_lists at 1,000,000 names with min_score 0 (>13 GB)")
    parser.add_argument("--venv", type=Path, default=VENV)
    parser.add_argument("--no-install", action="store_true",
                        help="use bench/.venv as it is (no pip, no rebuild of the module)")
    parser.add_argument("--module-source", choices=("head", "worktree"), default="head")
    parser.add_argument("--json", type=Path, default=OUT / "compare.json")
    args = parser.parse_args()
    args.skip = {s for s in args.skip.split(",") if s}
    if sys.version_info < (3, 12):
        parser.error("run it with Python 3.12 or later (the module is cp312-abi3)")

    started = datetime.datetime.now(datetime.timezone.utc)
    load_before = os.getloadavg()
    python, install, commit = setup(args)
    OUT.mkdir(exist_ok=True)

    sizes = [int(s) for s in args.sizes.split(",") if s]
    peer_sizes = [int(s) for s in args.peer_sizes.split(",") if s]
    rapidfuzz_sizes = [int(s) for s in args.rapidfuzz_sizes.split(",") if s]
    inputs = [(f"generated {s:,}", dataset(s, str(python))) for s in sorted(set(sizes + peer_sizes + rapidfuzz_sizes))]
    if not args.no_orgnames:
        inputs.append(("orgnames", ORGNAMES))
    rows_of = {label: count_rows(path) for label, path in inputs}

    plan = []  # (tool, task, label, path, threads, argv, ids_path)
    for label, path in inputs:
        size = rows_of[label]
        ours = label == "orgnames" or size in sizes
        if ours and "_lowlevel" not in args.skip:
            for function in ("normalize_lists", "candidate_pairs_lists", "cluster_lists"):
                for threads in (("default",) if function == "normalize_lists" else ("default", "1")):
                    task = FUNCTION_TASK[function]
                    min_score = "-"
                    if function == "candidate_pairs_lists" and size >= 1_000_000 and not args.full_pairs_1m:
                        min_score = "0.85"
                        task += " (min_score 0.85)"
                    ids = OUT / f"ids_lowlevel_{label.split()[-1]}_{threads}.json"
                    argv = [str(python), str(HERE / "child_lowlevel.py"), function, str(path), threads,
                            min_score, str(ids) if function == "cluster_lists" else "-"]
                    plan.append(("_lowlevel", task, label, path, threads, argv,
                                 ids if function == "cluster_lists" else None))
        for tool in PEERS:
            wanted = rapidfuzz_sizes if tool == "rapidfuzz" else peer_sizes
            if tool in args.skip or label == "orgnames" or size not in wanted:
                continue
            ids = OUT / f"ids_{tool}_{label.split()[-1]}.json"
            argv = [str(python), str(HERE / "child_peers.py"), tool, str(path), str(ids)]
            plan.append((tool, PEER_TASK[tool], label, path, PEER_THREADS[tool], argv,
                         ids if PEER_TASK[tool] == "cluster" else None))

    results = []
    for tool, task, label, path, threads, argv, ids in plan:
        if ids is not None and ids.exists():
            ids.unlink()
        if install.get(tool, "ok") != "ok":
            m = {"status": install[tool]}
        else:
            log(f"{tool} {task} {label} threads={threads}")
            m = measure(argv, args.repeat, args.timeout)
        q = quality(path, ids) if ids is not None and m["status"] == "ok" else None
        results.append({"tool": tool, "task": task, "input": label, "names": rows_of[label],
                        "threads": threads, **m, "quality": q})
        log(f"  -> {m['status']} {m.get('seconds', '')}")

    # our speed-up against each peer: same input, same task, our default threads
    ours = {(r["input"], r["task"]): r for r in results
            if r["tool"] == "_lowlevel" and r["threads"] == "default" and r["status"] == "ok"}
    for r in results:
        base = ours.get((r["input"], r["task"]))
        if r["tool"] != "_lowlevel" and r["status"] == "ok" and base:
            r["speedup"] = r["seconds"] / base["seconds"]

    load_after = os.getloadavg()
    finished = datetime.datetime.now(datetime.timezone.utc)
    meta = {
        "started": started.isoformat(timespec="seconds"),
        "finished": finished.isoformat(timespec="seconds"),
        "commit": commit,
        "python": platform.python_version(),
        "machine": f"{platform.machine()}, {os.cpu_count()} cores, {cpu_model()}",
        "load_before": load_before,
        "load_after": load_after,
        "repeat": args.repeat,
        "timeout_s": args.timeout,
        "install": install,
        "versions": versions(python),
        "command": " ".join([Path(sys.executable).name, *sys.argv]),
    }
    with open(args.json, "w", encoding="utf-8") as f:
        json.dump({"meta": meta, "results": results}, f, indent=1)
    print_table(meta, results, [label for label, _ in inputs])
    return 0


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def versions(python: Path) -> dict:
    done = pip(python, "list", "--format=json")
    try:
        installed = {p["name"].lower().replace("_", "-"): p["version"] for p in json.loads(done.stdout)}
    except ValueError:
        return {}
    wanted = ["lowlevel-orgnames", "string-grouper", "datasketch", "rapidfuzz", "cleanco",
              "pandas", "numpy", "scipy", "scikit-learn", "sparse-dot-topn", "sp-matmul-rs"]
    return {name: installed[name] for name in wanted if name in installed}


def fmt(value, spec: str, empty: str = "") -> str:
    return empty if value is None else format(value, spec)


def print_table(meta: dict, results: list, input_order: list) -> None:
    print(f"commit {meta['commit']}; Python {meta['python']}; {meta['machine']}; "
          f"{meta['repeat']} runs per row (median); load average "
          f"{meta['load_before'][0]:.1f} before, {meta['load_after'][0]:.1f} after; "
          f"{meta['started']} to {meta['finished']}")
    print(f"versions: {', '.join(f'{k} {v}' for k, v in meta['versions'].items())}")
    print()
    print("| tool | task | input | names | threads | seconds | names/s | peak MB "
          "| our speed-up | precision | recall | F1 |")
    print("|---|---|---|---:|---|---:|---:|---:|---:|---:|---:|---:|")
    task_order = ["normalize", "candidate pairs", "cluster"]
    tool_order = ["_lowlevel", "cleanco", "string_grouper", "datasketch", "rapidfuzz"]

    def key(r):
        task = next((i for i, t in enumerate(task_order) if r["task"].startswith(t)), 9)
        return (input_order.index(r["input"]), task, tool_order.index(r["tool"]),
                r["threads"] != "default")

    for r in sorted(results, key=key):
        q = r.get("quality") or {}
        if r["status"] == "ok":
            timing = (f"{r['seconds']:.3f} | {r['names'] / r['seconds']:,.0f} | "
                      f"{r['peak_mb']:,.0f}")
        elif r["status"] == "timeout":
            timing = f"timeout (> {r['timeout_s']:.0f} s) | | "
        else:
            reason = r.get("error", "").replace("|", "/")[:90]
            timing = f"{r['status']}{': ' + reason if reason else ''} | | "
        speedup = fmt(r.get("speedup"), ".1f")
        print(f"| {r['tool']} | {r['task']} | {r['input']} | {r['names']:,} | {r['threads']} | "
              f"{timing} | {speedup + '×' if speedup else ''} | {fmt(q.get('precision'), '.3f')} | "
              f"{fmt(q.get('recall'), '.3f')} | {fmt(q.get('f1'), '.3f')} |")


if __name__ == "__main__":
    sys.exit(main())
