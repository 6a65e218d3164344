#!/usr/bin/env python3
"""Synthetic families of near-identical organisation names for clustering benchmarks.

Writes a CSV `entity,name` of exactly --n rows.  Registries are full of
names that one template fills with a number or a place: "2345678 Ontario
Inc.", "Tasty Taco Store #0412", "Rotary Club of Belmora, OH".  Thousands of
such entities share all words but one, so they fill the same LSH buckets and
score high against each other, yet each is a different organisation.  Rows
with the same entity are spellings of the same organisation (an occasional
true variant: other punctuation, case, legal form or number format); every
other pair of rows is a different organisation, and no two entities have
the same normalized name.  Standard library only; deterministic for a given
--seed (same seed, same arguments, same Python minor version ->
byte-identical output).

    python3 make_families.py --kind mixed --n 300000 --seed 1 --out families.csv

See README.md next to this file.
"""
import argparse
import bisect
import csv
import io
import math
import os
import random
import re
import sys
import time
import unicodedata

KINDS = {
    "numbered": "numbered companies of 14 Canadian jurisdictions: "
                "'2345678 Ontario Inc.', '9123-4567 Québec inc.', '0812345 B.C. LTD.'",
    "franchise": "numbered branches of 20 invented chains: 'Tasty Taco Store #0412', "
                 "'Kwik Korner No. 88', 'Summit Fitness (Store 12)'",
    "chapters": "12 organisations over 3000 or more synthetic towns, each in some US states: "
                "'Rotary Club of Belmora, OH', 'Knights of Columbus Council 4521 Ashford, TX'",
    "typos": "the three kinds above, a third each, with 1-2 letter typos in --typo-rate of the rows",
    "mixed": "a quarter each of numbered, franchise, chapters and typos",
}

# --------------------------------------------------------------------------
# The engine's normalized form, as far as these names need it
# --------------------------------------------------------------------------
# A copy of the vocabulary in src/normalize/vocabulary.cpp: two entities whose
# names normalize alike would be one cluster by construction, so every new
# name is checked against the names of the other entities.  Multi-word legal
# phrases ("limited liability company", ...) are left out: no name made here
# contains one, with or without typos.

LEGAL_FORM_TOKENS = frozenset("""
inc incorporated llc ltd limited corp corporation co company companies lp llp
plc pty gmbh ag kg kgaa ohg gbr ev eg ggmbh mbh ug aktiengesellschaft
kommanditgesellschaft gesellschaft unternehmergesellschaft sa sas sarl sprl
sagl srl spa snc ss sl slu slp cb lda ltda bv nv bvba vof ua oy ab as asa oyj
aps aktiebolag ou kk gk tmk pte ooo oao ojsc pjsc cjsc jsc zao pao ao sro
spzoo psa ska spk spj kft bt kkt rt zrt nyrt reszvenytarsasag limitata
limitada fze sirketi cv
""".split())
# two-letter forms are stripped at the start only for "ao"
LEADING_FORM_TOKENS = frozenset(w for w in LEGAL_FORM_TOKENS if len(w) > 2 or w == "ao")
WORD_VARIANTS = {
    "manufacturing": "mfg", "manufact": "mfg", "manuf": "mfg", "manufac": "mfg",
    "mfr": "mfg", "mftg": "mfg", "international": "intl", "int": "intl",
    "import": "imp", "imports": "imp", "export": "exp", "exports": "exp",
    "holdings": "hldg", "holding": "hldg", "group": "grp", "enterprises": "ent",
    "enterprise": "ent", "industries": "ind", "industry": "ind", "services": "svc",
    "service": "svc", "serv": "svc", "ser": "svc", "srv": "svc", "srvc": "svc",
    "svcs": "svc", "solutions": "sln", "trading": "trd", "trade": "trd",
    "technology": "tech", "technologies": "tech", "techs": "tech",
    "development": "dev", "associates": "assoc", "associate": "assoc",
    "management": "mgmt", "mgt": "mgmt", "information": "info",
    "department": "dept", "and": "",
}


