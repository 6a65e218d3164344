"""One measured run of link mode (new names matched against a master list).

    python child_link.py TOOL NAMES.csv SPLIT.json PAIRS_OUT [INDEX_PATH]

NAMES.csv is bench/make_names.py output; SPLIT.json holds the row numbers of
the new names ({"new": [...]}); every other row is the master, in file order.
TOOL is one of:

- ours-build: MatchIndex(master), then index.match(new) at the default
  threshold (0.85) and default parameters; the index is saved to INDEX_PATH
  after the timing, for ours-load;
- ours-load: MatchIndex.load(INDEX_PATH), then index.match(new);
- string_grouper: string_grouper.match_strings(pd.Series(master),
  pd.Series(new)) with all its defaults (TF-IDF over character 3-grams,
  cosine, min_similarity 0.8, max_n_matches 20).

Each reports the seconds of its steps and its peak memory (measure.report)
and writes the matched pairs as {"new": [...], "master": [...]} positions
into the new and master lists, for the quality check in the parent. Reading
the CSV and importing the tool are not timed.
"""

from __future__ import annotations

import json
import sys
import time

from measure import read_column, report


def split(names_path: str, split_path: str) -> tuple[list[str], list[str]]:
    names = read_column(names_path, "name")
    with open(split_path, encoding="utf-8") as f:
        chosen = set(json.load(f)["new"])
    new = [names[k] for k in sorted(chosen)]
    master = [name for k, name in enumerate(names) if k not in chosen]
    return master, new


def run_ours_build(master, new, index_path):
    from lowlevel_match import MatchIndex

    started = time.perf_counter()
    index = MatchIndex(master)
    built = time.perf_counter()
    result = index.match(new)
    matched = time.perf_counter()
    index.save(index_path)
    return {"seconds": matched - started, "build_s": built - started, "match_s": matched - built}, \
        result.query, result.master


def run_ours_load(index_path, new):
    from lowlevel_match import MatchIndex

    started = time.perf_counter()
    index = MatchIndex.load(index_path)
    loaded = time.perf_counter()
    result = index.match(new)
    matched = time.perf_counter()
    return {"seconds": matched - started, "load_s": loaded - started, "match_s": matched - loaded}, \
        result.query, result.master


def run_string_grouper(master, new):
    import pandas as pd
    from string_grouper import match_strings

    master_series, new_series = pd.Series(master), pd.Series(new)
    started = time.perf_counter()
    matches = match_strings(master_series, new_series)
    seconds = time.perf_counter() - started
    # string_grouper names the master side "left" and the new names "right";
    # its index columns are the positions in the two series given.
    return {"seconds": seconds}, [int(i) for i in matches["right_index"]], \
        [int(i) for i in matches["left_index"]]


def main() -> int:
    tool, names_path, split_path, pairs_out = sys.argv[1:5]
    index_path = sys.argv[5] if len(sys.argv) > 5 else ""
    if tool == "ours-load":
        new = split(names_path, split_path)[1]
        times, queries, masters = run_ours_load(index_path, new)
    else:
        master, new = split(names_path, split_path)
        if tool == "ours-build":
            times, queries, masters = run_ours_build(master, new, index_path)
        elif tool == "string_grouper":
            times, queries, masters = run_string_grouper(master, new)
        else:
            raise SystemExit(f"unknown tool {tool!r}")
    with open(pairs_out, "w", encoding="utf-8") as f:
        json.dump({"new": list(queries), "master": list(masters)}, f)
    seconds = times.pop("seconds")
    report(seconds, **times)
    return 0


if __name__ == "__main__":
    sys.exit(main())
