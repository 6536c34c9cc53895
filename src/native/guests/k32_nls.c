// KERNEL32 code pages, locale fields and strings from inside the guest: the
// round trips through Windows-1252, one narrowed character, and the one
// locale EnumSystemLocalesA calls back with.
#include "checks.h"

static int locales_seen;
static int locale_right;

static BOOL CALLBACK one_locale(LPSTR name) {
  ++locales_seen;
  locale_right = same_text(name, "00000409");
  return TRUE;
}

static void round_trips(void) {
  const char bytes[] = "\x80\x8c\x9f\xe9 A";
  WCHAR wide[8];
  char back[8];
  CHECK(MultiByteToWideChar(CP_ACP, 0, bytes, -1, wide, 8) == 7);
  CHECK(wide[0] == 0x20AC && wide[1] == 0x0152 && wide[2] == 0x0178 && wide[3] == 0xE9 && wide[6] == 0);
  BOOL used = TRUE;
  CHECK(WideCharToMultiByte(CP_ACP, 0, wide, -1, back, 8, 0, &used) == 7);
  CHECK(!used && same_text(back, bytes));
  WCHAR han[2] = {0x4E2D, 0};
  CHECK(WideCharToMultiByte(CP_ACP, 0, han, -1, back, 8, 0, &used) == 2);
  CHECK(used && back[0] == '?');
}

static void locale(void) {
  char text[8];
  CHECK(GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, text, sizeof text) == 2 && same_text(text, "."));
  CHECK(GetACP() == 1252 && GetOEMCP() == 437 && GetUserDefaultLCID() == 0x409);
  CHECK(CompareStringA(0x409, NORM_IGNORECASE, "abc", -1, "ABCD", -1) == CSTR_LESS_THAN);
  CHECK(lstrlenA("four") == 4);
  CHECK(EnumSystemLocalesA(one_locale, LCID_INSTALLED));
  CHECK(locales_seen == 1 && locale_right);
}

void start(void) {
  round_trips();
  locale();
  OutputDebugStringA("code page rows checked");
  finish();
}
