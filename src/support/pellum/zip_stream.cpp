// Verified streaming of one ZIP entry: stored or raw deflate, cut off at the
// declared size, checked against the declared size and CRC-32.
#include <zlib.h>

#include <algorithm>
#include <memory>

#include "zip_internal.hpp"

namespace pellum::zip::detail {
namespace {

// Running size and CRC-32 of the expanded bytes. Both stream functions pass their output through
// append, then call finish once for the final verdict. It holds references, so the entry and sink
// must outlive it; stream_entry keeps it on its own stack.
struct EntryOutput {
  const Entry& entry;
  const Sink& sink;
  std::uint64_t total = 0;
  std::uint32_t crc = std::uint32_t(crc32(0, nullptr, 0));

  bool append(std::span<const unsigned char> piece, std::string& error) {
    // total never exceeds expanded_size, so the subtraction cannot wrap. With 100 bytes declared
    // and 90 counted, a piece of 11 is refused before the sink sees it.
    if (piece.size() > entry.expanded_size - total)
      return fail(error, "archive entry exceeded its declared expanded size");
    total += piece.size();
    // zlib restarts the checksum when given a null pointer, so even an empty piece must come with
    // a real buffer address, as both callers provide.
    crc = std::uint32_t(crc32(crc, piece.data(), uInt(piece.size())));
    // Without a sink the entry is still sized and checksummed, which makes a pure verification
    // pass.
    if (piece.empty() || !sink) return true;
    if (!sink(piece)) return fail(error, "could not write extracted archive entry: " + entry.name);
    return true;
  }

  // append already refuses excess bytes, so the size test here catches an entry that ended early.
  bool finish(std::string& error) const {
    if (total != entry.expanded_size) return fail(error, "archive entry has inconsistent expanded size");
    if (crc != entry.crc32) return fail(error, "archive entry failed CRC validation");
    return true;
  }
};

bool stream_stored(ArchiveReader& archive, std::uint64_t data, EntryOutput& out, std::string& error) {
  const Entry& e = out.entry;
  if (e.compressed_size != e.expanded_size) return fail(error, "stored archive entry has inconsistent sizes");
  auto buf = std::make_unique<unsigned char[]>(kPiece);
  for (std::uint64_t done = 0; done < e.compressed_size;) {
    std::size_t n = std::size_t(std::min<std::uint64_t>(kPiece, e.compressed_size - done));
    if (!archive.read(data + done, {buf.get(), n}, error) || !out.append({buf.get(), n}, error)) return false;
    done += n;
  }
  return out.finish(error);
}

class Inflater {
 public:
  bool init() {
    // Negative window bits select raw deflate with no zlib header or trailer, the form ZIP stores;
    // 15 allows the full 32 KiB window.
    ready_ = inflateInit2(&z, -15) == Z_OK;
    return ready_;
  }
  ~Inflater() {
    if (ready_) inflateEnd(&z);
  }
  // Zeroed so that zlib uses its default allocators and starts with no input.
  z_stream z{};

 private:
  bool ready_ = false;
};

bool stream_deflate(ArchiveReader& archive, std::uint64_t data, EntryOutput& out, std::string& error) {
  const Entry& e = out.entry;
  Inflater inf;
  if (!inf.init()) return fail(error, "could not initialize archive deflate decompression");
  z_stream& z = inf.z;
  auto in = std::make_unique<unsigned char[]>(kPiece);
  auto buf = std::make_unique<unsigned char[]>(kPiece);
  std::uint64_t read = 0;
  for (;;) {
    // Refill waits until inflate has used up the buffer, since reading sooner would overwrite
    // pending input.
    if (z.avail_in == 0 && read < e.compressed_size) {
      std::size_t n = std::size_t(std::min<std::uint64_t>(kPiece, e.compressed_size - read));
      if (!archive.read(data + read, {in.get(), n}, error)) return false;
      read += n;
      z.next_in = in.get();
      z.avail_in = uInt(n);
    }
    const uInt in_before = z.avail_in;
    z.next_out = buf.get();
    z.avail_out = uInt(kPiece);
    int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = kPiece - z.avail_out;
    // Z_BUF_ERROR means this round could not advance; the progress test below decides whether that
    // is the end.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
      return fail(error, "archive entry failed deflate decompression");
    if (!out.append({buf.get(), produced}, error)) return false;
    if (rc == Z_STREAM_END) {
      // Bytes read less bytes unused gives the bytes consumed: 500 read with 20 left is 480, which
      // fails against a compressed size of 500.
      if (read - z.avail_in != e.compressed_size) return fail(error, "archive entry has trailing compressed bytes");
      return out.finish(error);
    }
    // No progress: the stream was cut short.
    if (produced == 0 && z.avail_in == in_before) return fail(error, "archive entry failed deflate decompression");
  }
}

}  // namespace

// Flag bit 0 marks encryption; method 0 is stored and 8 is deflate. The CRC is known only at the
// end, so the sink may already have received data when this returns false.
bool stream_entry(ArchiveReader& archive, const Entry& entry, const Sink& sink, std::string& error) {
  if ((entry.flags & 0x0001) != 0 || (entry.method != 0 && entry.method != 8))
    return fail(error, "archive entry is encrypted or uses an unsupported compression method");
  std::uint64_t data = 0;
  if (!local_data_offset(archive, entry, data, error)) return false;
  EntryOutput out{entry, sink};
  return entry.method == 0 ? stream_stored(archive, data, out, error) : stream_deflate(archive, data, out, error);
}

// After a failure, out can hold the pieces that arrived before it, so its content counts only when
// this returns true.
bool unpack_entry(ArchiveReader& archive, const Entry& entry, std::vector<unsigned char>& out, std::string& error) {
  out.clear();
  out.reserve(entry.expanded_size);
  return stream_entry(
      archive, entry,
      [&](std::span<const unsigned char> piece) {
        out.insert(out.end(), piece.begin(), piece.end());
        return true;
      },
      error);
}

}  // namespace pellum::zip::detail
