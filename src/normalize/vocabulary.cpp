/*
 * Builds the lookup tables that normalization reads, on top of one open-addressing hash table.
 * WordTable maps a word to a number. WordMap uses that number as an index into its values, and
 * PhraseTable uses it to locate the group of rules sharing a first word. The accessors below fill
 * function-local statics from literal lists on first call and return references to them, so
 * inserts happen only while a table is being built.
 */
#include "normalize/vocabulary.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>

namespace lowlevel {

WordTable::WordTable(std::size_t expected_words) {
  // At most one quarter full: probe sequences stay one or two slots long,
  // which matters more than the few kilobytes.
  const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(expected_words * 4, 8));
  slots_.resize(capacity);
  mask_ = capacity - 1;
}

bool WordTable::insert(std::string_view word, std::uint32_t value) {
  if (word.empty()) throw std::logic_error("WordTable: empty word");
  if (find(word) != nullptr) return false;
  // Refusing to go past half full guarantees an empty slot, which is what ends the probe loops
  // here and in find(). The duplicate check comes first, so a word already present returns false
  // even when the table is at its limit.
  if ((size_ + 1) * 2 > slots_.size()) throw std::logic_error("WordTable: more words than planned");
  max_word_size_ = std::max(max_word_size_, word.size());
  std::size_t slot = hash(word) & mask_;
  while (slots_[slot].size != 0) slot = (slot + 1) & mask_;
  // Only the pointer and length are stored, so the characters must outlive the table.
  slots_[slot] = Slot{word.data(), static_cast<std::uint32_t>(word.size()), value};
  ++size_;
  return true;
}

bool WordMap::insert(std::string_view word, std::string_view value) {
  // The payload is the index the value is about to take, so the key must go in before the push. A
  // duplicate key returns early and keeps its first value, leaving keys and values in step.
  if (!keys_.insert(word, static_cast<std::uint32_t>(values_.size()))) return false;
  values_.push_back(value);
  return true;
}

PhraseTable::PhraseTable(std::initializer_list<Row> rows) : first_words_(rows.size()) {
  rules_.reserve(rows.size());
  for (const Row& row : rows)
    rules_.push_back(PhraseRule{std::vector<std::string_view>(row.tokens), row.replacement});
  // Longest first is what makes matching greedy: "limited liability partnership" must be tried
  // before "limited liability", which is listed ahead of it and would otherwise win and leave
  // "partnership" behind.
  std::stable_sort(rules_.begin(), rules_.end(), [](const PhraseRule& a, const PhraseRule& b) {
    return a.tokens.size() > b.tokens.size();
  });
  // Group rule indices by first word, each group in held order. The payload
  // packs the group's offset and length; the tables are far below the limits.
  std::vector<std::string_view> firsts;
  // Calling front() requires each rule to have at least one word. Collecting the distinct first
  // words in a list keeps each group contiguous in groups_.
  for (const PhraseRule& rule : rules_)
    if (std::find(firsts.begin(), firsts.end(), rule.tokens.front()) == firsts.end())
      firsts.push_back(rule.tokens.front());
  for (const std::string_view first : firsts) {
    const std::size_t offset = groups_.size();
    for (std::size_t i = 0; i < rules_.size(); ++i)
      if (rules_[i].tokens.front() == first) groups_.push_back(static_cast<std::uint16_t>(i));
    // The low 8 bits hold the count, so a group may have at most 255 rules before it spills into
    // the offset. In the legal-form table "you" has two rules at offset 0, giving payload 2, and
    // "gu" follows with one rule at offset 2, giving 513.
    first_words_.insert(first,
                        static_cast<std::uint32_t>((offset << 8) | (groups_.size() - offset)));
  }
}

