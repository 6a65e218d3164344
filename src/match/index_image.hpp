// IndexImage: the bytes of one saved match index, and the reader and writer
// of its file format (FORMAT.md in this folder describes it).
//
// An index lives in one contiguous image whatever its origin: a freshly
// built index assembles it in memory, a loaded one maps the file read-only,
// and both are read through the same ImageReader, so the in-memory and the
// on-disk layouts cannot drift apart. The layout is little-endian with every
// section 8-byte aligned; hosts of the other byte order are not supported
// (the build refuses them).
//
// A file is hostile input: ImageReader checks the magic, the version, the
// size, the checksum and that every section lies inside the file before any
// section is handed out, and reports a bad file with IndexFileError, never
// by reading outside it.
//
// Cost: building an image copies each section once; mapping costs nothing
// until pages are read; verifying the checksum reads every byte once.
//
// Ownership: an IndexImage owns its buffer or its mapping; the spans a
// reader hands out point into the image and live as long as it does.
//
// Thread-safety: an image is immutable; any number of threads may read it.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace lowlevel {

static_assert(std::endian::native == std::endian::little,
              "the match index file format is read in place and is little-endian");

// A file that is not a usable index (foreign, truncated, corrupted, written
// by a newer version, a directory). The caller's input is at fault, so the
// binding raises it as ValueError.
class IndexFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The sections of a version-1 image, in file order.
enum class Section : std::uint32_t {
  kAliasKeyOffsets,      // u64[aliases + 1]
  kAliasKeyBytes,        // bytes
  kAliasVariantStarts,   // u64[aliases + 1], into the variants
  kAliasVariantOffsets,  // u64[variants + 1]
  kAliasVariantBytes,    // bytes
  kMasterToUnique,       // u32[master], kNoIndex where the entry prepared to nothing
  kNameOffsets,          // u64[unique + 1]
  kNameBytes,            // bytes of the prepared unique names
  kMasterOffsets,        // u64[unique + 1], into the master positions
  kMasterPositions,      // u32[present master entries], ascending per unique name
  kTermOffsets,          // u64[unique + 1], into the term ids and counts
  kTermIds,              // u32[terms], ascending per unique name
  kTermCounts,           // u32[terms]
  kVocabulary,           // vocabulary * ngram_size bytes, ascending
  kDocumentFrequencies,  // u32[vocabulary]
  kKeyDirectory,         // u64[2^16 + 1]: first band entry of each top 16 key bits
  kBandKeyMiddle,        // u16[band entries]: key bits 32 to 47
  kBandKeyLow,           // u32[band entries]: key bits 0 to 31
  kBandIds,              // u32[band entries]; entries ascending by (key, id)
  kClusterIds,           // u32[master] or empty, kNoIndex for None
  kCanonicalOffsets,     // u64[master + 1] or empty
  kCanonicalBytes,       // bytes
  kCanonicalPresent,     // u8[master] or empty
  kCount
};

inline constexpr std::size_t kSectionCount = static_cast<std::size_t>(Section::kCount);
inline constexpr std::uint32_t kFormatVersion = 1;
inline constexpr std::array<char, 8> kFormatMagic = {'\x89', 'L', 'L', 'M', 'A', 'T', 'C', 'H'};
// flags: bit 0 set when cluster ids and canonical names are attached.
inline constexpr std::uint64_t kFlagClusters = 1;

// The fixed fields after the magic, version and section count.
struct ImageHeader {
  std::uint64_t file_size = 0;
  std::uint64_t seed = 0;
  std::uint64_t ngram_size = 0;
  std::uint64_t lsh_bands = 0;
  std::uint64_t lsh_rows = 0;
  std::uint64_t max_name_length = 0;
  std::uint64_t master_count = 0;
  std::uint64_t unique_count = 0;
  std::uint64_t vocabulary_size = 0;
  std::uint64_t band_entries = 0;
  std::uint64_t flags = 0;
};

class IndexImage {
 public:
  IndexImage() = default;
  // An image of `size` bytes held in memory, 8-byte aligned as a mapped
  // file is, for its producer to fill through writable_bytes(). Its bytes
  // are not cleared first (the producer writes every one, and an image can
  // be a few hundred megabytes); those past `size` in its last word are.
  explicit IndexImage(std::size_t size);
  // Maps the file at `path` read-only. std::system_error for a file that
  // cannot be opened, examined or mapped; IndexFileError for a directory or
  // anything else that is not a regular file.
  static IndexImage map_file(const std::string& path);
  ~IndexImage();
  IndexImage(IndexImage&& other) noexcept;
  IndexImage& operator=(IndexImage&& other) noexcept;
  IndexImage(const IndexImage&) = delete;
  IndexImage& operator=(const IndexImage&) = delete;

  std::span<const std::byte> bytes() const noexcept { return {data_, size_}; }
  // The bytes of an image held in memory; null for a mapped file.
  std::byte* writable_bytes() noexcept { return reinterpret_cast<std::byte*>(words_.get()); }

  // Writes the image to `path` through a temporary file in the same
  // directory, renamed into place once complete and flushed, so that a
  // reader sees the old file or the new one, never a part. std::system_error
  // on failure (the temporary file is removed).
  void write_file(const std::string& path) const;

 private:
  std::unique_ptr<std::uint64_t[]> words_;
  void* mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

// Assembles an image from its header and sections, given in Section order.
class ImageWriter {
 public:
  template <class T>
  void add(Section section, std::span<const T> values) {
    add_bytes(section, std::as_bytes(values));
  }
  void add_bytes(Section section, std::span<const std::byte> bytes);
  // Lays out the header, the section table, the sections and the checksum.
  // `header.file_size` is filled in.
  IndexImage finish(ImageHeader header);

 private:
  std::vector<std::span<const std::byte>> sections_;
};

// Reads an image's header and hands out its sections as typed spans, after
// the checks described above. Throws IndexFileError naming what is wrong.
class ImageReader {
 public:
  ImageReader(std::span<const std::byte> image, bool verify_checksum);

  const ImageHeader& header() const noexcept { return header_; }

  // The section as values of T; IndexFileError unless its length is a
  // multiple of sizeof(T) and, when `expected` is given, exactly that many.
  template <class T>
  std::span<const T> array(Section section, const std::uint64_t* expected = nullptr) const {
    const std::span<const std::byte> bytes = section_bytes(section);
    check_length(section, bytes.size(), sizeof(T), expected);
    return {reinterpret_cast<const T*>(bytes.data()), bytes.size() / sizeof(T)};
  }
  template <class T>
  std::span<const T> array(Section section, std::uint64_t expected) const {
    return array<T>(section, &expected);
  }

 private:
  std::span<const std::byte> section_bytes(Section section) const noexcept;
  void check_length(Section section, std::size_t bytes, std::size_t width,
                    const std::uint64_t* expected) const;

  std::span<const std::byte> image_;
  ImageHeader header_;
  std::array<std::span<const std::byte>, kSectionCount> sections_{};
};

// The checksum stored in an image's last 8 bytes, over all bytes before it
// (FORMAT.md gives the computation). Blocks of 4 MiB are summed on the
// current pool.
std::uint64_t image_checksum(std::span<const std::byte> bytes);

}  // namespace lowlevel