def _ascii_fold_table():
    t = {}
    for c in range(128):
        ch = chr(c)
        if ch.isalnum():
            t[c] = ch.lower()
        elif ch in "'+-._":
            t[c] = None
        elif ch == "&":
            t[c] = " and "
        else:
            t[c] = " "
    return t


ASCII_FOLD = _ascii_fold_table()
NON_ASCII = re.compile(r"[^\x00-\x7f]")


def norm_key(s):
    if not s.isascii():
        s = "".join(c for c in unicodedata.normalize("NFKD", s) if not unicodedata.combining(c))
        s = NON_ASCII.sub(" ", s)
    toks = s.translate(ASCII_FOLD).split()
    if len(toks) > 1 and not toks[0].strip("0"):
        del toks[0]
    if len(toks) >= 4 and toks[0] == "the":
        del toks[0]
    b, e = 0, len(toks)
    while e - b >= 2:
        if e - b > 2 and toks[e - 2] == "co" and toks[e - 1] == "ltd":
            e -= 2
        elif toks[e - 1] in LEGAL_FORM_TOKENS:
            e -= 1
        elif toks[b] in LEADING_FORM_TOKENS:
            b += 1
        else:
            break
    get = WORD_VARIANTS.get
    return " ".join(w for w in (get(t, t) for t in toks[b:e]) if w)


def pick(rng, cum, items):
    """items[i] with probability proportional to the weights summed in cum."""
    return items[bisect.bisect_right(cum, rng.random() * cum[-1])]


def cumulative(weights):
    out, acc = [], 0
    for w in weights:
        acc += w
        out.append(acc)
    return out


def restyle(rng, s):
    """A spelling of s that the engine reads the same: case or punctuation."""
    x = rng.random()
    if x < 0.35:
        return s.upper()
    if x < 0.45:
        return s.lower()
    if x < 0.75 and "." in s:
        return s.replace(".", "")
    if x < 0.9 and "," in s:
        return s.replace(",", "")
    return " ".join(w[:1].upper() + w[1:].lower() for w in s.split(" "))


# --------------------------------------------------------------------------
# numbered: "2345678 Ontario Inc."
# --------------------------------------------------------------------------

# Spellings of one legal form; the first is the usual one.
FORMS = {
    "inc": ["Inc.", "Inc", "INC.", "inc.", "Incorporated"],
    "inc_qc": ["inc.", "Inc.", "INC.", "Inc"],
    "ltd": ["Ltd.", "Ltd", "LTD.", "Limited"],
    "limited": ["Limited", "Ltd.", "LIMITED"],
    "corp": ["Corp.", "Corp", "Corporation"],
    "ltee": ["Ltée", "Ltee", "Limitée"],
    "ulc": ["ULC", "Unlimited Liability Corporation"],
    "company": ["Company", "Co."],
}

