// The game as LAN play sees it: its front end, the injector's Return key,
// the campaign snapshot, the net session view, and the game's own calls
// that host a captured campaign.
#include "lan_game.hpp"

#include "net_session.hpp"
#include "tarn/native/continue_menu.h"
#include "tarn/native/dinput.h"
#include "tarn/native/guest_calls.h"
#include "tarn/native/guest_memory.h"

namespace tarn::lan {
namespace {

using namespace native::game_calls;

// Offsets from Brum2.exe's mapped base of what hosting calls and stores,
// and the virtual slots (byte offsets into the vtable) it calls.
// clang-format off
#define TARN_HOSTED_SAVE_PLACES(X) \
  X(kSessionObject, 0x8FED0)       \
  X(kOfferSave, 0x208260)          \
  X(kNameGame, 0x208330)           \
  X(kLobbyObject, 0x20C7E0)        \
  X(kLobbyOpen, 0x20B9B0)          \
  X(kSaveObject, 0x6DCE0)          \
  X(kHostedFlag, 0x30B70D)         \
  X(kApplySave, 0xD17E0)
// clang-format on
#define TARN_HOSTED_SAVE_PLACE(name, value) constexpr std::uint32_t name = value;
TARN_HOSTED_SAVE_PLACES(TARN_HOSTED_SAVE_PLACE)
#undef TARN_HOSTED_SAVE_PLACE
constexpr std::uint32_t kSessionSetSlot = 0x18 / 4, kSessionStartSlot = 0x20 / 4;
constexpr std::uint32_t kSaveLoadSlot = 0x20C / 4, kSaveSettleSlot = 0x280 / 4, kSaveModeSlot = 0x268 / 4;
constexpr char kHostedText[] = "LAN game in progress";

constexpr char kKey[] = "Return";
constexpr char kSource[] = "lan";

class LiveGame final : public LanGame {
 public:
  std::string active_menu(const VexmCpu& cpu) override { return retail::FrontEnd::active_menu(cpu); }
  std::uint32_t active_menu_object(const VexmCpu& cpu) override {
    return retail::FrontEnd::active_menu_object(cpu);
  }
  bool queue_command(const VexmCpu& cpu, std::string_view command) override {
    return retail::FrontEnd::queue_command(cpu, command);
  }
  bool focus(const VexmCpu& cpu, std::string_view item) override { return retail::FrontEnd::focus(cpu, item); }
  bool focus_popup_option(const VexmCpu& cpu, std::string_view option) override {
    return retail::FrontEnd::focus_popup_option(cpu, option);
  }
  bool press_return(double now, char* why, std::size_t size) override {
    return native::dinput_inject_press(kKey, now, 0, kSource, why, static_cast<std::uint32_t>(size)) == 1;
  }
  void refresh_main_menu(const VexmCpu& cpu, std::uint32_t menu) override {
    VexmCpu copy = cpu;
    native::main_menu_refresh(&copy, menu);
  }

  bool capture(const VexmCpu& cpu, save::CampaignSnapshot& snapshot) override { return snapshot.capture(cpu); }
  InstallResult install(const VexmCpu& cpu, const save::CampaignSnapshot& snapshot, std::uint8_t* mode) override {
    return install_hosted_campaign(cpu, snapshot.ready() ? snapshot.buffer() : 0, mode);
  }

  std::uint32_t session_players(const VexmCpu& cpu) override { return retail::NetSession(cpu).player_count(); }
  bool all_ready(const VexmCpu& cpu, std::uint32_t expected) override {
    return retail::NetSession(cpu).all_ready(expected);
  }
  bool local_player_ready(const VexmCpu& cpu) override { return retail::NetSession(cpu).local_player_ready(); }
  bool game_started(const VexmCpu& cpu) override { return retail::NetSession(cpu).game_started(); }
  std::uint32_t joinable_listed_games(const VexmCpu& cpu) override {
    return retail::NetSession(cpu).joinable_listed_games();
  }
  void reset_host_info(const VexmCpu& cpu) override { retail::NetSession(cpu).reset_host_info(); }
};

}  // namespace

LanGame& live_game() {
  static LiveGame game;
  return game;
}

InstallResult install_hosted_campaign(const VexmCpu& cpu, std::uint32_t snapshot, std::uint8_t* mode) {
  retail::NetSession session(cpu);
  if (!session.online()) return InstallResult::offline;
  guest::GuestText text(kHostedText);
  if (!text.address()) return InstallResult::no_memory;
  std::uint32_t image = session.image;
  // Nothing is called whose code is not there; the calls are the game's
  // own and run in its order, so a missing one ends the install there.
  auto fixed = [image](std::uint32_t offset) { return code_at(image + offset) ? image + offset : 0; };
  for (std::uint32_t offset : {kSessionObject, kOfferSave, kNameGame, kLobbyObject, kLobbyOpen, kSaveObject, kApplySave})
    if (!fixed(offset)) return InstallResult::incomplete;
  std::uint32_t hosting = call_getter(cpu, image + kSessionObject);
  std::uint32_t set = method(hosting, kSessionSetSlot), start = method(hosting, kSessionStartSlot);
  if (!set || !start) return InstallResult::incomplete;
  call_method(cpu, hosting, set, {3});
  call_method(cpu, session.manager, image + kOfferSave, {snapshot, 0});
  call_method(cpu, session.manager, image + kNameGame, {text.address()});
  std::uint32_t lobby = call_getter(cpu, image + kLobbyObject);
  call_method(cpu, lobby, image + kLobbyOpen, {1});
  std::uint32_t save = call_getter(cpu, image + kSaveObject);
  std::uint32_t load = method(save, kSaveLoadSlot), settle = method(save, kSaveSettleSlot);
  std::uint32_t mode_of = method(save, kSaveModeSlot);
  if (!load || !settle || !mode_of) return InstallResult::incomplete;
  call_method(cpu, save, load, {snapshot, 3});
  call_method(cpu, save, settle, {0});
  const std::uint8_t hosted = 1;
  if (guest_memory_is_writable(image + kHostedFlag, 1)) guest_write_bytes(image + kHostedFlag, &hosted, 1);
  call_getter(cpu, image + kApplySave);
  *mode = static_cast<std::uint8_t>(call_method(cpu, save, mode_of, {}));
  session.set_game_mode(*mode);
  call_method(cpu, hosting, start, {1});
  return InstallResult::installed;
}

}  // namespace tarn::lan
