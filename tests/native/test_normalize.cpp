// Native tests of name normalization: the pipeline on the documented examples,
// the vocabulary tables, the Unicode fold of every code point against an
// independently computed expectation, and robustness on malformed UTF-8.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "check.hpp"
#include "common/utf8.hpp"
#include "normalize/normalize.hpp"
#include "normalize/unicode_fold.hpp"
#include "normalize/vocabulary.hpp"

#ifndef LOWLEVEL_TEST_DATA
#error "LOWLEVEL_TEST_DATA must name the tests/data directory"
#endif

namespace {

using lowlevel::normalize;

// One row of the table that four tests share, so a new row is also run through the reused buffer,
// the comparison of the two paths and the threads. Both fields end at the first zero byte, so an
// input that contains one belongs in the invalid UTF-8 test.
struct Example {
  const char* input;
  const char* expected;
};

// Inputs are UTF-8 literals; (const char*) keeps u8"" out of the way.
constexpr Example kExamples[] = {
    // Worked examples of the pipeline.
    {"The Red & Blue Company", "red blue"},
    {"The Blue-Star Company", "the bluestar"},
    {"Grün GmbH & Co. KG", "grun gmbh"},
    {"Acme Limited Liability Company", "acme"},
    {"Acme Sp. z o.o.", "acme"},
    {"Sp. z o.o.", "spzoo"},
    {"OOO Romashka", "romashka"},
    {"AO Vostok", "vostok"},
    {"Kabushiki Kaisha Sakura", "kk sakura"},
    {"Sakura KK", "sakura"},
    {"Acme Co Ltd", "acme"},
    {"Co Ltd", "co"},
    {"Inc Holdings Ltd", "hldg"},
    {"Acme Import Export", "acme impexp"},
    {"Acme Imports Exports", "acme imp exp"},
    {"International Widget Machines Corp", "intl widget machines"},
    {"Société Étoile S.A.", "societe etoile"},
    {"Acme S.à r.l.", "acme"},
    {"A&B Inc.", "a b"},
    {"0 Acme", "acme"},
    // Edge cases of the pipeline.
    {"", ""},
    {"   ", ""},
    {"!!!", ""},
    {"株式会社", ""},
    {"&", ""},
    {"And", ""},
    {"Stone & Sons", "stone sons"},
    {"Farmer\u2019s Market", "farmer s market"},
    {"Farmer's Market", "farmers market"},
    {"A.B.C", "abc"},
    {"Acme-Corp", "acmecorp"},
    {"A,B,C", "a b c"},
    {"Acme A/S", "acme a s"},
    {"Acme AS", "acme"},
    {"Straße", "strasse"},
    {"Øresund", "oresund"},
    {"Łódź", "lodz"},
    {"ＡＢＣ", "abc"},
    {"0 0 abc", "0 abc"},
    {"00 11 abc", "11 abc"},
    {"007 Acme", "007 acme"},
    {"0", "0"},
    {"000", "000"},
    {"The Big Red Dog Inc", "big red dog"},
    {"The Company", "the"},
    {"Company Limited", "company"},
    {"Ltd Acme", "acme"},
    {"Co Acme", "co acme"},
    {"Acme General Partnership", "acme gp"},
    {"Acme Ltd Widgets", "acme ltd widgets"},
    // Edge cases of the vocabulary.
    {"Firma Spolka Cywilna", "firma sc"},
    {"Sp. z o. o.", "spzoo"},
    {"Acme Imp Exp", "acme impexp"},
    {"AG Holdings", "ag hldg"},
    {"Sakura Kabushiki Kaisha", "sakura"},
    {"Firma Spółka z ograniczoną odpowiedzialnością", "firma"},
    {"Int Ser Acme Serv", "intl svc acme svc"},
    // Unicode folding and character folding.
    {"\uFB01rst \u00B2nd", "first 2nd"},
    {"A\u00A0B", "a b"},
    {"Æther Þór Œuvre ıi Đak", "aether thor oeuvre ii dak"},
    {"Ｓｏｎｙ＆Ｃｏ", "sony"},
    {"\u2474 Acme", "1 acme"},
    {"Cafe\u0301 Ltd", "cafe"},
    {"\u1100\u1161 Kia", "kia"},
    {"한국 Acme", "acme"},
    // Whitespace and separators.
    {"  Acme \t\n Widgets  ", "acme widgets"},
    {"Acme__Widgets++", "acmewidgets"},
    {"the the the the", "the the the"},
    {"THE ACME WIDGET CO", "acme widget"},
    // Phrase collapsing: longest rule first, greedy from the left.
    {"Acme Limited Liability Partnership", "acme"},
    {"Acme Limited Partnership Services", "acme lp svc"},
    {"Acme Public Joint Stock Company", "acme"},
    {"Acme You Xian Ze Ren Gong Si", "acme"},
    {"Acme Gu Fen You Xian Gong Si", "acme"},
    {"Acme Spolka Komandytowo Akcyjna", "acme"},
    {"Acme Import Export Import", "acme impexp imp"},
    // Stripping stops at "and" and keeps the last token.
    {"Smith and Co", "smith"},
    {"Inc Ltd", "inc"},
    {"Ltd Inc", "ltd"},
    {"GmbH", "gmbh"},
    {"and and", ""},
    {"Acme & Co Ltd", "acme"},
};

// Lets a braced list be passed where a vector is needed. The views do not own their text, which is
// fine for the string literals used here.
std::vector<std::string_view> words(std::initializer_list<std::string_view> list) {
  return std::vector<std::string_view>(list);
}

// A space goes in before a token once the output has text, so no space leads or trails and an
// empty list gives an empty string.
std::string join(std::span<const std::string_view> tokens) {
  std::string out;
  for (const auto t : tokens) {
    if (!out.empty()) out.push_back(' ');
    out.append(t);
  }
  return out;
}

// collapse_phrases rewrites the tokens in place and returns how many remain, so the copy is taken
// by value and cut to that count. The four tokens "acme limited liability company" become two, and
// what lies behind them must not be read.
std::string collapse(std::vector<std::string_view> tokens, const lowlevel::PhraseTable& table) {
  const std::size_t n = lowlevel::detail::collapse_phrases(tokens, table);
  return join(std::span<const std::string_view>(tokens).first(n));
}

// The tokens are a by-value copy that lives until join has read the result, so a result that
// points into them stays valid.
std::string strip(std::vector<std::string_view> tokens) {
  return join(lowlevel::detail::strip_legal_forms(tokens));
}

// append_utf8 adds to its target, so a fresh string gives the encoding of this one code point.
std::string utf8(char32_t cp) {
  std::string out;
  lowlevel::append_utf8(cp, out);
  return out;
}

// States the rules that any normalized name must meet, whatever the input was: lowercase ASCII
// letters, digits and single inner spaces, with no token "and". An empty result is allowed.
bool is_normal_form(std::string_view s) {
  if (s.empty()) return true;
  if (s.front() == ' ' || s.back() == ' ') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ';
    if (!ok) return false;
    // Reading s[i + 1] stays in range because the last character was shown above not to be a
    // space.
    if (c == ' ' && s[i + 1] == ' ') return false;
  }
  // Looks for "and" as a whole token: alone, in the middle, at the start or at the end. Words that
  // contain it, such as "sand" or "andy", pass.
  return s != "and" && s.find(" and ") == std::string_view::npos && !s.starts_with("and ") &&
         !s.ends_with(" and");
}

}  // namespace

