// A fake of what LAN play reads of the game and does to it: the active
// menu, the menus' items and the popup are fields; a Return on a focused
// item opens the menu the item leads to. Every action is appended to calls
// as one short line ("command openmenu online", "focus text_ready",
// "return", "capture", "install", "refresh 0x00001000", "host-info").
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lan_game.hpp"

namespace ziz::lan {

class FakeGame final : public tarn::lan::LanGame {
 public:
  std::string menu;
  std::uint32_t menu_object = 0x1000;
  // Per menu, its items and the menu a Return on each opens (empty: stays).
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> menus;
  bool popup_offers_exit = false;
  bool console_accepts = true;
  bool capture_succeeds = true;
  tarn::lan::InstallResult install_result = tarn::lan::InstallResult::installed;
  std::uint8_t mode = 7;
  bool return_delivered = true;
  std::uint32_t players = 0;
  bool everyone_ready = false;
  bool local_ready = false;
  bool started = false;
  std::uint32_t listed = 0;
  // Run after every accepted command and every delivered Return on an
  // item, as the game would act on them.
  std::function<void(FakeGame&, const std::string&)> on_command;
  std::function<void(FakeGame&, const std::string&)> on_press;
  std::vector<std::string> calls;

  std::string active_menu(const VexmCpu&) override { return menu; }
  std::uint32_t active_menu_object(const VexmCpu&) override { return menu.empty() ? 0 : menu_object; }
  bool queue_command(const VexmCpu&, std::string_view command) override {
    calls.push_back("command " + std::string(command));
    if (console_accepts && on_command) on_command(*this, std::string(command));
    return console_accepts;
  }
  bool focus(const VexmCpu&, std::string_view item) override {
    calls.push_back("focus " + std::string(item));
    auto m = menus.find(menu);
    bool found = m != menus.end() && m->second.find(item) != m->second.end();
    focused = found ? std::string(item) : std::string();
    return found;
  }
  bool focus_popup_option(const VexmCpu&, std::string_view option) override {
    return popup_offers_exit && option == "mainMenuExit()";
  }
  bool press_return(double, char* why, std::size_t size) override {
    calls.push_back("return");
    if (!return_delivered) {
      std::snprintf(why, size, "all 8 injection slots are held");
      return false;
    }
    if (!focused.empty()) {
      std::string item = focused;
      const std::string& next = menus[menu][item];
      if (!next.empty()) menu = next;
      if (on_press) on_press(*this, item);
    }
    return true;
  }
  void refresh_main_menu(const VexmCpu&, std::uint32_t object) override {
    char line[32];
    std::snprintf(line, sizeof line, "refresh 0x%08x", object);
    calls.push_back(line);
  }
  bool capture(const VexmCpu&, tarn::save::CampaignSnapshot&) override {
    calls.push_back("capture");
    return capture_succeeds;
  }
  tarn::lan::InstallResult install(const VexmCpu&, const tarn::save::CampaignSnapshot&, std::uint8_t* m) override {
    calls.push_back("install");
    *m = mode;
    return install_result;
  }
  std::uint32_t session_players(const VexmCpu&) override { return players; }
  bool all_ready(const VexmCpu&, std::uint32_t expected) override { return players >= expected && everyone_ready; }
  bool local_player_ready(const VexmCpu&) override { return local_ready; }
  bool game_started(const VexmCpu&) override { return started; }
  std::uint32_t joinable_listed_games(const VexmCpu&) override { return listed; }
  void reset_host_info(const VexmCpu&) override { calls.push_back("host-info"); }

  std::string focused;

  // The calls since the last take.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }
};

}  // namespace ziz::lan
