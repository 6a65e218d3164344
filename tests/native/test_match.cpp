// The match index loader from memory: the same image loads as from a file,
// and every check of the file path refuses a broken one.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "check.hpp"
#include "match/index_image.hpp"
#include "match/match_index.hpp"

namespace {

std::unique_ptr<lowlevel::MatchIndex> small_index(lowlevel::OptionalNames& master) {
  for (const char* name : {"acme ltd", "acme limited", "globex gmbh", "globex", "initech"}) {
    master.push_back(name);
  }
  master.push_absent();
  return lowlevel::MatchIndex::build(master, lowlevel::MatchSettings{}, {}, std::nullopt, nullptr);
}

bool refused(std::span<const std::byte> bytes) {
  try {
    lowlevel::MatchIndex::load_bytes(bytes);
  } catch (const lowlevel::IndexFileError&) {
    return true;
  }
  return false;
}

}  // namespace

TEST_CASE(match_index_loads_from_memory_as_from_a_file) {
  lowlevel::OptionalNames master;
  const auto built = small_index(master);
  const std::span<const std::byte> image = built->image_bytes();
  // Copied to an odd address: the loader must not rely on the caller's alignment.
  std::vector<std::byte> shifted(image.size() + 1);
  std::copy(image.begin(), image.end(), shifted.begin() + 1);
  const auto loaded = lowlevel::MatchIndex::load_bytes(std::span(shifted).subspan(1));
  CHECK_EQ(loaded->size(), built->size());
  const auto rows = loaded->match(master, 0.5f, std::nullopt, std::nullopt);
  const auto expected = built->match(master, 0.5f, std::nullopt, std::nullopt);
  CHECK_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size() && i < expected.size(); ++i) {
    CHECK_EQ(rows[i].master, expected[i].master);
    CHECK_EQ(rows[i].query, expected[i].query);
    CHECK(rows[i].score == expected[i].score);
  }

  CHECK(refused({}));
  CHECK(refused(image.first(image.size() - 1)));
  std::vector<std::byte> flipped(image.begin(), image.end());
  flipped[flipped.size() / 2] ^= std::byte{1};
  CHECK(refused(flipped));  // the checksum is verified as for a file
}
