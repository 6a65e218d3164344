// Parameter stream, keyed hash and MinHash signatures.
//
// ChaCha values are published test vectors; every other hard-coded value
// comes from tools/candidate_reference.py (`vectors`), an exact big-integer
// Python rendering of the same algorithms.
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "common/errors.hpp"
#include "minhash/chacha8.hpp"
#include "minhash/keyed_hash.hpp"
#include "minhash/minhasher.hpp"
#include "minhash/ngram_table.hpp"
#include "minhash/ngrams.hpp"

using namespace lowlevel;

namespace {

// Takes two digits per byte, so an odd last digit is dropped: "e4f" gives the single byte 0xe4.
// Empty input gives an empty vector, and std::stoi throws when a pair does not start with a hex
// digit.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Runs one block and writes its sixteen words as 64 bytes, so that the result can be compared with
// vectors printed as byte strings.
std::vector<std::uint8_t> block_bytes(const std::uint32_t in[16], int rounds) {
  std::uint32_t out[16];
  detail::chacha_block(in, out, rounds);
  std::vector<std::uint8_t> bytes;
  for (const std::uint32_t w : out) {
    // Low byte first, the order ChaCha uses for its keystream: the word 0xe4e7f110 becomes 10 f1
    // e7 e4. The shifts give that order on big-endian machines too.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  }
  return bytes;
}

// The constant words that fill the first row of a ChaCha state with a 256-bit key. They must stay
// in this order for the published vectors to match.
constexpr std::uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

// 32-bit counter + 96-bit nonce layout, key bytes 00 01 .. 1f.
void ietf_state(std::uint32_t state[16], std::uint32_t counter, std::uint32_t n0, std::uint32_t n1,
                std::uint32_t n2) {
  for (int i = 0; i < 4; ++i) state[i] = kSigma[i];
  for (std::uint32_t w = 0; w < 8; ++w) {
    // Packs key bytes 4w to 4w+3 with the lowest in the low bits: w = 0 gives 0x03020100 and w = 7
    // gives 0x1f1e1d1c.
    state[4 + w] = (4 * w) | (4 * w + 1) << 8 | (4 * w + 2) << 16 | (4 * w + 3) << 24;
  }
  // Words 12 to 15 hold the counter and then the nonce. The nonce words are stored as given, so
  // the caller must already have read them as little-endian.
  state[12] = counter;
  state[13] = n0;
  state[14] = n1;
  state[15] = n2;
}

}  // namespace

TEST_CASE(chacha_block_matches_published_vectors) {
  // RFC 7539 2.3.2: nonce 00:00:00:09:00:00:00:4a:00:00:00:00, counter 1.
  std::uint32_t state[16];
  // Each nonce word is four bytes read low byte first, so 00:00:00:09 becomes 0x09000000 and
  // 00:00:00:4a becomes 0x4a000000.
  ietf_state(state, 1, 0x09000000, 0x4a000000, 0);
  std::uint32_t out[16];
  detail::chacha_block(state, out, 20);
  const std::uint32_t expected[16] = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3,
                                      0xc7f4d1c7, 0x0368c033, 0x9aaa2204, 0x4e6cd4c3,
                                      0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                      0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  // These are the words after the input state has been added back, so a block function that
  // stopped after its rounds would fail here.
  for (int i = 0; i < 16; ++i) CHECK_EQ(out[i], expected[i]);

  // RFC 7539 2.4.2: the sunscreen plaintext under counters 1 and 2; the first
  // and last 16 ciphertext bytes cover both blocks.
  const std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  std::vector<std::uint8_t> keystream;
  // The plaintext has 114 bytes and two blocks give 128 bytes of keystream, so the XOR below stays
  // in range. A longer text would need a third counter value.
  for (std::uint32_t counter = 1; counter <= 2; ++counter) {
    ietf_state(state, counter, 0, 0x4a000000, 0);
    const auto block = block_bytes(state, 20);
    keystream.insert(keystream.end(), block.begin(), block.end());
  }
  std::vector<std::uint8_t> cipher(plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    // The inner cast avoids sign extension where char is signed. The outer one narrows the int
    // that the XOR promotes to.
    cipher[i] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(plain[i]) ^ keystream[i]);
  }
  CHECK(std::vector<std::uint8_t>(cipher.begin(), cipher.begin() + 16) ==
        from_hex("6e2e359a2568f98041ba0728dd0d6981"));
  CHECK(std::vector<std::uint8_t>(cipher.end() - 16, cipher.end()) ==
        from_hex("0bbf74a35be6b40b8eedf2785e42874d"));

