"""Hostile inputs: every one ends in its own exception or result, never in a
crash, a hang or a broken interpreter. The table also runs under the
sanitizer build (tools/run_sanitized_tests.sh), where a read past a buffer or
a use-after-free is a report rather than luck."""

import random
import subprocess
import sys
import textwrap

import pytest

import _lowlevel
from conftest import sanitized

cluster = _lowlevel.cluster_lists
pairs = _lowlevel.candidate_pairs_lists
pairwise = _lowlevel.pairwise_cosines_lists
normalize = _lowlevel.normalize
normalize_lists = _lowlevel.normalize_lists

MAX_U64 = 2**64 - 1


class Str(str):
    """A str subclass whose Python-level methods all lie; the module must use the text."""

    def __str__(self):
        return "lie"

    def encode(self, *args, **kwargs):
        return b"lie"

    def __len__(self):
        return 0


class RaisesHalfway:
    """A sequence whose iteration raises `error` at position `at`."""

    def __init__(self, error, at=3):
        self.error, self.at = error, at

    def __len__(self):
        return 10

    def __getitem__(self, i):
        if i == self.at:
            raise self.error
        if i >= 10:
            raise IndexError(i)
        return f"name {i}"


class Number:
    """__index__ and __float__ doing whatever `behaviour` does."""

    def __init__(self, behaviour):
        self.behaviour = behaviour

    def __index__(self):
        return self.behaviour()

    def __float__(self):
        return self.behaviour()


def raise_(error):
    def behaviour():
        raise error
    return behaviour


class Shrinking(list):
    """A list that pops an item off its end for every item it yields."""

    def __iter__(self):
        i = 0
        while i < len(self):
            yield self[i]
            self.pop()
            i += 1


class LyingLength:
    """A sequence of two names whose __len__ claims far more."""

    def __init__(self, claimed):
        self.claimed = claimed

    def __len__(self):
        return self.claimed

    def __getitem__(self, i):
        if i < 2:
            return ["Acme Inc", "Acme Corp"][i]
        raise IndexError(i)


def mutating_variants(aliases, mutate):
    """A variant sequence that runs `mutate(aliases)` while it is iterated."""

    class Variants:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i == 0:
                mutate(aliases)
                return "variant"
            raise IndexError(i)

    return Variants()


def aliases_mutated_by_iteration(mutate):
    aliases = {"canonical": None, "other": ["x"]}
    aliases["canonical"] = mutating_variants(aliases, mutate)
    return aliases


def grow(d):
    d["added"] = ["y"]


def swap_key(d):
    # Same size, but the walk meets more keys than the dict had.
    del d["canonical"]
    d["renamed"] = ["x"]


def mutate_after_conversion(names, aliases, value):
    """__float__ / __index__ that empties the already converted inputs."""

    def behaviour():
        names.clear()
        names.append(12345)  # would be a TypeError if it were read again
        aliases.clear()
        return value
    return Number(behaviour)


def call_with_late_mutation(function, param, value, before_aliases):
    """`param` is converted after names; before aliases when `before_aliases`,
    so then the emptied aliases are the ones that count."""
    names = ["Acme Inc", "Acme Incorporated", "Beta GmbH", "Beta", "Gamma"]
    aliases = {"acme": ["beta"]}
    expected = function(list(names), aliases={} if before_aliases else dict(aliases),
                        **{param: value})
    assert expected != function(list(names), aliases={} if not before_aliases else dict(aliases),
                                **{param: value})
    late = mutate_after_conversion(names, aliases, value)
    got = function(names, aliases=aliases, **{param: late})
    return got == expected