# code, weight, names of the jurisdiction (the first is the registered one),
# number ranges (weight, low, high, digits; "8h" is eight digits written
# "9123-4567" as Quebec does), legal forms (weight, form).  British Columbia numbers keep
# their leading zero; Saskatchewan's long ones start with 10.
JURISDICTIONS = [
    ("ON", 30, ["Ontario", "ONT", "Ont."],
     [(1, 100000, 999999, 6), (5, 1000000, 2999999, 7)],
     [(6, "inc"), (3, "limited"), (1, "ltd"), (1, "corp")]),
    ("AB", 15, ["Alberta", "Alta.", "AB"],
     [(1, 100000, 999999, 6), (4, 1000000, 2499999, 7), (1, 200000000, 299999999, 9)],
     [(6, "ltd"), (3, "inc"), (1, "corp"), (1, "ulc")]),
    ("CA", 15, ["Canada"],
     [(1, 100000, 999999, 6), (3, 1000000, 9999999, 7), (3, 10000000, 19999999, 8)],
     [(7, "inc"), (2, "ltd"), (1, "ltee"), (1, "corp")]),
    ("QC", 12, ["Québec", "Quebec", "Qué."],
     [(4, 90000000, 99999999, "8h"), (1, 100000000, 999999999, 9)],
     [(1, "inc_qc")]),
    ("BC", 10, ["B.C.", "BC", "British Columbia"],
     [(1, 100000, 1399999, 7)],
     [(7, "ltd"), (2, "inc"), (1, "ulc")]),
    ("SK", 4, ["Saskatchewan", "Sask."],
     [(2, 600000, 699999, 6), (3, 101000000, 102999999, 9)],
     [(4, "ltd"), (1, "inc")]),
    ("MB", 4, ["Manitoba", "Man."],
     [(1, 100000, 999999, 6), (3, 4000000, 9999999, 7)],
     [(4, "ltd"), (2, "inc")]),
    ("NS", 4, ["Nova Scotia", "N.S."],
     [(1, 3000000, 3399999, 7)],
     [(4, "limited"), (2, "company"), (1, "ulc"), (1, "inc")]),
    ("NB", 3, ["N.B.", "NB", "New Brunswick"],
     [(1, 500000, 799999, 6)],
     [(3, "inc"), (2, "ltd"), (1, "ltee")]),
    ("NL", 2, ["Newfoundland and Labrador", "Newfoundland & Labrador", "NL", "Newfoundland"],
     [(1, 100000, 999999, 6)],
     [(3, "inc"), (2, "limited")]),
    ("PE", 1, ["P.E.I.", "PEI", "Prince Edward Island"],
     [(1, 100000, 999999, 6)],
     [(3, "inc"), (2, "ltd")]),
    ("YT", 1, ["Yukon", "Yukon Territory"],
     [(1, 100000, 999999, 6)],
     [(3, "inc"), (2, "ltd")]),
    ("NT", 1, ["N.W.T.", "NWT", "Northwest Territories"],
     [(1, 100000, 999999, 6)],
     [(3, "ltd"), (1, "inc")]),
    ("NU", 1, ["Nunavut"],
     [(1, 100000, 999999, 6)],
     [(2, "ltd"), (1, "inc")]),
]


class Numbered:
    prefix = "num"

    def __init__(self, rng):
        self.rng = rng
        self.cum = cumulative(j[1] for j in JURISDICTIONS)
        self.used = set()
        # Registries hand out numbers in sequence, so the companies of one
        # file are mostly neighbours: a cursor per range that usually steps
        # a little and sometimes jumps.
        self.cursor = {}

    def number(self, code, ranges):
        rng = self.rng
        lo, hi, digits = pick(rng, cumulative(r[0] for r in ranges), [r[1:] for r in ranges])
        key = (code, lo)
        for _ in range(100):
            cur = self.cursor.get(key)
            if cur is None or rng.random() < 0.03:
                cur = rng.randint(lo, hi)
            else:
                cur += rng.randint(1, 40)
                if cur > hi:
                    cur = rng.randint(lo, hi)
            self.cursor[key] = cur
            width = 8 if digits == "8h" else digits
            num = "%0*d" % (width, cur)
            if (code, num) not in self.used:
                self.used.add((code, num))
                return num, digits == "8h"
        raise SystemExit(f"make_families: numbers of {code} exhausted")

    def new(self):
        rng = self.rng
        code, _w, places, ranges, forms = pick(rng, self.cum, JURISDICTIONS)
        num, hyphen = self.number(code, ranges)
        form = pick(rng, cumulative(f[0] for f in forms), [f[1] for f in forms])
        # BC's registry prints names in capitals
        upper = code == "BC" and rng.random() < 0.5
        ent = (code, num, hyphen, places, form, forms, upper)
        return "%s-%s-%s" % (self.prefix, code, num), ent

    def render(self, ent, variant):
        rng = self.rng
        code, num, hyphen, places, form, forms, upper = ent
        if hyphen:
            num = num[:4] + "-" + num[4:]
        place = places[0]
        spellings = FORMS[form]
        spelling = spellings[0]
        if variant:
            x = rng.random()
            if x < 0.25:
                place = rng.choice(places)
            elif x < 0.55:
                spelling = rng.choice(spellings)
            elif x < 0.65:
                spelling = ""  # a record that leaves the legal form out
            elif x < 0.75:
                spelling = FORMS[rng.choice(forms)[1]][0]  # a clerk's other form
            elif x < 0.85 and hyphen:
                num = num.replace("-", rng.choice(("", " ")), 1)
        s = num + " " + place
        if spelling:
            s += (", " if variant and rng.random() < 0.1 else " ") + spelling
        if upper:
            s = s.upper()
        if variant and rng.random() < 0.3:
            s = restyle(rng, s)
        return s


