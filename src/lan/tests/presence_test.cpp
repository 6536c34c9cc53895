// The presence datagram format: golden bytes, every truncation and trailing
// byte, the checked fields, and the cut of long names.
#include <gtest/gtest.h>

#include <string>

#include "presence_goldens.hpp"

namespace {

using namespace tarn::net::presence;
using Bytes = std::vector<std::uint8_t>;

// The kind is only the label in a failure trace; message and bytes are the two forms of one
// datagram.
struct Golden {
  const char* kind;
  Message message;
  Bytes bytes;
};

std::vector<Golden> goldens() {
  return {{"announce", ziz::lan::golden_announce(), ziz::lan::kAnnounceBytes},
          {"join request", ziz::lan::golden_join(), ziz::lan::kJoinBytes},
          {"rendezvous", ziz::lan::golden_rendezvous(), ziz::lan::kRendezvousBytes}};
}

TEST(Presence, GoldensEncodeByteExactAndDecodeBack) {
  for (const Golden& g : goldens()) {
    SCOPED_TRACE(g.kind);
    // Both directions are held to the stored bytes, so an encoder and decoder that share a mistake
    // cannot agree their way past the test.
    EXPECT_EQ(encode(g.message), g.bytes);
    std::optional<Message> back = decode(g.bytes);
    // Stops the test here on an empty result, because the next line dereferences it.
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, g.message);
  }
  // An announce spends 17 bytes up to and including the length at byte 16, so 20 bytes carry a
  // 3-byte name.
  EXPECT_EQ(ziz::lan::kAnnounceBytes.size(), 20u);
  EXPECT_EQ(ziz::lan::kJoinBytes.size(), 22u);
  EXPECT_EQ(ziz::lan::kRendezvousBytes.size(), 26u);
}

TEST(Presence, EveryTruncationAndEveryTrailingByteIsRefused) {
  for (const Golden& g : goldens()) {
    SCOPED_TRACE(g.kind);
    for (std::size_t n = 0; n < g.bytes.size(); ++n) {
      EXPECT_FALSE(decode(std::span(g.bytes.data(), n)).has_value()) << n << " bytes";
    }
    Bytes longer = g.bytes;
    longer.push_back(0);
    EXPECT_FALSE(decode(longer).has_value());
  }
}

TEST(Presence, CheckedFieldsRefuseAndUncheckedOnesAreKept) {
  // Each row overwrites one byte of a golden datagram at offset. The base decodes as it stands, so
  // a refusal comes from that byte alone.
  struct Case {
    const char* name;
    Bytes base;
    std::size_t offset;
    std::uint8_t value;
    bool accepted;
  } cases[] = {
      {"magic", ziz::lan::kAnnounceBytes, 3, 'M', false},
      {"version 0", ziz::lan::kAnnounceBytes, 4, 0, false},
      {"version 2", ziz::lan::kAnnounceBytes, 4, 2, false},
      {"kind 0", ziz::lan::kAnnounceBytes, 5, 0, false},
      {"kind 4", ziz::lan::kAnnounceBytes, 5, 4, false},
      {"phase 0", ziz::lan::kAnnounceBytes, 14, 0, false},
      {"phase 1", ziz::lan::kAnnounceBytes, 14, 1, true},
      {"phase 3", ziz::lan::kAnnounceBytes, 14, 3, true},
      {"phase 4", ziz::lan::kAnnounceBytes, 14, 4, false},
      {"players 255", ziz::lan::kAnnounceBytes, 15, 255, true},
      {"name length past the end", ziz::lan::kAnnounceBytes, 16, 4, false},
      {"name length shorter than the bytes", ziz::lan::kAnnounceBytes, 16, 2, false},
      {"side 255", ziz::lan::kRendezvousBytes, 18, 255, true},
      {"heard 0", ziz::lan::kRendezvousBytes, 25, 0, true},
      {"heard 2", ziz::lan::kRendezvousBytes, 25, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = c.base;
    b[c.offset] = c.value;
    std::optional<Message> m = decode(b);
    ASSERT_EQ(m.has_value(), c.accepted);
    if (c.accepted) {
      // Encoding again must give the altered byte back, so an accepted odd value such as 255
      // players is kept, not clamped.
      EXPECT_EQ(encode(*m), b);
    }
  }
  // A length of 33 is refused even with 33 name bytes present.
  Message m = ziz::lan::golden_announce();
  Bytes b = encode(m);
  // Cuts the golden name and leaves the 17 bytes through the length. With 33 name bytes the length
  // matches the 50 bytes present, so only the limit on names can refuse it.
  b.resize(17);
  b[16] = 33;
  b.insert(b.end(), 33, 'n');
  EXPECT_FALSE(decode(b).has_value());
  // Length 32 and one byte fewer give 17 + 32 = 49 bytes, which decode: the limit of 32 is
  // inclusive.
  b[16] = 32;
  b.pop_back();
  EXPECT_TRUE(decode(b).has_value());
}

TEST(Presence, LongNamesAreCutWithoutSplittingACharacter) {
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    const char* name;
    std::string sent;
    // Name bytes expected to remain. With 31 letters the two-byte character fills bytes 31 and 32,
    // so a cut at 32 would split it and 31 remain; with 30 letters it ends at byte 31 and all 32
    // stay. In the last row, backing up over continuation bytes reaches the first letter, which
    // leaves 0.
    std::size_t length;
  } cases[] = {
      {"empty", "", 0},
      {"32 ASCII bytes whole", std::string(32, 'a'), 32},
      {"40 ASCII bytes", std::string(40, 'a'), 32},
      {"a character across bytes 31 and 32", std::string(31, 'a') + e_acute + "zz", 31},
      {"a character ending at byte 31", std::string(30, 'a') + e_acute + "zz", 32},
      {"a four-byte character at byte 30", std::string(30, 'a') + "\xF0\x9F\x98\x80", 30},
      {"continuation bytes only after the first", "a" + std::string(40, '\x80'), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = encode({1, Announce{kPhaseLobby, 0, c.sent}});
    // The size is settled first so that reading byte 16 below stays in range.
    ASSERT_EQ(b.size(), 17 + c.length);
    EXPECT_EQ(b[16], c.length);
    std::optional<Message> m = decode(b);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(std::get<Announce>(m->body).name, c.sent.substr(0, c.length));
  }
}

// Only 1 to 3 have names; 0 and 4, the values on either side, fall back to the same text.
TEST(Presence, PhaseNames) {
  EXPECT_STREQ(phase_name(1), "playing");
  EXPECT_STREQ(phase_name(2), "lobby");
  EXPECT_STREQ(phase_name(3), "network game");
  EXPECT_STREQ(phase_name(0), "unknown");
  EXPECT_STREQ(phase_name(4), "unknown");
}

}  // namespace
