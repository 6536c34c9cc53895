/* The boot stand-in's own world, at a fixed place of its Brum2.exe so that
   the tests in the host process read and set it: what the game's console,
   command executor, main-menu opener, new-game initializer, intro splash
   tick, storage check and options menu saw, the console command registry
   (which keeps each name pointer it is given) and the stand-in's switches.
   Shared by the i686 stand-in and the host tests. */
#pragma once

#include <stdint.h>

#define BOOT_STAND_IN_AT 0x007AD000u
/* The stand-in's set-up, callable from the host: a fresh world. */
#define BOOT_STAND_IN_SETUP 0x0049F000u
/* The executor's object, the game's console. */
#define BOOT_CONSOLE_OBJECT 0x007AC290u
/* Stand-in places beside the game's: a second entry of the console body
   and a copy of the storage check with its spin. */
#define BOOT_CONSOLE_AGAIN 0x0055BF00u
#define BOOT_STORAGE_COPY 0x004AEF50u
#define BOOT_COMMAND_MAX 128
#define BOOT_REGISTRY_MAX 8

struct BootStandIn {
  uint32_t console_calls;
  char last_command[BOOT_COMMAND_MAX];
  uint32_t executor_calls, executor_this;
  char executed[BOOT_COMMAND_MAX];
  uint32_t menu_opens;
  uint32_t initializer_calls;
  uint32_t initializer_without_script; /* switch: issue another command */
  uint32_t splash_ticks;
  float splash_stamp_seen;
  uint32_t storage_spins;  /* the settle spin ran */
  uint32_t storage_rests;  /* the rest of the check ran */
  uint32_t storage_spin_ms; /* 700 by the set-up */
  uint32_t options_calls;
  uint32_t options_hook; /* when set, the options body calls it (cdecl) */
  uint32_t registry_absent;  /* switch: the getter answers 0 */
  uint32_t registry_rejects; /* switch: register answers AL 0 */
  uint32_t registry_vtable[8];
  uint32_t registry_object; /* its first word is the vtable */
  uint32_t registered;
  uint32_t names[BOOT_REGISTRY_MAX];
  uint32_t callbacks[BOOT_REGISTRY_MAX];
};