def unnormalizable_words(total_bytes, seed=6):
    """Words of 'q' 'x' 'z' only: already normalized, so normalize() keeps them."""
    rng = random.Random(seed)
    vocabulary = ["".join(rng.choice("qxz") for _ in range(rng.randrange(4, 12)))
                  for _ in range(4096)]
    text = " ".join(rng.choices(vocabulary, k=total_bytes // 8))
    return text[: text.rindex(" ", 0, total_bytes)]


BIG = unnormalizable_words(10 * 2**20)


def lengths_around_buffers():
    """Names of 0..64 and 4095..4097 bytes, ending in ASCII, 2-, 3- and 4-byte characters."""
    out = []
    for length in [*range(65), 4095, 4096, 4097]:
        for tail in ["a", "\u00e9", "\u20ac", "\U0001f600"]:
            width = len(tail.encode())
            if length < width:
                continue
            body = ("Acme Holdings Ltd " * (length // 18 + 1))[: length - width]
            out.append(body + tail)
    return out


def lengths_behave():
    names = lengths_around_buffers()
    assert normalize_lists(names) == [normalize(n) for n in names]
    for limit in (0, 1, 63, 4095, 4096, MAX_U64):
        ids, canonical, flagged = cluster(names, max_name_length=limit)
        assert len(ids) == len(names)
        unique_a, unique_b, scores, unique, back = pairs(names, max_name_length=limit)
        assert all(0 <= i < len(unique) for i in unique_a + unique_b)
    scored = pairwise(names[:40], ngram_size=5)
    return len(scored[0]) == 40 * 39 // 2


def chain_finishes_on_a_small_stack():
    """100,000 windows of one text: one long chain component. Run in a child
    whose threads get a 512 KiB stack, so recursion over the chain would crash."""
    script = textwrap.dedent(
        """
        import random, resource, threading, _lowlevel
        rng = random.Random(6)
        text = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(100_029))
        names = [text[i:i + 30] for i in range(100_000)]
        threading.stack_size(512 * 1024)
        out = {}
        t = threading.Thread(target=lambda: out.update(r=_lowlevel.cluster_lists(names)))
        t.start(); t.join()
        ids, canonical, flagged = out["r"]
        print(len(ids), None in ids, len(set(ids)), set(flagged) <= set(ids))
        """
    )

    def small_stack():
        import resource
        resource.setrlimit(resource.RLIMIT_STACK, (512 * 1024, resource.RLIM_INFINITY))

    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=600, preexec_fn=small_stack)
    assert done.returncode == 0, done.stderr[-3000:]
    count, has_none, clusters, flags_valid = done.stdout.split()
    return (count, has_none, flags_valid) == ("100000", "False", "True") and int(clusters) > 1


def one_cluster_per_distinct_name(ids):
    return ids[0] == ids[3] and len({ids[0], ids[1], ids[2]}) == 3


def same_and_different(ids):
    return ids[0] == ids[1] != ids[2]


NAMES = ["Acme Inc", "ACME Incorporated", "Beta GmbH", "beta", None, "Gamma & Sons"]

# (id, call, expected): expected is an exception class, (class, text the
# message contains), or a value the call returns (True for self-checking calls).
CASES = [
    # str subclasses: the text counts, not the subclass's methods.
    ("str-subclass-normalize", lambda: normalize(Str("Acme Inc")) == normalize("Acme Inc"), True),
    ("str-subclass-lists",
     lambda: cluster([Str(n) if n else n for n in NAMES]) == cluster(NAMES)
     and pairs([Str(n) if n else n for n in NAMES]) == pairs(NAMES), True),
    ("str-subclass-alias",
     lambda: cluster(NAMES, aliases={Str("acme"): [Str("beta")]})
     == cluster(NAMES, aliases={"acme": ["beta"]}), True),
    # NUL is a control character: a word break, not the end of the text.
    ("nul-normalize", lambda: normalize("acme\0widgets\0") == normalize("acme widgets"), True),
    ("nul-lists",
     lambda: cluster(["acme\0widgets", "acme widgets"])[0] == [0, 0]
     and normalize_lists(["\0", "\0\0a\0"]) == ["", "a"], True),
    # Lone surrogates have no UTF-8 form.
    ("surrogate-normalize", lambda: normalize("acme\ud800"), UnicodeEncodeError),
    ("surrogate-list", lambda: normalize_lists(["ok", "\udfff"]), UnicodeEncodeError),
    ("surrogate-cluster", lambda: cluster(["ok", None, "a\udc80b"]), UnicodeEncodeError),
    ("surrogate-alias-key", lambda: cluster(["ok"], aliases={"\ud83d": ["x"]}),
     UnicodeEncodeError),
    ("surrogate-alias-variant", lambda: pairs(["ok"], aliases={"x": ["\ud83d"]}),
     UnicodeEncodeError),
    ("surrogate-pairwise", lambda: pairwise(["ok", "\ud800\udc00"]), UnicodeEncodeError),
    # 10 MB names.
    ("10mb-normalize", lambda: normalize(BIG) == BIG, True),
    ("10mb-lists", lambda: normalize_lists([BIG, None, BIG]) == [BIG, None, BIG], True),
    ("10mb-cluster-truncated",
     lambda: same_and_different(cluster([BIG, BIG + " qqq", "Acme"])[0]), True),
    ("1mb-pairwise-untruncated",
     lambda: pairwise([BIG[: 2**20], "qxz"], ngram_size=4)[:2] == ([0], [1]), True),
    # A million absent entries.
    ("million-none-normalize", lambda: normalize_lists([None] * 10**6) == [None] * 10**6, True),
    ("million-none-cluster",
     lambda: cluster([None] * 10**6) == ([None] * 10**6, [None] * 10**6, []), True),
    ("million-none-pairs",
     lambda: pairs([None] * 10**6) == ([], [], [], [], [None] * 10**6), True),
    ("million-none-pairwise", lambda: pairwise([None] * 10**6), (TypeError, "argument 'names'")),
    # Iteration that raises halfway: user errors pass unchanged, TypeErrors
    # get the argument's name.
    ("iteration-raises-names", lambda: cluster(RaisesHalfway(KeyError("boom"))), KeyError),
    ("iteration-raises-typeerror",
     lambda: normalize_lists(RaisesHalfway(TypeError("bad"))), (TypeError, "argument 'names': bad")),
    ("iteration-raises-pairwise", lambda: pairwise(RaisesHalfway(MemoryError())), MemoryError),
    ("iteration-raises-alias-variants",
     lambda: pairs(["a"], aliases={"a": RaisesHalfway(ZeroDivisionError())}), ZeroDivisionError),
    # __index__ / __float__ that raise or return the wrong type.
    ("index-raises", lambda: cluster(NAMES, seed=Number(raise_(ZeroDivisionError()))),
     ZeroDivisionError),
    ("index-returns-float", lambda: pairs(NAMES, lsh_rows=Number(lambda: 2.0)),
     (TypeError, "argument 'lsh_rows'")),
    ("index-returns-str", lambda: cluster(NAMES, n_threads=Number(lambda: "2")),
     (TypeError, "argument 'n_threads'")),
    ("index-returns-negative", lambda: cluster(NAMES, ngram_size=Number(lambda: -1)),
     OverflowError),
    ("index-returns-huge", lambda: pairwise(["a", "b"], ngram_size=Number(lambda: 2**64)),
     OverflowError),
    ("float-raises", lambda: cluster(NAMES, threshold=Number(raise_(RuntimeError("x")))),
     RuntimeError),
    ("float-returns-str", lambda: pairs(NAMES, min_score=Number(lambda: "0.5")),
     (TypeError, "argument 'min_score'")),
    ("float-returns-int", lambda: cluster(NAMES, threshold=Number(lambda: 1)),
     (TypeError, "argument 'threshold'")),
    # Aliases dict mutated by a variant sequence's own iteration.
    ("aliases-grow-during-iteration",
     lambda: cluster(["a"], aliases=aliases_mutated_by_iteration(grow)),
     ("InternalError", "dictionary changed size during iteration")),
    ("aliases-keys-change-during-iteration",
     lambda: pairs(["a"], aliases=aliases_mutated_by_iteration(swap_key)),
     ("InternalError", "dictionary keys changed during iteration")),
    # A list that shrinks while it is iterated: what was yielded counts.
    ("list-shrinks-while-iterated",
     lambda: normalize_lists(Shrinking(["Acme Inc", "Beta", "Gamma Ltd", "Delta"]))
     == ["acme", "beta"], True),
    ("list-shrinks-cluster",
     lambda: cluster(Shrinking(["Acme Inc", "Acme Corp", "Beta", "Gamma"]))
     == cluster(["Acme Inc", "Acme Corp"]), True),
    # A length that lies is only a hint.
    ("length-lies-huge", lambda: normalize_lists(LyingLength(2**62)) == ["acme", "acme"], True),
    ("length-lies-huge-cluster", lambda: cluster(LyingLength(2**40))[0] == [0, 0], True),
    ("length-fails", lambda: normalize_lists(LyingLength(-1)) == ["acme", "acme"], True),
    # Converted inputs are copies: mutating the originals later changes nothing.
    ("float-mutates-after-conversion",
     lambda: call_with_late_mutation(cluster, "threshold", 0.5, True), True),
    ("index-mutates-after-conversion",
     lambda: call_with_late_mutation(pairs, "n_threads", 2, False), True),
    ("float-mutates-candidate-pairs",
     lambda: call_with_late_mutation(pairs, "min_score", 0.25, True), True),
    # Lengths around buffer sizes and character boundaries.
    ("lengths-0-64-and-4095-4097", lengths_behave, True),
    # Huge signatures.
    ("bands-rows-at-bound",
     lambda: cluster(["Acme Inc", "Acme Corp", "Beta"], lsh_bands=256, lsh_rows=256)[0]
     == cluster(["Acme Inc", "Acme Corp", "Beta"])[0], True),
    ("bands-rows-over-bound", lambda: cluster(NAMES, lsh_bands=65537, lsh_rows=1),
     (ValueError, "lsh_bands * lsh_rows must be at most 65536")),
    ("bands-rows-overflow-64-bits", lambda: pairs(NAMES, lsh_bands=2**63, lsh_rows=2**63),
     (ValueError, "lsh_bands * lsh_rows")),
    ("bands-max-u64", lambda: pairs(NAMES, lsh_bands=MAX_U64, lsh_rows=MAX_U64),
     (ValueError, "lsh_bands * lsh_rows")),
    # n-grams longer than every name: no name has one, so every pair is a
    # candidate scoring zero and nothing clusters but equal names.
    ("ngram-longer-than-names",
     lambda: pairs(["Acme", "Beta", "Gamma", "acme"], ngram_size=100)[:3]
     == ([0, 0, 1], [1, 2, 2], [0.0, 0.0, 0.0]), True),
    ("ngram-longer-cluster",
     lambda: one_cluster_per_distinct_name(cluster(["Acme", "Beta", "Gamma", "acme"],
                                                  ngram_size=MAX_U64)[0]),
     True),
    ("ngram-longer-pairwise", lambda: pairwise(["ab", "ab"], ngram_size=3) == ([0], [1], [0.0]),
     True),
    # max_name_length 0 truncates every name away.
    ("max-name-length-0",
     lambda: cluster(["Acme", "Beta"], max_name_length=0) == ([None, None], [None, None], [])
     and pairs(["Acme", "Beta"], max_name_length=0) == ([], [], [], [], [None, None]), True),
    # One chain-shaped component of 100,000 names.
    ("chain-100000", chain_finishes_on_a_small_stack, True),
]


def interpreter_still_works():
    assert normalize("Acme Inc.") == "acme"
    assert cluster(["Acme Inc", "ACME Incorporated", None]) == (
        [0, 0, None], ["acme", "acme", None], [])
    assert normalize_lists(["Beta GmbH", None]) == ["beta", None]


@pytest.mark.parametrize("call, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_adversarial_input(call, expected, InternalError, capsys):
    if isinstance(expected, tuple) or isinstance(expected, type):
        kind, text = expected if isinstance(expected, tuple) else (expected, "")
        if kind == "InternalError":
            kind = InternalError
        with pytest.raises(kind) as info:
            call()
        assert text in str(info.value)
    else:
        assert call() == expected
    capsys.readouterr()  # the internal-error report on stderr
    interpreter_still_works()


MEMORY_CHILD = """
import resource, sys
import _lowlevel

def cap(extra_mib):
    usage = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (usage + extra_mib * 2**20, resource.RLIM_INFINITY))

def lift():
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

names = [f"company number {i} of the test" for i in range(200_000)]
big = "qxz " * 2**18
large_texts = [big] * 400
_lowlevel.cluster_lists(names[:1000])  # the default pool starts before the cap
cases = {
    "index": lambda: _lowlevel.candidate_pairs_lists(names, lsh_bands=4096, lsh_rows=16),
    "cluster": lambda: _lowlevel.cluster_lists(names, lsh_bands=8192, lsh_rows=8),
    "conversion": lambda: _lowlevel.normalize_lists(large_texts),
    "pairwise": lambda: _lowlevel.pairwise_cosines_lists(names[:60_000]),
}
for name, call in cases.items():
    cap(int(sys.argv[1]))
    try:
        call()
        outcome = "returned"
    except BaseException as e:
        outcome = type(e).__name__
    # Still usable under the cap, and after it.
    ok = _lowlevel.cluster_lists(["Acme Inc", "Acme Corp"])[0] == [0, 0]
    lift()
    ok = ok and _lowlevel.normalize_lists(["Acme Inc", None]) == ["acme", None]
    print(name, outcome, ok, flush=True)
"""


@pytest.mark.skipif(sanitized(), reason="AddressSanitizer aborts on a failed allocation")
def test_exhausted_memory_is_a_memory_error():
    """An allocation that cannot be satisfied raises MemoryError; the interpreter lives on."""
    done = subprocess.run([sys.executable, "-c", MEMORY_CHILD, "192"], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    results = [line.split() for line in done.stdout.splitlines()]
    assert results == [[name, "MemoryError", "True"]
                       for name in ("index", "cluster", "conversion", "pairwise")], done.stderr


def test_huge_length_hint_is_not_an_internal_error():
    """A sequence whose __len__ claimed 2**62 items failed with InternalError (vector::reserve)."""
    assert normalize_lists(LyingLength(2**62)) == ["acme", "acme"]
    assert pairs(LyingLength(2**50))[3] == ["acme"]
