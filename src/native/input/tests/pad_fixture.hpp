// Gamepads without hardware for tests and benchmarks: SDL virtual
// joysticks that stand in for real pads (so dead zones apply to them), the
// virtual pad's own mapping laid over them, and a pad device made through
// DirectInput 8 and formatted for a state size.
#pragma once

#include <SDL3/SDL.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "dinput_calls.hpp"
#include "tarn/native/dinput.h"
#include "tarn/native/guest_heap.h"

namespace ziz::host {

// Attached joysticks, detached again with the object.
class StandInPads {
 public:
  StandInPads() { tarn::native::dinput_pad_subsystem_start(); }
  ~StandInPads() {
    for (SDL_Joystick* j : handles_) SDL_CloseJoystick(j);
    for (SDL_JoystickID id : ids_) SDL_DetachVirtualJoystick(id);
    SDL_UpdateJoysticks();
  }
  StandInPads(const StandInPads&) = delete;
  StandInPads& operator=(const StandInPads&) = delete;

  // Index into this set; -1 when SDL refused.
  int attach(std::uint16_t vendor = 0x045E, std::uint16_t product = 0x028E) {
    SDL_VirtualJoystickDesc desc;
    SDL_INIT_INTERFACE(&desc);
    desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
    desc.vendor_id = vendor;
    desc.product_id = product;
    desc.naxes = 6;
    desc.nbuttons = 11;
    desc.nhats = 1;
    desc.name = "Stand-in Pad";
    SDL_JoystickID id = SDL_AttachVirtualJoystick(&desc);
    if (!id) return -1;
    char guid[64], mapping[600];
    SDL_GUIDToString(SDL_GetJoystickGUIDForID(id), guid, sizeof guid);
    tarn::native::dinput_pad_virtual_mapping(guid, mapping, sizeof mapping);
    SDL_AddGamepadMapping(mapping);
    SDL_Joystick* j = SDL_OpenJoystick(id);
    ids_.push_back(id);
    handles_.push_back(j);
    // Triggers at rest; a fresh virtual axis reads as half pressed.
    SDL_SetJoystickVirtualAxis(j, 4, -32768);
    SDL_SetJoystickVirtualAxis(j, 5, -32768);
    SDL_UpdateJoysticks();
    return static_cast<int>(ids_.size()) - 1;
  }
  void detach(int i) {
    SDL_CloseJoystick(handles_[i]);
    SDL_DetachVirtualJoystick(ids_[i]);
    handles_[i] = nullptr;
    ids_[i] = 0;
    SDL_UpdateJoysticks();
  }
  SDL_JoystickID id(int i) const { return ids_[i]; }
  int slot(int i) const { return tarn::native::dinput_pad_for_joystick_id(ids_[i]); }
  void axis(int i, int axis, int value) { SDL_SetJoystickVirtualAxis(handles_[i], axis, static_cast<Sint16>(value)); }
  void button(int i, int b, bool down) { SDL_SetJoystickVirtualButton(handles_[i], b, down); }
  void hat(int i, std::uint8_t bits) { SDL_SetJoystickVirtualHat(handles_[i], 0, bits); }
  void sync() {
    SDL_UpdateJoysticks();
    SDL_UpdateGamepads();
  }

 private:
  std::vector<SDL_JoystickID> ids_;
  std::vector<SDL_Joystick*> handles_;
};

// A pad device of DirectInput 8 for inventory slot `slot`, formatted for
// `size` bytes and acquired; scratch needs 64 bytes.
inline std::uint32_t pad_device(std::uint32_t di8, int slot, std::uint32_t size, std::uint32_t scratch) {
  std::uint8_t guid[16];
  if (!tarn::native::dinput_pad_instance_guid(slot, guid)) return 0;
  guest_write_bytes(scratch, guid, 16);
  guest_write32(scratch + 16, 0);
  com_slot(di8, 3, {scratch, scratch + 16, 0});
  std::uint32_t device = guest_read32(scratch + 16);
  if (!device) return 0;
  const std::uint32_t words[] = {24, 16, 1, size, 17, 0};
  for (std::uint32_t i = 0; i < 6; ++i) guest_write32(scratch + 20 + 4 * i, words[i]);
  com_slot(device, 11, {scratch + 20});
  com_slot(device, 7, {});
  return device;
}

}  // namespace ziz::host