TEST_CASE(normalize_examples) {
  for (const Example& e : kExamples) {
    CASE_LABEL("input '", e.input, "'");
    const std::string got = normalize(e.input);
    // Reports by hand so that the message shows the input beside both texts.
    if (got != e.expected)
      ::lowlevel::test::report(__FILE__, __LINE__,
                               std::string("normalize('") + e.input + "') = '" + got +
                                   "', expected '" + e.expected + "'");
    CHECK(is_normal_form(got));
  }
}

// The same string is passed for every row, so each call starts with the previous output in it.
// Rows that expect an empty text fail if the buffer is not cleared.
TEST_CASE(normalize_into_reuses_and_clears_buffer) {
  std::string out = "stale contents that must go";
  for (const Example& e : kExamples) {
    CASE_LABEL("input '", e.input, "'");
    lowlevel::normalize_into(e.input, out);
    CHECK_EQ(out, std::string(e.expected));
  }
}

TEST_CASE(normalize_ascii_fast_path_matches_folding) {
  // The ASCII path skips Unicode folding; folding ASCII must change nothing.
  for (unsigned c = 0; c < 0x80; ++c) {
    CASE_LABEL("code point ", c);
    const auto fold = lowlevel::fold_code_point(c);
    CHECK_EQ(fold.size(), std::size_t{1});
    // Capitals come back unchanged too, so lowercasing is not part of the fold.
    CHECK(fold.code_points()[0] == c);
  }
  // An ASCII name with one non-ASCII character appended takes the Unicode path.
  for (const Example& e : kExamples) {
    CASE_LABEL("input '", e.input, "'");
    const std::string plain(e.input);
    // Rows with a non-ASCII byte take the Unicode path in both calls and would compare nothing.
    if (std::any_of(plain.begin(), plain.end(),
                    [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
      continue;
    // The added word folds to "ete", so both inputs carry the same text after folding. It also
    // becomes the last token, which protects a legal form before it, so the row's own expected
    // text does not apply and the two results are compared with each other.
    const std::string via_unicode = normalize(plain + " \u00E9t\u00E9");
    const std::string direct = normalize(plain + " ete");
    CHECK_EQ(via_unicode, direct);
  }
}

// Each "&" becomes a token "and", so the name has 300 words, 300 "and" and the final "GmbH": 601
// tokens in all.
TEST_CASE(normalize_many_tokens_uses_heap_storage) {
  std::string name;
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    CASE_LABEL("round ", i);
    name += "Word" + std::to_string(i) + " & ";
    if (i > 0) expected += ' ';
    expected += "word" + std::to_string(i);
  }
  // Stripping removes this last token and stops at the "and" before it, which is then dropped like
  // the others.
  name += "GmbH";
  CHECK_EQ(normalize(name), expected);
}

TEST_CASE(normalize_long_inputs_grow_text_buffer) {
  // "&" and some compatibility characters make the folded text longer than
  // the input; every way of outgrowing the first buffer must give the same text.
  CHECK_EQ(normalize(std::string(1000, '&')), std::string(""));
  // Each "&" grows from one byte to the five of " and ", so these 400 bytes become 1,200 before
  // the "and" tokens are dropped.
  std::string pairs;
  std::string expected_a;
  for (int i = 0; i < 200; ++i) {
    CASE_LABEL("round ", i);
    pairs += "a&";
    expected_a += i == 0 ? "a" : " a";
  }
  CHECK_EQ(normalize(pairs), expected_a);
  // The leading "é" sends the same text through the Unicode path, and it joins the first "a" to
  // give the word "ea".
  CHECK_EQ(normalize("\u00E9" + pairs), "e" + expected_a);
  std::string parens;
  std::string expected_20;
  for (int i = 0; i < 100; ++i) {
    CASE_LABEL("round ", i);
    // Three bytes of input become the four of "(20)", so the text grows through folding alone. The
    // parentheses then separate the numbers.
    parens += "\u2487";  // PARENTHESIZED NUMBER TWENTY: "(20)"
    expected_20 += i == 0 ? "20" : " 20";
  }
  CHECK_EQ(normalize(parens), expected_20);
  // Two "&" add eight bytes, so the expanded lengths run from 238 to 267 and pass 256 one byte at
  // a time.
  for (std::size_t length = 230; length < 260; ++length) {
    CASE_LABEL("length=", length);
    std::string name(length, 'x');
    name[10] = '&';
    name[20] = '&';
    name[30] = ' ';
    // The pieces follow the positions set above: ten letters before index 10, nine up to index 20,
    // nine up to the space at 30, and length - 31 after it.
    const std::string want = std::string(10, 'x') + " and " + std::string(9, 'x') + " and " +
                             std::string(9, 'x') + " " + std::string(length - 31, 'x');
    std::string want_norm = want;
    // Erasing four characters removes " and" but leaves the space behind it, so the neighbours
    // stay apart. Each pass removes one match, which ends the loop.
    for (std::size_t at; (at = want_norm.find(" and ")) != std::string::npos;)
      want_norm.erase(at, 4);
    CHECK_EQ(normalize(name), want_norm);
    // The "é" follows the last word without a space, so it only lengthens that word by an "e".
    CHECK_EQ(normalize(name + "\u00E9"), want_norm + "e");
  }
}

TEST_CASE(normalize_is_thread_safe) {
  std::vector<std::string> expected;
  for (const Example& e : kExamples) expected.push_back(e.expected);
  // One counter per thread, so the threads write to separate ints and need no lock. A vector<bool>
  // would not do, as its elements share bytes.
  std::vector<int> bad(4, 0);
  std::vector<std::thread> threads;
  // The index t is captured by value because the loop changes it while the threads run. Everything
  // else is shared by reference and must outlive the joins below.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Each thread has its own output buffer, so what they share is the code under test and its
      // tables.
      std::string out;
      for (int round = 0; round < 200; ++round)
        for (std::size_t i = 0; i < std::size(kExamples); ++i) {
          lowlevel::normalize_into(kExamples[i].input, out);
          if (out != expected[i]) ++bad[static_cast<std::size_t>(t)];
        }
    });
  // The counters may be read only after every join. The checks are made here, on the main thread,
  // and not inside the workers.
  for (auto& th : threads) th.join();
  for (const int b : bad) CHECK_EQ(b, 0);
}