# --------------------------------------------------------------------------
# franchise: "Tasty Taco Store #0412"
# --------------------------------------------------------------------------

# Invented chains; the number is the highest branch number to start with
# (grown when a large run uses them up).
BRANDS = [
    ("Sunrise Donuts", 99999), ("Maple Crest Grocers", 40000), ("Northstar Fuel", 30000),
    ("Golden Crust Bakery", 20000), ("Lucky Dragon Express", 12000), ("Pizza Piazza", 9999),
    ("Brightway Pharmacy", 8000), ("QuickFix Auto Care", 5000), ("Handy Andy's Hardware", 3000),
    ("Sunbeam Dry Cleaners", 2000), ("Red Barn Burgers", 1500), ("Coastal Coffee", 1200),
    ("Green Sprout Market", 900), ("Summit Fitness", 800), ("Big Wheel Tire", 600),
    ("Kwik Korner", 500), ("Tasty Taco", 400), ("Happy Paws Pet Supply", 300),
    ("Blue Moon Laundromat", 250), ("Corner Cupboard", 150),
]
BRANCH_FORMATS = [
    "{b} Store #{n}", "{b} #{n}", "{b} No. {n}", "{b} - Store {n}", "{b} Location {n}",
    "{b} (Store {n})", "{b} Store No. {n}", "{b} Store {n}",
]


class Franchise:
    prefix = "fr"

    def __init__(self, rng):
        self.rng = rng
        # each chain has its house format and zero padding
        self.brands = []
        for name, top in BRANDS:
            self.brands.append([name, top, rng.randrange(len(BRANCH_FORMATS)), rng.choice((0, 0, 3, 4, 5))])
        # Big chains have more branches, but not in proportion to their
        # numbers: every chain gets a family of some thousands at 300,000 rows.
        self.cum = cumulative(math.sqrt(top) for _name, top in BRANDS)
        self.used = set()

    def new(self):
        rng = self.rng
        i = bisect.bisect_right(self.cum, rng.random() * self.cum[-1])
        brand = self.brands[i]
        for tries in range(1000):
            n = rng.randint(1, brand[1])
            if (i, n) not in self.used:
                break
            if tries % 20 == 19:
                brand[1] *= 2
        self.used.add((i, n))
        fmt = brand[2] if rng.random() < 0.8 else rng.randrange(len(BRANCH_FORMATS))
        return "%s-%02d-%d" % (self.prefix, i, n), (brand[0], n, fmt, brand[3])

    def render(self, ent, variant):
        rng = self.rng
        name, n, fmt, pad = ent
        num = "%0*d" % (pad, n)
        if variant:
            x = rng.random()
            if x < 0.4:
                fmt = rng.randrange(len(BRANCH_FORMATS))
            elif x < 0.6:
                num = str(n) if pad else "%04d" % n
            elif x < 0.7:
                name = name.upper()
        s = BRANCH_FORMATS[fmt].format(b=name, n=num)
        if variant:
            x = rng.random()
            if x < 0.15:
                s = s.replace("#", rng.choice(("# ", "No ", "")), 1)
            elif x < 0.4:
                s = restyle(rng, s)
            elif x < 0.45:
                s += rng.choice((" Inc.", " Ltd", " LLC"))
        return s


