// The screenshot PNG: stored deflate blocks with our own CRC-32 and Adler-32,
// no compression library. It runs inside the frame end, so both checksums
// work on many bytes per step instead of one.
#include <cstdlib>
#include <cstring>

#include "tarn/control/control.h"

namespace tarn::native {
namespace {

constexpr std::size_t kBlock = 65535;
constexpr std::uint32_t kAdlerMod = 65521;
// The most bytes a 32-bit Adler sum can take before b may overflow.
constexpr std::size_t kAdlerRun = 5552;
// Signature, IHDR chunk, the IDAT chunk's frame and the IEND chunk.
constexpr std::size_t kFileFrame = 8 + 25 + 12 + 12;

// Eight tables: table[k][i] is the CRC of byte i followed by k zero bytes.
struct CrcTables {
  std::uint32_t t[8][256];
  CrcTables() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][i] = c;
    }
    for (std::uint32_t i = 0; i < 256; ++i)
      for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
};

const CrcTables& crc_tables() {
  static const CrcTables tables;
  return tables;
}

std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}

// Appends one chunk frame around data already at out + 8; returns the end.
std::uint8_t* close_chunk(std::uint8_t* out, const char* type, std::uint32_t length) {
  put_be32(out, length);
  std::memcpy(out + 4, type, 4);
  put_be32(out + 8 + length, control_crc32(0, out + 4, std::size_t(length) + 4));
  return out + 12 + length;
}

}  // namespace

std::uint32_t control_crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t length) {
  const auto& t = crc_tables().t;
  std::uint32_t c = ~crc;
  while (length >= 8) {
    std::uint32_t lo = load_le32(data) ^ c, hi = load_le32(data + 4);
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
        t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    data += 8;
    length -= 8;
  }
  while (length--) c = t[0][(c ^ *data++) & 0xFF] ^ (c >> 8);
  return ~c;
}

std::uint32_t control_adler32(std::uint32_t adler, const std::uint8_t* data, std::size_t length) {
  std::uint32_t a = adler & 0xFFFF, b = adler >> 16;
  while (length) {
    std::size_t run = length < kAdlerRun ? length : kAdlerRun;
    length -= run;
    for (; run >= 4; run -= 4, data += 4) {
      a += data[0]; b += a;
      a += data[1]; b += a;
      a += data[2]; b += a;
      a += data[3]; b += a;
    }
    while (run--) {
      a += *data++;
      b += a;
    }
    a %= kAdlerMod;
    b %= kAdlerMod;
  }
  return b << 16 | a;
}

std::uint8_t* control_png_from_bgra(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                                    std::size_t* size) {
  if (size) *size = 0;
  if (!bgra || width == 0 || height == 0) return nullptr;
  // Every size is checked before anything is allocated; the IDAT length is a
  // 31-bit number in a PNG.
  const std::size_t row = std::size_t(width) * 3 + 1;
  if (height > SIZE_MAX / row) return nullptr;
  const std::size_t raw = row * height;
  const std::size_t blocks = raw / kBlock + (raw % kBlock != 0);
  const std::size_t zlib = raw + 5 * blocks + 6;
  if (zlib < raw || zlib > 0x7FFFFFFFu) return nullptr;
  const std::size_t file_size = zlib + kFileFrame;
  auto* file = static_cast<std::uint8_t*>(std::malloc(file_size));
  auto* line = static_cast<std::uint8_t*>(std::malloc(row));
  if (!file || !line) {
    std::free(file);
    std::free(line);
    return nullptr;
  }

  static const std::uint8_t signature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  std::memcpy(file, signature, 8);
  std::uint8_t* ihdr = file + 8;
  put_be32(ihdr + 8, width);
  put_be32(ihdr + 12, height);
  const std::uint8_t tail[5] = {8, 2, 0, 0, 0};
  std::memcpy(ihdr + 16, tail, 5);
  std::uint8_t* idat = close_chunk(ihdr, "IHDR", 13);

  // Rows go straight into the stored blocks, a header before every 65,535
  // bytes of the raw stream.
  std::uint8_t* out = idat + 8;
  *out++ = 0x78;
  *out++ = 0x01;
  std::size_t left_in_block = 0, raw_left = raw;
  std::uint32_t adler = 1;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* px = bgra + std::size_t(y) * width * 4;
    line[0] = 0;
    for (std::uint32_t x = 0; x < width; ++x, px += 4) {
      line[1 + x * 3] = px[2];
      line[2 + x * 3] = px[1];
      line[3 + x * 3] = px[0];
    }
    adler = control_adler32(adler, line, row);
    for (std::size_t done = 0; done < row;) {
      if (left_in_block == 0) {
        left_in_block = raw_left < kBlock ? raw_left : kBlock;
        raw_left -= left_in_block;
        const auto len = std::uint16_t(left_in_block);
        out[0] = raw_left == 0 ? 1 : 0;
        out[1] = std::uint8_t(len);
        out[2] = std::uint8_t(len >> 8);
        out[3] = std::uint8_t(~len);
        out[4] = std::uint8_t(~len >> 8);
        out += 5;
      }
      std::size_t n = row - done < left_in_block ? row - done : left_in_block;
      std::memcpy(out, line + done, n);
      out += n;
      done += n;
      left_in_block -= n;
    }
  }
  std::free(line);
  put_be32(out, adler);
  std::uint8_t* iend = close_chunk(idat, "IDAT", std::uint32_t(zlib));
  iend = close_chunk(iend, "IEND", 0);
  if (size) *size = std::size_t(iend - file);
  return file;
}

}  // namespace tarn::native
