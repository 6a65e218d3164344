/*
 * Builds, saves, maps and checks the single block of bytes that holds a match index. ImageWriter
 * collects spans over the caller's data, and its finish step copies them into one in-memory
 * IndexImage behind a header and a table of offsets and lengths, with a checksum last. An image is
 * written out through a temporary file and comes back as a read-only mapping, and ImageReader
 * checks the bytes of either kind before giving out spans into them. Writer and reader share the
 * layout constants, the header field order and the checksum function, so a change to one of these
 * changes the file format on both sides.
 */
#include "match/index_image.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <random>
#include <system_error>
#include <utility>

#include "common/no_coverage.hpp"
#include "minhash/keyed_hash.hpp"
#include "parallel/worker_pool.hpp"

namespace lowlevel {

namespace {

// Magic (8), version (4), section count (4), eleven u64 fields.
constexpr std::size_t kHeaderBytes = 16 + 11 * 8;
// Each section has two u64 values in the table, its offset and its length: 23 sections take 368
// bytes.
constexpr std::size_t kTableBytes = kSectionCount * 16;
// 104 + 368 = 472, a multiple of 8. The first section starts here without passing through align8,
// so this sum has to stay a multiple of 8.
constexpr std::size_t kFirstSection = kHeaderBytes + kTableBytes;
constexpr std::size_t kChecksumBytes = 8;

// Fixed keys: the checksum must be the same in every process. A keyed hash
// that mixes every input word through a 128-bit product finds flipped or
// shifted bytes with the certainty of a 64-bit hash, at several gigabytes a
// second.
constexpr ByteHashKeys kChecksumKeys{0x6C6C6D6174636831ull, 0x9E3779B97F4A7C15ull,
                                     0xD6E8FEB86659FD93ull, 0xA0761D6478BD642Full};

// The block size is part of the format: block checksums are hashed together, so another size gives
// another checksum for the same bytes once they exceed the smaller block.
constexpr std::size_t kChecksumBlock = std::size_t{4} << 20;

// Rounds up to a multiple of 8: 13 becomes 20 and then 16 once the low three bits are cleared,
// while 16 stays 16.
std::size_t align8(std::size_t n) noexcept {
  return (n + 7) & ~std::size_t{7};
}

// Copying the bytes needs no alignment at the address and keeps the host's byte order, which the
// header restricts to little-endian.
void put_u32(std::byte* at, std::uint32_t v) noexcept {
  std::memcpy(at, &v, 4);
}
void put_u64(std::byte* at, std::uint64_t v) noexcept {
  std::memcpy(at, &v, 8);
}
std::uint32_t get_u32(const std::byte* at) noexcept {
  std::uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}
std::uint64_t get_u64(const std::byte* at) noexcept {
  std::uint64_t v;
  std::memcpy(&v, at, 8);
  return v;
}

// The eleven u64 header fields in file order.
std::array<std::uint64_t*, 11> header_fields(ImageHeader& h) noexcept {
  // Field f sits at byte 16 + 8 * f of the image, so flags, the eleventh, takes bytes 96 to 103.
  // Writer and reader both walk this array, hence reordering it changes the format. The pointers
  // refer into h, which must outlive them.
  return {&h.file_size,    &h.seed,         &h.ngram_size,
          &h.lsh_bands,    &h.lsh_rows,     &h.max_name_length,
          &h.master_count, &h.unique_count, &h.vocabulary_size,
          &h.band_entries, &h.flags};
}

[[noreturn]] void bad_file(const std::string& what) {
  throw IndexFileError("not a valid match index file: " + what);
}

// Reads errno when called, so a caller that cleans up first has to save errno and put it back, or
// the error would describe the cleanup.
[[noreturn]] void system_failure(const std::string& what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), what + " '" + path + "'");
}

// Indexed by the enum value, so the names must stay in Section order; kCount itself has no entry.
const char* section_name(Section section) noexcept {
  // Sized by its entries, not by kSectionCount, so that a section added
  // without a name fails to build instead of naming itself with a null.
  static constexpr const char* kNames[] = {"alias key offsets",
                                           "alias key bytes",
                                           "alias variant starts",
                                           "alias variant offsets",
                                           "alias variant bytes",
                                           "master to unique",
                                           "name offsets",
                                           "name bytes",
                                           "master offsets",
                                           "master positions",
                                           "term offsets",
                                           "term ids",
                                           "term counts",
                                           "vocabulary",
                                           "document frequencies",
                                           "key directory",
                                           "band key middle bits",
                                           "band key low bits",
                                           "band ids",
                                           "cluster ids",
                                           "canonical offsets",
                                           "canonical bytes",
                                           "canonical present"};
  static_assert(std::size(kNames) == kSectionCount);
  return kNames[static_cast<std::size_t>(section)];
}

}  // namespace

