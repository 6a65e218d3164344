"""Plain-Python reference of candidate generation and scoring.

Written for clarity, not speed: Python integers are exact, so the 128-bit
products and the mod 2^61 - 1 reductions are computed literally; float32
steps are rounded through struct and the C library's logf/sqrtf.

The native tests hard-code values printed by this script (`python3
tools/candidate_reference.py vectors`), so they are derived independently
of the C++ engine. `golden FILE` re-checks a candidate_pairs_lists golden
vector from its own unique names.
"""

import ctypes
import ctypes.util
import json
import struct
import sys

M64 = (1 << 64) - 1
M32 = (1 << 32) - 1
MERSENNE_61 = (1 << 61) - 1
HASH_MUL = 0x5851F42D4C957F2D
SEED_INC = 0xA17654E46FBE17F3
KEY_MASKS = (0x452821E638D01377, 0xBE5466CF34E90C6C, 0xC0AC29B7C97C50DD, 0x3F84D5B5B5470917)
NO_NGRAM = M64

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.logf.restype = ctypes.c_float
_libm.logf.argtypes = [ctypes.c_float]
_libm.sqrtf.restype = ctypes.c_float
_libm.sqrtf.argtypes = [ctypes.c_float]


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def f32_bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def rotl32(x, r):
    r %= 32
    return ((x << r) | (x >> (32 - r))) & M32 if r else x


def rotr32(x, r):
    return rotl32(x, (32 - r) % 32)


def rotl64(x, r):
    r %= 64
    return ((x << r) | (x >> (64 - r))) & M64 if r else x


# --- ChaCha -----------------------------------------------------------------

def chacha_block(state, rounds):
    x = list(state)

    def qr(a, b, c, d):
        x[a] = (x[a] + x[b]) & M32; x[d] = rotl32(x[d] ^ x[a], 16)
        x[c] = (x[c] + x[d]) & M32; x[b] = rotl32(x[b] ^ x[c], 12)
        x[a] = (x[a] + x[b]) & M32; x[d] = rotl32(x[d] ^ x[a], 8)
        x[c] = (x[c] + x[d]) & M32; x[b] = rotl32(x[b] ^ x[c], 7)

    for _ in range(rounds // 2):
        qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15)
        qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14)
    return [(x[i] + state[i]) & M32 for i in range(16)]


def expand_seed(seed):
    state = seed
    out = b""
    for _ in range(8):
        state = (state * HASH_MUL + SEED_INC) & M64
        x = (((state >> 18) ^ state) >> 27) & M32
        rot = state >> 59
        out += struct.pack("<I", rotr32(x, rot))
    return out


def param_stream(seed):
    """Yields next_u64 values."""
    key = struct.unpack("<8I", expand_seed(seed))
    sigma = struct.unpack("<4I", b"expand 32-byte k")
    words = []
    counter = 0
    while True:
        while len(words) < 2:
            state = list(sigma) + list(key) + [counter & M32, counter >> 32, 0, 0]
            words += chacha_block(state, 8)
            counter += 1
        lo, hi = words[0], words[1]
        del words[:2]
        yield lo + (hi << 32)


def minhash_params(seed, num_perm):
    s = param_stream(seed)
    a, b = [], []
    for _ in range(num_perm):
        a.append(next(s) % (MERSENNE_61 - 1) + 1)
        b.append(next(s) % MERSENNE_61)
    keys = [next(s) ^ KEY_MASKS[i] for i in range(4)]
    return a, b, keys


def band_hash_keys(seed):
    s = param_stream(seed)
    return [next(s) ^ KEY_MASKS[i] for i in range(4)]


# --- KeyedHash ---------------------------------------------------------------

def fold(x, y):
    p = x * y
    return (p & M64) ^ (p >> 64)


def hash_bytes(k0, k1, k2, k3, s):
    L = len(s)
    assert L >= 1
    buf = ((k1 + L) * HASH_MUL) & M64

    def u(lo, hi):
        return int.from_bytes(s[lo:hi], "little")

    def mix(x0, x1):
        nonlocal buf
        buf = rotl64(((buf + k0) & M64) ^ fold(x0 ^ k2, x1 ^ k3), 23)

    if L > 16:
        mix(u(L - 16, L - 8), u(L - 8, L))
        p, r = 0, L
        while r > 16:
            mix(u(p, p + 8), u(p + 8, p + 16))
            p += 16
            r -= 16
    elif L >= 9:
        mix(u(0, 8), u(L - 8, L))
    elif L >= 4:
        mix(u(0, 4), u(L - 4, L))
    elif L >= 2:
        mix(u(0, 2), s[L - 1])
    else:
        mix(s[0], s[0])
    return rotl64(fold(buf, k0), buf % 64)