TEST_CASE(vocabulary_tables) {
  const auto& legal = lowlevel::legal_form_phrases();
  // The exact sizes here and below make any added or lost entry show up, so a deliberate change to
  // the vocabulary must update them.
  CHECK_EQ(legal.rules().size(), std::size_t{42});
  // Held order: six-token rows, then four-token rows, ... each group in stored order.
  const auto rules = legal.rules();
  CHECK_EQ(join(rules[0].tokens), std::string("you xian ze ren gong si"));
  CHECK_EQ(join(rules[1].tokens), std::string("gu fen you xian gong si"));
  const char* four[] = {"public joint stock company",
                        "open joint stock company",
                        "closed joint stock company",
                        "obshchestvo s ogranichennoi otvetstvennostyu",
                        "obshchestvo s ogranichennoi otvetstvennostiu",
                        "spolka z ograniczona odpowiedzialnoscia",
                        "sp z o o",
                        "you xian gong si"};
  // Rules 2 to 9 are the eight rows of four tokens, so the first row of three tokens must be rule
  // 10.
  for (std::size_t i = 0; i < std::size(four); ++i)
    CHECK_EQ(join(rules[2 + i].tokens), std::string(four[i]));
  CHECK_EQ(join(rules[10].tokens), std::string("limited liability company"));
  CHECK_EQ(join(rules[41].tokens), std::string("kozkereseti tarsasag"));
  // Lengths may not rise along the list. Matching takes the longest rule first, and a shorter rule
  // placed earlier could take the start of a longer phrase.
  for (std::size_t i = 1; i < rules.size(); ++i)
    CHECK(rules[i - 1].tokens.size() >= rules[i].tokens.size());

  CHECK_EQ(lowlevel::trade_phrases().rules().size(), std::size_t{2});
  CHECK_EQ(lowlevel::legal_suffix_phrases().size(), std::size_t{1});
  CHECK_EQ(lowlevel::legal_form_tokens().size(), std::size_t{88});
  CHECK_EQ(lowlevel::leading_legal_form_tokens().size(), std::size_t{65});
  CHECK_EQ(lowlevel::word_variants().size(), std::size_t{40});

  CHECK(lowlevel::leading_legal_form_tokens().contains("ao"));
  // "co" is stripped at the end of a name but not at the start, which is why "Co Acme" keeps it
  // while "Acme Co Ltd" does not.
  CHECK(!lowlevel::leading_legal_form_tokens().contains("co"));
  CHECK(lowlevel::leading_legal_form_tokens().contains("gmbh"));
  CHECK(!lowlevel::legal_form_tokens().contains("gp"));
  // Lookups are exact: capitals, a mere prefix of an entry and the empty string all miss.
  CHECK(!lowlevel::legal_form_tokens().contains("Inc"));
  CHECK(!lowlevel::legal_form_tokens().contains("in"));
  CHECK(!lowlevel::legal_form_tokens().contains(""));
  const auto* and_value = lowlevel::word_variants().find("and");
  // An empty replacement means that the word is dropped. It differs from a null result, which
  // means that the word has no variant and stays.
  CHECK(and_value != nullptr && and_value->empty());
  const auto* int_value = lowlevel::word_variants().find("int");
  CHECK(int_value != nullptr && *int_value == "intl");
  // The replacement "intl" is not itself a key, so replacing a second time would change nothing.
  CHECK(lowlevel::word_variants().find("intl") == nullptr);
}

