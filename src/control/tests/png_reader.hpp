// A plain reader of the PNG the screenshot encoder writes, byte by byte and
// sharing nothing with it: chunk CRCs, stored blocks, Adler-32, the raw rows.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tarn::control_testing {

using Bytes = std::vector<std::uint8_t>;

inline std::uint32_t be32(const std::uint8_t* p) { return std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Bit by bit, so it shares nothing with the table-driven code.
inline std::uint32_t slow_crc(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

inline std::uint32_t slow_adler(const Bytes& d) {
  std::uint32_t a = 1, b = 0;
  for (auto x : d) {
    a = (a + x) % 65521;
    b = (b + a) % 65521;
  }
  return b << 16 | a;
}

struct Decoded {
  std::uint32_t width = 0, height = 0;
  Bytes raw;
  std::vector<std::size_t> blocks;  // stored block lengths, in order
  std::string error;
};

// Reads the PNG this encoder writes; any deviation lands in error.
inline Decoded decode(const std::uint8_t* f, std::size_t n) {
  Decoded d;
  static const std::uint8_t sig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (n < 8 || std::memcmp(f, sig, 8) != 0) return d.error = "signature", d;
  std::size_t at = 8;
  std::vector<std::string> types;
  Bytes zlib;
  while (at + 12 <= n) {
    std::uint32_t len = be32(f + at);
    if (at + 12 + len > n) return d.error = "chunk runs past the end", d;
    std::string type(reinterpret_cast<const char*>(f + at + 4), 4);
    if (slow_crc(f + at + 4, len + 4) != be32(f + at + 8 + len)) return d.error = "CRC of " + type, d;
    const std::uint8_t* data = f + at + 8;
    if (type == "IHDR") {
      if (len != 13 || data[8] != 8 || data[9] != 2 || data[10] || data[11] || data[12]) return d.error = "IHDR", d;
      d.width = be32(data);
      d.height = be32(data + 4);
    } else if (type == "IDAT") {
      zlib.assign(data, data + len);
    }
    types.push_back(type);
    at += 12 + len;
  }
  if (at != n || types != std::vector<std::string>{"IHDR", "IDAT", "IEND"}) return d.error = "chunk order", d;
  if (zlib.size() < 6 || zlib[0] != 0x78 || zlib[1] != 0x01) return d.error = "zlib header", d;
  std::size_t z = 2;
  for (bool last = false; !last;) {
    if (z + 5 > zlib.size()) return d.error = "block header", d;
    if (zlib[z] & ~1u) return d.error = "not a stored block", d;
    last = zlib[z] & 1;
    unsigned len = zlib[z + 1] | zlib[z + 2] << 8, nlen = zlib[z + 3] | zlib[z + 4] << 8;
    if ((len ^ 0xFFFFu) != nlen) return d.error = "NLEN", d;
    z += 5;
    if (z + len > zlib.size()) return d.error = "block past the end", d;
    d.raw.insert(d.raw.end(), zlib.begin() + z, zlib.begin() + z + len);
    d.blocks.push_back(len);
    z += len;
  }
  if (z + 4 != zlib.size() || be32(&zlib[z]) != slow_adler(d.raw)) return d.error = "Adler-32", d;
  return d;
}

// The RGB of pixel (x, y) of decoded rows, as 0xRRGGBB.
inline std::uint32_t rgb_at(const Decoded& d, std::uint32_t x, std::uint32_t y) {
  std::size_t at = std::size_t(y) * (3 * std::size_t(d.width) + 1) + 1 + 3 * std::size_t(x);
  return std::uint32_t(d.raw[at]) << 16 | std::uint32_t(d.raw[at + 1]) << 8 | d.raw[at + 2];
}

}  // namespace tarn::control_testing
