// The C runtime's memory, string, character and conversion rows, run by the
// host's own routines straight on the guest's bytes, and the guest watch
// that the bulk writers test.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crt_internal.hpp"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/win32_body.hpp"

namespace tarn::native::crt {
namespace {

using win32::arg;

// Guest address of the one byte being watched, or 0 when no watch is armed.
std::uint32_t g_guest_watch = 0;
bool g_large_malloc_noted = false;

char* host(std::uint32_t addr) { return static_cast<char*>(guest_host_ptr(addr)); }

// The guest address of a host pointer into guest memory; null stays 0.
std::uint32_t guest_of(const char* p) {
  // Subtracting the base of guest memory undoes host(), so this is meaningful only for pointers
  // that came from a guest address.
  return p ? static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p) -
                                        reinterpret_cast<std::uintptr_t>(g_guest_memory_base))
           : 0;
}

const char* name_or(std::uint32_t addr, const char* none) {
  const char* name = x86_native_name_at(addr);
  return name ? name : none;
}

// A size above 1 GiB is almost surely an address passed where a size belongs.
void note_large_malloc(const VexmCpu* cpu, std::uint32_t size) {
  if (g_large_malloc_noted) return;
  g_large_malloc_noted = true;
  std::uint32_t esp = cpu->gpr[VEXM_ESP];
  // The row runs before its return word is popped, so the word at ESP is the address malloc will
  // return to.
  std::uint32_t caller = guest_read32(esp);
  char words[256];
  int at = 0;
  for (int i = 0; i < 10; ++i) {
    // A word takes 15 characters and the three row breaks take 6 each, so ten words need 168 of
    // the 256 bytes. The remaining size passed to snprintf therefore cannot underflow.
    at += std::snprintf(words + at, sizeof words - static_cast<std::size_t>(at), "%s +%02d 0x%08x",
                        i % 4 == 0 ? "\n     " : "", 4 * i, guest_read32(esp + 4 * static_cast<std::uint32_t>(i)));
  }
  tarn_log_error("\n*** malloc(%u = 0x%08x) -- that is not a size, it looks like an ADDRESS.\n    Asked for by guest "
                 "0x%08x (%s).\n    A pointer arriving where a size belongs means an argument was shifted or a field "
                 "was read at the wrong\n    offset. The allocation fails, and the guest will take its own "
                 "out-of-memory path from here.\n    guest stack at esp=0x%08x:%s\n",
                 size, size, caller, name_or(caller, "in no body this host can name"), esp, words);
}

// The host's classification is defined only for EOF and unsigned char values.
template <int (*classify)(int)>
std::uint32_t ctype_row(VexmCpu* cpu) {
  auto c = static_cast<std::int32_t>(arg(cpu, 0));
  // A guest that passes a sign-extended char, such as 0xFFFFFFE9 for the byte 0xE9, has c = -23
  // and gets 0 without a host call.
  return c >= -1 && c <= 255 ? static_cast<std::uint32_t>(classify(c)) : 0;
}

template <int (*convert)(int)>
std::uint32_t case_row(VexmCpu* cpu) {
  auto c = static_cast<std::int32_t>(arg(cpu, 0));
  // A value outside the range comes back unchanged, as a character with no case would.
  return static_cast<std::uint32_t>(c >= -1 && c <= 255 ? convert(c) : c);
}

template <int (*convert)(int)>
std::uint32_t map_string(VexmCpu* cpu) {
  std::uint32_t s = arg(cpu, 0);
  // The cast to unsigned char keeps bytes above 0x7F in the range the host functions accept: 0xE9
  // is passed as 233, not -23. The string is changed in place.
  for (char* p = host(s); *p; ++p) *p = static_cast<char>(convert(static_cast<unsigned char>(*p)));
  return s;
}

// Host routines answering a pointer into their first argument.
std::uint32_t found(std::uint32_t base, const char* hit) { return base && hit ? guest_of(hit) : 0; }

}  // namespace

