// The game's controller objects as the stand-in executables lay them out:
// the binding table 24 bytes into each object, 42 rows of four entries, and
// the array of sixteen object pointers at 0x00A68F40.
#pragma once

#include <windows.h>

struct Entry {
  DWORD reserved, device, code;
};
struct Row {
  struct Entry entry[4];
};
struct Controller {
  DWORD header[6];
  struct Row rows[42];
};

#define CONTROLLER_ARRAY ((struct Controller* volatile*)0x00A68F40)
