// libFuzzer entry over the in-memory archive reader: list the central
// directory under tight limits, then verify every entry's data.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zip_internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace zd = pellum::zip::detail;
  zd::SpanArchive archive(std::span<const unsigned char>(data, size));
  pellum::zip::ExtractionLimits limits{
      .max_compressed = 1 << 20, .max_expanded = 8 << 20, .max_entry_expanded = 4 << 20, .max_entries = 256};
  zd::Budget budget;
  std::vector<zd::Entry> list;
  std::string error;
  if (!zd::entries(archive, list, limits, budget, error)) return 0;
  for (const zd::Entry& e : list) {
    std::size_t seen = 0;
    zd::stream_entry(
        archive, e,
        [&](std::span<const unsigned char> piece) {
          seen += piece.size();
          return seen <= e.expanded_size;
        },
        error);
  }
  return 0;
}