// Arming replaces any earlier watch, and an address of 0 disarms it.
void crt_guest_watch_arm(std::uint32_t addr) { g_guest_watch = addr; }

// Called before the write, with the range about to be changed. The first hit is logged and ends
// the watch.
void crt_guest_watch(const char* row, std::uint32_t dst, std::uint32_t n) {
  // Comparing the distance from dst avoids an overflow of dst + n. With dst 0x1000 and n 0x10, a
  // watch on 0x100F hits and one on 0x1010 does not.
  if (g_guest_watch == 0 || g_guest_watch < dst || g_guest_watch - dst >= n) return;
  std::uint32_t watched = g_guest_watch;
  g_guest_watch = 0;
  tarn_log_error("[GWATCH] %s writes [0x%08x,0x%08x) covering watched 0x%08x; running body was 0x%08x %s\n", row, dst,
                 dst + n, watched, g_sample_ep, name_or(g_sample_ep, "(?)"));
}

// Called after the write, because it passes on the new value of the watched word.
void crt_write_watch_dst(std::uint32_t dst, std::uint32_t n) {
  std::uint32_t w = tarn_write_watch_addr;
  // Fires only when the write covers all four bytes of the word. For a watch on 0x2000 and dst
  // 0x1FF0, n = 0x14 reaches 0x2004 and fires, while 0x13 does not. The 64-bit sums keep ranges
  // near the top of memory from wrapping.
  if (w == 0 || dst > w || static_cast<std::uint64_t>(dst) + n < static_cast<std::uint64_t>(w) + 4) return;
  tarn_write_watch_fire(w, guest_read32(w));
}

}  // namespace tarn::native::crt

using namespace tarn::native;
using namespace tarn::native::crt;
using win32::arg;

std::uint32_t crt_malloc(VexmCpu* cpu) {
  std::uint32_t size = arg(cpu, 0);
  // The note only logs; the request still goes to guest_malloc.
  if (size > 0x3fffffff) note_large_malloc(cpu, size);
  return guest_malloc(size);
}

std::uint32_t crt_operator_new(VexmCpu* cpu) { return guest_malloc(arg(cpu, 0)); }

std::uint32_t crt_calloc(VexmCpu* cpu) {
  std::uint64_t bytes = static_cast<std::uint64_t>(arg(cpu, 0)) * arg(cpu, 1);
  // 0x10000 times 0x10000 would wrap to 0 in 32 bits and hand the guest a block far smaller than
  // it asked for, so an oversized product fails here.
  if (bytes > 0xFFFFFFFFu) return 0;
  std::uint32_t p = guest_malloc(static_cast<std::uint32_t>(bytes));
  if (p) guest_fill_bytes(p, 0, static_cast<std::uint32_t>(bytes));
  return p;
}

std::uint32_t crt_realloc(VexmCpu* cpu) { return guest_realloc(arg(cpu, 0), arg(cpu, 1)); }

std::uint32_t crt_free(VexmCpu* cpu) {
  guest_free(arg(cpu, 0));
  return 0;
}

std::uint32_t crt_nothing(VexmCpu*) { return 0; }

std::uint32_t crt_strdup(VexmCpu* cpu) {
  std::uint32_t s = arg(cpu, 0);
  auto n = static_cast<std::uint32_t>(std::strlen(host(s)) + 1);
  std::uint32_t p = guest_malloc(n);
  if (p) guest_write_bytes(p, host(s), n);
  return p;
}

