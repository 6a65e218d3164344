#!/usr/bin/env python3
"""Writes the seed corpora of fuzz_scoring and fuzz_match_index.

Each seed is laid out field by field as the target reads it (the input
layouts are described at the top of fuzz/fuzz_scoring.cpp and
fuzz/fuzz_match_index.cpp), so every seed is one of the shapes worth
starting from: a threshold equal to an exact pair score, two near-identical
names of many repeated n-grams in one bucket, ngram_size 1 or 5, names of
exactly one n-gram, and saved indexes broken at their sections.

Usage: python3 fuzz/make_seeds.py  (rewrites fuzz/corpus/{scoring,match_index}/seed*)
"""
import pathlib
import struct

LETTERS = "abcdeo &"
SUFFIXES = [" ltd", " inc", " gmbh", " co", " group", " and co"]
ROOT = pathlib.Path(__file__).resolve().parent / "corpus"


def letters(text):
    return [LETTERS.index(c) for c in text]


# One name operation each (fuzz/fuzz_input.hpp, shaped_name).
def word(text):
    return [0, len(text) - 1, *letters(text)]


def extend(earlier, text):
    return [1, earlier, len(text), *letters(text)]


def edit(earlier, at, letter):
    return [2, earlier, at, LETTERS.index(letter)]


def repeat(piece, times):
    return [3, len(piece) - 1, *letters(piece), times - 2]


def one_ngram(text):
    return [4, *letters(text)]


def family(earlier, suffix):
    return [5, earlier, SUFFIXES.index(suffix)]


def scoring_seed(n, bands, rows, seed, kind, value, names):
    out = [n - 1, bands - 1, rows - 1]
    out += struct.pack("<Q", seed)
    out += [kind] + list(struct.pack("<I", value)) + [len(names)]
    for name in names:
        out += name
    return bytes(out)


# The mode byte of fuzz_match_index: which index, and whether through a file.
BUILT, FIXED, RAW, THROUGH_FILE = 2, 0, 3, 0x3C


def match_tail(threshold, k, mutations, queries):
    out = [threshold, k, len(mutations)]
    for section, offset, op, value in mutations:
        out += [section, *struct.pack("<H", offset), op, value]
    out.append(len(queries))
    for query in queries:
        out += query
    return out


def match_seed(n, bands, rows, seed, flags, entries, threshold, k, mutations, queries,
               max_length=0, alias=None, mode=BUILT):
    out = [mode, n - 1, bands - 1, rows - 1, *struct.pack("<Q", seed), max_length, flags]
    if alias:
        out += alias[0] + alias[1]
    out.append(len(entries))
    for entry in entries:
        out += [0] if entry is None else [1, *entry]
    return bytes(out + match_tail(threshold, k, mutations, queries))


def fixed_seed(which, flags, threshold, k, mutations, queries, mode=FIXED):
    return bytes([mode, which, flags] + match_tail(threshold, k, mutations, queries))


FAMILY = [word("code"), family(0, " ltd"), family(0, " inc"), family(0, " gmbh"),
          edit(1, 2, "o"), extend(4, "bd"), word("bob co"), family(6, " and co")]

SCORING = [
    # thresholds at, just below and just above exact pair scores, on families
    scoring_seed(3, 32, 4, 11, 1, 5, FAMILY),
    scoring_seed(3, 32, 4, 11, 2, 3, FAMILY),
    scoring_seed(3, 32, 4, 11, 3, 7, FAMILY),
    # two near-identical names of many repeated n-grams, in one bucket
    scoring_seed(2, 1, 1, 3, 1, 0,
                 [repeat("ab", 12), edit(0, 5, "a"), repeat("abc", 6), word("ab"), extend(0, "b")]),
    # ngram_size 1 and 5
    scoring_seed(1, 8, 2, 5, 1, 2, FAMILY + [repeat("a", 9), word("e")]),
    scoring_seed(5, 16, 3, 7, 2, 1, FAMILY + [repeat("cod", 4), one_ngram("codea")]),
    # names of exactly one n-gram beside longer ones
    scoring_seed(3, 4, 1, 9, 1, 0,
                 [one_ngram("abc"), one_ngram("bcd"), one_ngram("abd"), word("abcd"),
                  word("abc d"), repeat("abc", 3)]),
    # a random threshold over a larger mixed list
    scoring_seed(3, 32, 4, 0, 0, 0x80000000,
                 FAMILY + [repeat("co", 5), one_ngram("dob"), edit(2, 0, "b"), family(9, " co")]),
]

# Section numbers and header offsets (src/match/FORMAT.md).
HEADER = 23
MATCH = [
    match_seed(3, 8, 2, 1, 1, FAMILY + [None], 128, 0, [], [word("code e"), word("bob")],
               mode=BUILT | THROUGH_FILE),
    match_seed(2, 4, 1, 2, 4, FAMILY[:4] + [None, repeat("ab", 6)], 200, 2, [], [edit(0, 1, "o")],
               alias=(word("code"), word("cade"))),
    match_seed(1, 1, 1, 3, 0, [one_ngram("a"), one_ngram("b"), word("ab")], 0, 0, [], []),
    match_seed(5, 16, 4, 4, 1, FAMILY, 220, 1, [], [], max_length=8),
    # broken files, resealed so that the deeper checks are reached
    match_seed(3, 8, 2, 1, 0, FAMILY, 128, 0, [(5, 4, 1, 255)], []),        # an id beyond the names
    match_seed(3, 8, 2, 1, 0, FAMILY, 128, 0, [(HEADER, 64, 2, 200)], []),  # master count
    match_seed(3, 8, 2, 1, 0, FAMILY, 128, 0, [(15, 0, 4, 0)], []),         # cut at the directory
    match_seed(3, 8, 2, 1, 0, FAMILY, 128, 0, [(18, 0, 5, 0)], []),         # band ids swapped
    match_seed(3, 8, 2, 1, 0, FAMILY, 128, 0, [(HEADER, 200, 3, 8)], []),   # a section moved
    match_seed(3, 8, 2, 1, 0, FAMILY, 128, 0, [(11, 4, 5, 0)], []),         # terms out of order
    match_seed(3, 8, 2, 1, 2, FAMILY, 128, 0, [(7, 1, 0, 1)], []),          # stale checksum
    # the fixed indexes: whole, through a file, and broken
    fixed_seed(0, 0, 128, 0, [], [word("ace"), word("bob co")]),
    fixed_seed(1, 0, 200, 3, [], [edit(0, 1, "o")], mode=FIXED | THROUGH_FILE),
    fixed_seed(2, 0, 64, 0, [(5, 4, 1, 255)], []),
    fixed_seed(3, 0, 128, 1, [(HEADER, 64, 2, 200), (18, 0, 5, 0)], [word("abab")]),
    fixed_seed(0, 0, 128, 0, [(15, 0, 4, 0)], []),
    fixed_seed(1, 2, 128, 0, [(7, 1, 0, 1)], []),
    # raw files: the magic alone, a header with nothing behind it, empty
    bytes([RAW, 0]) + b"\x89LLMATCH",
    bytes([RAW, 1]) + b"\x89LLMATCH" + struct.pack("<II", 1, 23) + bytes(600),
    bytes([RAW | THROUGH_FILE, 0]),
]


def write(target, seeds):
    folder = ROOT / target
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.glob("seed*"):
        old.unlink()
    for i, seed in enumerate(seeds):
        (folder / f"seed{i:02d}").write_bytes(seed)


if __name__ == "__main__":
    write("scoring", SCORING)
    write("match_index", MATCH)
