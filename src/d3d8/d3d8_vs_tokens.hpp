// vs.1.1 declaration and function tokens as the public headers encode
// them, for the shaders the self-tests and tests build.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace tarn::d3d8::vs_tokens {

enum : std::uint32_t {
  kTemp = 0,
  kInput = 1,
  kConst = 2,
  kAddr = 3,
  kRastOut = 4,
  kAttrOut = 5,
  kTexOut = 6,
  kIdentity = 0xE4,  // .xyzw
  kEnd = 0xFFFFFFFF,
  kVersion = 0xFFFE0101,
};

constexpr std::uint32_t stream(std::uint32_t n) { return 0x20000000u | n; }
constexpr std::uint32_t reg(std::uint32_t r, std::uint32_t type) { return 0x40000000u | type << 16 | r; }
constexpr std::uint32_t skip(std::uint32_t dwords) { return 0x50000000u | dwords << 16; }
constexpr std::uint32_t kind(std::uint32_t type) { return (type & 7) << 28 | (type & 0x18) << 8; }
constexpr std::uint32_t dst(std::uint32_t type, std::uint32_t n, std::uint32_t mask = 0xF) {
  return 0x80000000u | kind(type) | mask << 16 | n;
}
constexpr std::uint32_t src(std::uint32_t type, std::uint32_t n, std::uint32_t swizzle = kIdentity, bool negate = false,
                            bool relative = false) {
  return 0x80000000u | kind(type) | swizzle << 16 | (negate ? 1u << 24 : 0u) | (relative ? 1u << 13 : 0u) | n;
}
// The same component in all four selectors.
constexpr std::uint32_t replicate(std::uint32_t c) { return c | c << 2 | c << 4 | c << 6; }

// A function: the version token, the instructions, the end token.
inline std::vector<std::uint32_t> function(std::initializer_list<std::initializer_list<std::uint32_t>> code) {
  std::vector<std::uint32_t> out = {kVersion};
  for (auto in : code) out.insert(out.end(), in.begin(), in.end());
  out.push_back(0x0000FFFF);
  return out;
}

}  // namespace tarn::d3d8::vs_tokens
