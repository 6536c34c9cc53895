// Reading half of the ZIP code: archive sources, the central directory with
// its checks, name rules and verified streaming of one entry.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pellum/zip.hpp"

namespace pellum::zip::detail {

// Upper bound for a single read_chunk call made by ArchiveReader::read.
inline constexpr std::size_t kPiece = 65536;

// Stores the sentence and answers false, for `return fail(error, ...)`.
inline bool fail(std::string& error, std::string_view message) {
  error.assign(message);
  return false;
}

// Running totals of one extraction, shared by every archive level of it.
struct Budget {
  // Sum of archive sizes, charged by entries() once per archive it lists. For a nested ZIP, its
  // unpacked size is added to the outer archive's size.
  std::uint64_t compressed = 0;
  // Sum of the sizes declared in the central directories, charged before anything is unpacked.
  std::uint64_t expanded = 0;
  std::uint64_t entries = 0;
};

// Filled by entries() from the central directory; local_data_offset later requires the local
// header to agree with it.
struct Entry {
  std::string name;  // as stored; a trailing '/' marks a directory
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t expanded_size = 0;
  // Position of the local header, not of the data, which starts after the header's variable
  // fields.
  std::uint32_t local_offset = 0;

  bool is_directory() const { return !name.empty() && name.back() == '/'; }
};

// Splits reading in two: read() checks the range and cuts it into pieces, and the derived classes
// only fetch bytes.
class ArchiveReader {
 public:
  virtual ~ArchiveReader() = default;
  virtual std::uint64_t size() const = 0;
  // The range must lie within size(). Call read() instead, since an implementation may rely on
  // that check.
  virtual bool read_chunk(std::uint64_t offset, std::span<unsigned char> destination, std::string& error) = 0;

  bool contains(std::uint64_t offset, std::uint64_t count) const {
    // Written as a subtraction because offset + count could wrap around; the first test keeps
    // size() - offset from going below zero.
    return offset <= size() && count <= size() - offset;
  }
  // Reads in pieces of at most 64 KiB.
  bool read(std::uint64_t offset, std::span<unsigned char> destination, std::string& error);
};

// Owns its descriptor. Copying is deleted because two objects would close the same one.
class FileArchive final : public ArchiveReader {
 public:
  FileArchive() = default;
  ~FileArchive() override;
  FileArchive(const FileArchive&) = delete;
  FileArchive& operator=(const FileArchive&) = delete;

  bool open(const std::filesystem::path& path, const ExtractionLimits& limits, std::string& error);
  std::uint64_t size() const override { return size_; }
  bool read_chunk(std::uint64_t offset, std::span<unsigned char> destination, std::string& error) override;

 private:
  void close();
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Does not own the bytes; the caller must keep them alive and unmoved while the reader is in use.
class SpanArchive final : public ArchiveReader {
 public:
  explicit SpanArchive(std::span<const unsigned char> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool read_chunk(std::uint64_t offset, std::span<unsigned char> destination, std::string& error) override;

 private:
  std::span<const unsigned char> bytes_;
};

using Sink = std::function<bool(std::span<const unsigned char>)>;

// Replaces out and adds to the budget. On failure out may hold a partial list and the budget keeps
// what was already charged.
bool entries(ArchiveReader& archive, std::vector<Entry>& out, const ExtractionLimits& limits, Budget& budget,
             std::string& error);
// Sets the offset only when all checks pass.
bool local_data_offset(ArchiveReader& archive, const Entry& entry, std::uint64_t& offset, std::string& error);
// An empty sink only verifies.
bool stream_entry(ArchiveReader& archive, const Entry& entry, const Sink& sink, std::string& error);
bool unpack_entry(ArchiveReader& archive, const Entry& entry, std::vector<unsigned char>& out, std::string& error);

// Expects a directory name without its trailing '/', since the empty last component would be
// refused.
bool safe_name(std::string_view name);
std::string normalized_name(std::string_view name);
bool equal_name(std::string_view a, std::string_view b);
bool validate_file_directory_shapes(const std::vector<Entry>& entries, std::string& error);
bool reserve_budget(std::uint64_t amount, std::uint64_t limit, std::uint64_t& used, std::string_view message,
                    std::string& error);

// This and u32 do no bounds check: the caller must know that 2 or 4 bytes are there.
std::uint16_t u16(std::span<const unsigned char> bytes, std::size_t offset);
std::uint32_t u32(std::span<const unsigned char> bytes, std::size_t offset);
bool has(std::span<const unsigned char> bytes, std::size_t offset, std::size_t count);

}  // namespace pellum::zip::detail