def hash_words(k0, k1, j, words):
    buf = fold(k1 ^ j, HASH_MUL)
    for x in words:
        buf = fold(buf ^ x, HASH_MUL)
    return rotl64(fold(buf, k0), buf % 64)


# --- n-grams, signatures, banding ---------------------------------------------

def strip_spaces(b):
    return b.replace(b" ", b"")


def byte_ngrams(t, n):
    return [t[i:i + n] for i in range(len(t) - n + 1)]


def signature(params, name, n):
    a, b, k = params
    sig = [NO_NGRAM] * len(a)
    for g in byte_ngrams(strip_spaces(name), n):
        h = hash_bytes(k[0], k[1], k[2], k[3], g)
        for i in range(len(a)):
            sig[i] = min(sig[i], (a[i] * h + b[i]) % MERSENNE_61)
    return sig


def band_keys(keys, sig, bands, rows):
    return [hash_words(keys[0], keys[1], j, sig[j * rows:(j + 1) * rows]) for j in range(bands)]


def candidate_pairs(names, n, seed, bands, rows):
    params = minhash_params(seed, bands * rows)
    keys = band_hash_keys(seed)
    buckets = {}
    for u, name in enumerate(names):
        for key in band_keys(keys, signature(params, name, n), bands, rows):
            buckets.setdefault(key, []).append(u)
    pairs = set()
    for ids in buckets.values():
        ids = sorted(set(ids))
        for i in range(len(ids)):
            for j in range(i + 1, len(ids)):
                pairs.add((ids[i], ids[j]))
    return sorted(pairs)


# --- TF-IDF and scoring ---------------------------------------------------------

def tfidf_fit(docs, n):
    df = {}
    for d in docs:
        for g in set(byte_ngrams(d, n)):
            df[g] = df.get(g, 0) + 1
    vocab = sorted(df)
    N = f32(float(len(docs)))
    idf = [_libm.logf(f32(N / f32(float(df[t])))) for t in vocab]
    return {t: i for i, t in enumerate(vocab)}, idf


def tfidf_vectorize(model, d, n):
    index, idf = model
    counts = {}
    for g in byte_ngrams(d, n):
        if g in index:
            counts[index[g]] = counts.get(index[g], 0) + 1
    entries = sorted((i, f32(f32(float(c)) * idf[i])) for i, c in counts.items())
    s = 0.0
    for _, w in entries:
        s = f32(s + f32(w * w))
    if s > 0:
        r = _libm.sqrtf(s)
        entries = [(i, f32(w / r)) for i, w in entries]
    return entries


def sparse_dot(x, y):
    s = 0.0
    i = j = 0
    while i < len(x) and j < len(y):
        if x[i][0] == y[j][0]:
            s = f32(s + f32(x[i][1] * y[j][1]))
            i += 1
            j += 1
        elif x[i][0] < y[j][0]:
            i += 1
        else:
            j += 1
    return s


def score_candidates(names, n, seed, bands, rows, min_score):
    if len(names) < 3:
        return []
    docs = [strip_spaces(x) for x in names]
    model = tfidf_fit(docs, n)
    vecs = [tfidf_vectorize(model, d, n) for d in docs]
    out = []
    for a, b in candidate_pairs(names, n, seed, bands, rows):
        s = sparse_dot(vecs[a], vecs[b])
        if s >= min_score:
            out.append((a, b, s))
    return out


