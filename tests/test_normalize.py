"""normalize() and normalize_lists()."""

import os
import subprocess
import sys

import pytest

import _lowlevel
from conftest import load_golden

CASES = [
    # worked examples
    ("The Red & Blue Company", "red blue"),
    ("The Blue-Star Company", "the bluestar"),
    ("Grün GmbH & Co. KG", "grun gmbh"),
    ("Acme Limited Liability Company", "acme"),
    ("Acme Sp. z o.o.", "acme"),
    ("Sp. z o.o.", "spzoo"),
    ("Sp. z o. o.", "spzoo"),
    ("OOO Romashka", "romashka"),
    ("AO Vostok", "vostok"),
    ("Kabushiki Kaisha Sakura", "kk sakura"),
    ("Sakura Kabushiki Kaisha", "sakura"),
    ("Sakura KK", "sakura"),
    ("Acme Co Ltd", "acme"),
    ("Co Ltd", "co"),
    ("Inc Holdings Ltd", "hldg"),
    ("Acme Import Export", "acme impexp"),
    ("Acme Imp Exp", "acme impexp"),
    ("Acme Imports Exports", "acme imp exp"),
    ("International Widget Machines Corp", "intl widget machines"),
    ("Société Étoile S.A.", "societe etoile"),
    ("Acme S.à r.l.", "acme"),
    ("A&B Inc.", "a b"),
    ("0 Acme", "acme"),
    # empties
    ("", ""),
    ("   ", ""),
    ("!!!", ""),
    ("株式会社", ""),
    ("&", ""),
    ("And", ""),
    ("Stone & Sons", "stone sons"),
    # punctuation that deletes vs separates
    ("Farmer’s Market", "farmer s market"),
    ("Farmer's Market", "farmers market"),
    ("A.B.C", "abc"),
    ("Acme-Corp", "acmecorp"),
    ("A,B,C", "a b c"),
    ("Acme A/S", "acme a s"),
    ("Acme AS", "acme"),
    # letters without decompositions, compatibility forms
    ("Straße", "strasse"),
    ("Øresund", "oresund"),
    ("Łódź", "lodz"),
    ("ＡＢＣ", "abc"),
    ("ﬁne Ｃo²", "fine co2"),
    ("Þór Æsir Œuvre", "thor aesir oeuvre"),
    ("Ðakovo đ ı", "dakovo d i"),
    ("Acme\u00a0Trading", "acme trd"),
    ("İstanbul", "istanbul"),
    # leading zeros
    ("0 0 abc", "0 abc"),
    ("00 11 abc", "11 abc"),
    ("007 Acme", "007 acme"),
    ("0", "0"),
    # leading article and legal forms at both ends
    ("The Big Red Dog Inc", "big red dog"),
    ("The Company", "the"),
    ("Company Limited", "company"),
    ("Ltd Acme", "acme"),
    ("Co Acme", "co acme"),
    ("AG Holdings", "ag hldg"),
    ("Acme General Partnership", "acme gp"),
    ("Firma Spolka Cywilna", "firma sc"),
    ("Firma Spółka z ograniczoną odpowiedzialnością", "firma"),
    ("Acme Inc Widgets", "acme inc widgets"),
    # word variants, once each
    ("Int Ser Serv", "intl svc svc"),
    ("Global Manufacturing and Trading Group", "global mfg trd grp"),
    ("Acme Limited Liability Partnership", "acme"),
    ("Gu Fen You Xian Gong Si Acme", "acme"),  # "jsc" is a leading legal form
    ("Acme You Xian Gong Si", "acme"),
]


@pytest.mark.parametrize("name, expected", CASES)
def test_normalize(name, expected):
    assert _lowlevel.normalize(name) == expected


def test_normalize_lists_matches_normalize_and_keeps_none_and_order():
    names = [name for name, _ in CASES]
    mixed = [None, *names, None, "", None]
    result = _lowlevel.normalize_lists(mixed)
    assert result == [None, *[expected for _, expected in CASES], None, "", None]
    assert _lowlevel.normalize_lists([]) == []


def test_normalize_lists_golden():
    vector = load_golden("normalize_lists-real3000.json")
    assert _lowlevel.normalize_lists(vector["args"]["names"]) == vector["expected"]


def test_output_alphabet_on_arbitrary_text():
    # Every code point class the folding may meet, in one string per block.
    for start in range(0, 0x30000, 0x400):
        text = "".join(chr(c) for c in range(start, start + 0x400) if not 0xD800 <= c <= 0xDFFF)
        out = _lowlevel.normalize(text)
        assert set(out) <= set("abcdefghijklmnopqrstuvwxyz0123456789 ")
        assert "  " not in out and out == out.strip()
        assert "and" not in out.split()


def test_same_result_on_one_worker():
    names = load_golden("normalize_lists-real3000.json")["args"]["names"] * 20
    script = (
        "import os, sys, json\n"
        "os.sched_setaffinity(0, {0})\n"
        "import _lowlevel\n"
        "names = json.load(sys.stdin)\n"
        "json.dump(_lowlevel.normalize_lists(names), sys.stdout)\n"
    )
    if not hasattr(os, "sched_setaffinity"):
        pytest.skip("no CPU affinity control here")
    import json

    done = subprocess.run([sys.executable, "-c", script], input=json.dumps(names),
                          capture_output=True, text=True, check=True)
    assert json.loads(done.stdout) == _lowlevel.normalize_lists(names)
