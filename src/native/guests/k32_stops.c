// The calls that end the run, picked by ZIZ_STOP in the environment; without
// it the guest calls an import that nothing answers. "overflow" and
// "overflow-thread" recurse through the host until its stack runs out, on
// the main thread or on a guest thread; "fault-integer", "fault-x87" and
// "fault-sse" fault inside translated code.
#include "checks.h"

__declspec(dllimport) int NoSuchFunction(void);
typedef unsigned(__stdcall* ThreadFn)(void*);
unsigned __cdecl _beginthreadex(void* security, unsigned stack, ThreadFn fn, void* arg, unsigned flags,
                                unsigned* tid);
void __cdecl qsort(void* base, unsigned count, unsigned size, int(__cdecl* compare)(const void*, const void*));

static const char* stop_requested(void) {
  const char* block = GetEnvironmentStrings();
  for (const char* e = block; *e;) {
    const char* want = "ZIZ_STOP=";
    const char* c = e;
    while (*want && *c == *want) ++c, ++want;
    if (*want == 0) return c;
    while (*e) ++e;
    ++e;
  }
  return "";
}

// Never returns: each comparison sorts again, so every level adds host
// frames (the host's qsort calling back into the guest) and few guest ones.
static int __cdecl compare_by_sorting(const void* a, const void* b) {
  int pair[2] = {*(const int*)a, *(const int*)b};
  qsort(pair, 2, sizeof pair[0], compare_by_sorting);
  return pair[0] - pair[1];
}

static unsigned __stdcall sorting(void* arg) {
  int pair[2] = {2, 1};
  qsort(pair, 2, sizeof pair[0], compare_by_sorting);
  return (unsigned)pair[0] + (unsigned)(INT_PTR)arg;
}

// Stores to guest address 0x10, which is never mapped, from integer, x87
// and SSE code; each first names the guest address of its faulting store.
void fault_integer(void);
void fault_x87(void);
void fault_sse(void);
extern char fault_integer_at[], fault_x87_at[], fault_sse_at[];
__asm__(
    ".text\n"
    "_fault_integer:\n"
    "  movl $0x10, %eax\n"
    "  movl $7, %ecx\n"
    "_fault_integer_at:\n"
    "  movl %ecx, (%eax)\n"
    "  ret\n"
    "_fault_x87:\n"
    "  movl $0x10, %eax\n"
    "  fld1\n"
    "  fld1\n"
    "  faddp\n"
    "_fault_x87_at:\n"
    "  fstps (%eax)\n"
    "  ret\n"
    "_fault_sse:\n"
    "  movl $0x10, %eax\n"
    "  movss _three, %xmm0\n"
    "_fault_sse_at:\n"
    "  movss %xmm0, (%eax)\n"
    "  ret\n"
    ".section .rdata\n"
    "_three: .float 3.0\n"
    ".text\n");

static void fault_at(void (*body)(void), const char* at) {
  char text[] = "fault at 0x00000000";
  unsigned address = (unsigned)(INT_PTR)at;
  for (int i = 0; i < 8; ++i) text[sizeof text - 2 - i] = "0123456789abcdef"[(address >> (4 * i)) & 15];
  OutputDebugStringA(text);
  body();
}

void start(void) {
  const char* stop = stop_requested();
  if (same_text(stop, "DebugBreak")) DebugBreak();
  if (same_text(stop, "RaiseException")) RaiseException(0xE06D7363, 1, 0, 0);
  if (same_text(stop, "RtlUnwind")) RtlUnwind((void*)0x1234, (void*)0x5678, 0, 0);
  if (same_text(stop, "GetProcAddress")) GetProcAddress(GetModuleHandleA("kernel32.dll"), (const char*)16);
  if (same_text(stop, "HeapAlloc")) HeapAlloc((HANDLE)0x30005, 0, 8);
  if (same_text(stop, "ExitProcess")) ExitProcess(7);
  if (same_text(stop, "TerminateProcess")) TerminateProcess(GetCurrentProcess(), 9);
  if (same_text(stop, "free")) HeapFree(GetProcessHeap(), 0, (void*)0x27000104);
  if (same_text(stop, "overflow")) sorting(0);
  if (same_text(stop, "overflow-thread")) {
    // A guest stack larger than the host thread's, so the host's runs out.
    HANDLE t = (HANDLE)_beginthreadex(0, 16u << 20, sorting, 0, 0, 0);
    WaitForSingleObject(t, INFINITE);
  }
  if (same_text(stop, "fault-integer")) fault_at(fault_integer, fault_integer_at);
  if (same_text(stop, "fault-x87")) fault_at(fault_x87, fault_x87_at);
  if (same_text(stop, "fault-sse")) fault_at(fault_sse, fault_sse_at);
  if (!*stop) NoSuchFunction();
  ExitProcess(100);
}