  // All-zero 256-bit key and nonce, blocks 0 and 1: the 20-round vector
  // (RFC 8439 A.1 #1) and the 8-round TC1 of the ChaCha test-vector draft.
  struct ZeroKeyCase {
    int rounds;
    std::uint32_t block;
    const char* hex;
  };
  // Block 1 is tested beside block 0 because a counter put in the wrong word, or ignored, would
  // still pass with counter 0.
  const ZeroKeyCase cases[] = {
      {20, 0,
       "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
       "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
      {20, 1,
       "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
       "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f"},
      {8, 0,
       "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e"
       "984ce172b9216f419f445367456d5619314a42a3da86b001387bfdb80e0cfe42"},
      {8, 1,
       "d2aefa0deaa5c151bf0adb6c01f2a5adc0fd581259f9a2aadcf20f8fd566a26b"
       "5032ec38bbc5da98ee0c6f568b872a65a08abf251deb21bb4b56e5d8821e68aa"},
  };
  for (const ZeroKeyCase& c : cases) {
    CASE_LABEL("rounds=", c.rounds, " block=", c.block);
    // The twelve words without an initializer are zero, which gives the all-zero key, counter and
    // nonce.
    std::uint32_t zero[16] = {kSigma[0], kSigma[1], kSigma[2], kSigma[3]};
    // With a zero nonce and a block number this small, a 64-bit counter in words 12 and 13 would
    // give the same state, so vectors of either layout fit.
    zero[12] = c.block;
    CHECK(block_bytes(zero, c.rounds) == from_hex(c.hex));
  }
}

// Checks three layers in turn for each seed: the expanded key, the stream drawn from it, and the
// hasher's parameters. The first failing layer shows where a fault starts, since the later ones
// depend on it.
TEST_CASE(seed_expansion_and_parameter_draws) {
  struct SeedCase {
    std::uint64_t seed;
    const char* key_hex;
    std::uint64_t draws[10];     // next_u64 1..10 (draw 9 starts block 1)
    // The rows fit a[0] = 1 + draw 1 mod (2^61 - 2) and b[0] = draw 2 mod (2^61 - 1). For seed 0,
    // draw 1 is 5 * 2^61 + 0x1585F767A79A3B6C, so a[0] is that low part plus 5 * 2 + 1, which ends
    // in 3B77. K0 is draw 3 XOR 0x452821E638D01377 in all four rows.
    std::uint64_t num_perm1[6];  // a[0], b[0], K0..K3 of MinHasher(seed, 1)
  };
  const SeedCase cases[] = {
      {0,
       "ecf273f981b5cd4587f0467306ad6cadd0d0a3e33317e767f29bea72d78a7dfe",
       {0xB585F767A79A3B6C, 0x7746A55FBAD8C037, 0xB2FB0D3281E2A6E6, 0x0F6760A48F9B887C,
        0xE10D666732024679, 0x8CAE14CB947EB0BD, 0xD438539D6A2E923C, 0xEF781C7DD2D368BA,
        0xCDC4A23A7E88E660, 0x277FA208E6B31E08},
       {0x1585F767A79A3B77, 0x1746A55FBAD8C03A, 0xF7D32CD4B932B591, 0xB133066BBB728410,
        0x21A14FD0FB7E16A4, 0xB32AC17E2139B9AA}},
      {1,
       "ead81d725d26104e899c3bf842ce782ebad303da9997d2c2120256ac7366fb1b",
       {0x67094CEA8CA40DB1, 0x149406D8FC0E8E6B, 0x98B82B0336070665, 0x3825A7DC63080D42,
        0x489FF253D51BCBE5, 0xB5EA8D36E9E22058, 0x7609DFE07EFF8A17, 0x27143F42B5C5488E,
        0xDFF1A71B0AB16013, 0xB4E550B02C806908},
       {0x07094CEA8CA40DB8, 0x149406D8FC0E8E6B, 0xDD900AE50ED71512, 0x8671C11357E1012E,
        0x8833DBE41C679B38, 0x8A6E58835CA5294F}},
      {42,
       "a48fa17b58323d0aeab8a1cc690114b82b8cc87518b4f7548d446ea1e4df20f2",
       {0xAE90BFB5395D5BA1, 0xF3453FC625799188, 0x6D71B708C5B6538C, 0xA09AB2F958166752,
        0x49E149D8BCB642B0, 0x2663B45BA45D829E, 0x4EDBBF0150871314, 0xCDCA9B0D2A122884,
        0xC5708F62A0CE0C00, 0x3D13EC83D34B3198},
       {0x0E90BFB5395D5BAC, 0x13453FC62579918F, 0x285996EEFD6640FB, 0x1ECED4366CFF6B3E,
        0x894D606F75CA126D, 0x19E761EE111A8B89}},
      {0xFFFFFFFFFFFFFFFF,
       "2f4792e3d610281035542d952cf95e439ae9347b03ddc537637ac7b04320613e",
       {0xAF202386E3A73CAE, 0x6DA0DF0397BE2DD8, 0x617B5F2406581BDC, 0x6ED021F89985A597,
        0xA88EBAF095EBC1C5, 0xD0BE17FA98A6D734, 0x3FCC6212F4CB2DBA, 0xFB40121139714C65,
        0x53EBC53E19224173, 0xF87A851E3D5D8DBB},
       {0x0F202386E3A73CB9, 0x0DA0DF0397BE2DDB, 0x24537EC23E8808AB, 0xD0844737AD6CA9FB,
        0x682293475C979118, 0xEF3AC24F2DE1DE23}},
  };
  for (const SeedCase& c : cases) {
    CASE_LABEL("seed=", c.seed);
    const auto key = expand_seed(c.seed);
    CHECK(std::vector<std::uint8_t>(key.begin(), key.end()) == from_hex(c.key_hex));
    ParamStream stream(c.seed);
    // The stream is stateful, so the draws must be read in table order from a fresh ParamStream.
    for (const std::uint64_t draw : c.draws) CHECK_EQ(stream.next_u64(), draw);
    const MinHasher hasher(c.seed, 1);
    CHECK_EQ(hasher.a()[0], c.num_perm1[0]);
    CHECK_EQ(hasher.b()[0], c.num_perm1[1]);
    CHECK_EQ(hasher.keys().k0, c.num_perm1[2]);
    CHECK_EQ(hasher.keys().k1, c.num_perm1[3]);
    CHECK_EQ(hasher.keys().k2, c.num_perm1[4]);
    CHECK_EQ(hasher.keys().k3, c.num_perm1[5]);
  }
  // More permutations keep a[0], b[0] but move the keys past the extra draws.
  const MinHasher one(0, 1);
  const MinHasher three(0, 3);
  CHECK_EQ(three.a()[0], one.a()[0]);
  // This pins the order of the draws: b[0] is still draw 2 with three permutations, which would
  // not hold if all the a values were drawn before the first b.
  CHECK_EQ(three.b()[0], one.b()[0]);
  CHECK(three.keys().k0 != one.keys().k0);
}

TEST_CASE(keyed_hash_length_cases) {
  const ByteHashKeys keys{0x0123456789ABCDEF, 0xFEDCBA9876543210, 0x0F1E2D3C4B5A6978,
                          0x8796A5B4C3D2E1F0};
  struct LengthCase {
    std::size_t length;
    std::uint64_t hash;
  };
  // The lengths lie on and beside 4, 8, 16, 32 and 48, where hashes that read words and blocks
  // tend to change branch. Length 0 has no row.
  const LengthCase cases[] = {
      {1, 0x14410E739FE84579},  {2, 0x0865698E66962FE0},  {3, 0xCBD8706CA97B9A5F},
      {4, 0xF0B07A8568D6E7DE},  {5, 0xA284029EB4D906EC},  {7, 0x75BC5951625E80B9},
      {8, 0x26F03B384368D17E},  {9, 0x2CB027FCC1FF1E23},  {12, 0xAC748F84CEF3B12E},
      {16, 0xF6AE8C8ED577BE47}, {17, 0x316325AE607A9F75}, {31, 0x6014DFB0ACDFC6BA},
      {32, 0xB64DA838721B2678}, {33, 0x4E86B8E24B241783}, {48, 0x8D703E67983BB9EF},
      {49, 0x9CE192599ECDE45A},
  };
  for (const LengthCase& c : cases) {
    CASE_LABEL("length=", c.length);
    std::string bytes;
    // The bytes run 5, 78, 151, 224, 41 and so on. As 73 is odd, they do not repeat within 256
    // positions, so a skipped or swapped byte changes the input.
    for (std::size_t i = 0; i < c.length; ++i)
      bytes.push_back(static_cast<char>((i * 73 + 5) & 0xFF));
    CHECK_EQ(hash_bytes(keys.k0, keys.k1, keys.k2, keys.k3, bytes), c.hash);
  }

  const std::uint64_t words[] = {1, 2, 3, 4};
  const std::uint64_t no_ngrams[] = {kNoNgram, kNoNgram, kNoNgram, kNoNgram};
  // Zero words behind a null pointer is a valid call with a fixed hash of its own.
  CHECK_EQ(hash_words(keys.k0, keys.k1, 0, nullptr, 0), 0x63B66D3B099DF075ull);
  CHECK_EQ(hash_words(keys.k0, keys.k1, 3, words, 4), 0x7A8DA2B91B95D004ull);
  // Four kNoNgram words are the signature that a name without a window gets from a hasher with
  // four permutations.
  CHECK_EQ(hash_words(keys.k0, keys.k1, 31, no_ngrams, 4), 0xF8C3CF74E7FD93D0ull);
}

TEST_CASE(signature_reference_values) {
  // Four permutations give four signature values, each the minimum over all windows of the name.
  const MinHasher hasher(7, 4);
  const std::vector<std::uint64_t> acme = {0x06ACBF165FF3959C, 0x0209522FD87E415A,
                                           0x0048615CD90E68A4, 0x02C5AEF487B6B637};
  // 'aéb' has two windows, each holding one byte of the two-byte 'é'.
  const std::vector<std::uint64_t> split = {0x11AD39ADE3F3ABB5, 0x10118A3F3A84727E,
                                            0x0959B5FA4A254C8B, 0x0634A0C5645D6167};
  // The space is dropped first, so "acmecorp" gives six windows of three bytes, "mec" and "eco"
  // among them.
  CHECK(hasher.signature("acme corp", 3) == acme);
  // The literal is split because 'b' is a hex digit and would otherwise be read as part of the
  // \xa9 escape. Windows count bytes, so these four bytes give two windows of three.
  CHECK(hasher.signature("a\xc3\xa9"
                         "b",
                         3) == split);
}

TEST_CASE(signature_edge_cases) {
  const MinHasher hasher(0, 16);
  const std::vector<std::uint64_t> empty(16, kNoNgram);
  // Each name has fewer than three bytes once spaces are gone: "a b" leaves two, and "é" is two
  // bytes but one character. No window exists, so the signature keeps its fill value.
  for (const char* name : {"", "ab", "a b", "\xc3\xa9", "   "}) {
    CASE_LABEL("name '", name, "'");
    CHECK(hasher.signature(name, 3) == empty);
  }
  // Spaces do not count wherever they stand, so all three spellings hash the single window "abc".
  CHECK(hasher.signature("ab c", 3) == hasher.signature("a bc", 3));
  CHECK(hasher.signature("ab c", 3) == hasher.signature("abc", 3));
  CHECK(hasher.signature("abc", 3) != empty);
  CHECK(hasher.signature("abc", 3) != MinHasher(1, 16).signature("abc", 3));
  CHECK_THROWS(hasher.signature("abc", 0), InternalError);
  try {
    // The constructor itself must throw. CHECK(false) records a failure if it returns, and the
    // handler also pins the message text.
    MinHasher(0, 0);
    CHECK(false);
  } catch (const InternalError& e) {
    CHECK_EQ(std::string(e.what()), std::string("num_perm must be > 0"));
  }
}

// Plain reference: copy without spaces, substr windows, the generic hash and
// the compiler's 128-bit remainder.
static std::vector<std::uint64_t> naive_signature(const MinHasher& h, const std::string& name,
                                                  std::size_t n) {
  std::string t;
  for (const char c : name) {
    if (c != ' ') t.push_back(c);
  }
  // The fill must be no smaller than any reduced value, or the minimum below would stay stuck at
  // it.
  std::vector<std::uint64_t> sig(h.num_perm(), kNoNgram);
  // Written as i + n <= size because size - n would wrap around for a name shorter than n. Such a
  // name runs no iteration and keeps the fill.
  for (std::size_t i = 0; i + n <= t.size(); ++i) {
    const std::uint64_t x = hash_bytes(h.keys(), t.substr(i, n));
    for (std::size_t p = 0; p < sig.size(); ++p) {
      // The product of a 61-bit a and a 64-bit hash can take 125 bits, so the multiplication must
      // be done in 128 bits before the remainder.
      const auto v = static_cast<std::uint64_t>(
          (static_cast<detail::Uint128>(h.a()[p]) * x + h.b()[p]) % kMersenne61);
      if (v < sig[p]) sig[p] = v;
    }
  }
  return sig;
}

TEST_CASE(signature_matches_naive_reference_on_random_names) {
  std::mt19937_64 rng(12345);
  // A brace list adds no terminator, so sizeof counts exactly these nine characters. The zero byte
  // is one of them on purpose, and the other high bytes make both whole and broken UTF-8.
  const char alphabet[] = {'a', 'b', 'c', ' ', '1', '\xc3', '\xa9', '\xff', '\x00'};
  for (const std::size_t n : {1, 2, 3, 4, 8, 9, 16, 17, 33}) {
    CASE_LABEL("n=", n);
    // Adding 1 keeps the number of permutations in 1 to 40, since the constructor throws on zero.
    const MinHasher hasher(rng(), 1 + rng() % 40);
    for (int trial = 0; trial < 40; ++trial) {
      CASE_LABEL("trial ", trial);
      std::string name;
      // Some names are longer than one hash batch of windows.
      const std::size_t length = rng() % (trial % 8 == 0 ? 600 : 40);
      // For the larger n, many of the short names end up without a window, so the fill value is
      // compared as well.
      for (std::size_t i = 0; i < length; ++i) name.push_back(alphabet[rng() % sizeof(alphabet)]);
      CHECK(hasher.signature(name, n) == naive_signature(hasher, name, n));
    }
  }
}

TEST_CASE(permutation_reduction_is_exact_at_the_extremes) {
  const std::uint64_t top = kMersenne61 - 1;  // largest a and b
  // A hash is a full 64-bit value and may exceed the modulus p, so the values lie around p and at
  // the top of the range. With a = 1, b = p - 1 and h = p - 1, the sum 2p - 2 must reduce to p -
  // 2.
  const std::uint64_t values[] = {
      0, 1, kMersenne61 - 1, kMersenne61, kMersenne61 + 1, 0x8000000000000000ull, ~0ull - 1, ~0ull};
  // The smallest a is 1 because a zero a would send every hash to b.
  for (const std::uint64_t a : {std::uint64_t{1}, top, std::uint64_t{0x123456789ABCDEF}}) {
    CASE_LABEL("a=", a);
    for (const std::uint64_t b : {std::uint64_t{0}, top}) {
      CASE_LABEL("b=", b);
      for (const std::uint64_t h : values) {
        CASE_LABEL("h=", h);
        const auto expected =
            static_cast<std::uint64_t>((static_cast<detail::Uint128>(a) * h + b) % kMersenne61);
        CHECK_EQ(detail::permute(a, h, b), expected);
      }
    }
  }
}

// Signing through the table of permuted n-grams must give exactly the direct
// signature: names in the alphabet, with spaces, too short for a window, and
// with bytes outside the alphabet (which take the direct path).
TEST_CASE(ngram_table_signature_equals_direct_signature) {
  std::mt19937_64 rng(77);
  // Three trailing spaces make a space three times as likely as any one letter. The array also
  // holds a terminator, which the draw below leaves out with sizeof - 1.
  const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789   ";
  // Despite its name it does run the body, once for each index, in order and on the calling
  // thread.
  const auto no_op_runner = [](std::size_t count, const std::function<void(std::size_t)>& body) {
    for (std::size_t i = 0; i < count; ++i) body(i);
  };
  for (const std::size_t num_perm : {std::size_t{1}, std::size_t{7}, std::size_t{128}}) {
    CASE_LABEL("num_perm=", num_perm);
    const lowlevel::MinHasher hasher(rng(), num_perm);
    for (std::size_t n = 1; n <= 3; ++n) {
      CASE_LABEL("n=", n);
      // The table holds rows only for the n-grams of the names it is built
      // for, so the names come first.
      lowlevel::NameArena names;
      for (int k = 0; k < 300; ++k) {
        std::string name;
        const std::size_t length = rng() % 24;
        for (std::size_t i = 0; i < length; ++i) {
          name.push_back(alphabet[rng() % (sizeof(alphabet) - 1)]);
        }
        // Every tenth name, if not empty, gets one byte outside the alphabet: 'Q' when k is a
        // multiple of 20, 0xC3 otherwise. The check for empty also avoids a remainder by zero.
        if (k % 10 == 0 && !name.empty()) name[rng() % name.size()] = k % 20 == 0 ? 'Q' : '\xC3';
        names.push_back(name);
      }
      const auto table = lowlevel::PermutedNgramTable::build(hasher, n, names, no_op_runner);
      CHECK(table.has_value());
      // CHECK records a failure and goes on, so a missing table must be skipped before it is
      // dereferenced.
      if (!table) continue;
      std::vector<std::uint64_t> direct(num_perm);
      std::vector<std::uint64_t> tabled(num_perm);
      for (std::size_t k = 0; k < names.size(); ++k) {
        // Both calls write num_perm values through a bare pointer, so the buffers are sized to
        // that beforehand.
        hasher.signature(names[k], n, direct.data());
        table->signature(names[k], tabled.data());
        CHECK(direct == tabled);
      }
    }
    // Here build returns an empty optional instead of throwing, so callers must test the result.
    CHECK(!lowlevel::PermutedNgramTable::build(hasher, 4, lowlevel::NameArena(), no_op_runner)
               .has_value());
    // Only names of the arena have rows; another name's new n-gram is a
    // fault in the caller, not a read of a row that was never made.
    lowlevel::NameArena few;
    // "abcd" gives rows for "abc" and "bcd". The name "abcx" below shares "abc" but needs "bcx",
    // whose letters are all in the alphabet, so it does not escape to the direct path.
    few.push_back("abcd");
    const auto small = lowlevel::PermutedNgramTable::build(hasher, 3, few, no_op_runner);
    CHECK(small.has_value());
    std::vector<std::uint64_t> out(num_perm);
    if (small) CHECK_THROWS(small->signature("abcx", out.data()), lowlevel::InternalError);
  }
}
