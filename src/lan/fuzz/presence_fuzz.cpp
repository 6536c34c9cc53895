// Presence datagrams from anywhere on the LAN: decode reads only inside the
// input, and every datagram it accepts encodes back to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "tarn/lan/presence.h"
#include "ziz_fuzz/harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ziz::fuzz::Input input(data, size);
  std::optional<tarn::net::presence::Message> m = tarn::net::presence::decode(input);
  if (!m) return 0;
  std::vector<std::uint8_t> again = tarn::net::presence::encode(*m);
  ziz::fuzz::check(again.size() == size && std::equal(again.begin(), again.end(), data),
                   "an accepted datagram encodes back to itself",
                   ziz::fuzz::printable({reinterpret_cast<const char*>(data), size}));
  ziz::fuzz::check(size <= tarn::net::presence::kDatagramMax, "no accepted datagram is longer than 49 bytes");
  return 0;
}
