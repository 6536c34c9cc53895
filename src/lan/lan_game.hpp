// What LAN play reads of the game and does to it: the front end the lobby
// scripts drive, the Return key they press, the campaign they host and the
// net session they watch. The live one calls the game's own code; tests
// give a fake. Guest thread only, under the guest lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tarn/native/front_end.h"
#include "vexmill/cpu.h"

namespace tarn::lan {

// How making the captured campaign the hosted save went.
enum class InstallResult { installed, offline, no_memory, incomplete };

class LanGame {
 public:
  virtual ~LanGame() = default;

  // The active menu's name, empty for none.
  virtual std::string active_menu(const VexmCpu& cpu) = 0;
  virtual std::uint32_t active_menu_object(const VexmCpu& cpu) = 0;
  virtual bool queue_command(const VexmCpu& cpu, std::string_view command) = 0;
  virtual bool focus(const VexmCpu& cpu, std::string_view item) = 0;
  virtual bool focus_popup_option(const VexmCpu& cpu, std::string_view option) = 0;
  // One Return press; false with the injector's reason in why.
  virtual bool press_return(double now, char* why, std::size_t size) = 0;
  // Rebuilds the main menu (menu) so that it reads the LAN row again.
  virtual void refresh_main_menu(const VexmCpu& cpu, std::uint32_t menu) = 0;

  virtual bool capture(const VexmCpu& cpu, save::CampaignSnapshot& snapshot) = 0;
  // On installed, *mode is the hosted game's mode byte.
  virtual InstallResult install(const VexmCpu& cpu, const save::CampaignSnapshot& snapshot, std::uint8_t* mode) = 0;

  virtual std::uint32_t session_players(const VexmCpu& cpu) = 0;
  virtual bool all_ready(const VexmCpu& cpu, std::uint32_t expected) = 0;
  virtual bool local_player_ready(const VexmCpu& cpu) = 0;
  virtual bool game_started(const VexmCpu& cpu) = 0;
  virtual std::uint32_t joinable_listed_games(const VexmCpu& cpu) = 0;
  virtual void reset_host_info(const VexmCpu& cpu) = 0;
};

// The game itself, one for the process.
LanGame& live_game();

// The game's own calls that make the captured campaign (a buffer of the
// game's serialised campaign) the save the host offers, in their order;
// the text they name the game with is allocated before the first, so a
// guest heap without room changes nothing. incomplete: a function or
// object it needs is not there, and it stopped before calling it.
InstallResult install_hosted_campaign(const VexmCpu& cpu, std::uint32_t snapshot, std::uint8_t* mode);

}  // namespace tarn::lan
