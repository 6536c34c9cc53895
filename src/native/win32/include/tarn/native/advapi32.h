// ADVAPI32's registry: an in-memory list of values kept in registry.txt of
// the save directory, loaded at the first registry call and rewritten in
// full at every change. Keys exist only as prefixes of value paths.
#pragma once

#include <cstdint>

namespace tarn::native {

inline constexpr int kRegPathMax = 256;
inline constexpr int kRegNameMax = 96;
inline constexpr std::uint32_t kRegDataMax = 512;
inline constexpr std::uint32_t kRegKeyHandleBase = 0x0E000000;

struct RegValue {
  std::int32_t used;
  char path[kRegPathMax];
  char name[kRegNameMax];  // "" the default value; "\x01" marks a key created empty
  std::uint32_t type;
  std::uint32_t len;
  std::uint8_t data[kRegDataMax];
};

void host_imports_register_advapi32();
// Publishes the ten registry calls as native exports of ADVAPI32.DLL.
void advapi32_install();
void advapi32_report();

// Reads the file once per process; a missing file leaves the list empty.
void advapi32_store_load();
// Rewrites the file when a change has not reached it yet; 1 when nothing is
// left unsaved.
int advapi32_store_save();
RegValue* advapi32_store_find(const char* path, const char* name);
RegValue* advapi32_store_put(const char* path, const char* name);
void advapi32_store_note_write();

// 1 and the value's bytes with a NUL when path|name is a string shorter
// than size; else 0.
int advapi32_host_get_string(const char* path, const char* name, char* buffer, int size);
// Stores text as a string value and saves at once; 1, or 0 when refused.
int advapi32_host_set_string(const char* path, const char* name, const char* text);

}  // namespace tarn::native
