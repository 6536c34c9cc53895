// Seeded mutants of the golden datagrams, 0 to 1500 bytes long: decode
// never reads out of bounds (this test is built with address and undefined
// behaviour sanitizers), and whatever it accepts encodes back to itself.
#include <gtest/gtest.h>

#include <random>

#include "presence_goldens.hpp"

namespace {

using namespace tarn::net::presence;
using Bytes = std::vector<std::uint8_t>;

Bytes mutate(std::mt19937& rng, const Bytes& seed) {
  Bytes b = seed;
  auto pick = [&rng](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n)(rng); };
  switch (pick(4)) {
    case 0:  // a random length, random bytes past the seed
      b.resize(pick(1500));
      for (std::size_t i = seed.size(); i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(rng());
      break;
    case 1:  // a few bytes flipped
      for (std::size_t k = pick(3) + 1; k > 0; --k) b[pick(b.size() - 1)] ^= static_cast<std::uint8_t>(1u << pick(7));
      break;
    case 2:  // a field set to an edge value
      b[pick(b.size() - 1)] = static_cast<std::uint8_t>(std::array{0, 1, 2, 3, 4, 31, 32, 33, 0x80, 0xBF, 255}[pick(10)]);
      break;
    case 3:  // cut short
      b.resize(pick(b.size()));
      break;
    default:  // the name length alone rewritten
      if (b.size() > 16) b[16] = static_cast<std::uint8_t>(pick(40));
      break;
  }
  return b;
}

TEST(PresenceMutation, AcceptedMutantsReencodeToThemselves) {
  const Bytes seeds[] = {ziz::lan::kAnnounceBytes, ziz::lan::kJoinBytes, ziz::lan::kRendezvousBytes};
  std::mt19937 rng(51);
  int accepted = 0;
  for (int i = 0; i < 100000; ++i) {
    Bytes b = mutate(rng, seeds[i % 3]);
    std::optional<Message> m = decode(b);
    if (!m) continue;
    ++accepted;
    ASSERT_EQ(encode(*m), b) << "mutant " << i;
    ASSERT_LE(b.size(), kDatagramMax);
  }
  // The mutants must reach the accepting paths too.
  EXPECT_GT(accepted, 1000);
}

}  // namespace
