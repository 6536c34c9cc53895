// Calls into the game's front end, each on a fresh copy of the caller's CPU
// record so the caller's own registers never change.
#include "tarn/native/front_end.h"

#include "tarn/native/boundary_diag.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/modules.h"

namespace tarn::guest {

GuestText::GuestText(std::string_view text) {
  address_ = tarn::native::guest_malloc(static_cast<std::uint32_t>(text.size() + 1));
  if (!address_) return;
  if (!text.empty()) guest_write_bytes(address_, text.data(), static_cast<std::uint32_t>(text.size()));
  const char nul = 0;
  guest_write_bytes(address_ + static_cast<std::uint32_t>(text.size()), &nul, 1);
}

GuestText::~GuestText() {
  if (address_) tarn::native::guest_free(address_);
}

}  // namespace tarn::guest

namespace tarn::retail {
namespace {

constexpr std::uint32_t kConsoleObject = 0x15C890;  // image offset of the console getter
constexpr std::uint32_t kQueueSlot = 7;

}  // namespace

bool FrontEnd::queue_command(const VexmCpu& cpu, std::string_view command) {
  tarn::guest::GuestText text(command);
  if (!text.address()) return false;
  std::uint32_t image = x86_module_base("Brum2.exe");
  if (image == 0 || !guest_memory_is_readable(image + kConsoleObject, 1)) return false;
  std::uint32_t console = x86_guest_call_copy(cpu, image + kConsoleObject, {}, 0).gpr[VEXM_EAX];
  std::uint32_t vtable = 0, method = 0;
  if (!console || !guest_memory_try_read(console, &vtable, 4) || !vtable ||
      !guest_memory_try_read(vtable + 4 * kQueueSlot, &method, 4) || !method)
    return false;
  return (x86_guest_thiscall_copy(cpu, method, console, {text.address()}, 4).gpr[VEXM_EAX] & 0xFF) != 0;
}

}  // namespace tarn::retail