# --------------------------------------------------------------------------
# chapters: "Rotary Club of Belmora, OH"
# --------------------------------------------------------------------------

STATES = [
    ("AL", "Alabama"), ("AK", "Alaska"), ("AZ", "Arizona"), ("AR", "Arkansas"),
    ("CA", "California"), ("CO", "Colorado"), ("CT", "Connecticut"), ("DE", "Delaware"),
    ("FL", "Florida"), ("GA", "Georgia"), ("HI", "Hawaii"), ("ID", "Idaho"),
    ("IL", "Illinois"), ("IN", "Indiana"), ("IA", "Iowa"), ("KS", "Kansas"),
    ("KY", "Kentucky"), ("LA", "Louisiana"), ("ME", "Maine"), ("MD", "Maryland"),
    ("MA", "Massachusetts"), ("MI", "Michigan"), ("MN", "Minnesota"), ("MS", "Mississippi"),
    ("MO", "Missouri"), ("MT", "Montana"), ("NE", "Nebraska"), ("NV", "Nevada"),
    ("NH", "New Hampshire"), ("NJ", "New Jersey"), ("NM", "New Mexico"), ("NY", "New York"),
    ("NC", "North Carolina"), ("ND", "North Dakota"), ("OH", "Ohio"), ("OK", "Oklahoma"),
    ("OR", "Oregon"), ("PA", "Pennsylvania"), ("RI", "Rhode Island"), ("SC", "South Carolina"),
    ("SD", "South Dakota"), ("TN", "Tennessee"), ("TX", "Texas"), ("UT", "Utah"),
    ("VT", "Vermont"), ("VA", "Virginia"), ("WA", "Washington"), ("WV", "West Virginia"),
    ("WI", "Wisconsin"), ("WY", "Wyoming"),
]

# Per organisation: the ways it is written, the first being the usual one,
# and whether its chapters carry a number ("global": one series for the
# country; "state": each state counts from 1, as American Legion posts do).
ORGS = [
    (["First Baptist Church of {t}, {s}", "First Baptist Church, {t}, {s}",
      "1st Baptist Church of {t} {s}", "The First Baptist Church of {t}, {s}",
      "First Baptist Church of {t}, {s}, Inc."], None),
    (["Rotary Club of {t}, {s}", "{t} Rotary Club ({s})", "Rotary Club of {t} {s}",
      "Rotary Club of {t}, {s} Inc"], None),
    (["{t}, {s} Chapter of the American Red Cross", "American Red Cross - {t}, {s} Chapter",
      "{t} {s} Chapter, American Red Cross"], None),
    (["Knights of Columbus Council {n} {t}, {s}", "Knights of Columbus Council #{n} - {t}, {s}",
      "K of C Council {n} {t} {s}", "Knights of Columbus {t} Council No. {n}, {s}"], "global"),
    (["St. Mary's Parish {t}, {s}", "Saint Mary's Parish, {t}, {s}", "St Marys Parish {t} {s}",
      "St. Mary's Parish of {t}, {s}"], None),
    (["Lions Club of {t}, {s}", "{t} Lions Club, {s}", "{t} {s} Lions Club Inc"], None),
    (["American Legion Post {n} {t}, {s}", "American Legion Post #{n}, {t}, {s}",
      "{t} American Legion Post No. {n} ({s})"], "state"),
    (["{t} Volunteer Fire Department, {s}", "{t} Vol. Fire Dept., {s}",
      "{t} Volunteer Fire Dept {s}", "{t} Volunteer Fire Department Inc., {s}"], None),
    (["{t} Chamber of Commerce, {s}", "{t} Area Chamber of Commerce, {s}",
      "{t} {s} Chamber of Commerce"], None),
    (["Kiwanis Club of {t}, {s}", "{t} Kiwanis Club, {s}", "Kiwanis Club of {t} {s}"], None),
    (["{t} Historical Society, {s}", "{t} Historical Society Inc., {s}",
      "Historical Society of {t}, {s}"], None),
    (["{t} Public Library, {s}", "{t} Public Library ({s})", "{t} Free Public Library, {s}"], None),
]

