// The boot stand-in (src/native/guests/brum2_boot.c) as Brum2.exe of the
// guest world, its imports bound to the host's KERNEL32, over a small guest
// heap that a test can use up.
#pragma once

#include <cstdint>
#include <string>

#include "boot_stand_in.h"

namespace ziz::boot {

inline constexpr std::uint32_t kConsole = 0x0055BEB0;
inline constexpr char kIntro[] = "runscript menus/intro_normal";

// The world once; then a fresh stand-in, the boot fixes' state cleared, the
// host's own Continue dispatch, the normal boot mode and boot_map set.
void reset(const char* boot_map = "");
BootStandIn& stand_in();
// A guest copy of the text in scratch memory (reused after a while).
std::uint32_t guest_text(const std::string& text);
// The console's AL for a command; the call's stack contract is checked.
std::uint32_t console(const std::string& command);

}  // namespace ziz::boot
