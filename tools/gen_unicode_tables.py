#!/usr/bin/env python3
"""Generate src/normalize/unicode_fold_table.inc, the compatibility-fold table.

The fold of a code point is its full compatibility decomposition (NFKD: every
decomposition mapping, canonical or compatibility, applied recursively) with
every mark (General_Category Mn, Mc, Me) removed. Canonical reordering is not
needed: every character with a nonzero combining class is a mark, so it is
removed before order could matter.

Input: tools/unicode/UnicodeData-17.0.0-marks-decompositions.txt, an extract of
the Unicode Character Database 17.0.0 (Unicode License v3, see
tools/unicode/LICENSE). Hangul syllables U+AC00..U+D7A3 are not in the extract
and not in the table: their decomposition is algorithmic and done in C++.

Layout of the generated table (only consulted for code points >= U+0080):

  kFoldStage1[cp >> 7]            block number (uint8) of the 128-code-point block
  kFoldStage2[block * 128 + low]  record number (uint16); 0 = the code point is unchanged
  kFoldRecords[record]            (pool offset << 5) | length; length 0 = folds to nothing
  kFoldPool[...]                  the folded code points, shared between records

Usage:
  python3 tools/gen_unicode_tables.py            # rewrite the table
  python3 tools/gen_unicode_tables.py --check    # exit 1 if the committed table is stale
  python3 tools/gen_unicode_tables.py --verify tests/data/fold-17.0.0.txt
                                                 # also compare with an independent fold
"""

from __future__ import annotations

import argparse
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA = ROOT / "tools" / "unicode" / "UnicodeData-17.0.0-marks-decompositions.txt"
OUTPUT = ROOT / "src" / "normalize" / "unicode_fold_table.inc"
SCRIPT = "tools/gen_unicode_tables.py"

MAX_CODE_POINT = 0x10FFFF
BLOCK_SHIFT = 7
BLOCK_SIZE = 1 << BLOCK_SHIFT
LENGTH_BITS = 5
MARKS = ("Mn", "Mc", "Me")

# Hangul syllable decomposition constants (The Unicode Standard, chapter 3.12).
S_BASE, L_BASE, V_BASE, T_BASE = 0xAC00, 0x1100, 0x1161, 0x11A7
L_COUNT, V_COUNT, T_COUNT = 19, 21, 28
N_COUNT = V_COUNT * T_COUNT
S_COUNT = L_COUNT * N_COUNT


def read_data(path: pathlib.Path) -> tuple[set[int], dict[int, list[int]]]:
    marks: set[int] = set()
    mappings: dict[int, list[int]] = {}
    for raw in path.read_text(encoding="utf-8").splitlines():
        if not raw or raw.startswith("#"):
            continue
        fields = raw.split(";")
        if len(fields) != 4:
            raise SystemExit(f"{path}: malformed line {raw!r}")
        cp_text, category, kind, mapping = fields
        cp = int(cp_text, 16)
        if category:
            if category not in MARKS:
                raise SystemExit(f"{path}: unexpected category in {raw!r}")
            marks.add(cp)
        if mapping:
            if not kind:
                raise SystemExit(f"{path}: mapping without a type in {raw!r}")
            mappings[cp] = [int(x, 16) for x in mapping.split()]
        if S_BASE <= cp < S_BASE + S_COUNT:
            raise SystemExit(f"{path}: Hangul syllable {cp:04X} should be algorithmic")
    return marks, mappings