TOWN_ROOTS = [
    "Ash", "Bel", "Bran", "Brook", "Cal", "Car", "Clay", "Dal", "Dun", "Eden", "Elm",
    "Fair", "Fern", "Glen", "Gran", "Green", "Hal", "Har", "Hart", "Hol", "Ken", "Kings",
    "Lan", "Lin", "Mar", "Mel", "Mill", "Mor", "New", "Nor", "Oak", "Pem", "Pine", "Red",
    "Ren", "Ros", "Sal", "Shel", "Stan", "Ster", "Sum", "Tal", "Thorn", "Wal", "War",
    "Wes", "Whit", "Wil", "Win", "York", "Brad", "Chester", "Cold", "Dover", "Ever",
]
TOWN_MIDDLES = ["", "", "", "a", "e", "i", "o", "ing", "er", "en", "ley", "ton", "bridge"]
TOWN_ENDS = [
    "ton", "ville", "burg", "field", "wood", "dale", "port", "ford", "haven", "ridge",
    "brook", "mont", "view", "by", "stead", "well", "more", "land", "hurst", "worth",
    "ham", "bury", "ston", "wick", "a", "ia", "ora", "o",
]
TOWN_BEFORE = ["New", "Port", "Mount", "Lake", "Fort", "East", "West", "North", "South", "Glen"]
TOWN_AFTER = ["Springs", "Falls", "Junction", "Heights", "City", "Center", "Hills", "Creek"]
# A town name is found in 1 to 16 states, few in many (there are Springfields
# in most states); mean about 4.7.
TRIPLE = re.compile(r"(.)\1\1")  # "Wilbridgeee"
STATES_PER_TOWN = cumulative(1 / k for k in range(1, 17))
MEAN_STATES_PER_TOWN = 16 / STATES_PER_TOWN[-1]


class Chapters:
    prefix = "ch"

    def __init__(self, rng, rows):
        self.rng = rng
        # Enough towns that at most about two thirds of the (organisation,
        # place) pairs are needed, never fewer than 3000.
        towns = max(3000, math.ceil(rows * 1.5 / (len(ORGS) * MEAN_STATES_PER_TOWN)))
        self.towns = self.make_towns(towns)
        self.places = []  # per town: indices into STATES
        for _ in self.towns:
            k = bisect.bisect_right(STATES_PER_TOWN, rng.random() * STATES_PER_TOWN[-1]) + 1
            self.places.append(sorted(rng.sample(range(len(STATES)), k)))
        self.used = set()
        self.numbers = {}  # number series -> (used numbers, highest to draw)

    def make_towns(self, count):
        rng = self.rng
        out, seen = [], set()
        while len(out) < count:
            t = rng.choice(TOWN_ROOTS) + rng.choice(TOWN_MIDDLES) + rng.choice(TOWN_ENDS)
            t = t[0] + t[1:].lower()
            x = rng.random()
            if x < 0.12:
                t = rng.choice(TOWN_BEFORE) + " " + t
            elif x < 0.2:
                t = t + " " + rng.choice(TOWN_AFTER)
            lo = t.lower()
            if lo in seen or lo in LEGAL_FORM_TOKENS or lo in WORD_VARIANTS or TRIPLE.search(lo):
                continue
            seen.add(lo)
            out.append(t)
        return out

    def number(self, series):
        rng = self.rng
        used, top = self.numbers.get(series, (None, 0))
        if used is None:
            used, top = set(), (16000 if series == "global" else 600)
        for tries in range(1000):
            n = rng.randint(1, top)
            if n not in used:
                break
            if tries % 20 == 19:
                top *= 2
        used.add(n)
        self.numbers[series] = (used, top)
        return n

    def new(self):
        rng = self.rng
        while True:
            ti = rng.randrange(len(self.towns))
            si = rng.choice(self.places[ti])
            oi = rng.randrange(len(ORGS))
            if (oi, ti, si) not in self.used:
                break
        self.used.add((oi, ti, si))
        templates, numbered = ORGS[oi]
        n = None
        if numbered == "global":
            n = self.number(oi)
        elif numbered == "state":
            n = self.number((oi, si))
        tmpl = 0 if rng.random() < 0.75 else rng.randrange(len(templates))
        eid = "%s-%02d-%05d-%s" % (self.prefix, oi, ti, STATES[si][0])
        return eid, (templates, tmpl, self.towns[ti], STATES[si], n)

    def render(self, ent, variant):
        rng = self.rng
        templates, tmpl, town, state, n = ent
        st = state[0]
        if variant:
            x = rng.random()
            if x < 0.45:
                tmpl = rng.randrange(len(templates))
            elif x < 0.75:
                st = state[1]
        s = templates[tmpl].format(t=town, s=st, n=n)
        if variant and rng.random() < 0.3:
            s = restyle(rng, s)
        return s