TEST_CASE(collapse_phrases_greedy_longest_first) {
  const auto& legal = lowlevel::legal_form_phrases();
  CHECK_EQ(collapse(words({"acme", "limited", "liability", "company"}), legal),
           std::string("acme llc"));
  // With no "company" to complete the three-token rule, "limited liability" matches alone, and the
  // scan goes on with "limited partnership" behind it.
  CHECK_EQ(collapse(words({"limited", "liability", "limited", "partnership"}), legal),
           std::string("llc lp"));
  CHECK_EQ(collapse(words({"sp", "z", "o", "o"}), legal), std::string("spzoo"));
  // A phrase that lacks its last token is left as it was, not shortened in part.
  CHECK_EQ(collapse(words({"sp", "z", "o"}), legal), std::string("sp z o"));
  // A match uses up its tokens, so the second "rl" has no "sa" left to join.
  CHECK_EQ(collapse(words({"sa", "rl", "rl"}), legal), std::string("sarl rl"));
  CHECK_EQ(collapse(words({"limited"}), legal), std::string("limited"));
  CHECK_EQ(collapse(words({}), legal), std::string(""));
  // A replacement is never matched again: "sa" from row 19 does not join "rl".
  CHECK_EQ(collapse(words({"spolka", "akcyjna", "rl"}), legal), std::string("sa rl"));
  const auto& trade = lowlevel::trade_phrases();
  CHECK_EQ(collapse(words({"import", "export", "exp"}), trade), std::string("impexp exp"));
  // Nothing matches at the first token, so it is kept and the scan moves on by one token.
  CHECK_EQ(collapse(words({"imp", "import", "export"}), trade), std::string("imp impexp"));
}

