"""Plot links and clusters against the edge threshold for a file of names.

    python -m pip install ".[plot]"
    python examples/plot_threshold.py [NAMES_FILE] [--output PNG]

NAMES_FILE holds one name per line (default: examples/sample_names.txt). For
every threshold from 0.50 to 1.00 in steps of 0.01 the plot shows how many
candidate pairs score at least the threshold (the links cluster_lists would
make) and how many clusters cluster_lists returns, with the flagged ones
marked. The PNG in the README was drawn with the defaults.
"""

from __future__ import annotations

import argparse
from pathlib import Path

import _lowlevel

HERE = Path(__file__).resolve().parent
THRESHOLDS = [round(0.5 + step / 100, 2) for step in range(51)]


def threshold_curve(names: list[str | None],
                    thresholds: list[float]) -> list[tuple[float, int, int, int]]:
    """(threshold, links, clusters, flagged clusters) for each threshold."""
    # One scoring pass gives the links at every threshold at or above its minimum.
    _, _, scores, _, _ = _lowlevel.candidate_pairs_lists(names, min_score=min(thresholds))
    curve = []
    for threshold in thresholds:
        ids, _, flagged = _lowlevel.cluster_lists(names, threshold=threshold,
                                                  return_canonical=False)
        links = sum(score >= threshold for score in scores)
        curve.append((threshold, links, len(set(ids) - {None}), len(flagged)))
    return curve


def plot(curve: list[tuple[float, int, int, int]], distinct: int, title: str,
         output: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    thresholds = [point[0] for point in curve]
    figure, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(7, 5.5),
                                         constrained_layout=True)
    top.step(thresholds, [point[1] for point in curve], where="post", color="tab:blue")
    top.set_ylabel("links (pairs scoring ≥ threshold)")
    top.set_ylim(bottom=0)
    bottom.step(thresholds, [point[2] for point in curve], where="post", color="tab:green",
                label="clusters")
    bottom.axhline(distinct, color="gray", linestyle=":",
                   label=f"distinct normalized names ({distinct})")
    split = [(point[0], point[2]) for point in curve if point[3] > 0]
    if split:
        bottom.scatter(*zip(*split), color="tab:red", zorder=3,
                       label="some clusters flagged (split around hubs)")
    bottom.set_ylabel("clusters")
    bottom.set_xlabel("threshold")
    bottom.legend(loc="lower right", fontsize="small")
    for axes in (top, bottom):
        axes.axvline(0.85, color="black", linewidth=0.8, linestyle="--")
        axes.grid(alpha=0.3)
    top.annotate("default 0.85", (0.85, 1), xycoords=("data", "axes fraction"),
                 xytext=(4, -12), textcoords="offset points", fontsize="small")
    top.set_title(title)
    figure.savefig(output, dpi=100)
    plt.close(figure)


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("names_file", type=Path, nargs="?", default=HERE / "sample_names.txt")
    parser.add_argument("--output", type=Path, default=HERE / "threshold_sample.png")
    args = parser.parse_args()
    with open(args.names_file, encoding="utf-8-sig") as f:
        names: list[str | None] = [line.rstrip("\r\n") or None for line in f]
    curve = threshold_curve(names, THRESHOLDS)
    distinct = len(_lowlevel.candidate_pairs_lists(names, min_score=1.0)[3])
    title = f"{len(names)} names from {args.names_file.name}"
    plot(curve, distinct, title, args.output)
    print(f"wrote {args.output}")


if __name__ == "__main__":
    main()
