// The match index loader from memory: the same image loads as from a file,
// and every check of the file path refuses a broken one; band keys are found
// at every index size, with and without the finer lookup directory.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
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

// `count` distinct names of three made-up words each.
lowlevel::OptionalNames made_up_names(std::size_t count) {
  lowlevel::OptionalNames names;
  std::uint64_t state = 42;
  const auto letter = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<char>('a' + (state >> 33) % 26);
  };
  for (std::size_t i = 0; i < count; ++i) {
    std::string name;
    for (int word = 0; word < 3; ++word) {
      for (int c = 0; c < 5; ++c) name += letter();
      name += ' ';
    }
    names.push_back(name + std::to_string(i));
  }
  return names;
}

// The offset and length of a section, from the image's section table.
std::pair<std::size_t, std::size_t> section(std::span<const std::byte> image,
                                            lowlevel::Section which) {
  constexpr std::size_t kTableStart = 104;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  const std::size_t entry = kTableStart + 16 * static_cast<std::size_t>(which);
  std::memcpy(&offset, image.data() + entry, 8);
  std::memcpy(&length, image.data() + entry + 8, 8);
  return {offset, length};
}

// Rewrites the checksum, so that only the structural checks stand between
// a broken image and a load.
void reseal(std::vector<std::byte>& image) {
  const std::uint64_t sum = lowlevel::image_checksum(std::span(image).first(image.size() - 8));
  std::memcpy(image.data() + image.size() - 8, &sum, 8);
}

template <class T>
T get(const std::vector<std::byte>& image, std::size_t at) {
  T value;
  std::memcpy(&value, image.data() + at, sizeof value);
  return value;
}

template <class T>
void put(std::vector<std::byte>& image, std::size_t at, T value) {
  std::memcpy(image.data() + at, &value, sizeof value);
}

}  // namespace

TEST_CASE(match_index_finds_every_master_name_at_every_size) {
  // 5 names leave nearly every directory slot empty, in long runs; 3,000
  // leave short runs; 70,000 (2.2 million band entries) get the finer lookup
  // directory. Each master name must find itself, through a built index and
  // through its image loaded again.
  for (const std::size_t count : {5, 3000, 70000}) {
    CASE_LABEL("names=", count);
    const lowlevel::OptionalNames master = made_up_names(count);
    const auto built =
        lowlevel::MatchIndex::build(master, lowlevel::MatchSettings{}, {}, std::nullopt, nullptr);
    const auto loaded = lowlevel::MatchIndex::load_bytes(built->image_bytes());
    for (const auto* index : {built.get(), loaded.get()}) {
      const auto rows = index->match(master, 1.0f, std::nullopt, std::nullopt);
      std::vector<bool> found(count, false);
      for (const lowlevel::MatchRow& row : rows) {
        if (row.query == row.master && row.identical) found[row.query] = true;
      }
      CHECK_EQ(static_cast<std::size_t>(std::count(found.begin(), found.end(), true)), count);
    }
  }
}

TEST_CASE(match_index_refuses_a_resealed_broken_directory) {
  const lowlevel::OptionalNames master = made_up_names(3000);
  const auto built =
      lowlevel::MatchIndex::build(master, lowlevel::MatchSettings{}, {}, std::nullopt, nullptr);
  const std::span<const std::byte> image = built->image_bytes();
  const std::vector<std::byte> good(image.begin(), image.end());
  const auto [directory, directory_bytes] = section(image, lowlevel::Section::kKeyDirectory);
  CHECK_EQ(directory_bytes, std::size_t{8} * ((1 << 16) + 1));
  {
    std::vector<std::byte> copy = good;
    reseal(copy);
    CHECK(!refused(copy));  // resealing alone breaks nothing
  }
  // The first slot after an empty one, and the first such slot with two
  // entries or more: the loader skips runs of empty slots, and must not
  // skip what follows one.
  std::size_t crowded = 0;
  std::size_t after_empty = 0;
  for (std::size_t slot = 1; slot < (1 << 16); ++slot) {
    const auto begin = get<std::uint64_t>(good, directory + 8 * slot);
    const auto end = get<std::uint64_t>(good, directory + 8 * (slot + 1));
    const auto before = get<std::uint64_t>(good, directory + 8 * (slot - 1));
    if (before != begin || end == begin) continue;
    if (after_empty == 0) after_empty = slot;
    if (crowded == 0 && end - begin >= 2) crowded = slot;
  }
  CHECK(crowded > 0 && after_empty > 0 && after_empty + 3 < (1 << 16));

  {  // an offset above the next one
    std::vector<std::byte> copy = good;
    const std::size_t at = directory + 8 * after_empty;
    put(copy, at, get<std::uint64_t>(copy, at + 8) + 1);
    reseal(copy);
    CHECK(refused(copy));
  }
  {  // offsets that climb by 2^62 a slot, past 2^64 and back to the true
     // ones: no step between neighbours is 2^63 or more
    std::vector<std::byte> copy = good;
    for (std::size_t step = 1; step <= 3; ++step) {
      put(copy, directory + 8 * (after_empty + step - 1), step << 62);
    }
    reseal(copy);
    CHECK(refused(copy));
  }
  {  // the first two entries of a slot swapped whole: out of order
    std::vector<std::byte> copy = good;
    const std::size_t first = get<std::uint64_t>(good, directory + 8 * crowded);
    const auto swap_entries = [&](lowlevel::Section column, auto width) {
      using T = decltype(width);
      const std::size_t at = section(image, column).first + sizeof(T) * first;
      const T a = get<T>(copy, at);
      put(copy, at, get<T>(copy, at + sizeof(T)));
      put(copy, at + sizeof(T), a);
    };
    swap_entries(lowlevel::Section::kBandKeyMiddle, std::uint16_t{});
    swap_entries(lowlevel::Section::kBandKeyLow, std::uint32_t{});
    swap_entries(lowlevel::Section::kBandIds, std::uint32_t{});
    reseal(copy);
    CHECK(refused(copy));
  }
}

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
