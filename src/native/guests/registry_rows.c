// The registry from inside the guest: the first run finds nothing and
// stores its values; a second run in the same save directory reads every
// one of them back. The key is one the host itself never seeds.
#include "checks.h"

static const char kKey[] = "Software\\Mardellion\\Brum Saga 2\\Settings\\Rows";

static void first_run(void) {
  HKEY key;
  DWORD disposition = 0;
  CHECK(RegCreateKeyExA(HKEY_CURRENT_USER, kKey, 0, 0, 0, KEY_ALL_ACCESS, 0, &key, &disposition) == ERROR_SUCCESS);
  CHECK(disposition == REG_CREATED_NEW_KEY);
  DWORD width = 1280;
  CHECK(RegSetValueExA(key, "Width", 0, REG_DWORD, (const BYTE*)&width, 4) == ERROR_SUCCESS);
  CHECK(RegSetValueExA(key, "Name", 0, REG_SZ, (const BYTE*)"Brum\x96", 6) == ERROR_SUCCESS);
  CHECK(RegSetValueExA(key, "Bad\nName", 0, REG_SZ, (const BYTE*)"x", 2) == ERROR_ACCESS_DENIED);
  CHECK(RegCloseKey(key) == ERROR_SUCCESS);
  OutputDebugStringA("registry written");
}

static void second_run(HKEY key) {
  DWORD type = 0, width = 0, size = 4;
  CHECK(RegQueryValueExA(key, "Width", 0, &type, (BYTE*)&width, &size) == ERROR_SUCCESS);
  CHECK(type == REG_DWORD && width == 1280 && size == 4);
  char name[8];
  size = sizeof name;
  CHECK(RegQueryValueExA(key, "Name", 0, &type, (BYTE*)name, &size) == ERROR_SUCCESS);
  CHECK(type == REG_SZ && size == 6 && same_text(name, "Brum\x96"));
  CHECK(RegQueryValueExA(key, "width", 0, &type, 0, &size) == ERROR_FILE_NOT_FOUND);
  char value[16];
  DWORD value_size = sizeof value;
  CHECK(RegEnumValueA(key, 0, value, &value_size, 0, &type, 0, 0) == ERROR_SUCCESS && same_text(value, "Width"));
  value_size = sizeof value;
  CHECK(RegEnumValueA(key, 2, value, &value_size, 0, &type, 0, 0) == ERROR_NO_MORE_ITEMS);
  CHECK(RegCloseKey(key) == ERROR_SUCCESS);
  OutputDebugStringA("registry read back");
}

void start(void) {
  HKEY key = (HKEY)1;
  LONG opened = RegOpenKeyExA(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key);
  if (opened == ERROR_FILE_NOT_FOUND) {
    CHECK(key == 0);
    first_run();
  } else {
    CHECK(opened == ERROR_SUCCESS);
    second_run(key);
  }
  ExitProcess(failures);
}