# --------------------------------------------------------------------------
# Typos and the generator proper
# --------------------------------------------------------------------------

def typo(rng, s):
    """One letter typo: swap two adjacent letters, drop one, or double one.
    Digits are left alone: a mistyped number is another company's number."""
    letters = [i for i, c in enumerate(s) if c.isalpha()]
    if not letters:
        return s
    for _ in range(8):
        i = rng.choice(letters)
        x = rng.random()
        if x < 1 / 3:
            if i + 1 < len(s) and s[i + 1].isalpha() and s[i + 1] != s[i]:
                return s[:i] + s[i + 1] + s[i] + s[i + 2:]
        elif x < 2 / 3:
            # never the last letter of a word: "Co" must not turn into "C"
            if i > 0 and i + 1 < len(s) and s[i - 1].isalpha() and s[i + 1].isalpha():
                return s[:i] + s[i + 1:]
        else:
            return s[:i + 1] + s[i] + s[i + 1:]
    return s


class Families:
    def __init__(self, rng, blocks, variant_rate, typo_rate):
        self.rng = rng
        self.kind_rows = {}  # a generator is sized for all rows of its kind
        for kind, rows, _typos in blocks:
            self.kind_rows[kind] = self.kind_rows.get(kind, 0) + rows
        self.variant_rate = variant_rate
        self.typo_rate = typo_rate
        self.owner = {}  # normalized name -> entity
        self.rows = []
        self.entities = 0
        self.multi = 0
        self.typo_rows = 0
        self.gens = {}

    def gen(self, kind):
        g = self.gens.get(kind)
        if g is None:
            if kind == "numbered":
                g = Numbered(self.rng)
            elif kind == "franchise":
                g = Franchise(self.rng)
            else:
                g = Chapters(self.rng, self.kind_rows[kind])
            self.gens[kind] = g
        return g

    def claim(self, name, eid):
        """True if name may be a row of eid: no other entity reads the same."""
        key = norm_key(name)
        owner = self.owner.setdefault(key, eid)
        return owner == eid

    def add(self, kind, rows, typos):
        rng = self.rng
        rnd = rng.random
        g = self.gen(kind)
        owner = self.owner
        end = len(self.rows) + rows
        append = self.rows.append
        while len(self.rows) < end:
            # one row most of the time, else 2 to 5 of the same entity
            k = 1
            if rnd() < self.variant_rate:
                k = 2 + bisect.bisect_right((6, 9, 11, 12), rnd() * 12)
            k = min(k, end - len(self.rows))
            for _ in range(100):
                eid, ent = g.new()
                canon = g.render(ent, False)
                key = norm_key(canon)
                if key not in owner:
                    owner[key] = eid
                    break
            else:
                raise SystemExit(f"make_families: no new {kind} name after 100 tries")
            self.entities += 1
            self.multi += k > 1
            names = []
            for i in range(k):
                name = canon
                if i:
                    for _ in range(5):
                        v = g.render(ent, True)
                        if v not in names and self.claim(v, eid):
                            name = v
                            break
                names.append(name)
                if typos and rnd() < self.typo_rate:
                    t = typo(rng, name)
                    if rnd() < 0.2:
                        t = typo(rng, t)
                    if t != name and self.claim(t, eid):
                        name = t
                        self.typo_rows += 1
                append((eid, name))


