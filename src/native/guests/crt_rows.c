// The C runtime rows from inside the guest, linked against MSVCR71.dll or
// MSVCRT.dll: strings, characters and conversions, the console and files,
// qsort, dynamic_cast over hand-built type records, setjmp and longjmp out
// of a qsort comparator and a timer callback, and the x87 routines called
// through their import pointers. Ends with ExitProcess(failures).
#include "checks.h"

#include <mmsystem.h>

// Left incomplete on purpose: the guest only passes FILE pointers back to the runtime and never
// looks inside one.
typedef struct FileTag FILE;
__declspec(dllimport) extern char _iob[];
// Streams sit in _iob in the order stdin, stdout, stderr, and a FILE takes 32 bytes in 32-bit
// code, so stderr starts at 2 * 32 = 64. _iob is declared as char to make this a byte offset.
#define guest_stderr ((FILE*)(_iob + 64))

// Imported explicitly: the import library of MSVCRT.dll has static code for
// some of these names.

__declspec(dllimport) int __cdecl strcmp(const char*, const char*);
__declspec(dllimport) unsigned __cdecl strlen(const char*);
__declspec(dllimport) char* __cdecl strstr(const char*, const char*);
__declspec(dllimport) char* __cdecl strchr(const char*, int);
__declspec(dllimport) int __cdecl atoi(const char*);
__declspec(dllimport) int __cdecl sprintf(char*, const char*, ...);
__declspec(dllimport) int __cdecl sscanf(const char*, const char*, ...);
__declspec(dllimport) int __cdecl fputs(const char*, FILE*);
__declspec(dllimport) FILE* __cdecl fopen(const char*, const char*);
__declspec(dllimport) int __cdecl fclose(FILE*);
__declspec(dllimport) unsigned __cdecl fread(void*, unsigned, unsigned, FILE*);
__declspec(dllimport) unsigned __cdecl fwrite(const void*, unsigned, unsigned, FILE*);
__declspec(dllimport) void* __cdecl malloc(unsigned);
__declspec(dllimport) void __cdecl free(void*);
__declspec(dllimport) void __cdecl qsort(void*, unsigned, unsigned, int(__cdecl*)(const void*, const void*));
#ifndef ZIZ_MSVCRT
__declspec(dllimport) void* __cdecl __RTDynamicCast(void*, long, void*, void*, int);
__declspec(dllimport) int __cdecl _setjmp3(void*, int) __attribute__((returns_twice));
__declspec(dllimport) void __cdecl longjmp(void*, int) __attribute__((noreturn));
#endif
__declspec(dllimport) double __cdecl sqrt(double);
__declspec(dllimport) double __cdecl floor(double);
__declspec(dllimport) double __cdecl atof(const char*);
__declspec(dllimport) double __cdecl pow(double, double);
// _ftol and _CIpow take their operands on the x87 stack, which C cannot express. These prototypes
// only supply the import's address; call them through ftol_of and cipow below.
__declspec(dllimport) long long __cdecl _ftol(void);
__declspec(dllimport) void __cdecl _CIpow(void);

// --- strings, characters and conversions ----------------------------------
static void strings(void) {
  char buf[64];
  CHECK(strlen("hello") == 5);
  CHECK(strcmp("abc", "abd") < 0);
  const char* hay = "haystack";
  CHECK(strstr(hay, "st") == hay + 3);
  CHECK(strchr(hay, 'z') == 0);
  CHECK(_stricmp("MiXed", "mixed") == 0);
#ifdef ZIZ_MSVCRT
  // MSVCRT.dll answers tolower only.
  CHECK(tolower('Q') == 'q');
  // 0x141 is 'A' (0x41) plus 0x100: a conversion that looked only at the low byte would change it,
  // while a value above 255 has to come back as it is.
  CHECK(tolower(0x141) == 0x141);
#else
  CHECK(toupper('q') == 'Q');
  CHECK(toupper(0x161) == 0x161);
#endif
  CHECK(isdigit('7') == 1 && isdigit('a') == 0);
  CHECK(atoi(" -42") == -42);
  CHECK(same_text(_itoa(255, buf, 16), "ff"));
  // 5 for " 3.14", 4 for "7   ", 1 for "x" and two bars make 12; the terminating NUL is not
  // counted.
  CHECK(sprintf(buf, "%5.2f|%-4d|%s", 3.14159, 7, "x") == 12);
  CHECK(same_text(buf, " 3.14|7   |x"));
  int n = 0;
  char word[16];
  CHECK(sscanf("12 abc", "%d %s", &n, word) == 2);
  CHECK(n == 12 && same_text(word, "abc"));
}

