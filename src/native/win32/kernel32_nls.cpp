// KERNEL32 code pages, locale fields and string services from fixed tables:
// one locale (0x0409, en-US), ANSI code page 1252, OEM code page 437.
// Requests that would need more are refused rather than invented.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel32_internal.hpp"
#include "tarn/d3d8/ziv.h"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_heap.h"

namespace tarn::native {
namespace {

using k32::fail;
using k32::kErrorInsufficientBuffer;
using k32::kErrorInvalidParameter;
using win32::arg;
using win32::text;

constexpr std::uint32_t kLocale = 0x0409;
constexpr std::uint32_t kAnsiCodePage = 1252, kOemCodePage = 437;
// CPINFO is a 4-byte character size, 2 default bytes and 12 lead bytes, rounded up from 18 to 20
// for alignment.
constexpr std::uint32_t kCpInfoSize = 20;
// NORM_IGNORECASE, the one comparison flag that compare_strings acts on.
constexpr std::uint32_t kIgnoreCase = 1;
// The LCMAP_ flags. Lower and upper case are carried out for ASCII; a sort key is refused.
constexpr std::uint32_t kMapLower = 0x100, kMapUpper = 0x200, kMapSortKey = 0x400;
constexpr std::uint32_t kCtype1 = 1;
// The locale identifier as eight hexadecimal digits, the form an EnumSystemLocales callback
// receives.
constexpr char kLocaleName[] = "00000409";

// Windows-1252 bytes 0x80-0x9F; the five unassigned ones map to themselves.
constexpr std::uint16_t kCp1252_80_9f[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// X(field number, answer)
#define TARN_LOCALE_FIELDS(X) \
  X(2, "en-US") X(4, "1252") X(5, "ENU") X(11, "437") X(14, ".") X(15, ",") X(89, "en") X(90, "US")

// Code pages IsValidCodePage answers TRUE for, and those widened with the
// Windows-1252 table.
constexpr std::uint32_t kValidCodePages[] = {0, 1, 437, 1252};
// 437 is missing here though it is valid above: its upper half differs from the Windows-1252
// table, so MultiByteToWideChar stops on it.
constexpr std::uint32_t kWidenedCodePages[] = {0, 1, 1252};

// Running total of the characters WideCharToMultiByte had to replace, read by
// kernel32_narrowing_report.
std::uint64_t g_narrow_lost = 0;
bool g_unknown_field_logged = false;
bool g_enum_logged = false;

// Outside 0x80-0x9F a Windows-1252 byte equals its Unicode value, so only that range needs the
// table: 0x80 becomes 0x20AC, while 0xE9 stays 0x00E9.
std::uint16_t widen(std::uint8_t byte) { return byte >= 0x80 && byte < 0xA0 ? kCp1252_80_9f[byte - 0x80] : byte; }

// The Windows-1252 byte of a unit; false when it has none.
bool narrow(std::uint16_t unit, std::uint8_t* byte) {
  // These ranges have the same value in both encodings. Units 0x80-0x9F are left to the table,
  // where just the five unassigned bytes map back to themselves.
  if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) {
    *byte = static_cast<std::uint8_t>(unit);
    return true;
  }
  // The table read backwards, the index giving the byte: 0x2122 stands at index 25 and becomes
  // 0x99. A unit that is not found leaves *byte untouched.
  for (int i = 0; i < 32; ++i) {
    if (kCp1252_80_9f[i] == unit) {
      *byte = static_cast<std::uint8_t>(0x80 + i);
      return true;
    }
  }
  return false;
}

// The field list expands into one comparison for each entry, so a new field needs only a new X()
// in the list. Null means the field is not answered, which locale_info turns into an error.
const char* locale_field(std::uint32_t field) {
#define TARN_LOCALE_FIELD(number, answer) \
  if (field == (number)) return answer;
  TARN_LOCALE_FIELDS(TARN_LOCALE_FIELD)
#undef TARN_LOCALE_FIELD
  return nullptr;
}

template <std::size_t N>
bool listed(const std::uint32_t (&list)[N], std::uint32_t value) {
  for (std::uint32_t v : list) {
    if (v == value) return true;
  }
  return false;
}

// Copied rather than read through a 16-bit pointer, because a guest address may be odd. The index
// counts units, not bytes.
std::uint16_t unit_at(std::uint32_t addr, std::uint32_t i) {
  std::uint16_t u;
  std::memcpy(&u, guest_host_ptr(addr + 2 * i), 2);
  return u;
}

// Character i of a narrow (width 1) or wide (width 2) guest string.
std::uint32_t char_at(std::uint32_t addr, std::uint32_t i, int width) {
  return width == 1 ? *static_cast<const std::uint8_t*>(guest_host_ptr(addr + i)) : unit_at(addr, i);
}

// Nothing but the terminator ends the scan, so the string must have one and the address must not
// be null.
std::uint32_t length_of(std::uint32_t addr, int width) {
  std::uint32_t n = 0;
  while (char_at(addr, n, width) != 0) ++n;
  return n;
}

// A count argument: negative means the string's length plus its terminator.
std::uint32_t count_with_terminator(std::uint32_t addr, std::int32_t count, int width) {
  // For "abc", -1 gives 4 and the terminator is converted with the text; an explicit 3 gives 3 and
  // the output gets no terminator, as Win32 specifies.
  return count < 0 ? length_of(addr, width) + 1 : static_cast<std::uint32_t>(count);
}

// Writes units in the guest's width. At width 1 each unit is cut to its low byte, so callers must
// have brought the values down to bytes already.
void put_chars(std::uint32_t dst, const std::vector<std::uint16_t>& chars, int width) {
  if (chars.empty()) return;
  if (width == 2) {
    guest_write_bytes(dst, chars.data(), static_cast<std::uint32_t>(chars.size() * 2));
    return;
  }
  std::vector<std::uint8_t> bytes(chars.begin(), chars.end());
  guest_write_bytes(dst, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

// Builds the CT_CTYPE1 bits: 'A' is upper, hex digit and alphabetic, 0x181; '7' is digit and hex
// digit, 0x084; a tab is space, control and blank, 0x068.
std::uint32_t ctype1(std::uint32_t c) {
  // The <cctype> functions are defined only for values that fit an unsigned char (and EOF), so
  // wider units must leave here.
  if (c > 255) return 0;
  int ch = static_cast<int>(c);
  return (std::isupper(ch) ? 0x001 : 0) | (std::islower(ch) ? 0x002 : 0) | (c >= '0' && c <= '9' ? 0x004 : 0) |
         (std::isspace(ch) ? 0x008 : 0) | (std::ispunct(ch) ? 0x010 : 0) | (std::iscntrl(ch) ? 0x020 : 0) |
         (c == ' ' || c == '\t' ? 0x040 : 0) | (std::isxdigit(ch) ? 0x080 : 0) | (std::isalpha(ch) ? 0x100 : 0);
}

// Returns Win32's 1 for less, 2 for equal and 3 for greater, which leaves 0 to mean failure. The
// width selects how both strings are read.
std::uint32_t compare_strings(VexmCpu* cpu, int width) {
  std::uint32_t flags = arg(cpu, 1);
  std::uint32_t s1 = arg(cpu, 2), s2 = arg(cpu, 4);
  if (!s1 || !s2) return 0;
  auto c1 = static_cast<std::int32_t>(arg(cpu, 3)), c2 = static_cast<std::int32_t>(arg(cpu, 5));
  // Here a negative count means the length without the terminator, unlike count_with_terminator,
  // so the tie-break below compares text lengths only.
  std::uint32_t n1 = c1 < 0 ? length_of(s1, width) : static_cast<std::uint32_t>(c1);
  std::uint32_t n2 = c2 < 0 ? length_of(s2, width) : static_cast<std::uint32_t>(c2);
  // Wide units above 127 are compared as they stand, because tolower cannot take values beyond a
  // byte.
  auto fold = [&](std::uint32_t c) -> std::uint32_t {
    bool foldable = width == 1 || c <= 127;
    return (flags & kIgnoreCase) && foldable ? static_cast<std::uint32_t>(std::tolower(static_cast<int>(c))) : c;
  };
  // The order is that of character codes, not of a dictionary: "a" (97) against "B" (66) gives 3,
  // but with case ignored 97 against 98 gives 1.
  for (std::uint32_t i = 0; i < n1 && i < n2; ++i) {
    std::uint32_t a = fold(char_at(s1, i, width)), b = fold(char_at(s2, i, width));
    if (a != b) return a < b ? 1 : 3;
  }
  // Reached when one string is the start of the other or both are equal; the shorter sorts first,
  // so "ab" against "abc" gives 1.
  return n1 < n2 ? 1 : n1 > n2 ? 3 : 2;
}

std::uint32_t map_string(VexmCpu* cpu, int width) {
  std::uint32_t flags = arg(cpu, 1);
  std::uint32_t src = arg(cpu, 2);
  std::uint32_t dst = arg(cpu, 4);
  std::uint32_t dstlen = arg(cpu, 5);
  if (flags & kMapSortKey) {
    tarn_log_error("kernel32: LCMapString with LCMAP_SORTKEY is NOT implemented -- a sort key's whole contract is its "
                   "byte order, and an invented one sorts wrongly instead of failing. Returning 0.\n");
    return fail(kErrorInvalidParameter);
  }
  std::uint32_t n = count_with_terminator(src, static_cast<std::int32_t>(arg(cpu, 3)), width);
  // A destination size of zero asks how many characters are needed. Case mapping keeps the count,
  // so the answer is known without converting.
  if (dstlen == 0) return n;
  if (dstlen < n) return fail(kErrorInsufficientBuffer);
  // The whole result is built here before anything is written, so source and destination may be
  // the same buffer.
  std::vector<std::uint16_t> out(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t c = char_at(src, i, width);
    // Only ASCII letters change case; 0xE9 passes through unchanged. Upper case wins if both flags
    // are set.
    if (c < 128 && (flags & kMapUpper)) {
      c = static_cast<std::uint32_t>(std::toupper(static_cast<int>(c)));
    } else if (c < 128 && (flags & kMapLower)) {
      c = static_cast<std::uint32_t>(std::tolower(static_cast<int>(c)));
    }
    out[i] = static_cast<std::uint16_t>(c);
  }
  put_chars(dst, out, width);
  return n;
}

std::uint32_t locale_info(VexmCpu* cpu, int width) {
  // The high bits of an LCTYPE carry options such as LOCALE_NOUSEROVERRIDE, so 0x8000000E still
  // asks for field 14, the decimal point.
  std::uint32_t field = arg(cpu, 1) & 0xFFFF;
  std::uint32_t buffer = arg(cpu, 2);
  std::uint32_t size = arg(cpu, 3);
  const char* answer = locale_field(field);
  if (!answer) {
    if (!g_unknown_field_logged) {
      g_unknown_field_logged = true;
      tarn_log_error("kernel32: GetLocaleInfo LCTYPE 0x%x is not answered -- inventing a locale field is how a wrong "
                     "decimal separator ends up in the game's own output. Reported once; each unknown type returns "
                     "0.\n",
                     arg(cpu, 1));
    }
    return fail(kErrorInvalidParameter);
  }
  // The count includes the terminator: "1252" needs 5 characters, and a size of 4 is refused
  // rather than cut.
  auto n = static_cast<std::uint32_t>(std::strlen(answer) + 1);
  if (size == 0) return n;
  if (size < n) return fail(kErrorInsufficientBuffer);
  // The answers are plain ASCII, so the same units serve the narrow and the wide call.
  put_chars(buffer, std::vector<std::uint16_t>(answer, answer + n), width);
  return n;
}

// Takes its arguments already picked out, because the narrow and wide exports have them in
// different positions.
std::uint32_t string_type(std::uint32_t info, std::uint32_t src, std::int32_t count, std::uint32_t out, int width) {
  if (info != kCtype1) {
    tarn_log_error("kernel32: GetStringType info 0x%x is not CT_CTYPE1; only the character-class table is "
                   "implemented, so this returns 0 rather than a made-up one.\n",
                   info);
    return fail(kErrorInvalidParameter);
  }
  if (!src || !out) return 0;
  std::uint32_t n = count_with_terminator(src, count, width);
  std::vector<std::uint16_t> classes(n);
  for (std::uint32_t i = 0; i < n; ++i) classes[i] = static_cast<std::uint16_t>(ctype1(char_at(src, i, width)));
  // The classes are 16-bit words even when the source is narrow, hence the fixed width 2; the
  // guest's buffer needs two bytes for each character.
  put_chars(out, classes, 2);
  return 1;
}

}  // namespace

void kernel32_narrowing_report() {
  if (g_narrow_lost == 0) return;
  tarn_log_info("  kernel32: %lu character(s) had no Windows-1252 byte and were narrowed to a substitute -- those "
                "strings are NOT what the guest produced.\n",
                static_cast<unsigned long>(g_narrow_lost));
}

// Turns each byte into its Unicode value, then into UTF-8. No table value exceeds 0xFFFF, so three
// bytes are enough: 0xE9 becomes C3 A9, and 0x80 becomes 0x20AC and then E2 82 AC.
std::string cp1252_to_utf8(const char* text) {
  std::string out;
  for (; *text; ++text) {
    // The cast to an unsigned byte matters where char is signed: a byte from 0x80 up would
    // otherwise be negative.
    std::uint16_t unit = widen(static_cast<std::uint8_t>(*text));
    if (unit < 0x80) {
      out += static_cast<char>(unit);
    } else if (unit < 0x800) {
      out += static_cast<char>(0xC0 | (unit >> 6));
      out += static_cast<char>(0x80 | (unit & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (unit >> 12));
      out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (unit & 0x3F));
    }
  }
  return out;
}

namespace k32 {

std::uint32_t CompareStringA(VexmCpu* cpu) { return compare_strings(cpu, 1); }

std::uint32_t CompareStringW(VexmCpu* cpu) { return compare_strings(cpu, 2); }

std::uint32_t EnumSystemLocalesA(VexmCpu* cpu) {
  std::uint32_t callback = arg(cpu, 0);
  // The name has to lie in guest memory, since the guest's callback receives its address and reads
  // it there.
  std::uint32_t name = guest_malloc(sizeof kLocaleName);
  if (name) guest_write_bytes(name, kLocaleName, sizeof kLocaleName);
  if (!g_enum_logged) {
    g_enum_logged = true;
    tarn_log_info("kernel32: EnumSystemLocalesA enumerates exactly ONE locale (00000409, en-US) -- this host is "
                  "single-locale by construction, and the callback at 0x%08x is real guest code.\n",
                  callback);
  }
  if (callback && name) {
    std::uint32_t args[1] = {name};
    // Runs the guest callback to its end before this call returns. Its result, which in Win32 says
    // whether to go on, is not needed with a single locale.
    ziv_call_stdcall(callback, args, 1);
  }
  return 1;
}

std::uint32_t GetACP(VexmCpu*) { return kAnsiCodePage; }

std::uint32_t GetCPInfo(VexmCpu* cpu) {
  std::uint32_t record = arg(cpu, 1);
  if (!record) return 0;
  // The zeroes also say that there are no lead bytes, which together with a size of 1 describes a
  // single-byte code page. The default character '?' is then set on top.
  guest_fill_bytes(record, 0, kCpInfoSize);
  guest_write32(record, 1);
  guest_fill_bytes(record + 4, '?', 1);
  return 1;
}

std::uint32_t GetLocaleInfoA(VexmCpu* cpu) { return locale_info(cpu, 1); }

std::uint32_t GetLocaleInfoW(VexmCpu* cpu) { return locale_info(cpu, 2); }

std::uint32_t GetOEMCP(VexmCpu*) { return kOemCodePage; }

// The narrow form has a locale as its first argument, so everything else sits one place later than
// in GetStringTypeW.
std::uint32_t GetStringTypeA(VexmCpu* cpu) {
  return string_type(arg(cpu, 1), arg(cpu, 2), static_cast<std::int32_t>(arg(cpu, 3)), arg(cpu, 4), 1);
}

std::uint32_t GetStringTypeW(VexmCpu* cpu) {
  return string_type(arg(cpu, 0), arg(cpu, 1), static_cast<std::int32_t>(arg(cpu, 2)), arg(cpu, 3), 2);
}

std::uint32_t GetUserDefaultLCID(VexmCpu*) { return kLocale; }

std::uint32_t IsValidCodePage(VexmCpu* cpu) { return listed(kValidCodePages, arg(cpu, 0)) ? 1 : 0; }

// Only the language half is compared; the sort order in the upper half is ignored, so 0x00010409
// is accepted too.
std::uint32_t IsValidLocale(VexmCpu* cpu) { return (arg(cpu, 0) & 0xFFFF) == kLocale ? 1 : 0; }

std::uint32_t LCMapStringA(VexmCpu* cpu) { return map_string(cpu, 1); }

std::uint32_t LCMapStringW(VexmCpu* cpu) { return map_string(cpu, 2); }

std::uint32_t MultiByteToWideChar(VexmCpu* cpu) {
  std::uint32_t cp = arg(cpu, 0);
  if (!listed(kWidenedCodePages, cp)) {
    tarn_log_error("kernel32: MultiByteToWideChar code page %u is not implemented -- this host is single-code-page "
                   "(1252). UTF-8 in particular is refused rather than widened byte-by-byte, which would silently "
                   "produce a different string.\n",
                   cp);
    std::abort();
  }
  std::uint32_t src = arg(cpu, 2);
  std::uint32_t dst = arg(cpu, 4);
  std::uint32_t dstlen = arg(cpu, 5);
  // Each byte becomes exactly one unit, so this count is both the input length and the size
  // needed.
  std::uint32_t n = count_with_terminator(src, static_cast<std::int32_t>(arg(cpu, 3)), 1);
  if (dstlen == 0) return n;
  if (dstlen < n) return 0;
  std::vector<std::uint16_t> out(n);
  for (std::uint32_t i = 0; i < n; ++i) out[i] = widen(static_cast<std::uint8_t>(char_at(src, i, 1)));
  put_chars(dst, out, 2);
  return n;
}

std::uint32_t WideCharToMultiByte(VexmCpu* cpu) {
  std::uint32_t src = arg(cpu, 2);
  std::uint32_t dst = arg(cpu, 4);
  std::uint32_t dstlen = arg(cpu, 5);
  std::uint32_t default_char = arg(cpu, 6);
  std::uint32_t used_default = arg(cpu, 7);
  // One unit always yields one byte, real or substituted, so the size query below needs no
  // conversion.
  std::uint32_t n = count_with_terminator(src, static_cast<std::int32_t>(arg(cpu, 3)), 2);
  if (dstlen == 0) return n;
  if (dstlen < n) return 0;
  // Only the first byte of the caller's default character is used; '?' stands in when none is
  // given.
  std::uint8_t substitute = default_char ? *static_cast<const std::uint8_t*>(guest_host_ptr(default_char)) : '?';
  std::vector<std::uint16_t> out(n);
  std::uint32_t replaced = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint8_t byte = 0;
    if (!narrow(unit_at(src, i), &byte)) {
      byte = substitute;
      ++replaced;
    }
    out[i] = byte;
  }
  g_narrow_lost += replaced;
  put_chars(dst, out, 1);
  // Written as 0 as well as 1, so the guest does not read a stale value when nothing was replaced.
  if (used_default) guest_write32(used_default, replaced ? 1 : 0);
  return n;
}

std::uint32_t lstrlenA(VexmCpu* cpu) {
  std::uint32_t s = arg(cpu, 0);
  // A null string has length 0, as in Win32, and must be caught before strlen.
  return s ? static_cast<std::uint32_t>(std::strlen(text(s))) : 0;
}

}  // namespace k32
}  // namespace tarn::native
