// The game's console for the stand-in: its getter at image + 0x15C890 and a
// queue method (slot 7) that appends each command line to "console.txt"
// beside the game. "runscript NAME" also opens scripts\NAME.py with
// CreateFileA and appends what it holds. A command of "refuse" is refused.
#include <windows.h>

static void append(const char* bytes, DWORD length) {
  HANDLE f = CreateFileA("console.txt", GENERIC_WRITE, FILE_SHARE_READ, 0, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, 0);
  if (f == INVALID_HANDLE_VALUE) return;
  SetFilePointer(f, 0, 0, FILE_END);
  DWORD wrote = 0;
  WriteFile(f, bytes, length, &wrote, 0);
  CloseHandle(f);
}

static DWORD length_of(const char* text) {
  DWORD n = 0;
  while (text[n]) ++n;
  return n;
}

static void run_script(const char* name) {
  char path[300] = "scripts\\";
  DWORD at = 8;
  for (const char* p = name; *p && at < sizeof path - 4; ++p) path[at++] = *p == '/' ? '\\' : *p;
  path[at++] = '.', path[at++] = 'p', path[at++] = 'y', path[at] = 0;
  HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0);
  if (f == INVALID_HANDLE_VALUE) {
    append("no script\n", 10);
    return;
  }
  static char text[4096];
  DWORD got = 0;
  if (ReadFile(f, text, sizeof text, &got, 0) && got) append(text, got);
  CloseHandle(f);
}

static unsigned char __attribute__((thiscall)) queue(void* self, const char* command) {
  (void)self;
  static const char kRefuse[] = "refuse", kRun[] = "runscript ";
  int i = 0;
  while (kRefuse[i] && command[i] == kRefuse[i]) ++i;
  if (!kRefuse[i] && !command[i]) return 0;
  append(command, length_of(command));
  append("\n", 1);
  for (i = 0; kRun[i] && command[i] == kRun[i]; ++i) {
  }
  if (!kRun[i]) run_script(command + i);
  return 1;
}

static void* const kVtable[8] = {0, 0, 0, 0, 0, 0, 0, (void*)queue};
static const void* const kConsole[1] = {kVtable};

const void* console_object(void) { return kConsole; }

// At its place with a relative jump, so the fixed section needs no relocation.
__asm__(".section .console,\"xr\"\n"
        ".space 0x890\n"
        "jmp _console_object\n"
        ".text\n");