// --- the console and files --------------------------------------------------
static void files(void) {
  fputs("a\r\nb", guest_stderr);
  fputs("\n", guest_stderr);
  FILE* w = fopen("crt-guest.bin", "wb");
  CHECK(w != 0);
  // Nine bytes are "data", the NUL and "more"; the literal's own terminator stays out of the file.
  // Binary mode and an explicit length carry the embedded NUL through.
  CHECK(fwrite("data\0more", 1, 9, w) == 9);
  CHECK(fclose(w) == 0);
  char back[16] = {0};
  // The other spelling of the name has to open the same file, as Windows file names ignore case.
  FILE* r = fopen("CRT-GUEST.BIN", "rb");
  CHECK(r != 0);
  // Asks for more than the file holds, so the count is the 9 bytes present. The zeroed buffer
  // supplies the NUL that ends "more" at back[9].
  CHECK(fread(back, 1, 16, r) == 9);
  CHECK(back[4] == 0 && same_text(back + 5, "more"));
  CHECK(fclose(r) == 0);
  CHECK(fopen("no-such-file.txt", "rb") == 0);
}

// --- qsort ------------------------------------------------------------------
typedef struct {
  int key, tag;
} Elem;
// The tags of the first 32 comparisons, in call order. g_ncalls goes on counting past that, so the
// bound in by_key protects the array.
static int g_calls[32][2];
static int g_ncalls;

static int __cdecl by_key(const void* a, const void* b) {
  const Elem* x = a;
  const Elem* y = b;
  if (g_ncalls < 32) g_calls[g_ncalls][0] = x->tag, g_calls[g_ncalls][1] = y->tag;
  ++g_ncalls;
  return x->key - y->key;
}

static void sorting(void) {
  Elem e[5] = {{3, 0}, {1, 1}, {3, 2}, {1, 3}, {0, 4}};
  qsort(e, 5, sizeof e[0], by_key);
  // Keys come out as 0, 1, 1, 3, 3. Tags tell equal keys apart: 1 stays before 3 and 0 before 2. C
  // promises no such order for qsort, so this pins the runtime's own algorithm.
  static const int tags[5] = {4, 1, 3, 0, 2};
  for (int i = 0; i < 5; ++i) CHECK(e[i].tag == tags[i]);
  // The first comparisons of the insertion: (0 vs 1), then (0 vs 2).
  CHECK(g_calls[0][0] == 0 && g_calls[0][1] == 1);
  // Key 3 of tag 0 is greater than key 1 of tag 1, so tag 0 moves to second place and is the
  // neighbour that tag 2 meets next.
  CHECK(g_calls[1][0] == 0 && g_calls[1][1] == 2);
}

#ifndef ZIZ_MSVCRT
// MSVCRT.dll has no __RTDynamicCast, _setjmp3 or longjmp.

// --- dynamic_cast over hand-built records -----------------------------------
typedef struct {
  void* vft;
  void* spare;
  char name[16];
} TypeDesc;
typedef struct {
  TypeDesc* type;
  unsigned bases;
  int mdisp, pdisp, vdisp;
  unsigned attributes;
} BaseDesc;
typedef struct {
  unsigned signature, attributes, count;
  BaseDesc** array;
} Hierarchy;
// Describes one vtable of a complete object; offset is how far the subobject holding that vtable
// lies from the object's start.
typedef struct {
  unsigned signature, offset, cd_offset;
  TypeDesc* type;
  Hierarchy* hierarchy;
} Locator;

static TypeDesc td_d = {0, 0, ".?AVD@@"}, td_a = {0, 0, ".?AVA@@"}, td_b = {0, 0, ".?AVB@@"},
                td_x = {0, 0, ".?AVX@@"};
// D contains itself, A at offset 0 and B at offset 8. A pdisp of -1 marks a base that is not
// virtual.
static BaseDesc bd_d = {&td_d, 2, 0, -1, 0, 0}, bd_a = {&td_a, 0, 0, -1, 0, 0}, bd_b = {&td_b, 0, 8, -1, 0, 0};
static BaseDesc* bases[3] = {&bd_d, &bd_a, &bd_b};
static Hierarchy hier = {0, 0, 3, bases};
static Locator loc_d = {0, 0, 0, &td_d, &hier}, loc_b = {0, 8, 0, &td_d, &hier};
// The locator sits in the word before the vtable's first slot, so objects store the address of
// element 1.
static void* vft_d[2] = {&loc_d, 0};
static void* vft_b[2] = {&loc_b, 0};

static void casts(void) {
  // With 4-byte pointers, element 2 lies at byte 8, which must agree with B's mdisp and with the
  // offset in loc_b.
  void* object[4] = {&vft_d[1], 0, &vft_b[1], 0};
  CHECK(__RTDynamicCast(object, 0, &td_d, &td_b, 0) == (char*)object + 8);
  // A cast across from B to A: loc_b's offset of 8 leads back to the start of the object, where A
  // lies at 0.
  CHECK(__RTDynamicCast((char*)object + 8, 0, &td_b, &td_a, 0) == object);
  CHECK(__RTDynamicCast(object, 0, &td_d, &td_x, 0) == 0);
  // A null pointer gives null even with the last argument at 1, which asks for a reference cast
  // and would otherwise make a failure throw.
  CHECK(__RTDynamicCast(0, 0, &td_d, &td_x, 1) == 0);
}