def plan(kind, n):
    """(kind, rows, with typos) blocks that make up --kind."""
    if kind == "typos":
        parts = [("numbered", True), ("franchise", True), ("chapters", True)]
    elif kind == "mixed":
        parts = [("numbered", False), ("franchise", False), ("chapters", False), (None, True)]
    else:
        return [(kind, n, False)]
    q, r = divmod(n, len(parts))
    blocks = []
    for i, (k, typos) in enumerate(parts):
        rows = q + (i < r)
        if k is None:  # the typos share of mixed: again a third of each kind
            blocks += [(b, rr, True) for b, rr, _ in plan("typos", rows)]
        else:
            blocks.append((k, rows, typos))
    return blocks


class ListKinds(argparse.Action):
    def __init__(self, option_strings, dest, **kw):
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, **kw)

    def __call__(self, parser, namespace, values, option_string=None):
        for k, d in KINDS.items():
            print(f"{k:10} {d}")
        parser.exit()


def main(argv=None):
    ap = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        epilog="kinds:\n" + "\n".join(f"  {k:10} {d}" for k, d in KINDS.items()),
        formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, required=True, help="number of names (rows) to write")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--out", required=True, help="output CSV (entity,name); '-' for stdout")
    ap.add_argument("--kind", choices=list(KINDS), default="mixed",
                    help="which families (default mixed; see below)")
    ap.add_argument("--list-kinds", action=ListKinds, help="list the kinds and exit")
    ap.add_argument("--shuffle", action=argparse.BooleanOptionalAction, default=True,
                    help="shuffle the output rows (default on); --no-shuffle keeps entities together")
    ap.add_argument("--variant-rate", type=float, default=0.15,
                    help="share of entities written 2 to 5 times, as true variants (default 0.15)")
    ap.add_argument("--typo-rate", type=float, default=0.3,
                    help="share of rows with typos in the typo kinds (default 0.3)")
    a = ap.parse_args(argv)
    if a.n < 0:
        ap.error("--n must be >= 0")
    for opt in ("variant_rate", "typo_rate"):
        if not 0.0 <= getattr(a, opt) <= 1.0:
            ap.error(f"--{opt.replace('_', '-')} must be within [0, 1]")
    t0 = time.perf_counter()

    rng = random.Random(a.seed)
    blocks = plan(a.kind, a.n)
    fam = Families(rng, blocks, a.variant_rate, a.typo_rate)
    for kind, rows, typos in blocks:
        fam.add(kind, rows, typos)
    rows = fam.rows
    if a.shuffle:
        rng.shuffle(rows)

    if a.out == "-":
        # UTF-8 and "\n" whatever the locale or platform of the terminal
        f = io.TextIOWrapper(sys.stdout.buffer, encoding="utf-8", newline="")
        try:
            w = csv.writer(f, lineterminator="\n")
            w.writerow(("entity", "name"))
            w.writerows(rows)
            f.flush()
        except BrokenPipeError:  # `| head`: the reader has what it wanted
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
            sys.exit(0)
        f.detach()
    else:
        with open(a.out, "w", encoding="utf-8", newline="") as f:
            w = csv.writer(f, lineterminator="\n")
            w.writerow(("entity", "name"))
            w.writerows(rows)

    print(
        f"make_families: kind={a.kind} names={len(rows)} entities={fam.entities} "
        f"multi_row_entities={fam.multi} typo_rows={fam.typo_rows} "
        f"seed={a.seed} time={time.perf_counter() - t0:.1f}s",
        file=sys.stderr,
    )


if __name__ == "__main__":
    main()
