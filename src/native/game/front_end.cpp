// Calls into the game's front end and save code, each on a fresh copy of
// the caller's CPU record so the caller's own registers never change. Guest
// memory is read only through the non-faulting view, and nothing is called
// whose code is not mapped.
#include "tarn/native/front_end.h"

#include <algorithm>
#include <cstring>

#include "game_layout.hpp"
#include "tarn/native/guest_calls.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/guest_view.h"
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

namespace {

using tarn::native::LiveGuestMemory;
using namespace tarn::native::game_calls;
using namespace tarn::native::game_layout;

// Offsets from the image base of the game's getters and functions, and
// the virtual slots called on what they answer.
constexpr std::uint32_t kActiveMenuSlot = 132;
constexpr std::uint32_t kConsoleObject = 0x15C890, kQueueSlot = 7;
constexpr std::uint32_t kFindItem = 0x1ADC10, kFocusSlot = 1;
constexpr std::uint32_t kPopupObject = 0x1EB300, kChooseSlot = 13;
constexpr std::uint32_t kSaveObject = 0x6DCE0, kSerialiseSlot = 130;

// In a popup page: the option count and the option texts.
constexpr std::uint32_t kOptionCount = 0x1570, kOptionTexts = 0x919, kOptionTextSize = 128;

// The snapshot buffer's write position and the two fields after it.
constexpr std::uint32_t kWritePosition = tarn::save::CampaignSnapshot::kPayloadSize;

std::uint32_t image_base() { return x86_module_base("Brum2.exe"); }

bool read_u32(std::uint32_t address, std::uint32_t* out) { return LiveGuestMemory().read(address, out, sizeof *out); }

std::uint32_t get(const VexmCpu& cpu, std::uint32_t image, std::uint32_t offset) {
  return image ? call_getter(cpu, image + offset) : 0;
}

}  // namespace

namespace tarn::retail {

std::uint32_t FrontEnd::active_menu_object(const VexmCpu& cpu) {
  std::uint32_t front_end = get(cpu, image_base(), kFrontEndObject);
  std::uint32_t fn = method(front_end, kActiveMenuSlot);
  return fn ? call_method(cpu, front_end, fn, {}) : 0;
}

std::string FrontEnd::active_menu(const VexmCpu& cpu) {
  std::uint32_t menu = active_menu_object(cpu);
  if (!menu) return {};
  char name[kMenuNameMax];
  LiveGuestMemory live;
  if (live.read(menu + kMenuName, name, sizeof name)) return std::string(name, std::find(name, name + sizeof name, '\0'));
  // The name may end before an unreadable page.
  tarn::native::GuestImageReader reader(live, 0);
  std::string text;
  return reader.c_string(menu + kMenuName, kMenuNameMax, &text) ? text : std::string();
}

bool FrontEnd::queue_command(const VexmCpu& cpu, std::string_view command) {
  tarn::guest::GuestText text(command);
  if (!text.address()) return false;
  std::uint32_t console = get(cpu, image_base(), kConsoleObject);
  std::uint32_t fn = method(console, kQueueSlot);
  return fn && (call_method(cpu, console, fn, {text.address()}) & 0xFF) != 0;
}

bool FrontEnd::focus(const VexmCpu& cpu, std::string_view item) {
  std::uint32_t menu = active_menu_object(cpu);
  tarn::guest::GuestText name(item);
  std::uint32_t image = image_base();
  if (!name.address() || !menu || !code_at(image + kFindItem)) return false;
  std::uint32_t found = call_method(cpu, menu, image + kFindItem, {name.address()});
  std::uint32_t fn = found ? method(menu, kFocusSlot) : 0;
  if (!fn) return false;
  call_method(cpu, menu, fn, {found});
  return true;
}

bool FrontEnd::focus_popup_option(const VexmCpu& cpu, std::string_view option) {
  std::uint32_t popup = get(cpu, image_base(), kPopupObject);
  std::uint32_t page_index = 0;
  if (!popup || !read_u32(popup + kPopupPage, &page_index)) return false;
  std::uint32_t page = popup + (page_index >= kPopupPages ? 0 : page_index) * kPopupPageSize;
  std::int8_t count = 0;
  std::uint8_t visible = 0;
  LiveGuestMemory live;
  if (!live.read(page + kOptionCount, &count, 1) || !live.read(page + kPopupVisible, &visible, 1) ||
      !(visible & 1) || count <= 0 || option.size() > kOptionTextSize) {
    return false;
  }
  // An option matches when its first bytes are the text and a NUL or the
  // end of its 128 bytes follows; counts past the page read what they find.
  std::size_t want = std::min<std::size_t>(option.size() + 1, kOptionTextSize);
  for (int j = 0; j < count; ++j) {
    char text[kOptionTextSize];
    if (!live.read(page + kOptionTexts + kOptionTextSize * j, text, want)) continue;
    if (std::memcmp(text, option.data(), option.size()) != 0 ||
        (option.size() < kOptionTextSize && text[option.size()] != 0)) {
      continue;
    }
    std::uint32_t fn = method(popup, kChooseSlot);
    return fn && (call_method(cpu, popup, fn, {static_cast<std::uint32_t>(j)}) & 0xFF) != 0;
  }
  return false;
}

}  // namespace tarn::retail

namespace tarn::save {

CampaignSnapshot::~CampaignSnapshot() {
  if (buffer_) native::guest_free(buffer_);
}

bool CampaignSnapshot::capture(const VexmCpu& cpu) {
  ready_ = false;
  std::uint32_t image = image_base();
  if (!image) return false;
  if (!buffer_) buffer_ = native::guest_malloc(kBufferSize);
  if (!buffer_) return false;
  // The zero fill also clears the two fields after the write position.
  guest_fill_bytes(buffer_, 0, kBufferSize);
  guest_write32(buffer_ + kWritePosition, buffer_);
  std::uint32_t save = get(cpu, image, kSaveObject);
  std::uint32_t fn = method(save, kSerialiseSlot);
  if (!fn) return false;
  call_method(cpu, save, fn, {buffer_});
  guest_write32(buffer_ + kWritePosition, buffer_);
  ready_ = true;
  return true;
}

}  // namespace tarn::save

namespace tarn::native {

CampaignSnapshot* campaign_snapshot_create() { return new CampaignSnapshot(); }

bool campaign_snapshot_capture(CampaignSnapshot* snapshot, const VexmCpu* cpu) {
  return snapshot && cpu && snapshot->capture(*cpu);
}

std::uint32_t campaign_snapshot_address(const CampaignSnapshot* snapshot) {
  return snapshot && snapshot->ready() ? snapshot->buffer() : 0;
}

}  // namespace tarn::native
