// libFuzzer target over registry.txt: whatever loads saves, the saved text
// loads back to the same values, and saving those again writes the same text.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "registry_file.hpp"
#include "ziz_fuzz/harness.hpp"

namespace {

using tarn::native::RegValue;

std::deque<RegValue> load(const std::string& text) {
  std::deque<RegValue> values;
  // The string is read in place, so the const_cast holds only while the mode stays "r", and the
  // stream must be closed before text goes away.
  std::FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  if (!f) std::abort();
  tarn::native::registry_file_read(f, &values);
  std::fclose(f);
  return values;
}

std::string save(const std::deque<RegValue>& values) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* f = open_memstream(&buffer, &size);
  if (!f) std::abort();
  ziz::fuzz::check(tarn::native::registry_file_write(f, values), "a loaded registry saves");
  // open_memstream settles buffer and size only at a flush or close, so the close has to come
  // before the string is built; the buffer then belongs to this function, which frees it.
  std::fclose(f);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

bool same(const RegValue& a, const RegValue& b) {
  // The lengths are compared before memcmp relies on a.len. Bytes past len, or after the NUL of
  // path or name, do not count as a difference.
  return a.used == b.used && std::strcmp(a.path, b.path) == 0 && std::strcmp(a.name, b.name) == 0 &&
         a.type == b.type && a.len == b.len && std::memcmp(a.data, b.data, a.len) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;  // fmemopen refuses an empty buffer
  std::deque<RegValue> first = load(std::string(reinterpret_cast<const char*>(data), size));
  std::string saved = save(first);
  std::deque<RegValue> again = load(saved);
  // Equal counts are what make again[i] a valid index in the loop below.
  ziz::fuzz::check(again.size() == first.size(), "the saved registry loads back every value", saved);
  for (std::size_t i = 0; i < first.size(); ++i) {
    ziz::fuzz::check(same(first[i], again[i]), "the saved registry loads back equal values", saved);
  }
  // Comparing the text as well catches a writer whose output depends on bytes that same() skips.
  ziz::fuzz::check(save(again) == saved, "saving the reloaded registry writes the same text", saved);
  return 0;
}
