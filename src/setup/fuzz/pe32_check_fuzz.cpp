// libFuzzer target over the PE header test: every file gets exactly one of
// its sentences or none, and none only when the file is an i386 PE32 image
// by the header fields the test reads.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "tarn/setup/install.h"
#include "ziz_fuzz/harness.hpp"

namespace {

const char* const kSentences[] = {
    "Executable is too small for a DOS header.", "Executable has no DOS signature.",
    "Executable has no PE header.",             "Executable has no PE signature.",
    "Executable is not an x86 PE image.",       "Executable has an incomplete PE32 header.",
    "Executable is not a PE32 image.",
};

std::uint32_t u16(const std::uint8_t* p) { return p[0] | p[1] << 8; }
std::uint32_t u32(const std::uint8_t* p) { return u16(p) | u16(p + 2) << 16; }

bool is_pe32(const std::uint8_t* d, std::size_t n) {
  if (n < 64 || d[0] != 'M' || d[1] != 'Z') return false;
  const std::uint64_t e = u32(d + 0x3C);
  if (e + 24 > n || u32(d + e) != 0x00004550 || u16(d + e + 4) != 0x014C) return false;
  const std::uint64_t optional = u16(d + e + 20);
  return optional >= 2 && e + 24 + optional <= n && u16(d + e + 24) == 0x010B;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = ziz::fuzz::write_scratch("Brum2.exe", {data, size});
  char error[160];
  const int ok = tarn::native::pe32_validate_file(path.c_str(), error, sizeof error);
  ziz::fuzz::check(ok == (error[0] == 0), "the answer and the sentence agree", error);
  ziz::fuzz::check(ok == is_pe32(data, size), "an image is accepted exactly when its header fields say PE32 i386");
  bool known = ok;
  for (const char* s : kSentences) known = known || std::strcmp(error, s) == 0;
  ziz::fuzz::check(known, "the refusal is one of the test's sentences", error);
  return 0;
}
