// A small ZIP writer for tests. It computes every header field from the
// entries and lets a test replace any of them, so each defect an archive can
// have is one assignment away.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zip_forge {

using Bytes = std::vector<unsigned char>;

Bytes bytes(const std::string& text);
Bytes deflate_raw(const Bytes& data);
std::uint32_t crc(const Bytes& data);

struct Entry {
  std::string name;
  Bytes data;              // the expanded content
  std::uint16_t method = 0;  // 0 stored, 8 deflated here; any other value stores data as is
  std::uint16_t flags = 0;
  std::optional<Bytes> payload;  // the bytes written after the local header instead of the computed ones
  // Central-directory fields; unset means computed.
  std::optional<std::uint32_t> crc32, compressed_size, expanded_size, local_offset;
  std::optional<std::uint16_t> name_length;
  std::string extra, comment;
  // Local-header fields; unset means equal to the central value.
  std::optional<std::uint32_t> local_signature, local_crc32, local_compressed_size, local_expanded_size;
  std::optional<std::uint16_t> local_flags, local_method;
  std::optional<std::string> local_name;
  std::string local_extra;
  std::optional<std::uint32_t> central_signature;
};

struct Archive {
  std::vector<Entry> entries;
  std::string comment;
  Bytes between;   // after the central directory, before the end record
  Bytes trailing;  // after the end record and its comment
  // End-record fields; unset means computed.
  std::optional<std::uint16_t> disk, cd_disk, disk_entries, total_entries, comment_length;
  std::optional<std::uint32_t> cd_size, cd_offset, end_signature;
};

Bytes build(const Archive& archive);

// Every directory and file below dir as entries named prefix + the relative
// path ('/' between components, a trailing '/' for a directory), in name
// order; files stored with method.
Archive from_directory(const std::string& dir, const std::string& prefix, std::uint16_t method = 8);

}  // namespace zip_forge