namespace {

// One block: four lanes over its 8-byte words, each word folded into its
// lane through a 128-bit product, so that the lanes' multiplies overlap
// instead of each waiting on the last (the byte hash mixes one 16-byte step
// after another and runs at about half the speed); the bytes after the last
// whole 32 and the four lanes then go through the byte hash.
LOWLEVEL_NO_COVERAGE std::uint64_t block_checksum(std::span<const std::byte> block) noexcept {
  // Four named lanes, not an array: an array indexed in the loop stayed in
  // memory in the sanitized builds, each fold waiting on the last store.
  std::uint64_t lane0 = kChecksumKeys.k0;
  std::uint64_t lane1 = kChecksumKeys.k1;
  std::uint64_t lane2 = kChecksumKeys.k2;
  std::uint64_t lane3 = kChecksumKeys.k3;
  const std::byte* const data = block.data();
  std::size_t at = 0;
  // Takes whole 32-byte steps only. A block of 70 bytes is folded at 0 and 32, leaving at = 64 and
  // 6 bytes for the tail hash.
  for (; at + 32 <= block.size(); at += 32) {
    lane0 = fold(lane0 ^ get_u64(data + at), kHashMul);
    lane1 = fold(lane1 ^ get_u64(data + at + 8), kHashMul);
    lane2 = fold(lane2 ^ get_u64(data + at + 16), kHashMul);
    lane3 = fold(lane3 ^ get_u64(data + at + 24), kHashMul);
  }
  const std::uint64_t tail = hash_bytes(
      kChecksumKeys,
      std::string_view(reinterpret_cast<const char*>(block.data()) + at, block.size() - at));
  // The order of the five words enters the hash, so it is as fixed as the keys. The tail has its
  // place even when no bytes are left over.
  const std::uint64_t words[5] = {lane0, lane1, lane2, lane3, tail};
  return hash_bytes(kChecksumKeys,
                    std::string_view(reinterpret_cast<const char*>(words), sizeof(words)));
}

}  // namespace

std::uint64_t image_checksum(std::span<const std::byte> bytes) {
  // Blocks are checked independently, on the current pool; the result is
  // the byte hash of their checksums in order, so it does not depend on the
  // workers.
  const std::size_t blocks = (bytes.size() + kChecksumBlock - 1) / kChecksumBlock;
  // Task i writes only slot i, so the tasks need no lock and the sums end up in block order
  // whichever finishes first.
  std::vector<std::uint64_t> sums(blocks);
  parallel_for(blocks, [&](std::size_t i) {
    const std::size_t begin = i * kChecksumBlock;
    // The last block may be short: 9 MiB gives blocks of 4, 4 and 1 MiB.
    sums[i] = block_checksum(bytes.subspan(begin, std::min(kChecksumBlock, bytes.size() - begin)));
  });
  const std::span<const std::byte> all = std::as_bytes(std::span<const std::uint64_t>(sums));
  return hash_bytes(kChecksumKeys,
                    std::string_view(reinterpret_cast<const char*>(all.data()), all.size()));
}

// --- IndexImage ------------------------------------------------------------

IndexImage::IndexImage(std::size_t size) : size_(size) {
  // Rounds up to whole words, so 13 bytes take two words and the buffer is aligned for u64 values.
  const std::size_t words = (size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);
  words_ = std::make_unique_for_overwrite<std::uint64_t[]>(words);
  // Has to happen before the producer fills the image, because the last word can also hold bytes
  // that belong to it.
  if (words > 0) words_[words - 1] = 0;
  data_ = reinterpret_cast<const std::byte*>(words_.get());
}

// The descriptor is closed on each path out after a successful open; a mapping stays valid after
// its descriptor is closed.
IndexImage IndexImage::map_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) system_failure("cannot open", path);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // close may overwrite errno, which system_failure reads.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    system_failure("cannot examine", path);
  }
  // Opening a directory for reading can succeed, so it is turned away here rather than by open.
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    bad_file(S_ISDIR(info.st_mode) ? "'" + path + "' is a directory"
                                   : "'" + path + "' is not a regular file");
  }
  IndexImage image;
  const auto size = static_cast<std::size_t>(info.st_size);
  // mmap rejects a length of zero. An empty file therefore gives an empty image, which ImageReader
  // reports as an empty file.
  if (size > 0) {
    // The loader reads every page at once (checksum, checks), so have them
    // mapped in one go rather than fault by fault.
    int flags = MAP_SHARED;
#ifdef MAP_POPULATE
    flags |= MAP_POPULATE;
#endif
    void* mapped = ::mmap(nullptr, size, PROT_READ, flags, fd, 0);
    if (mapped == MAP_FAILED) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      system_failure("cannot map", path);
    }
    // Set only once mmap has succeeded, so the destructor never unmaps MAP_FAILED.
    image.mapping_ = mapped;
    image.mapping_size_ = size;
    image.data_ = static_cast<const std::byte*>(mapped);
    image.size_ = size;
  }
  ::close(fd);
  return image;
}