TEST_CASE(strip_legal_forms_both_ends) {
  CHECK_EQ(strip(words({"acme", "co", "ltd"})), std::string("acme"));
  // The last remaining token stays even when it is a legal form, so a name made of legal forms
  // does not become empty.
  CHECK_EQ(strip(words({"co", "ltd"})), std::string("co"));
  CHECK_EQ(strip(words({"inc", "holdings", "ltd"})), std::string("holdings"));
  // "kg" and "co" go, and the "and" halts the stripping before it reaches "gmbh". The "and" itself
  // is still there at this stage and is dropped elsewhere in the pipeline.
  CHECK_EQ(strip(words({"grun", "gmbh", "and", "co", "kg"})), std::string("grun gmbh and"));
  // "ag" is kept here because the forms removed at the start are a smaller set than those removed
  // at the end.
  CHECK_EQ(strip(words({"ag", "holdings"})), std::string("ag holdings"));
  CHECK_EQ(strip(words({"ao", "vostok"})), std::string("vostok"));
  CHECK_EQ(strip(words({"llc"})), std::string("llc"));
  // This pins the order of the two ends: the end is stripped first, which leaves "ltd". Starting
  // at the front would have left "llc".
  CHECK_EQ(strip(words({"ltd", "inc", "llc"})), std::string("ltd"));
  CHECK_EQ(strip(words({"acme", "ltd", "widgets"})), std::string("acme ltd widgets"));
  CHECK_EQ(strip(words({})), std::string(""));
}

