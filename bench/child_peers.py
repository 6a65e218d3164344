"""One timed run of a peer tool, run in a fresh process by measure.py.

    python bench/child_peers.py TOOL NAMES_CSV [IDS_OUT]

TOOL is one of:

- string_grouper: string_grouper.group_similar_strings(pd.Series(names)) with
  all its defaults (TF-IDF over character 3-grams, cosine, min_similarity
  0.8, max_n_matches 20, group_rep "centroid"); the cluster of a name is its
  group_rep_index.
- datasketch: a MinHash with num_perm=128 over the set of character 3-grams
  of each lower-cased name (the whole name if shorter than 3 characters;
  empty names are left alone), built with MinHash.bulk, all inserted into a
  MinHashLSH(threshold=0.5, num_perm=128); every name is queried and linked
  to each candidate the index returns whose estimated Jaccard similarity
  (MinHash.jaccard) is at least 0.5, and the clusters are the connected
  components of these links. (Linking every unchecked candidate chains
  nearly everything into a few giant clusters.)
- rapidfuzz: rapidfuzz.process.cdist(names, names,
  scorer=fuzz.token_sort_ratio, processor=utils.default_process,
  score_cutoff=85, dtype=uint8, workers=-1); the clusters are the connected
  components of the pairs scoring 85 or more. Quadratic: small inputs only.
- cleanco: cleanco.basename(name) for every name (normalization only).

The time covers the tool's work from the list of raw names to cluster ids
(or to the cleaned names); reading the CSV and importing the tool are not
timed. IDS_OUT receives the cluster ids as a JSON list.
"""

import sys
import time

from measure import read_names, report, write_ids


def components(n, pairs):
    """Cluster ids 0..K-1 (in order of first member) of the graph on n nodes."""
    parent = list(range(n))

    def find(x):
        while parent[x] != x:
            parent[x] = parent[parent[x]]
            x = parent[x]
        return x

    for a, b in pairs:
        ra, rb = find(a), find(b)
        if ra != rb:
            parent[max(ra, rb)] = min(ra, rb)
    ids, seen = [], {}
    for i in range(n):
        ids.append(seen.setdefault(find(i), len(seen)))
    return ids


def run_string_grouper(names):
    import pandas as pd
    from string_grouper import group_similar_strings

    series = pd.Series(names)
    started = time.perf_counter()
    groups = group_similar_strings(series)
    seconds = time.perf_counter() - started
    return seconds, [int(i) for i in groups["group_rep_index"]]


def shingles(name):
    text = name.lower()
    if len(text) < 3:
        return {text.encode("utf-8")}
    return {text[i:i + 3].encode("utf-8") for i in range(len(text) - 2)}


def run_datasketch(names):
    from datasketch import MinHash, MinHashLSH

    started = time.perf_counter()
    keep = [i for i, name in enumerate(names) if name]
    hashes = MinHash.bulk([shingles(names[i]) for i in keep], num_perm=128)
    lsh = MinHashLSH(threshold=0.5, num_perm=128)
    with lsh.insertion_session() as session:
        for i, m in zip(keep, hashes):
            session.insert(i, m, check_duplication=False)
    by_key = dict(zip(keep, hashes))
    pairs = []
    for i, m in zip(keep, hashes):
        pairs.extend((i, j) for j in lsh.query(m)
                     if j > i and m.jaccard(by_key[j]) >= 0.5)
    ids = components(len(names), pairs)
    seconds = time.perf_counter() - started
    return seconds, ids


def run_rapidfuzz(names):
    import numpy as np
    from rapidfuzz import fuzz, process, utils

    started = time.perf_counter()
    scores = process.cdist(names, names, scorer=fuzz.token_sort_ratio,
                           processor=utils.default_process, score_cutoff=85,
                           dtype=np.uint8, workers=-1)
    a, b = np.nonzero(np.triu(scores, 1))
    del scores
    ids = components(len(names), zip(a.tolist(), b.tolist()))
    seconds = time.perf_counter() - started
    return seconds, ids


def run_cleanco(names):
    from cleanco import basename

    started = time.perf_counter()
    cleaned = [basename(name) for name in names]
    seconds = time.perf_counter() - started
    assert len(cleaned) == len(names)
    return seconds, None


RUNNERS = {
    "string_grouper": run_string_grouper,
    "datasketch": run_datasketch,
    "rapidfuzz": run_rapidfuzz,
    "cleanco": run_cleanco,
}


def main():
    tool, path = sys.argv[1], sys.argv[2]
    ids_out = sys.argv[3] if len(sys.argv) > 3 else "-"
    names = read_names(path)
    seconds, ids = RUNNERS[tool](names)
    extra = {}
    if ids is not None:
        extra["clusters"] = len(set(ids))
        write_ids(ids_out, ids)
    report(seconds, **extra)


if __name__ == "__main__":
    main()
