// The game's front end as host code drives it, by calling the game's own
// code: the active menu, console commands, the focus, popup options and the
// campaign snapshot. Only the thread that holds the guest lock calls these;
// each guest call runs on a fresh copy of the caller's CPU record.
#pragma once

#include <cstdint>
#include <string>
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

// Every call answers false, 0 or empty without Brum2.exe, when a getter or
// method it needs is 0 or its code is not mapped, or when the guest heap
// has no room for a string.
struct FrontEnd {
  // The menu object the front end shows, 0 for none.
  static std::uint32_t active_menu_object(const VexmCpu& cpu);
  // Its name as stored (at most 64 bytes); empty for none.
  static std::string active_menu(const VexmCpu& cpu);
  // True when the game's console accepted the command for its next safe
  // point.
  static bool queue_command(const VexmCpu& cpu, std::string_view command);
  // True when the active menu has an item of that name and was told to
  // focus it.
  static bool focus(const VexmCpu& cpu, std::string_view item);
  // True when a popup is up with an option of exactly that text and the
  // game accepted the choice.
  static bool focus_popup_option(const VexmCpu& cpu, std::string_view option);
};

}  // namespace tarn::retail

namespace tarn::save {

// The running campaign serialised by the game's own save code into a guest
// buffer this object owns: the autosave payload.
class CampaignSnapshot {
 public:
  // The buffer: the payload, then the game's write position and two
  // fields it expects cleared.
  static constexpr std::uint32_t kBufferSize = 195704;
  static constexpr std::uint32_t kPayloadSize = 0x2FC00;

  CampaignSnapshot() = default;
  ~CampaignSnapshot();
  CampaignSnapshot(const CampaignSnapshot&) = delete;
  CampaignSnapshot& operator=(const CampaignSnapshot&) = delete;

  // Allocates the buffer on first use and reuses it after; ready() tells
  // whether this capture succeeded.
  bool capture(const VexmCpu& cpu);
  std::uint32_t buffer() const { return buffer_; }
  bool ready() const { return ready_; }

 private:
  std::uint32_t buffer_ = 0;
  bool ready_ = false;
};

}  // namespace tarn::save

namespace tarn::native {

// The same snapshot behind a plain function interface; the one user keeps
// it for the whole run.
using CampaignSnapshot = tarn::save::CampaignSnapshot;
CampaignSnapshot* campaign_snapshot_create();
// False for a null snapshot or CPU.
bool campaign_snapshot_capture(CampaignSnapshot* snapshot, const VexmCpu* cpu);
// The buffer after a successful capture; else 0, also for null.
std::uint32_t campaign_snapshot_address(const CampaignSnapshot* snapshot);

}  // namespace tarn::native