TEST_CASE(unicode_fold_every_code_point) {
  // The expected file lists every code point whose fold differs from itself.
  std::ifstream in(LOWLEVEL_TEST_DATA "/fold-17.0.0.txt");
  CHECK(in.good());
  // Without the file every code point would be expected to fold to itself, and the loop would
  // report thousands of false mismatches.
  if (!in.good()) return;
  std::unordered_map<char32_t, std::vector<char32_t>> expected;
  std::string line;
  while (std::getline(in, line)) {
    // Other lines hold a code point in hex, a semicolon and the folded code points separated by
    // spaces.
    if (line.empty() || line[0] == '#') continue;
    const std::size_t semi = line.find(';');
    const char32_t cp = static_cast<char32_t>(std::stoul(line.substr(0, semi), nullptr, 16));
    std::vector<char32_t> folded;
    std::size_t pos = semi + 1;
    while (pos < line.size()) {
      std::size_t next = line.find(' ', pos);
      // The last number has no space after it, so it ends at the end of the line. The position
      // then moves past the end and stops the loop.
      if (next == std::string::npos) next = line.size();
      folded.push_back(
          static_cast<char32_t>(std::stoul(line.substr(pos, next - pos), nullptr, 16)));
      pos = next + 1;
    }
    expected.emplace(cp, std::move(folded));
  }
  // Guards against a file cut short, whose missing entries would be taken as code points that fold
  // to themselves.
  CHECK(expected.size() > 19000);

  std::size_t mismatches = 0;
  std::string text;
  std::string want_text;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates have no valid UTF-8 form, so the comparison through text below could not hold for
    // them. The next test covers their encoded bytes.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const auto it = expected.find(cp);
    const std::vector<char32_t> want =
        it != expected.end() ? it->second : std::vector<char32_t>{cp};
    const auto fold = lowlevel::fold_code_point(cp);
    const auto got = fold.code_points();
    // The form of std::equal with both end iterators also compares the lengths, so a fold that is
    // merely a prefix of the expected one fails.
    bool same = std::equal(got.begin(), got.end(), want.begin(), want.end());
    text.clear();
    // unicode_fold appends to its target, hence the clear before it. The string version must agree
    // with the per-code-point fold.
    lowlevel::unicode_fold(utf8(cp), text);
    want_text.clear();
    for (const char32_t c : want) lowlevel::append_utf8(c, want_text);
    same = same && text == want_text;
    // Every mismatch is counted, but only the first ten are printed, so a broken table does not
    // flood the output.
    if (!same && ++mismatches <= 10)
      ::lowlevel::test::report(
          __FILE__, __LINE__, "fold mismatch at U+" + [&] {
            char buf[16];
            std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(cp));
            return std::string(buf);
          }());
  }
  CHECK_EQ(mismatches, std::size_t{0});
}

TEST_CASE(unicode_fold_strings) {
  // The text already in the buffer must survive, because unicode_fold appends where normalize_into
  // replaces.
  std::string out = "kept:";
  lowlevel::unicode_fold("Ｓｏｃｉéｔé ﬁ ²", out);
  CHECK_EQ(out, std::string("kept:Societe fi 2"));
  out.clear();
  // Each byte of the encoded surrogate gives its own U+FFFD, and so does 0xFF, while the valid "a"
  // between them is kept.
  lowlevel::unicode_fold(
      "\xED\xA0\x80"
      "a\xFF",
      out);  // encoded surrogate, 0xFF
  CHECK_EQ(out, std::string("\uFFFD\uFFFD\uFFFD"
                            "a\uFFFD"));
  out.clear();
  // U+AC01 lies one past the first syllable, so it takes the first lead, the first vowel and the
  // first trailing consonant. The parts must stay apart and not be composed again.
  lowlevel::unicode_fold("\uAC01", out);  // GAG: L V T
  CHECK_EQ(out, std::string("\u1100\u1161\u11A8"));
  // Out-of-range values come back unchanged from the per-code-point fold.
  const auto beyond = lowlevel::fold_code_point(0x110000);
  CHECK(beyond.size() == 1 && beyond.code_points()[0] == 0x110000);
  // U+AC00 is the first syllable and has no trailing consonant, so its fold has two code points,
  // not three.
  const auto copy = lowlevel::fold_code_point(0xAC00);
  const auto copied = copy;  // the inline buffer travels with the copy
  CHECK(copied.size() == 2 && copied.code_points()[0] == 0x1100 &&
        copied.code_points()[1] == 0x1161);
}