// Row order does not affect which phrase matches, since the constructor sorts by length and two
// different rows of equal length cannot match the same tokens. The replacements "gp", "spp", "sc"
// and "se" are not in kLegalFormWords, so the word-by-word stripping does not remove them.
const PhraseTable& legal_form_phrases() {
  static const PhraseTable table{
      {{"limited", "liability", "company"}, "llc"},
      {{"limited", "liability"}, "llc"},
      {{"limited", "liability", "partnership"}, "llp"},
      {{"limited", "partnership"}, "lp"},
      {{"general", "partnership"}, "gp"},
      {{"joint", "stock", "company"}, "jsc"},
      {{"public", "joint", "stock", "company"}, "pjsc"},
      {{"open", "joint", "stock", "company"}, "ojsc"},
      {{"closed", "joint", "stock", "company"}, "cjsc"},
      {{"obshchestvo", "s", "ogranichennoi", "otvetstvennostyu"}, "ooo"},
      {{"obshchestvo", "s", "ogranichennoi", "otvetstvennostiu"}, "ooo"},
      {{"aktsionernoe", "obshchestvo"}, "ao"},
      {{"publichnoe", "aktsionernoe", "obshchestvo"}, "pjsc"},
      {{"zakrytoe", "aktsionernoe", "obshchestvo"}, "cjsc"},
      {{"otkrytoe", "aktsionernoe", "obshchestvo"}, "ojsc"},
      {{"spolka", "z", "ograniczona", "odpowiedzialnoscia"}, "spzoo"},
      {{"sp", "z", "oo"}, "spzoo"},
      {{"sp", "z", "o", "o"}, "spzoo"},
      {{"spolka", "akcyjna"}, "sa"},
      {{"prosta", "spolka", "akcyjna"}, "psa"},
      {{"spolka", "komandytowoakcyjna"}, "ska"},
      {{"spolka", "komandytowo", "akcyjna"}, "ska"},
      {{"spolka", "komandytowa"}, "spk"},
      {{"spolka", "jawna"}, "spj"},
      {{"spolka", "partnerska"}, "spp"},
      {{"spolka", "cywilna"}, "sc"},
      {{"spolka", "europejska"}, "se"},
      {{"sociedad", "anonima"}, "sa"},
      {{"sociedad", "limitada"}, "sl"},
      {{"societe", "anonyme"}, "sa"},
      {{"sa", "rl"}, "sarl"},
      {{"kabushiki", "kaisha"}, "kk"},
      {{"ug", "haftungsbeschrankt"}, "ug"},
      {{"unternehmergesellschaft", "haftungsbeschrankt"}, "ug"},
      {{"korlatolt", "felelossegu", "tarsasag"}, "kft"},
      {{"zartkoruen", "mukodo", "reszvenytarsasag"}, "zrt"},
      {{"nyilvanosan", "mukodo", "reszvenytarsasag"}, "nyrt"},
      {{"beteti", "tarsasag"}, "bt"},
      {{"kozkereseti", "tarsasag"}, "kkt"},
      {{"you", "xian", "gong", "si"}, "ltd"},
      {{"you", "xian", "ze", "ren", "gong", "si"}, "ltd"},
      {{"gu", "fen", "you", "xian", "gong", "si"}, "jsc"},
  };
  return table;
}

// The second row gives the same result for a pair already shortened by word_variants(), which maps
// "import" to "imp" and "export" to "exp".
const PhraseTable& trade_phrases() {
  static const PhraseTable table{
      {{"import", "export"}, "impexp"},
      {{"imp", "exp"}, "impexp"},
  };
  return table;
}

const std::vector<std::vector<std::string_view>>& legal_suffix_phrases() {
  static const std::vector<std::vector<std::string_view>> phrases{{"co", "ltd"}};
  return phrases;
}

