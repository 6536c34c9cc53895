// Two corrections of the game's front end that leave its own code in
// charge: Back on a focused item of a menu that keeps the base Start
// handler leaves the menu, and the world map shows one Back footer.
#pragma once

#include <cstdint>
#include <optional>

#include "tarn/native/menu_snapshot.h"

namespace tarn::native {

// What the Start rule asks of one call, so the rule runs without a guest.
class MenuStartDispatch {
 public:
  virtual ~MenuStartDispatch() = default;
  // The game's own Start handler for this call; its EAX.
  virtual std::uint32_t run_start() = 0;
  virtual bool start_is_base_handler() const = 0;
  virtual bool from_focused_item() const = 0;
  virtual bool back_pressed() const = 0;
  // The menu's Back handler; its EAX becomes the call's.
  virtual std::uint32_t run_back() = 0;
};

// The game's answer, unless it did not act and Back was pressed on a
// focused item of a base-handler menu: then the Back handler's.
std::uint32_t resolve_menu_start(MenuStartDispatch& dispatch);

// The world map's second Back footer (the last "desctext2" item), when it
// duplicates the first and is not hidden yet.
std::optional<std::uint32_t> secondary_back_footer(const menu::MenuSnapshot& snapshot);

}  // namespace tarn::native
