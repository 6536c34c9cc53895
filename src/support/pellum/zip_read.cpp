// ZIP archive sources, the central directory and the name rules.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "pellum/text.hpp"
#include "zip_internal.hpp"

namespace pellum::zip::detail {
namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
// The end record closes with a comment whose length is a 16-bit field, so the record starts at
// most 22 + 65535 = 65557 bytes before the end of the archive.
constexpr std::size_t kTailMax = kEndSize + 65535;
// 16 MiB; a larger directory is read record by record instead of being held in memory.
constexpr std::uint64_t kCentralInMemoryMax = 16u << 20;
// In ZIP64 archives this value in a 32-bit field says that the real one is stored elsewhere.
constexpr std::uint32_t kZip64Marker = 0xFFFFFFFF;

// Stems Windows reserves for devices.
bool reserved_device(std::string_view component) {
  // Only the part before the first dot counts, so "NUL.txt" is as reserved as "nul".
  std::string stem = pellum::text::ascii_lower(component.substr(0, component.find('.')));
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  // Matches "com1" to "com9" and "lpt1" to "lpt9"; "com0" and "com10" pass.
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

}  // namespace

// ZIP fields are little-endian: the bytes 34 12 in hex give 0x1234.
std::uint16_t u16(std::span<const unsigned char> b, std::size_t o) { return std::uint16_t(b[o] | b[o + 1] << 8); }

std::uint32_t u32(std::span<const unsigned char> b, std::size_t o) {
  // Each byte is widened to unsigned before shifting, because a high byte shifted by 24 would not
  // fit in a signed int.
  return std::uint32_t(b[o]) | std::uint32_t(b[o + 1]) << 8 | std::uint32_t(b[o + 2]) << 16 |
         std::uint32_t(b[o + 3]) << 24;
}

bool has(std::span<const unsigned char> b, std::size_t offset, std::size_t count) {
  return offset <= b.size() && count <= b.size() - offset;
}

bool ArchiveReader::read(std::uint64_t offset, std::span<unsigned char> destination, std::string& error) {
  // The whole range is checked before the first piece, which is the guarantee that read_chunk
  // relies on.
  if (!contains(offset, destination.size())) return fail(error, "archive read exceeds its declared size");
  for (std::size_t done = 0; done < destination.size();) {
    std::size_t n = std::min(kPiece, destination.size() - done);
    if (!read_chunk(offset + done, destination.subspan(done, n), error)) return false;
    done += n;
  }
  return true;
}

FileArchive::~FileArchive() { close(); }

void FileArchive::close() {
  // Does nothing harmful when called twice: the descriptor becomes -1 after the first call, which
  // also covers the failure paths in open() followed by the destructor.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

bool FileArchive::open(const std::filesystem::path& path, const ExtractionLimits& limits, std::string& error) {
  // Releases an archive opened earlier, so one object can be used again.
  close();
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // A directory can be opened read-only without an error, so it is turned away by its mode.
  if (fd_ < 0 || fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode)) {
    close();
    return fail(error, "could not open archive: " + path.string());
  }
  off_t end = lseek(fd_, 0, SEEK_END);
  // Catches a failed seek, as on a pipe, and also an empty file, which cannot hold an end record.
  if (end <= 0) {
    close();
    return fail(error, "could not inspect archive size: " + path.string());
  }
  if (std::uint64_t(end) > limits.max_compressed) {
    close();
    return fail(error, "archive exceeds the compressed byte limit");
  }
  size_ = std::uint64_t(end);
  return true;
}

bool FileArchive::read_chunk(std::uint64_t offset, std::span<unsigned char> destination, std::string& error) {
  std::size_t done = 0;
  while (done < destination.size()) {
    // Pread takes an explicit offset, so reads do not depend on the file position that open()
    // moved to the end.
    ssize_t n = pread(fd_, destination.data() + done, destination.size() - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the end of the file came early, so the file has shrunk since its size was taken.
    // The offset in the message is the start of this chunk.
    if (n <= 0) return fail(error, "archive read failed or backing file was truncated at byte " + std::to_string(offset));
    done += std::size_t(n);
  }
  return true;
}

bool SpanArchive::read_chunk(std::uint64_t offset, std::span<unsigned char> destination, std::string&) {
  // Copies without a check of its own; read() has already confined the range to the span.
  std::memcpy(destination.data(), bytes_.data() + offset, destination.size());
  return true;
}

bool reserve_budget(std::uint64_t amount, std::uint64_t limit, std::uint64_t& used, std::string_view message,
                    std::string& error) {
  // With a limit of 100 and 70 used, an amount of 40 fails because only 30 remain, and used stays
  // 70. Testing used > limit first keeps the subtraction from wrapping.
  if (used > limit || amount > limit - used) return fail(error, message);
  used += amount;
  return true;
}

// Checks a relative name component by component. The Windows rules apply on every platform, so a
// name is accepted or refused the same way everywhere.
bool safe_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  for (std::size_t start = 0;;) {
    std::size_t slash = name.find('/', start);
    std::string_view c = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty component comes from "a//b" or a trailing slash. A ':' has a special meaning in
    // Windows paths, as in drive letters.
    if (c.empty() || c == "." || c == ".." || c.find(':') != std::string_view::npos) return false;
    // Windows drops trailing spaces and dots, so "a." would end up at the same place as "a".
    if (c.back() == ' ' || c.back() == '.' || reserved_device(c)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string normalized_name(std::string_view name) {
  // Dropping the slash makes a file "Dir" and a directory "dir/" both yield "dir", so the
  // duplicate check catches the pair.
  if (!name.empty() && name.back() == '/') name.remove_suffix(1);
  return pellum::text::ascii_lower(name);
}

bool equal_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && pellum::text::ascii_lower(a) == pellum::text::ascii_lower(b);
}

bool validate_file_directory_shapes(const std::vector<Entry>& list, std::string& error) {
  // The files are gathered in a pass of their own because entries come in any order: "a/b" may be
  // listed before the file "a".
  std::unordered_set<std::string> files;
  for (const Entry& e : list) {
    if (!e.is_directory()) files.insert(pellum::text::ascii_lower(e.name));
  }
  // Directory entries count too: a file "a" beside a directory "a/b/" would
  // otherwise only fail halfway through writing.
  for (const Entry& e : list) {
    std::string n = normalized_name(e.name);
    // Tests each proper prefix: for "a/b/c" these are "a" and "a/b". The full name is left to the
    // duplicate check in entries().
    for (std::size_t slash = n.find('/'); slash != std::string::npos; slash = n.find('/', slash + 1)) {
      if (files.count(n.substr(0, slash))) return fail(error, "archive path is both a file and a parent directory");
    }
  }
  return true;
}

// Finds the end record, checks that it and the central directory fit together, then walks the
// records one by one. Sizes, names and budget are checked before any entry data is read.
bool entries(ArchiveReader& archive, std::vector<Entry>& out, const ExtractionLimits& limits, Budget& budget,
             std::string& error) {
  out.clear();
  const std::uint64_t size = archive.size();
  if (!reserve_budget(size, limits.max_compressed, budget.compressed,
                      "archives exceed the combined compressed byte limit", error))
    return false;

  std::vector<unsigned char> tail(std::min<std::uint64_t>(size, kTailMax));
  if (!archive.read(size - tail.size(), tail, error)) return false;
  std::size_t hit = tail.size();
  // Searches backwards from the last position where four bytes fit: a tail of 22 bytes starts at
  // 18. The match nearest the end is taken, and position 0 is tried too.
  for (std::size_t pos = tail.size() >= 4 ? tail.size() - 4 + 1 : 0; pos-- > 0;) {
    if (u32(tail, pos) == kEndSignature) {
      hit = pos;
      break;
    }
  }
  if (hit == tail.size() || tail.size() - hit < kEndSize) return fail(error, "archive has no valid end record");
  std::span<const unsigned char> end(tail.data() + hit, tail.size() - hit);
  // Turns the index within the tail into an archive offset: size 70000 with a 65557-byte tail and
  // a hit at 65535 gives 4443 + 65535 = 69978.
  const std::uint64_t end_offset = size - tail.size() + hit;
  // Offset 20 holds the comment length; the comment must fit in what follows the fixed 22 bytes.
  if (kEndSize + u16(end, 20) > end.size()) return fail(error, "archive end record is truncated");
  const std::uint64_t cd_offset = u32(end, 16), cd_size = u32(end, 12);
  const std::uint16_t total = u16(end, 10);
  if (u16(end, 4) != 0 || u16(end, 6) != 0 || cd_offset > size)
    return fail(error, "multi-disk archives are not supported");
  // The directory must end exactly where the end record starts: offset 100 and size 200 need the
  // record at 300, so a gap or an overlap is refused.
  if (u16(end, 8) != total || cd_offset > end_offset || !archive.contains(cd_offset, cd_size) ||
      cd_offset + cd_size != end_offset)
    return fail(error, "archive central directory is truncated");
  // This value marks a ZIP64 count, so the largest total accepted here is 65534.
  if (total == 0xFFFF) return fail(error, "ZIP64 archives are not supported");
  if (!reserve_budget(total, limits.max_entries, budget.entries, "archives exceed the combined entry-count limit",
                      error))
    return false;

  // A directory of sensible size is read once and parsed from memory.
  std::vector<unsigned char> cd;
  // An empty directory needs no buffer and a very large one is not held in memory; both go through
  // read_cd in the same way.
  const bool in_memory = cd_size >= 1 && cd_size <= kCentralInMemoryMax;
  if (in_memory) {
    cd.resize(cd_size);
    if (!archive.read(cd_offset, cd, error)) return false;
  }
  auto read_cd = [&](std::uint64_t at, std::span<unsigned char> dst) {
    if (!in_memory) return archive.read(at, dst, error);
    // Callers pass archive offsets, so the directory's start is subtracted to index the buffer.
    // They check the range first, as this copy does not.
    std::memcpy(dst.data(), cd.data() + (at - cd_offset), dst.size());
    return true;
  };

  const std::uint64_t cd_end = cd_offset + cd_size;
  std::unordered_set<std::string> seen;
  out.reserve(total);
  std::uint64_t cursor = cd_offset;
  unsigned char h[kCentralSize];
  for (unsigned i = 0; i < total; ++i) {
    // The cursor never passes cd_end, because each record is checked against the remaining bytes
    // before it is added, so the subtraction cannot wrap.
    if (cd_end - cursor < kCentralSize || !archive.contains(cursor, kCentralSize))
      return fail(error, "archive central directory entry is invalid");
    if (!read_cd(cursor, h)) return false;
    if (u32(h, 0) != kCentralSignature) return fail(error, "archive central directory entry is invalid");
    // The fixed 46 bytes are followed by name, extra field and comment: a 9-byte name with neither
    // of the others makes a record of 55.
    const std::uint64_t record = kCentralSize + std::uint64_t(u16(h, 28)) + u16(h, 30) + u16(h, 32);
    if (!archive.contains(cursor, record) || record > cd_end - cursor)
      return fail(error, "archive central directory entry is truncated");
    Entry e;
    e.name.resize(u16(h, 28));
    if (!read_cd(cursor + kCentralSize, {reinterpret_cast<unsigned char*>(e.name.data()), e.name.size()}))
      return false;
    e.flags = u16(h, 8);
    e.method = u16(h, 10);
    e.crc32 = u32(h, 16);
    e.compressed_size = u32(h, 20);
    e.expanded_size = u32(h, 24);
    e.local_offset = u32(h, 42);
    if (e.compressed_size == kZip64Marker || e.expanded_size == kZip64Marker || e.local_offset == kZip64Marker)
      return fail(error, "ZIP64 archive entries are not supported");
    if (e.expanded_size > limits.max_entry_expanded)
      return fail(error, "archive entry exceeds the expanded byte limit");
    // Charged with the declared size, so an archive that announces too much is refused before
    // unpacking starts.
    if (!reserve_budget(e.expanded_size, limits.max_expanded, budget.expanded,
                        "archive exceeds the total expanded byte limit across archive levels", error))
      return false;
    std::string_view bare = e.name;
    // The slash that marks a directory must go first, as safe_name refuses an empty last
    // component.
    if (e.is_directory()) bare.remove_suffix(1);
    if (!safe_name(bare)) return fail(error, "archive contains an unsafe path");
    // Names are compared in lower case, so "A.txt" and "a.txt" count as one path, as they would on
    // a file system that ignores case.
    if (!seen.insert(normalized_name(e.name)).second) return fail(error, "archive contains duplicate output paths");
    out.push_back(std::move(e));
    cursor += record;
  }
  // Bytes left over mean that the count in the end record is smaller than the directory really
  // holds.
  if (cursor != cd_end) return fail(error, "archive central directory size does not match its entries");
  return validate_file_directory_shapes(out, error);
}

bool local_data_offset(ArchiveReader& archive, const Entry& e, std::uint64_t& offset, std::string& error) {
  unsigned char h[kLocalSize];
  if (!archive.contains(e.local_offset, kLocalSize)) return fail(error, "archive local entry is invalid");
  if (!archive.read(e.local_offset, h, error)) return false;
  if (u32(h, 0) != kLocalSignature) return fail(error, "archive local entry is invalid");
  static constexpr std::string_view kDisagrees = "archive local entry disagrees with its central directory";
  const std::uint16_t name_len = u16(h, 26), extra_len = u16(h, 28);
  // Computed in 64 bits so that a large offset cannot wrap. A header at 0 with a 9-byte name and
  // no extra field puts the data at 39.
  const std::uint64_t data = std::uint64_t(e.local_offset) + kLocalSize + name_len + extra_len;
  if (!archive.contains(e.local_offset + kLocalSize, std::uint64_t(name_len) + extra_len))
    return fail(error, kDisagrees);
  // Compared before the name is read, so the buffer has the length already accepted from the
  // central directory.
  if (name_len != e.name.size()) return fail(error, kDisagrees);
  std::string local_name(name_len, '\0');
  if (!archive.read(e.local_offset + kLocalSize, {reinterpret_cast<unsigned char*>(local_name.data()), name_len},
                    error))
    return false;
  // Bit 3 says that the checksum and sizes follow the data in a descriptor, so a writer may leave
  // those local fields zero.
  const bool descriptor = (e.flags & 0x0008) != 0;
  auto agrees = [&](std::uint32_t local, std::uint32_t central) {
    // Zero is excused only with that flag; any other local value must equal the central one.
    return local == central || (descriptor && local == 0);
  };
  if (local_name != e.name || u16(h, 6) != e.flags || u16(h, 8) != e.method || !agrees(u32(h, 14), e.crc32) ||
      !agrees(u32(h, 18), e.compressed_size) || !agrees(u32(h, 22), e.expanded_size))
    return fail(error, kDisagrees);
  // The compressed data must lie fully inside the archive, so whoever reads it from the returned
  // offset stays in range.
  if (!archive.contains(data, e.compressed_size)) return fail(error, "archive entry data is truncated");
  offset = data;
  return true;
}

}  // namespace pellum::zip::detail