namespace {

// memcpy, memmove, memset and strncpy: the watches around one routine.
template <void* (*routine)(void*, const void*, std::size_t)>
std::uint32_t copy_row(VexmCpu* cpu, const char* row) {
  // Both watches work on guest addresses and the routine on host pointers, so dst is kept in its
  // guest form, which is also the return value.
  std::uint32_t dst = arg(cpu, 0), n = arg(cpu, 2);
  crt_guest_watch(row, dst, n);
  routine(host(dst), host(arg(cpu, 1)), n);
  crt_write_watch_dst(dst, n);
  return dst;
}

// Gives strncpy the signature that copy_row's template parameter needs. strncpy pads with zeros up
// to n, so the range of n bytes given to the watches is what really gets written.
void* copy_string(void* dst, const void* src, std::size_t n) {
  return std::strncpy(static_cast<char*>(dst), static_cast<const char*>(src), n);
}

}  // namespace

std::uint32_t crt_memcpy(VexmCpu* cpu) { return copy_row<std::memcpy>(cpu, "memcpy"); }
std::uint32_t crt_memmove(VexmCpu* cpu) { return copy_row<std::memmove>(cpu, "memmove"); }
std::uint32_t crt_strncpy(VexmCpu* cpu) { return copy_row<copy_string>(cpu, "strncpy"); }

// Has its own body because the second argument is a fill value, which copy_row would translate as
// an address.
std::uint32_t crt_memset(VexmCpu* cpu) {
  std::uint32_t dst = arg(cpu, 0), n = arg(cpu, 2);
  crt_guest_watch("memset", dst, n);
  std::memset(host(dst), static_cast<int>(arg(cpu, 1) & 0xFF), n);
  crt_write_watch_dst(dst, n);
  return dst;
}

std::uint32_t crt_strncat(VexmCpu* cpu) {
  std::uint32_t dst = arg(cpu, 0), n = arg(cpu, 2);
  const char* src = host(arg(cpu, 1));
  // The start must be found before strncat moves the terminator.
  std::uint32_t at = dst + static_cast<std::uint32_t>(std::strlen(host(dst)));
  // The range covers the characters taken plus the terminator. Appending "cdef" with n = 3 to "ab"
  // at 0x1000 writes four bytes from 0x1002.
  auto len = static_cast<std::uint32_t>(strnlen(src, n) + 1);
  crt_guest_watch("strncat", at, len);
  std::strncat(host(dst), src, n);
  crt_write_watch_dst(at, len);
  return dst;
}

std::uint32_t crt_strcpy(VexmCpu* cpu) {
  // Neither watch is tested here or in crt_strcat, so a watched address can change through these
  // two rows unreported.
  std::strcpy(host(arg(cpu, 0)), host(arg(cpu, 1)));
  return arg(cpu, 0);
}

std::uint32_t crt_strcat(VexmCpu* cpu) {
  std::strcat(host(arg(cpu, 0)), host(arg(cpu, 1)));
  return arg(cpu, 0);
}

std::uint32_t crt_strlen(VexmCpu* cpu) { return static_cast<std::uint32_t>(std::strlen(host(arg(cpu, 0)))); }
std::uint32_t crt_strcmp(VexmCpu* cpu) {
  return static_cast<std::uint32_t>(std::strcmp(host(arg(cpu, 0)), host(arg(cpu, 1))));
}
std::uint32_t crt_strncmp(VexmCpu* cpu) {
  return static_cast<std::uint32_t>(std::strncmp(host(arg(cpu, 0)), host(arg(cpu, 1)), arg(cpu, 2)));
}
std::uint32_t crt_strcspn(VexmCpu* cpu) {
  return static_cast<std::uint32_t>(std::strcspn(host(arg(cpu, 0)), host(arg(cpu, 1))));
}
std::uint32_t crt_strchr(VexmCpu* cpu) {
  return found(arg(cpu, 0), std::strchr(host(arg(cpu, 0)), static_cast<int>(arg(cpu, 1))));
}
std::uint32_t crt_strrchr(VexmCpu* cpu) {
  return found(arg(cpu, 0), std::strrchr(host(arg(cpu, 0)), static_cast<int>(arg(cpu, 1))));
}
std::uint32_t crt_strstr(VexmCpu* cpu) {
  return found(arg(cpu, 0), std::strstr(host(arg(cpu, 0)), host(arg(cpu, 1))));
}
std::uint32_t crt_strtok(VexmCpu* cpu) {
  std::uint32_t s = arg(cpu, 0);
  // An address of 0 must reach strtok as null, which makes it go on from the position it kept from
  // the previous call. Tokens are cut in place, so the result points into the guest's own string.
  return guest_of(std::strtok(s ? host(s) : nullptr, host(arg(cpu, 1))));
}
std::uint32_t crt_stricmp(VexmCpu* cpu) {
  return static_cast<std::uint32_t>(strcasecmp(host(arg(cpu, 0)), host(arg(cpu, 1))));
}
std::uint32_t crt_strnicmp(VexmCpu* cpu) {
  return static_cast<std::uint32_t>(strncasecmp(host(arg(cpu, 0)), host(arg(cpu, 1)), arg(cpu, 2)));
}
std::uint32_t crt_strlwr(VexmCpu* cpu) { return map_string<std::tolower>(cpu); }
std::uint32_t crt_strupr(VexmCpu* cpu) { return map_string<std::toupper>(cpu); }

