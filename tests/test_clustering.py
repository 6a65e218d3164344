"""cluster_lists against a plain reference of the clustering stage.

The reference takes the scored pairs that candidate_pairs_lists reports at
min_score = threshold (the same edges cluster_lists keeps) and runs the
threshold graph, hub splitting and numbering exactly as described: a fresh
whole-graph breadth-first search for every diameter check, no shortcuts.
"""

import random
from collections import deque

import pytest

import _lowlevel
from conftest import load_golden


def reference_clusters(unique, edges, mapping, hub_radius_max, min_size):
    n = len(unique)
    adjacency = [set() for _ in range(n)]
    for a, b in edges:
        adjacency[a].add(b)
        adjacency[b].add(a)
    adjacency = [sorted(s) for s in adjacency]
    # components by search (the partition is all that matters downstream)
    component = [-1] * n
    members_of = []
    for start in range(n):
        if component[start] >= 0:
            continue
        component[start] = len(members_of)
        queue, members = deque([start]), []
        while queue:
            u = queue.popleft()
            members.append(u)
            for v in adjacency[u]:
                if component[v] < 0:
                    component[v] = component[start]
                    queue.append(v)
        members_of.append(sorted(members))

    def key(u):
        return (-len(adjacency[u]), unique[u].encode())

    records = []
    for members in members_of:
        stack = [(members, False)]
        while stack:
            m, flagged = stack.pop()
            hub = min(m, key=key)
            if len(m) < min_size:
                records.append((m, hub, flagged))
                continue
            dist = [-1] * n
            dist[hub] = 0
            queue = deque([hub])
            while queue:
                u = queue.popleft()
                for v in adjacency[u]:
                    if dist[v] < 0:
                        dist[v] = dist[u] + 1
                        queue.append(v)
            if max(dist) <= hub_radius_max:
                records.append((m, hub, flagged))
                continue
            near = [u for u in m if 0 <= dist[u] <= hub_radius_max]
            far = [u for u in m if not 0 <= dist[u] <= hub_radius_max]
            if not near or not far:
                records.append((m, hub, True))
                continue
            records.append((near, hub, True))
            far_set, seen, pieces = set(far), set(), []
            for s in sorted(far):
                if s in seen:
                    continue
                seen.add(s)
                queue, piece = deque([s]), []
                while queue:
                    u = queue.popleft()
                    piece.append(u)
                    for v in adjacency[u]:
                        if v in far_set and v not in seen:
                            seen.add(v)
                            queue.append(v)
                pieces.append(sorted(piece))
            for piece in pieces:
                stack.append((piece, True))
    records.sort(key=lambda r: unique[r[1]].encode())
    cluster_of = [None] * n
    flagged_ids = []
    for cid, (m, hub, flagged) in enumerate(records):
        for u in m:
            cluster_of[u] = cid
        if flagged:
            flagged_ids.append(cid)
    ids = [None if u is None else cluster_of[u] for u in mapping]
    canonical = [None if c is None else unique[records[c][1]] for c in ids]
    return ids, canonical, flagged_ids


def check_against_reference(names, threshold=0.85, hub_radius_max=2, diameter_check_min_size=5,
                            **kwargs):
    a, b, _, unique, mapping = _lowlevel.candidate_pairs_lists(names, min_score=threshold, **kwargs)
    expected = reference_clusters(unique, zip(a, b), mapping, hub_radius_max,
                                  diameter_check_min_size)
    got = _lowlevel.cluster_lists(names, threshold=threshold, hub_radius_max=hub_radius_max,
                                  diameter_check_min_size=diameter_check_min_size, **kwargs)
    assert got == expected
    return got


def windows(length, width=30, seed=3):
    rng = random.Random(seed)
    text = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(length + width))
    return [text[i:i + width] for i in range(length)]


def blob(count, seed=4):
    rng = random.Random(seed)
    base = "consolidated northern widget manufacturing"
    out = []
    for _ in range(count):
        chars = list(base)
        for _ in range(rng.randint(1, 3)):
            chars[rng.randrange(len(chars))] = rng.choice("abcdefghijklmnopqrstuvwxyz")
        out.append("".join(chars))
    return out


SYNTH = load_golden("cluster-synth1500.json")["args"]["names"]


@pytest.mark.parametrize(
    "names, params",
    [
        (SYNTH, {}),
        (SYNTH, {"threshold": 0.5}),
        (SYNTH, {"threshold": 0.3, "hub_radius_max": 1}),
        (SYNTH, {"threshold": 0.4, "hub_radius_max": 0, "diameter_check_min_size": 2}),
        (SYNTH, {"threshold": 0.4, "diameter_check_min_size": 0}),
        (SYNTH, {"threshold": 0.2, "diameter_check_min_size": 100}),
        (windows(1500), {"threshold": 0.8}),
        (windows(1500), {"threshold": 0.6, "hub_radius_max": 5}),
        (blob(600), {"threshold": 0.5}),
        (blob(600), {"threshold": 0.7, "hub_radius_max": 1}),
    ],
    ids=["synth", "synth-0.5", "synth-r1", "synth-r0", "synth-size0", "synth-size100",
         "chain", "chain-r5", "blob", "blob-r1"],
)
def test_matches_plain_reference(names, params):
    check_against_reference(names, **params)


def test_chain_is_split_into_flagged_pieces():
    ids, canonical, flagged = check_against_reference(windows(1500), threshold=0.8)
    assert len(set(ids)) > 100
    assert set(flagged) == set(ids)


def test_long_chain_and_dense_blob_finish():
    """One giant component: 20,000 windows of one text, and thousands of
    near-identical names. Both must finish, the chain split into flagged
    pieces and the blob merged. Their running time is not measured here: a
    quadratic hub split shows as a run that does not finish, and speed
    belongs to bench/."""
    names = windows(20000)
    ids, canonical, flagged = _lowlevel.cluster_lists(names, threshold=0.8)
    assert len(ids) == 20000 and None not in ids
    assert set(flagged) == set(ids)
    names = blob(5000)
    ids, canonical, flagged = _lowlevel.cluster_lists(names, threshold=0.5)
    assert len(ids) == 5000 and len(set(ids)) < 5000