IndexImage::~IndexImage() {
  // Images held in memory and moved-from images have a null mapping_; words_ frees its own buffer.
  if (mapping_ != nullptr) ::munmap(mapping_, mapping_size_);
}

// Neither the heap buffer nor the mapping changes address, so spans taken from the source stay
// valid and now depend on the new owner. The source is left empty, which keeps the mapping from
// being unmapped twice.
IndexImage::IndexImage(IndexImage&& other) noexcept
    : words_(std::move(other.words_)),
      mapping_(std::exchange(other.mapping_, nullptr)),
      mapping_size_(std::exchange(other.mapping_size_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

IndexImage& IndexImage::operator=(IndexImage&& other) noexcept {
  // Without this test, self-assignment would unmap the very bytes it is about to keep.
  if (this != &other) {
    // The old mapping goes first, since mapping_ is its only record here; spans into the old image
    // end with this call.
    if (mapping_ != nullptr) ::munmap(mapping_, mapping_size_);
    words_ = std::move(other.words_);
    mapping_ = std::exchange(other.mapping_, nullptr);
    mapping_size_ = std::exchange(other.mapping_size_, 0);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void IndexImage::write_file(const std::string& path) const {
  // A unique name beside the target, so that the rename stays within one
  // file system and concurrent savers never share a temporary file.
  std::random_device entropy;
  const std::string temporary = path + ".tmp-" + std::to_string(::getpid()) + "-" +
                                std::to_string(entropy()) + std::to_string(entropy());
  // O_EXCL makes an existing file of that name an error instead of overwriting it.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) system_failure("cannot create", temporary);
  // Does not return: system_failure throws once the descriptor is closed and the temporary file
  // removed.
  const auto fail = [&](const char* what) {
    const int saved = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    errno = saved;
    system_failure(what, temporary);
  };
  const std::byte* at = data_;
  std::size_t left = size_;
  while (left > 0) {
    // write may accept fewer bytes than asked, so the loop moves on by what was taken. A call
    // interrupted before writing anything is repeated with the same range.
    const ssize_t written = ::write(fd, at, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      fail("cannot write");
    }
    at += written;
    left -= static_cast<std::size_t>(written);
  }
  // Flushed before the rename, so that the target name is not given to data that has yet to reach
  // the disk.
  if (::fsync(fd) != 0) fail("cannot flush");
  // A late write error can surface here. This path does not go through fail, which would close the
  // descriptor a second time.
  if (::close(fd) != 0) {
    const int saved = errno;
    ::unlink(temporary.c_str());
    errno = saved;
    system_failure("cannot close", temporary);
  }
  // Replaces an existing target in one step; if it fails, the old file is still in place.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temporary.c_str());
    errno = saved;
    system_failure("cannot rename the saved index to", path);
  }
}

// --- ImageWriter -----------------------------------------------------------

void ImageWriter::add_bytes(Section section, std::span<const std::byte> bytes) {
  // The count so far is the number of the next section expected, so a skipped or repeated section
  // is refused as well as a swapped one.
  if (static_cast<std::size_t>(section) != sections_.size()) {
    throw std::logic_error("index sections added out of order");
  }
  // Keeps the span, not the bytes: the caller's data must stay alive and unchanged until finish
  // has copied it.
  sections_.push_back(bytes);
}

// Works in two passes: the first fixes the offsets and total size, so that the image is allocated
// once, and the second copies.
IndexImage ImageWriter::finish(ImageHeader header) {
  if (sections_.size() != kSectionCount) throw std::logic_error("index sections missing");
  std::size_t size = kFirstSection;
  std::array<std::size_t, kSectionCount> offsets{};
  for (std::size_t s = 0; s < kSectionCount; ++s) {
    offsets[s] = size;
    // A 13-byte section at 472 ends at 485, so the next one starts at 488. An empty section takes
    // no room and shares its offset with the section after it.
    size = align8(size + sections_[s].size());
  }
  size += kChecksumBytes;
  header.file_size = size;

  IndexImage image(size);
  std::byte* out = image.writable_bytes();
  // Every byte is written: the header's unused bytes and each section's
  // padding as zeros.
  std::memset(out, 0, kFirstSection);
  std::memcpy(out, kFormatMagic.data(), kFormatMagic.size());
  put_u32(out + 8, kFormatVersion);
  put_u32(out + 12, static_cast<std::uint32_t>(kSectionCount));
  const auto fields = header_fields(header);
  for (std::size_t f = 0; f < fields.size(); ++f) put_u64(out + 16 + 8 * f, *fields[f]);
  for (std::size_t s = 0; s < kSectionCount; ++s) {
    put_u64(out + kHeaderBytes + 16 * s, offsets[s]);
    put_u64(out + kHeaderBytes + 16 * s + 8, sections_[s].size());
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!sections_[s].empty()) {
      std::memcpy(out + offsets[s], sections_[s].data(), sections_[s].size());
    }
    const std::size_t end = offsets[s] + sections_[s].size();
    // The buffer starts out uninitialised and the checksum covers the padding, so leftover bytes
    // here would make equal indexes differ on disk.
    std::memset(out + end, 0, align8(end) - end);
  }
  const std::span<const std::byte> body(out, size - kChecksumBytes);
  // Comes last because it covers everything before it, header and table included.
  put_u64(out + size - kChecksumBytes, image_checksum(body));
  // Drops the borrowed spans, so the writer can assemble another image from the first section on.
  sections_.clear();
  return image;
}

// --- ImageReader -----------------------------------------------------------

ImageReader::ImageReader(std::span<const std::byte> image, bool verify_checksum) : image_(image) {
  // The checks build on each other: each relies on the sizes and fields that the ones before it
  // have established.
  const std::size_t size = image.size();
  if (size == 0) bad_file("the file is empty");
  // Compares only as many bytes as there are, so a file cut off inside the magic is reported as
  // truncated rather than as foreign.
  const std::size_t magic_bytes = std::min(size, kFormatMagic.size());
  if (std::memcmp(image.data(), kFormatMagic.data(), magic_bytes) != 0) {
    bad_file("wrong magic bytes (not written by MatchIndex.save)");
  }
  // The smallest image is 472 + 8 = 480 bytes. From here on, the header, the table and the
  // checksum can be read at their fixed offsets.
  if (size < kFirstSection + kChecksumBytes) bad_file("the file is truncated");
  const std::uint32_t version = get_u32(image.data() + 8);
  if (version > kFormatVersion) {
    bad_file("written by a newer version of the format (version " + std::to_string(version) +
             "; this build reads version " + std::to_string(kFormatVersion) + ")");
  }
  if (version != kFormatVersion) bad_file("unknown format version " + std::to_string(version));
  if (get_u32(image.data() + 12) != kSectionCount) bad_file("corrupted section count");
  const auto fields = header_fields(header_);
  for (std::size_t f = 0; f < fields.size(); ++f) *fields[f] = get_u64(image.data() + 16 + 8 * f);
  if (header_.file_size > size) {
    bad_file("the file is truncated (" + std::to_string(size) + " of " +
             std::to_string(header_.file_size) + " bytes)");
  }
  if (header_.file_size != size) bad_file("corrupted (unexpected bytes after the index)");
  // Skipping the checksum leaves the other checks in force, including those on the section table.
  if (verify_checksum) {
    const std::uint64_t stored = get_u64(image.data() + size - kChecksumBytes);
    if (stored != image_checksum(image.first(size - kChecksumBytes))) {
      bad_file("corrupted (checksum mismatch)");
    }
  }
  std::size_t previous_end = kFirstSection;
  const std::size_t body_end = size - kChecksumBytes;
  for (std::size_t s = 0; s < kSectionCount; ++s) {
    const std::uint64_t offset = get_u64(image.data() + kHeaderBytes + 16 * s);
    const std::uint64_t length = get_u64(image.data() + kHeaderBytes + 16 * s + 8);
    // The offset is compared with body_end before the subtraction, which therefore cannot wrap.
    // Adding instead could: with body_end 1000, offset 472 and length 2^64 - 100, the sum wraps to
    // 372 and looks fine, whereas the length is plainly above 1000 - 472 = 528.
    if (offset % 8 != 0 || offset < previous_end || offset > body_end ||
        length > body_end - offset) {
      bad_file(std::string("corrupted section table (") + section_name(static_cast<Section>(s)) +
               ")");
    }
    sections_[s] =
        image.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    // Makes the sections follow each other without overlap; gaps between them are accepted.
    previous_end = static_cast<std::size_t>(offset + length);
  }
}

std::span<const std::byte> ImageReader::section_bytes(Section section) const noexcept {
  return sections_[static_cast<std::size_t>(section)];
}

void ImageReader::check_length(Section section, std::size_t bytes, std::size_t width,
                               const std::uint64_t* expected) const {
  // Ten bytes fail as u32 values, and an expected count of 3 needs exactly 12 bytes. Dividing the
  // length, rather than multiplying the expected count, cannot overflow however large the count
  // read from the header is.
  if (bytes % width != 0 || (expected != nullptr && bytes / width != *expected)) {
    bad_file(std::string("corrupted section (") + section_name(section) + " has the wrong size)");
  }
}

}  // namespace lowlevel
