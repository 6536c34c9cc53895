// A stand-in Brum2.exe for the display-mode seed: the game's registry
// context constructor, its string reader and its display-settings load at
// the game's addresses (thiscall trampolines into the C bodies below), the
// strings they are given, the byte that picks the key, and the reader's
// buffer. The load reads "Resolution" through ADVAPI32 and, on a first run,
// stores its default. Its entry calls the load and returns 0. Built with
// ZIZ_READER_WRITES="text", the reader answers that text whatever the
// registry holds.
#include <windows.h>

asm(".section .d616,\"xr\"\n"
    // 0x00616A70: (this; root, key), pops 8.
    ".org 0xA70\n"
    "pushl 8(%esp)\n"
    "pushl 8(%esp)\n"
    "pushl %ecx\n"
    "call _context_body\n"
    "addl $12, %esp\n"
    "ret $8\n"
    // 0x00616E10: (this; name, default, buffer, size), pops 16.
    ".org 0xE10\n"
    "pushl 16(%esp)\n"
    "pushl 16(%esp)\n"
    "pushl 16(%esp)\n"
    "pushl 16(%esp)\n"
    "pushl %ecx\n"
    "call _reader_body\n"
    "addl $20, %esp\n"
    "ret $16\n"
    // 0x00619770: the display-settings load.
    ".org 0x3770\n"
    "jmp _load_body\n"
    ".section .d6a3,\"dr\"\n"
    ".org 0xA64\n.asciz \"Mardellion\"\n"
    ".org 0xA70\n.asciz \"Brum Saga 2\"\n"
    ".org 0xA80\n.asciz \"Brum Saga 2\"\n"
    ".org 0x1DCC\n.asciz \"Resolution\"\n"
    ".org 0x1E40\n.asciz \"800x600\"\n"
    // Past the highest address the host names below the reader's buffer,
    // with the byte at 0x006F3C2D that picks the key (nonzero: 0x006A3A80).
    ".section .d6f3,\"dw\"\n"
    ".org 0xC2D\n.byte 1\n"
    ".org 0x1000\n"
    ".section .bdisp,\"bw\"\n"
    ".space 0x1000\n"
    ".text\n");

#define AT(type, address) ((type)(address))

struct Context {
  HKEY key;
};

static unsigned length(const char* s) {
  unsigned n = 0;
  while (s[n]) ++n;
  return n;
}

// Copies text into out of size bytes, cut to fit; the length copied.
static unsigned copy(char* out, unsigned size, const char* text) {
  unsigned n = 0;
  for (; n + 1 < size && text[n]; ++n) out[n] = text[n];
  out[n] = 0;
  return n;
}

void* context_body(struct Context* self, const char* root, const char* key) {
  char path[128];
  unsigned n = copy(path, sizeof path, "Software\\");
  n += copy(path + n, sizeof path - n, root);
  n += copy(path + n, sizeof path - n, "\\");
  n += copy(path + n, sizeof path - n, key);
  copy(path + n, sizeof path - n, "\\Settings\\Display");
  self->key = 0;
  RegCreateKeyExA(HKEY_CURRENT_USER, path, 0, 0, 0, KEY_ALL_ACCESS, 0, &self->key, 0);
  return self;
}

int reader_body(struct Context* self, const char* name, const char* fallback, char* buffer, unsigned size) {
#ifdef ZIZ_READER_WRITES
  (void)self;
  (void)name;
  (void)fallback;
  copy(buffer, size, ZIZ_READER_WRITES);
  return 1;
#else
  DWORD type = 0, got = size;
  if (self->key && RegQueryValueExA(self->key, name, 0, &type, (BYTE*)buffer, &got) == ERROR_SUCCESS &&
      type == REG_SZ) {
    return 1;
  }
  copy(buffer, size, fallback);
  return 0;
#endif
}

void load_body(void) {
  struct Context context;
  const char* key = *AT(const unsigned char*, 0x006F3C2D) ? AT(const char*, 0x006A3A80) : AT(const char*, 0x006A3A70);
  context_body(&context, AT(const char*, 0x006A3A64), key);
  const char* name = AT(const char*, 0x006A4DCC);
  const char* fallback = AT(const char*, 0x006A4E40);
  if (!reader_body(&context, name, fallback, AT(char*, 0x00A68D9C), 10) && context.key) {
    RegSetValueExA(context.key, name, 0, REG_SZ, (const BYTE*)fallback, length(fallback) + 1);
  }
  if (context.key) RegCloseKey(context.key);
}

int start(void) {
  AT(void (*)(void), 0x00619770)();
  return 0;
}
