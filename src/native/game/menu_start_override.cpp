// The base menu Start handler, watched: when the game's own handler does
// not act and the player pressed Back on a focused item of a menu that
// keeps the base handler, the menu's Back handler runs, so Back leaves it.
#include "game_layout.hpp"
#include "tarn/native/guest_calls.h"
#include "tarn/native/menu_fixes.h"
#include "tarn/native/modules.h"
#include "tarn/native/overrides.h"

namespace tarn::native {
namespace {

using namespace game_calls;
using game_layout::kFrontEndObject;

constexpr std::uint32_t kStartVa = 0x005AD730;
// Offsets from the image base.
constexpr std::uint32_t kBaseStart = 0x1AD730, kFocusedItemReturn = 0x1BC08A;
constexpr std::uint32_t kStartSlot = 8, kBackSlot = 9, kPressedSlot = 80;
constexpr std::uint32_t kBackButton = 1u << 21;

// One Start call. The menu and the return address are taken at entry,
// before the game's body moves ESP; every other guest call runs on a copy.
class GuestMenuStart final : public MenuStartDispatch {
 public:
  GuestMenuStart(VexmCpu* cpu, std::uint32_t image)
      : cpu_(cpu), menu_(cpu->gpr[VEXM_ECX]), return_address_(word_at(cpu->gpr[VEXM_ESP])), image_(image) {}

  std::uint32_t run_start() override {
    x86_guest_body(cpu_, "Brum2.exe", kStartVa);
    return cpu_->gpr[VEXM_EAX];
  }
  bool start_is_base_handler() const override { return slot_of(menu_, kStartSlot) == image_ + kBaseStart; }
  bool from_focused_item() const override { return return_address_ == image_ + kFocusedItemReturn; }
  bool back_pressed() const override {
    std::uint32_t front_end = call_getter(*cpu_, image_ + kFrontEndObject);
    std::uint32_t fn = method(front_end, kPressedSlot);
    return fn && (call_method(*cpu_, front_end, fn, {}) & kBackButton);
  }
  // A Back handler whose code is not there leaves the game's answer.
  std::uint32_t run_back() override {
    if (std::uint32_t fn = method(menu_, kBackSlot)) cpu_->gpr[VEXM_EAX] = call_method(*cpu_, menu_, fn, {});
    return cpu_->gpr[VEXM_EAX];
  }

 private:
  VexmCpu* cpu_;
  std::uint32_t menu_, return_address_, image_;
};

void tarn_override_005AD730(VexmCpu* cpu) {
  GuestMenuStart start(cpu, x86_module_base("Brum2.exe"));
  resolve_menu_start(start);
}

[[maybe_unused]] const int g_registered = x86_register_override("Brum2.exe", kStartVa, tarn_override_005AD730);

}  // namespace

std::uint32_t resolve_menu_start(MenuStartDispatch& dispatch) {
  if (std::uint32_t acted = dispatch.run_start()) return acted;
  if (!dispatch.start_is_base_handler() || !dispatch.from_focused_item() || !dispatch.back_pressed()) return 0;
  return dispatch.run_back();
}

}  // namespace tarn::native
