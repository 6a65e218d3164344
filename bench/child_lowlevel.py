"""One timed call of a _lowlevel list function, run in a fresh process by measure.py.

    python bench/child_lowlevel.py FUNCTION NAMES_CSV THREADS [MIN_SCORE [IDS_OUT]]

THREADS is "default" (the process-wide pool) or an integer passed as
n_threads (normalize_lists has no n_threads and always uses the pool).
MIN_SCORE ("-" for the default) goes to candidate_pairs_lists. IDS_OUT, for
cluster_lists, receives the cluster ids as a JSON list.
"""

import sys
import time

import _lowlevel

from measure import read_names, report, write_ids

function, path, threads = sys.argv[1], sys.argv[2], sys.argv[3]
min_score = sys.argv[4] if len(sys.argv) > 4 else "-"
ids_out = sys.argv[5] if len(sys.argv) > 5 else "-"

names = read_names(path)
kwargs = {}
if threads != "default" and function != "normalize_lists":
    kwargs["n_threads"] = int(threads)
if function == "candidate_pairs_lists" and min_score != "-":
    kwargs["min_score"] = float(min_score)
call = getattr(_lowlevel, function)

started = time.perf_counter()
result = call(names, **kwargs)
seconds = time.perf_counter() - started

extra = {}
if function == "candidate_pairs_lists":
    extra["pairs"] = len(result[0])
elif function == "cluster_lists":
    extra["clusters"] = len(set(result[0]) - {None})
    write_ids(ids_out, result[0])
report(seconds, **extra)