def hangul(cp: int) -> list[int]:
    s = cp - S_BASE
    out = [L_BASE + s // N_COUNT, V_BASE + (s % N_COUNT) // T_COUNT]
    if s % T_COUNT:
        out.append(T_BASE + s % T_COUNT)
    return out


def decompose(cp: int, mappings: dict[int, list[int]]) -> list[int]:
    if S_BASE <= cp < S_BASE + S_COUNT:
        return hangul(cp)
    mapping = mappings.get(cp)
    if mapping is None:
        return [cp]
    out: list[int] = []
    for part in mapping:
        out.extend(decompose(part, mappings))
    return out


def fold_of(cp: int, marks: set[int], mappings: dict[int, list[int]]) -> tuple[int, ...]:
    return tuple(c for c in decompose(cp, mappings) if c not in marks)


def build_folds(marks, mappings) -> dict[int, tuple[int, ...]]:
    """Every code point outside Hangul whose fold differs from itself."""
    folds = {}
    for cp in sorted(marks | set(mappings)):
        folded = fold_of(cp, marks, mappings)
        if folded != (cp,):
            if cp < 0x80:
                raise SystemExit(f"ASCII code point {cp:04X} would fold; the ASCII fast path relies on it not")
            folds[cp] = folded
    return folds


def build_pool(sequences: list[tuple[int, ...]]) -> tuple[list[int], dict[tuple[int, ...], int]]:
    """Concatenates the distinct sequences, reusing any that already occur in the pool."""
    pool_text = ""
    offsets: dict[tuple[int, ...], int] = {}
    # Longest first, so that shorter sequences find themselves inside longer ones.
    for seq in sorted(set(sequences), key=lambda s: (-len(s), s)):
        text = "".join(chr(c) for c in seq)
        at = pool_text.find(text) if text else 0
        if at < 0:
            at = len(pool_text)
            pool_text += text
        offsets[seq] = at
    return [ord(ch) for ch in pool_text], offsets


def build_tables(folds: dict[int, tuple[int, ...]]):
    pool, offsets = build_pool(list(folds.values()))
    max_len = (1 << LENGTH_BITS) - 1
    records = [0]  # record 0: unchanged
    record_of: dict[tuple[int, ...], int] = {}
    for cp in sorted(folds):
        seq = folds[cp]
        if seq not in record_of:
            if len(seq) > max_len:
                raise SystemExit(f"fold of {cp:04X} too long for the record format")
            record_of[seq] = len(records)
            records.append((offsets[seq] << LENGTH_BITS) | len(seq))
    if len(records) > 0xFFFF:
        raise SystemExit("too many records for uint16 stage 2")

    blocks: list[tuple[int, ...]] = [tuple([0] * BLOCK_SIZE)]  # block 0: all unchanged
    block_of = {blocks[0]: 0}
    stage1 = []
    for block_start in range(0, MAX_CODE_POINT + 1, BLOCK_SIZE):
        values = tuple(
            record_of[folds[cp]] if cp in folds else 0
            for cp in range(block_start, block_start + BLOCK_SIZE)
        )
        if values not in block_of:
            block_of[values] = len(blocks)
            blocks.append(values)
        stage1.append(block_of[values])
    if len(blocks) > 0x100:
        raise SystemExit("too many blocks for uint8 stage 1")
    stage2 = [v for block in blocks for v in block]
    return stage1, stage2, records, pool


def format_array(ctype: str, name: str, values: list[int], width: int, per_line: int) -> str:
    lines = [f"constexpr {ctype} {name}[{len(values)}] = {{"]
    for i in range(0, len(values), per_line):
        chunk = values[i:i + per_line]
        lines.append("    " + ", ".join(f"0x{v:0{width}X}" for v in chunk) + ",")
    lines.append("};")
    return "\n".join(lines)


def render(folds, stage1, stage2, records, pool) -> str:
    data_name = DATA.relative_to(ROOT).as_posix()
    out = [
        f"// Generated by {SCRIPT} from {data_name}. Do not edit.",
        "// Unicode 17.0.0 compatibility fold (NFKD with marks Mn/Mc/Me removed) of every",
        "// code point outside the Hangul syllables, as a two-level lookup:",
        "//   record = kFoldStage2[kFoldStage1[cp >> kFoldBlockShift] * kFoldBlockSize",
        "//                        + (cp & (kFoldBlockSize - 1))]",
        "//   record 0: unchanged; otherwise kFoldRecords[record] = (pool offset << 5) | length.",
        f"// {len(folds)} code points change, {len(records) - 1} distinct folds, "
        f"{len(stage2) // BLOCK_SIZE} distinct blocks.",
        "// Derived from the Unicode Character Database 17.0.0, Unicode License v3 (tools/unicode/LICENSE).",
        "// Included by unicode_fold.cpp inside its detail namespace.",
        "",
        f"constexpr unsigned kFoldBlockShift = {BLOCK_SHIFT};",
        f"constexpr unsigned kFoldBlockSize = {BLOCK_SIZE};",
        f"constexpr unsigned kFoldLengthBits = {LENGTH_BITS};",
        f"constexpr char32_t kFoldMaxCodePoint = 0x{MAX_CODE_POINT:X};",
        "",
        format_array("std::uint8_t", "kFoldStage1", stage1, 2, 16),
        "",
        format_array("std::uint16_t", "kFoldStage2", stage2, 4, 12),
        "",
        format_array("std::uint32_t", "kFoldRecords", records, 8, 8),
        "",
        format_array("char32_t", "kFoldPool", pool, 5, 10),
        "",
    ]
    return "\n".join(out)


def verify(expected_path: pathlib.Path, marks, mappings) -> int:
    expected: dict[int, tuple[int, ...]] = {}
    for raw in expected_path.read_text(encoding="utf-8").splitlines():
        if not raw or raw.startswith("#"):
            continue
        cp_text, folded = raw.split(";")
        expected[int(cp_text, 16)] = tuple(int(x, 16) for x in folded.split())
    bad = 0
    for cp in range(MAX_CODE_POINT + 1):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        got = fold_of(cp, marks, mappings)
        want = expected.get(cp, (cp,))
        if got != want:
            bad += 1
            if bad <= 10:
                print(f"mismatch at {cp:04X}: {got} != {want}", file=sys.stderr)
    print(f"verify: {bad} mismatches against {expected_path}")
    return 1 if bad else 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="fail if the table is stale")
    parser.add_argument("--verify", type=pathlib.Path, help="compare with an expected fold file")
    args = parser.parse_args()

    marks, mappings = read_data(DATA)
    if args.verify is not None and verify(args.verify, marks, mappings):
        return 1
    folds = build_folds(marks, mappings)
    text = render(folds, *build_tables(folds))
    if args.check:
        current = OUTPUT.read_text(encoding="utf-8") if OUTPUT.exists() else ""
        if current != text:
            print(f"{OUTPUT} is stale: run {SCRIPT}", file=sys.stderr)
            return 1
        print(f"{OUTPUT.relative_to(ROOT)} is up to date")
        return 0
    OUTPUT.write_text(text, encoding="utf-8")
    print(f"wrote {OUTPUT.relative_to(ROOT)}: {len(folds)} folds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