namespace {

// LEGAL_FORM_TOKENS in stored order, kept as a block of words: one per line
// would take a screen for a list that is read as a whole.
// clang-format off
constexpr std::string_view kLegalFormWords[] = {
    "inc", "incorporated", "llc", "ltd", "limited", "corp", "corporation", "co",
    "company", "companies", "lp", "llp", "plc", "pty", "gmbh", "ag", "kg", "kgaa",
    "ohg", "gbr", "ev", "eg", "ggmbh", "mbh", "ug", "aktiengesellschaft",
    "kommanditgesellschaft", "gesellschaft", "unternehmergesellschaft", "sa", "sas",
    "sarl", "sprl", "sagl", "srl", "spa", "snc", "ss", "sl", "slu", "slp", "cb", "lda",
    "ltda", "bv", "nv", "bvba", "vof", "ua", "oy", "ab", "as", "asa", "oyj", "aps",
    "aktiebolag", "ou", "kk", "gk", "tmk", "pte", "ooo", "oao", "ojsc", "pjsc", "cjsc",
    "jsc", "zao", "pao", "ao", "sro", "spzoo", "psa", "ska", "spk", "spj", "kft", "bt",
    "kkt", "rt", "zrt", "nyrt", "reszvenytarsasag", "limitata", "limitada", "fze",
    "sirketi", "cv",
};
// clang-format on
static_assert(std::size(kLegalFormWords) == 88);

}  // namespace

// The return value of insert is ignored, so a word repeated in the array would only make the set
// smaller than the array.
const WordSet& legal_form_tokens() {
  static const WordSet set = [] {
    WordSet words(std::size(kLegalFormWords));
    for (const std::string_view w : kLegalFormWords) words.insert(w);
    return words;
  }();
  return set;
}

const WordSet& leading_legal_form_tokens() {
  static const WordSet set = [] {
    const WordSet& all = legal_form_tokens();
    // Two-letter legal forms are too often initials or ordinary words at the
    // start of a name; "ao" is the one common enough as a prefix to strip.
    WordSet words(all.size());
    // Of the 88 words, 24 have two letters; dropping all of them but "ao" leaves 65. "co", for
    // example, can be stripped from the end of a name but not from its start.
    for (const std::string_view w : kLegalFormWords)
      if (all.contains(w) && (w.size() > 2 || w == "ao")) words.insert(w);
    return words;
  }();
  return set;
}

// No canonical form is itself a key, so one lookup per word is enough and a second would change
// nothing. "and" maps to an empty value, for which find() returns a non-null pointer to an empty
// view; callers must tell that apart from null, which means the word has no variant.
const WordMap& word_variants() {
  static const WordMap map = [] {
    struct Entry {
      std::string_view variant;
      std::string_view canonical;
    };
    // Grouped by the word they stand for, which a line per pair would hide.
    // clang-format off
    constexpr Entry kEntries[] = {
        {"manufacturing", "mfg"}, {"manufact", "mfg"}, {"manuf", "mfg"},
        {"manufac", "mfg"},       {"mfr", "mfg"},      {"mftg", "mfg"},
        {"international", "intl"}, {"int", "intl"},
        {"import", "imp"},        {"imports", "imp"},
        {"export", "exp"},        {"exports", "exp"},
        {"holdings", "hldg"},     {"holding", "hldg"},
        {"group", "grp"},
        {"enterprises", "ent"},   {"enterprise", "ent"},
        {"industries", "ind"},    {"industry", "ind"},
        {"services", "svc"},      {"service", "svc"},  {"serv", "svc"},
        {"ser", "svc"},           {"srv", "svc"},      {"srvc", "svc"},
        {"svcs", "svc"},
        {"solutions", "sln"},
        {"trading", "trd"},       {"trade", "trd"},
        {"technology", "tech"},   {"technologies", "tech"}, {"techs", "tech"},
        {"development", "dev"},
        {"associates", "assoc"},  {"associate", "assoc"},
        {"management", "mgmt"},   {"mgt", "mgmt"},
        {"information", "info"},
        {"department", "dept"},
        {"and", ""},
    };
    // clang-format on
    static_assert(std::size(kEntries) == 40);
    WordMap words(std::size(kEntries));
    // The entry array ends with this lambda, but the map copies the views, and those point at
    // string literals that outlive it.
    for (const Entry& e : kEntries) words.insert(e.variant, e.canonical);
    return words;
  }();
  return map;
}

}  // namespace lowlevel
