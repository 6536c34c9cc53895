// The presence datagrams the tests start from, one of each kind.
#pragma once

#include <cstdint>
#include <vector>

#include "tarn/lan/presence.h"

namespace ziz::lan {

// The eight bytes all differ and count up from 1 when written low byte first, so a wrong byte
// order or a shifted field shows in the comparison.
inline constexpr std::uint64_t kSender = 0x0807060504030201ull;

inline tarn::net::presence::Message golden_announce() { return {kSender, tarn::net::presence::Announce{2, 3, "abc"}}; }
inline tarn::net::presence::Message golden_join() {
  return {kSender, tarn::net::presence::JoinRequest{0x1122334455667788ull}};
}
inline tarn::net::presence::Message golden_rendezvous() {
  return {kSender, tarn::net::presence::Rendezvous{0xA1B2C3D4u, 1, {{10, 77, 0, 1}, 5166}, true}};
}

// The name length is at offset 16, which the mutation test rewrites by index; a change of layout
// must update both.
inline const std::vector<std::uint8_t> kAnnounceBytes = {'T', 'N', 'L', 'N', 1, 1, 1, 2, 3, 4, 5, 6, 7, 8, 2, 3, 3, 'a',
                                                         'b', 'c'};
inline const std::vector<std::uint8_t> kJoinBytes = {'T', 'N',  'L',  'N',  1,    2,    1,    2,    3,    4,   5,
                                                     6,   7,    8,    0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
// Numbers go low byte first, so port 5166, or 0x142E, is 0x2E, 0x14, while the address keeps its
// written order.
inline const std::vector<std::uint8_t> kRendezvousBytes = {'T', 'N',  'L',  'N',  1,    3,  1,  2, 3,
                                                           4,   5,    6,    7,    8,    0xD4, 0xC3, 0xB2, 0xA1,
                                                           1,   10,   77,   0,    1,    0x2E, 0x14, 1};

}  // namespace ziz::lan
