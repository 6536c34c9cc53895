/*
 * Builds ZIP archives in memory in which nearly every header field can be overridden, so a test
 * can make both well-formed and deliberately inconsistent ones. build walks the entries once,
 * appending local headers and payloads to the output while collecting the central directory in a
 * second buffer, then joins the two and adds the end record. Fields without an override are
 * computed from the entry's data. from_directory turns a tree on disk into the Archive that build
 * takes.
 */
#include "ziz_testing/zip_forge.hpp"

#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace zip_forge {
namespace {

void put16(Bytes& b, std::uint32_t v) {
  b.push_back(v & 0xFF);
  b.push_back((v >> 8) & 0xFF);
}

// Low half first, giving little-endian order: 0x04034b50 comes out as 50 4B 03 04.
void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

void put(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

}  // namespace

Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::uint32_t crc(const Bytes& data) {
  return std::uint32_t(crc32(crc32(0, nullptr, 0), data.data(), uInt(data.size())));
}

Bytes deflate_raw(const Bytes& data) {
  z_stream z{};
  // Negative window bits make zlib emit a bare deflate stream without its header and checksum,
  // which is what ZIP method 8 holds.
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // Sized from deflateBound so that the single Z_FINISH call below can complete; the buffer is
  // then cut to total_out.
  Bytes out(deflateBound(&z, uLong(data.size())) + 16);
  z.next_in = const_cast<unsigned char*>(data.data());
  z.avail_in = uInt(data.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Bytes build(const Archive& a) {
  Bytes out, cd;
  for (const Entry& e : a.entries) {
    Bytes payload = e.payload ? *e.payload : e.method == 8 ? deflate_raw(e.data) : e.data;
    // Taken over the unpacked data, even when an explicit payload replaces the compressed bytes.
    const std::uint32_t c = e.crc32.value_or(crc(e.data));
    const std::uint32_t cs = e.compressed_size.value_or(std::uint32_t(payload.size()));
    const std::uint32_t us = e.expanded_size.value_or(std::uint32_t(e.data.size()));
    // Must be read before the local header is appended, while out.size() is still where this entry
    // begins.
    const std::uint32_t offset = e.local_offset.value_or(std::uint32_t(out.size()));
    const std::string local_name = e.local_name.value_or(e.name);

    put32(out, e.local_signature.value_or(0x04034b50));
    put16(out, 20);
    put16(out, e.local_flags.value_or(e.flags));
    put16(out, e.local_method.value_or(e.method));
    put32(out, 0);  // time and date
    put32(out, e.local_crc32.value_or(c));
    put32(out, e.local_compressed_size.value_or(cs));
    put32(out, e.local_expanded_size.value_or(us));
    put16(out, std::uint32_t(local_name.size()));
    put16(out, std::uint32_t(e.local_extra.size()));
    put(out, local_name);
    put(out, e.local_extra);
    out.insert(out.end(), payload.begin(), payload.end());

    put32(cd, e.central_signature.value_or(0x02014b50));
    put16(cd, 20);
    put16(cd, 20);
    put16(cd, e.flags);
    put16(cd, e.method);
    put32(cd, 0);
    put32(cd, c);
    put32(cd, cs);
    put32(cd, us);
    // An override changes only the stated length; the whole name is still written below.
    put16(cd, e.name_length.value_or(std::uint16_t(e.name.size())));
    put16(cd, std::uint32_t(e.extra.size()));
    put16(cd, std::uint32_t(e.comment.size()));
    put16(cd, 0);  // disk
    put16(cd, 0);  // internal attributes
    put32(cd, 0);  // external attributes
    put32(cd, offset);
    put(cd, e.name);
    put(cd, e.extra);
    put(cd, e.comment);
  }
  const std::uint32_t cd_offset = std::uint32_t(out.size());
  out.insert(out.end(), cd.begin(), cd.end());
  out.insert(out.end(), a.between.begin(), a.between.end());
  const std::uint16_t n = std::uint16_t(a.entries.size());
  put32(out, a.end_signature.value_or(0x06054b50));
  put16(out, a.disk.value_or(0));
  put16(out, a.cd_disk.value_or(0));
  // Falls back to an overridden total first, so setting total_entries alone keeps both counts
  // equal.
  put16(out, a.disk_entries.value_or(a.total_entries.value_or(n)));
  put16(out, a.total_entries.value_or(n));
  put32(out, a.cd_size.value_or(std::uint32_t(cd.size())));
  put32(out, a.cd_offset.value_or(cd_offset));
  put16(out, a.comment_length.value_or(std::uint16_t(a.comment.size())));
  put(out, a.comment);
  out.insert(out.end(), a.trailing.begin(), a.trailing.end());
  return out;
}

Archive from_directory(const std::string& dir, const std::string& prefix, std::uint16_t method) {
  namespace fs = std::filesystem;
  std::vector<fs::path> paths;
  for (const auto& e : fs::recursive_directory_iterator(dir)) paths.push_back(e.path());
  // Directory iteration order is unspecified; sorting makes the archive repeatable and puts a
  // directory before its contents.
  std::sort(paths.begin(), paths.end());
  Archive a;
  if (!prefix.empty() && prefix.back() == '/') a.entries.push_back({.name = prefix});
  for (const fs::path& p : paths) {
    // With dir "d" and prefix "p/", the file d/x/y is named "p/x/y".
    std::string name = prefix + p.lexically_relative(dir).generic_string();
    if (fs::is_directory(p)) {
      a.entries.push_back({.name = name + "/"});
      continue;
    }
    std::ifstream in(p, std::ios::binary);
    a.entries.push_back({.name = name, .data = Bytes(std::istreambuf_iterator<char>(in), {}), .method = method});
  }
  return a;
}

}  // namespace zip_forge