std::uint32_t crt_strnset(VexmCpu* cpu) {
  std::uint32_t s = arg(cpu, 0);
  char* p = host(s);
  // Stops at n characters or at the terminator, whichever comes first, so the string keeps its
  // length: "abcd" filled with '*' for n = 2 becomes "**cd".
  for (std::uint32_t i = 0, n = arg(cpu, 2); i < n && p[i]; ++i) p[i] = static_cast<char>(arg(cpu, 1));
  return s;
}

std::uint32_t crt_isalnum(VexmCpu* cpu) { return ctype_row<std::isalnum>(cpu); }
std::uint32_t crt_isalpha(VexmCpu* cpu) { return ctype_row<std::isalpha>(cpu); }
std::uint32_t crt_islower(VexmCpu* cpu) { return ctype_row<std::islower>(cpu); }
std::uint32_t crt_ispunct(VexmCpu* cpu) { return ctype_row<std::ispunct>(cpu); }
std::uint32_t crt_isspace(VexmCpu* cpu) { return ctype_row<std::isspace>(cpu); }
// The unsigned subtraction makes one comparison enough: '9' gives 9 and passes, while '/' wraps to
// 0xFFFFFFFF and fails.
std::uint32_t crt_isdigit(VexmCpu* cpu) { return arg(cpu, 0) - 0x30 <= 9 ? 1 : 0; }
std::uint32_t crt_tolower(VexmCpu* cpu) { return case_row<std::tolower>(cpu); }
std::uint32_t crt_toupper(VexmCpu* cpu) { return case_row<std::toupper>(cpu); }

std::uint32_t crt_atoi(VexmCpu* cpu) {
  // Text with no leading number gives 0, and "12abc" gives 12.
  return static_cast<std::uint32_t>(std::strtol(host(arg(cpu, 0)), nullptr, 10));
}

std::uint32_t crt_itoa(VexmCpu* cpu) {
  std::uint32_t value = arg(cpu, 0), buffer = arg(cpu, 1), radix = arg(cpu, 2);
  // The longest results, "-2147483648" and eleven octal digits, need 12 bytes with the terminator.
  char text[32];
  // Only radix 10 treats the value as signed: 0xFFFFFFFF becomes "-1" there, but "ffffffff" in
  // radix 16 and "37777777777" in radix 8.
  switch (radix) {
    case 8: std::snprintf(text, sizeof text, "%o", value); break;
    case 10: std::snprintf(text, sizeof text, "%d", static_cast<std::int32_t>(value)); break;
    case 16: std::snprintf(text, sizeof text, "%x", value); break;
    // This case must not fall through to the copy below, since text has not been filled in.
    default: crt_unimpl("_itoa", "only radix 8, 10 and 16 are implemented");
  }
  guest_write_bytes(buffer, text, static_cast<std::uint32_t>(std::strlen(text) + 1));
  return buffer;
}
