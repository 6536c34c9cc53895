// The game's front end as host code drives it: in this build, handing a line
// to the game's console. Only the thread that holds the guest lock calls it.
#pragma once

#include <cstdint>
#include <string_view>

#include "vexmill/cpu.h"

namespace tarn::guest {

// One NUL-terminated string in the guest heap for the length of a call;
// address 0 when the heap could not serve it.
class GuestText {
 public:
  explicit GuestText(std::string_view text);
  ~GuestText();
  GuestText(GuestText&& other) noexcept : address_(other.address_) { other.address_ = 0; }
  GuestText& operator=(GuestText&&) = delete;
  GuestText(const GuestText&) = delete;
  GuestText& operator=(const GuestText&) = delete;
  std::uint32_t address() const { return address_; }

 private:
  std::uint32_t address_ = 0;
};

}  // namespace tarn::guest

namespace tarn::retail {

struct FrontEnd {
  // True when the game's console accepted the command for its next safe
  // point; false without the game, its console or guest heap room.
  static bool queue_command(const VexmCpu& cpu, std::string_view command);
};

}  // namespace tarn::retail