TEST_CASE(normalize_invalid_utf8_is_safe) {
  // "Acme\x80" is split from "Corp" because 'C' is a hex digit and would extend the escape. The
  // row with a zero byte gives its length, since the string would otherwise end there.
  const std::string cases[] = {
      "\x80",
      "Acme\x80"
      "Corp",
      "\xBF\xBF Widgets",
      "Caf\xC3",                // truncated two-byte sequence at the end
      "Caf\xC3 Ltd",            // truncated, followed by ASCII
      "\xE6\x97",               // truncated three-byte sequence
      "\xF0\x9F\x98",           // truncated four-byte sequence
      "\xC0\xAF Acme",          // overlong "/"
      "\xE0\x80\xAF Acme",      // overlong three-byte
      "\xF0\x80\x80\xAF",       // overlong four-byte
      "\xED\xA0\x80 Acme",      // encoded surrogate
      "\xF4\x90\x80\x80 Acme",  // above U+10FFFF
      "\xFF\xFE Acme \xFF",
      "\xF5\xF6\xF7\xF8\xF9\xFA\xFB\xFC\xFD",
      std::string("Ac\0me", 5),
      "\xC3\xA9\xC3",  // valid then truncated
  };
  for (const std::string& s : cases) {
    CASE_LABEL("input '", s, "'");
    const std::string got = normalize(s);
    // Most of these inputs have no expected text here. What is required of each is a result in
    // normal form.
    CHECK(is_normal_form(got));
    CHECK_EQ(normalize(s), got);  // deterministic
  }
  // A broken byte separates words and does not vanish, or this would give "acmewidget".
  CHECK_EQ(normalize("Acme\x80"
                     "Widget"),
           std::string("acme widget"));
  CHECK_EQ(normalize("Caf\xC3 Ltd"), std::string("caf"));
  CHECK_EQ(normalize("\xC0\xAF Acme"), std::string("acme"));

  // Random bytes, weighted toward UTF-8 lead and continuation bytes.
  std::mt19937 rng(12345);
  // The order allows whole characters by chance, such as C3 A9 or E2 80 99, next to surrogate
  // starts and stray bytes. 0x80 is listed twice and so comes up twice as often.
  const unsigned char alphabet[] = {'a',  'B',  ' ',  '&',  '.',  '0',  0x80, 0xBF, 0xC3, 0xA9,
                                    0xE2, 0x80, 0x99, 0xF0, 0x9F, 0xED, 0xA0, 0xFF, 0xC0, 0xF4};
  for (int round = 0; round < 20000; ++round) {
    CASE_LABEL("round ", round);
    // Lengths run from 0 to 23, so empty strings and sequences cut off at the end both occur.
    std::string s(rng() % 24, '\0');
    for (char& c : s) c = static_cast<char>(alphabet[rng() % std::size(alphabet)]);
    const std::string got = normalize(s);
    if (!is_normal_form(got)) {
      ::lowlevel::test::report(__FILE__, __LINE__, "bad output for random input");
      // One bad result ends the loop, since 20,000 rounds could otherwise repeat the same report.
      break;
    }
    // The folded text is not compared. The call is made because pure ASCII strings skip the fold
    // inside normalize, and here it must get through them as well.
    std::string folded;
    lowlevel::unicode_fold(s, folded);
  }
}
