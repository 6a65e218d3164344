#!/usr/bin/env python3
"""The memory ceiling of cluster_lists: the smallest address-space cap under
which it still clusters N generated names, and what it does under less.

Each run is a child process that reads the names, makes one small call (so
the default pool and its stacks exist), notes the address space it has mapped
(VmSize), caps it with RLIMIT_AS at that plus an allowance, and calls
cluster_lists with the defaults. Under too small a cap the call must raise
MemoryError and leave the interpreter usable: the child then makes a small
call again and exits 0. Anything else (a crash, another exception, a non-zero
exit) is reported as a failure.

The first run is uncapped and gives the call's peak (VmPeak minus VmSize
before the call); the second caps at half of that peak and must fail with
MemoryError; the rest bisect the allowance between the largest that failed
and the smallest that succeeded until they are within --precision of each
other. The result is given as bytes per name, both of the allowance (cap
minus what was mapped before the call) and of the raw cap.

    nice -n 10 .venv/bin/python bench/memory_ceiling.py            # 10M names
    .venv/bin/python bench/memory_ceiling.py --names 100000      # a quick look

The names are bench/make_names.py output, seed 1, cached under bench/data/
(the CSV, and a plain one-name-per-line copy that reads in seconds).
"""

import argparse
import json
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import measure  # noqa: E402

CHILD = r"""
import json, resource, sys, time
import _lowlevel

path, allowance = sys.argv[1], int(sys.argv[2])

def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise LookupError(field)

# Line by line: no transient copy of the whole file raises VmPeak before the call.
with open(path, encoding="utf-8") as f:
    names = [line[:-1] for line in f]
small = ["Acme Inc", "ACME Incorporated", None, "Beta GmbH", "Beta"]
expected_small = _lowlevel.cluster_lists(small)
before = status("VmSize")
cap = before + allowance if allowance >= 0 else resource.RLIM_INFINITY
resource.setrlimit(resource.RLIMIT_AS, (cap, resource.RLIM_INFINITY))
start = time.perf_counter()
try:
    ids = _lowlevel.cluster_lists(names)[0]
    outcome = "ok" if len(ids) == len(names) else "wrong length"
except MemoryError:
    outcome = "MemoryError"
seconds = time.perf_counter() - start
usable = _lowlevel.cluster_lists(small) == expected_small and sum(range(1000)) == 499500
print(json.dumps({"outcome": outcome, "usable_after": usable, "before": before,
                  "cap": None if allowance < 0 else cap, "peak": status("VmPeak"),
                  "seconds": round(seconds, 1)}), flush=True)
"""


def text_copy(count: int) -> Path:
    """The names of the cached CSV, one per line (none holds a newline)."""
    csv_path = measure.dataset(count)
    path = csv_path.with_suffix(".txt")
    if not path.exists():
        names = measure.read_names(csv_path)
        assert not any("\n" in name for name in names)
        tmp = path.with_suffix(".tmp")
        tmp.write_text("\n".join(names) + "\n", encoding="utf-8")
        tmp.replace(path)
    return path


def run(path: Path, allowance: int) -> dict:
    done = subprocess.run([sys.executable, "-c", CHILD, str(path), str(allowance)],
                          capture_output=True, text=True)
    lines = done.stdout.strip().splitlines()
    result = json.loads(lines[-1]) if lines else {}
    result["exit"] = done.returncode
    result["allowance"] = allowance
    ok_exit = done.returncode == 0 and result.get("usable_after") is True
    if not ok_exit or result["outcome"] not in ("ok", "MemoryError"):
        sys.exit(f"allowance {allowance}: child failed (exit {done.returncode}):\n"
                 f"{done.stdout}\n{done.stderr[-4000:]}")
    print(f"  allowance {allowance / 2**20:9.0f} MiB: {result['outcome']:<11} "
          f"({result['seconds']} s, interpreter usable after: {result['usable_after']})",
          flush=True)
    return result


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--names", type=int, default=10_000_000)
    ap.add_argument("--precision", type=float, default=0.05,
                    help="stop when the failing and succeeding allowances are this close")
    args = ap.parse_args()
    path = text_copy(args.names)
    print(f"cluster_lists on {args.names:,} names ({path.name})", flush=True)
    started = time.time()
    free = run(path, -1)
    if free["outcome"] != "ok":
        sys.exit("the uncapped call failed")
    peak_extra = free["peak"] - free["before"]
    succeeded = free
    low = run(path, peak_extra // 2)
    if low["outcome"] != "MemoryError":
        sys.exit("half the uncapped peak was enough: the peak is not where it was measured")
    failed = low
    high_allowance = peak_extra
    while True:
        probe = run(path, high_allowance)
        if probe["outcome"] == "ok":
            succeeded = probe
            break
        failed = probe
        high_allowance = int(high_allowance * 1.1)
    while succeeded["allowance"] - failed["allowance"] > args.precision * succeeded["allowance"]:
        probe = run(path, (succeeded["allowance"] + failed["allowance"]) // 2)
        if probe["outcome"] == "ok":
            succeeded = probe
        else:
            failed = probe
    n = args.names
    summary = {
        "names": n,
        "uncapped_peak_extra_bytes": peak_extra,
        "uncapped_seconds": free["seconds"],
        "smallest_allowance_ok": succeeded["allowance"],
        "largest_allowance_failed": failed["allowance"],
        "mapped_before_call": succeeded["before"],
        "smallest_cap_ok": succeeded["cap"],
        "bytes_per_name_allowance": round(succeeded["allowance"] / n, 1),
        "bytes_per_name_cap": round(succeeded["cap"] / n, 1),
        "memory_errors_all_left_the_interpreter_usable": True,
        "total_seconds": round(time.time() - started),
    }
    print(json.dumps(summary, indent=2))


if __name__ == "__main__":
    main()
