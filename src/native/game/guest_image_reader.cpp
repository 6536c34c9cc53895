// Typed reads of the game's image and its string pools, over any view: the
// menu, hero and entity readers stand on these.
#include <algorithm>

#include "tarn/native/guest_view.h"

namespace tarn::native {
namespace {

// Strings come in chunks so that one costs a page check per chunk.
constexpr std::size_t kChunk = 16;

constexpr std::uint32_t kIdIndex = 0xFFFFFF;

// Pool 0: static, inside the image.
constexpr std::uint32_t kPool0Index = 0x60A824, kPool0Count = 8192;
constexpr std::uint32_t kPool0Text = 0x612828, kPool0TextSize = 0x14400;
// Pool 2: a heap block behind a pointer in the image.
constexpr std::uint32_t kPool2Block = 0x60A81C, kPool2Count = 1024;
constexpr std::uint32_t kPool2Index = 4, kPool2Text = 0x1008, kPool2TextSize = 0x1C00;

}  // namespace

bool GuestImageReader::fail(std::uint32_t address) {
  failed_address = address;
  return false;
}

bool GuestImageReader::bytes(std::uint32_t address, void* destination, std::size_t length) {
  return view_.read(address, destination, length) || fail(address);
}

bool GuestImageReader::u32(std::uint32_t address, std::uint32_t* out) {
  std::uint32_t value = 0;
  if (!bytes(address, &value, sizeof value)) return false;
  *out = value;
  return true;
}

bool GuestImageReader::c_string(std::uint32_t address, std::size_t max_length, std::string* out) {
  out->clear();
  std::uint64_t end = std::uint64_t{address} + max_length;
  char chunk[kChunk];
  for (std::uint64_t at = address; at < end && at < 0x100000000ull;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, end - at));
    auto here = static_cast<std::uint32_t>(at);
    // Only the chunk that runs into an unreadable page goes byte by byte,
    // up to the byte that cannot be read.
    if (!view_.read(here, chunk, n)) {
      for (std::size_t i = 0; i < n; ++i) {
        if (!view_.read(here + static_cast<std::uint32_t>(i), chunk + i, 1)) {
          out->clear();
          return fail(here + static_cast<std::uint32_t>(i));
        }
        if (chunk[i] == '\0') return true;
        *out += chunk[i];
      }
    } else {
      const char* nul = std::find(chunk, chunk + n, '\0');
      out->append(chunk, static_cast<std::size_t>(nul - chunk));
      if (nul != chunk + n) return true;
    }
    at += n;
  }
  out->clear();
  return fail(address);
}

bool GuestImageReader::pool0_string(std::uint32_t id, std::string* out) {
  out->clear();
  std::uint32_t index = id & kIdIndex;
  if (id == 0 || index >= kPool0Count) return true;
  std::uint32_t offset = 0;
  if (!u32(image_ + kPool0Index + 4 * index, &offset)) return false;
  if (offset >= kPool0TextSize) return true;
  return c_string(image_ + kPool0Text + offset, kPool0TextSize - offset, out);
}

bool GuestImageReader::pool2_string(std::uint32_t id, std::string* out) {
  out->clear();
  if (id == 0) return true;
  std::uint32_t block = 0;
  if (!u32(image_ + kPool2Block, &block)) return false;
  std::uint32_t index = id & kIdIndex;
  std::uint32_t index_at = block + kPool2Index + 4 * index;
  if (block == 0 || index >= kPool2Count) return fail(index_at);
  std::uint32_t offset = 0;
  if (!u32(index_at, &offset)) return false;
  if (offset >= kPool2TextSize) return fail(index_at);
  std::string stored;
  if (!c_string(block + kPool2Text + offset, kPool2TextSize - offset, &stored)) return false;
  *out = latin1_to_utf8(stored);
  return true;
}

std::string latin1_to_utf8(const std::string& text) {
  auto high = static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }));
  if (high == 0) return text;
  std::string out(text.size() + high, '\0');
  std::size_t at = 0;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out[at++] = c;
    } else {
      out[at++] = static_cast<char>(0xC0 | (b >> 6));
      out[at++] = static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

}  // namespace tarn::native