// --- setjmp and longjmp -------------------------------------------------------
static int g_jmp[16];
static int __cdecl jumps_out(const void* a, const void* b) {
  (void)a, (void)b;
  // Abandons qsort's frames in mid-sort. g_jmp must have been filled by a _setjmp3 whose caller is
  // still running.
  longjmp(g_jmp, 5);
}

static volatile int g_fires;
static void CALLBACK timer_jumps(UINT id, UINT msg, DWORD_PTR user, DWORD_PTR r1, DWORD_PTR r2) {
  (void)id, (void)msg, (void)user, (void)r1, (void)r2;
  // longjmp cannot cross threads, so this relies on the callback running on the thread that is
  // waiting in jumps().
  longjmp(g_jmp, 9);
}
static void CALLBACK timer_counts(UINT id, UINT msg, DWORD_PTR user, DWORD_PTR r1, DWORD_PTR r2) {
  (void)id, (void)msg, (void)user, (void)r1, (void)r2;
  ++g_fires;
}

static void jumps(void) {
  Elem e[3] = {{2, 0}, {1, 1}, {0, 2}};
  // Changed between _setjmp3 and longjmp, so it must be volatile to have a defined value after the
  // jump. It reaches 1 on the first pass and 2 on the second.
  volatile int rounds = 0;
  int rc = _setjmp3(g_jmp, 0);
  ++rounds;
  if (rc == 0) qsort(e, 3, sizeof e[0], jumps_out);
  CHECK(rc == 5 && rounds == 2);
  LARGE_INTEGER now;
  volatile int spins = 0;
  rc = _setjmp3(g_jmp, 0);
  if (rc == 0) {
    // A one-shot timer, so that no later firing jumps into g_jmp once this wait is over. If it
    // never fires, the bounded loop ends with rc still 0 and the next check fails instead of
    // hanging.
    CHECK(timeSetEvent(1, 0, timer_jumps, 0, TIME_ONESHOT) != 0);
    while (spins < 10000000) QueryPerformanceCounter(&now), ++spins;
  }
  CHECK(rc == 9);
  // Shows that timers still fire after a callback was left by longjmp; two firings prove that the
  // period repeats.
  UINT id = timeSetEvent(1, 0, timer_counts, 0, TIME_PERIODIC);
  CHECK(id != 0);
  for (spins = 0; g_fires < 2 && spins < 10000000; ++spins) QueryPerformanceCounter(&now);
  CHECK(g_fires >= 2);
  timeKillEvent(id);
}

#endif

// --- x87 routines through their import pointers --------------------------------
static long long ftol_of(double d) {
  long long r;
  void* fn = (void*)_ftol;
  // The operand goes in on st(0), which _ftol pops, and the 64-bit result returns in edx:eax, the
  // pair that "=A" names.
  __asm__ volatile("fldl %1\n\tcall *%2" : "=A"(r) : "m"(d), "r"(fn) : "ecx", "memory", "st");
  return r;
}

static double cipow(double x, double y) {
  double r;
  void* fn = (void*)_CIpow;
  // x is pushed first, so y ends on top: _CIpow raises st(1) to st(0) and leaves one result, which
  // fstpl pops.
  __asm__ volatile("fldl %1\n\tfldl %2\n\tcall *%3\n\tfstpl %0" : "=m"(r) : "m"(x), "m"(y), "r"(fn)
                   : "eax", "ecx", "edx", "memory", "st");
  return r;
}

static void x87(void) {
  CHECK(sqrt(2.25) == 1.5);
  CHECK(floor(-0.5) == -1.0);
  CHECK(atof("2.5") == 2.5);
  CHECK(pow(2.0, 10.0) == 1024.0);
  // Truncation toward zero: the x87's default rounding to nearest would give 3 and -3.
  CHECK(ftol_of(2.9) == 2);
  CHECK(ftol_of(-2.9) == -2);
  // 2 to the 40th does not fit in 32 bits, so this checks the upper half in edx too.
  CHECK(ftol_of(1099511627776.0) == 1099511627776LL);
  CHECK(cipow(2.0, 10.0) == 1024.0);
}

void start(void) {
  strings();
  files();
  sorting();
#ifndef ZIZ_MSVCRT
  casts();
  jumps();
#endif
  x87();
  char* p = malloc(16);
  CHECK(p != 0);
  free(p);
  finish();
}