def pairwise_count_cosines(names, n):
    counts = []
    for name in names:
        c = {}
        for g in byte_ngrams(strip_spaces(name), n):
            c[g] = c.get(g, 0) + 1
        counts.append(c)
    norms = []
    for c in counts:
        s = 0.0
        for v in c.values():
            s = f32(s + f32(float(v) * float(v)))
        norms.append(_libm.sqrtf(s))
    out = []
    for a in range(len(names)):
        for b in range(a + 1, len(names)):
            dot = -0.0
            for g, v in counts[a].items():
                if g in counts[b]:
                    dot = f32(dot + f32(float(counts[b][g]) * float(v)))
            d = f32(norms[b] * norms[a])
            out.append((a, b, f32(dot / d) if d > 0 else 0.0))
    return out


# --- command line -------------------------------------------------------------

def _golden(path):
    with open(path) as f:
        case = json.load(f)
    args = case["args"]
    exp = case["expected"]
    names = [x.encode() for x in exp[3]]
    got = score_candidates(names, args.get("ngram_size", 3), args.get("seed", 0),
                           args.get("lsh_bands", 32), args.get("lsh_rows", 4),
                           f32(args.get("min_score", 0.0)))
    want = list(zip(exp[0], exp[1], exp[2]))
    same = len(got) == len(want) and all(
        g[0] == w[0] and g[1] == w[1] and f32_bits(g[2]) == f32_bits(w[2])
        for g, w in zip(got, want))
    print(path, "pairs", len(got), "expected", len(want), "OK" if same else "MISMATCH")
    return same


HASH_TEST_KEYS = (0x0123456789ABCDEF, 0xFEDCBA9876543210, 0x0F1E2D3C4B5A6978, 0x8796A5B4C3D2E1F0)
HASH_TEST_LENGTHS = (1, 2, 3, 4, 5, 7, 8, 9, 12, 16, 17, 31, 32, 33, 48, 49)


def hash_test_bytes(length):
    return bytes((i * 73 + 5) & 0xFF for i in range(length))


def _vectors():
    """Prints the values hard-coded in tests/native/test_*.cpp."""
    h = lambda v: "0x%016X" % v
    bits = lambda v: "0x%08X" % f32_bits(v)
    for seed in (0, 1, 42, M64):
        s = param_stream(seed)
        print("seed", h(seed), "key", expand_seed(seed).hex())
        print("  draws", ", ".join(h(next(s)) for _ in range(10)))
        a, b, k = minhash_params(seed, 1)
        print("  num_perm=1 a b K", ", ".join(h(v) for v in a + b + k))
    k = HASH_TEST_KEYS
    for L in HASH_TEST_LENGTHS:
        print("hash_bytes", L, h(hash_bytes(*k, hash_test_bytes(L))))
    for j, words in ((0, []), (3, [1, 2, 3, 4]), (31, [NO_NGRAM] * 4)):
        print("hash_words", j, words, h(hash_words(k[0], k[1], j, words)))
    for name in ("acme corp", "a\u00e9b"):
        sig = signature(minhash_params(7, 4), name.encode(), 3)
        print("signature seed 7 num_perm 4 n 3", repr(name), ", ".join(h(v) for v in sig))
    bk = band_hash_keys(5)
    print("band hash keys seed 5", ", ".join(h(v) for v in bk))
    sig = [0, 1, MERSENNE_61 - 1, NO_NGRAM]
    print("band keys bands 2 rows 2", ", ".join(h(v) for v in band_keys(bk, sig, 2, 2)))
    for docs, n in (([b"abc", b"abcd", b"xyz"], 3), ([b"aaaab", b"bbb", b"ccc"], 3)):
        model = tfidf_fit(docs, n)
        print("tfidf", docs, "idf", ", ".join(bits(v) for v in model[1]))
        for d in docs:
            print("  vector", d, [(i, bits(w)) for i, w in tfidf_vectorize(model, d, n)])
    names = [b"blue sky", b"bluesky", b"acme corp", b"acme corporation", b"zeta"]
    for a, b, sc in score_candidates(names, 3, 0, 32, 4, 0.0):
        print("score_candidates", a, b, bits(sc))
    for a, b, sc in pairwise_count_cosines([b"Acme", b"acme"], 3):
        print("pairwise Acme acme", a, b, bits(sc))


if __name__ == "__main__":
    if sys.argv[1:] == ["vectors"]:
        _vectors()
        sys.exit(0)
    if len(sys.argv) > 2 and sys.argv[1] == "golden":
        sys.exit(0 if all(_golden(p) for p in sys.argv[2:]) else 1)
    print(__doc__)
