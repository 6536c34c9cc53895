// The printf and scanf families over guest argument lists. The walkers own
// the argument list, the bounds and the refusal of what they do not know;
// each single conversion is the host library's.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crt_internal.hpp"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/crt.h"
#include "tarn/native/win32_body.hpp"

namespace tarn::native::crt {
namespace {

using win32::arg;

// A guest reads this as -1. No 32-bit size is greater, so bounded reports a failed format through
// its ordinary length test and needs no separate check.
constexpr std::uint32_t kFailed = 0xFFFFFFFFu;
constexpr std::size_t kPiece = 512;
constexpr std::size_t kForm = 64;
// Both limits count the rebuilt conversion text so far, with its '%', and not the width or
// precision value. A literal digit that would go past them is refused, not dropped, because
// dropping it would change the number.
constexpr int kFlagsWidthMax = 39;
constexpr int kPrecisionMax = 50;
constexpr std::size_t kScanForm = 320;
constexpr std::size_t kToken = 520;
constexpr std::size_t kLineMax = 1024;

// Conversion characters of the printf vocabulary that the walker refuses.
constexpr char kRefusedPrintf[] = "%.*0123456789 #+-ILNhlwBCSZn";

char* host(std::uint32_t addr) { return static_cast<char*>(guest_host_ptr(addr)); }

// Does not return, since crt_unimpl aborts. The log names _vsnprintf whichever printf entry the
// guest called, because they all format through guest_vformat.
[[noreturn]] void refuse_printf(char c) {
  tarn_log_error("crt: format walker met %%%c, which it does not implement -- refusing rather than inventing output "
                 "for it\n",
                 c);
  crt_unimpl("_vsnprintf", "unimplemented printf conversion");
}

// Receives '?' for c when the format ends before a conversion character, as in "%5" or "%l".
[[noreturn]] void refuse_scanf(char c, const char* fmt) {
  tarn_log_error("crt: scanf walker met %%%c in format \"%s\", which it does not implement -- refusing rather than "
                 "reporting a match it did not make\n",
                 c, fmt);
  crt_unimpl("sscanf", "unimplemented scanf conversion");
}

// Output bounded by size; the position counts everything produced.
struct Out {
  char* buf;
  std::uint32_t size;
  std::uint32_t p;
  void put(const char* text, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i, ++p) {
      // One byte stays free for the terminator, and the sum is taken in 64 bits so that the
      // largest p cannot wrap to 0. With size 4, "abcdef" stores a, b and c while p goes on to 6.
      // With size 0 nothing is stored and buf is not touched.
      if (static_cast<std::uint64_t>(p) + 1 < size) buf[p] = text[i];
    }
  }
};

// A cursor over 4-byte guest argument slots. Reading moves it, so each conversion must take its
// arguments in format order and once only; a skipped or doubled read shifts all later ones. It
// works on its own copy of the address, so the same va can be walked again from the start.
struct Args {
  std::uint32_t at;
  std::uint32_t word() {
    std::uint32_t v = guest_read32(at);
    at += 4;
    return v;
  }
  std::uint64_t quad() {
    // The low word lies first in guest memory. It is read in a statement of its own because C++
    // sets no order for the two operands of |, and the halves could otherwise be swapped.
    std::uint64_t lo = word();
    return lo | static_cast<std::uint64_t>(word()) << 32;
  }
  double real() {
    std::uint64_t bits = quad();
    double d;
    // Copies the bit pattern; a cast would convert the integer's value instead. Two slots are
    // right for float arguments as well, since C promotes them to double in a variadic call.
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
};

// One conversion through the host, produced whole even past the piece.
template <typename T>
bool convert(Out& out, const char* form, T value) {
  char piece[kPiece];
  int n = std::snprintf(piece, sizeof piece, form, value);
  if (n < 0) return false;
  // snprintf returns the length it needed, without the terminator. 511 characters therefore fit
  // the piece, while 512 need the second call into a string of 513 bytes.
  if (static_cast<std::size_t>(n) < sizeof piece) {
    // Copies by count and not up to a NUL, so "%c" with the value 0 still adds one character to
    // the output.
    out.put(piece, static_cast<std::uint32_t>(n));
    return true;
  }
  std::string whole(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(whole.data(), whole.size(), form, value);
  out.put(whole.data(), static_cast<std::uint32_t>(n));
  return true;
}

void append_number(char* form, std::size_t* len, int value) {
  *len += static_cast<std::size_t>(std::snprintf(form + *len, kForm - *len, "%d", value));
}

// Parses one conversion after its '%' and produces it; false when the host
// formatter failed.
bool one_conversion(const char*& f, Out& out, Args& args) {
  char form[kForm] = "%";
  std::size_t len = 1;
  // The test for the end of the format must come first: strchr also finds the terminating NUL of
  // its own list, and the loop would then run past the format.
  while (*f && std::strchr(" #+-0", *f)) {
    if (len >= kFlagsWidthMax) refuse_printf(*f);
    form[len++] = *f++;
  }
  if (*f == '*') {
    ++f;
    // A negative width brings its own '-', which the host reads as the left-justify flag. "%*d"
    // with -5 and 42 becomes "%-5d" and gives 42 followed by three spaces.
    append_number(form, &len, static_cast<std::int32_t>(args.word()));
  } else {
    while (std::isdigit(static_cast<unsigned char>(*f))) {
      if (len >= kFlagsWidthMax) refuse_printf(*f);
      form[len++] = *f++;
    }
  }
  if (*f == '.') {
    ++f;
    if (*f == '*') {
      ++f;
      // The slot is used up even when the value is negative and nothing is added to the form; the
      // value to be converted is in the next slot.
      auto precision = static_cast<std::int32_t>(args.word());
      // A negative precision is no precision.
      if (precision >= 0) {
        form[len++] = '.';
        append_number(form, &len, precision);
      }
    } else {
      form[len++] = '.';
      while (std::isdigit(static_cast<unsigned char>(*f))) {
        if (len >= kPrecisionMax) refuse_printf(*f);
        form[len++] = *f++;
      }
    }
  }
  bool wide = false;
  if (f[0] == 'I' && f[1] == '6' && f[2] == '4') {
    wide = true;
    f += 3;
  } else if (f[0] == 'l' && f[1] == 'l') {
    wide = true;
    f += 2;
  } else if (*f == 'l' || *f == 'h' || *f == 'L') {
    // Not passed on to the host. A guest long fills one slot, but a host long may be 64 bits wide,
    // and a guest long double has the size of a double.
    ++f;
  }
  char c = *f;
  // Without this test the strchr below would match its own terminator and the refusal would log a
  // NUL character. It also keeps f from stepping past the end.
  if (c == 0) refuse_printf('?');
  ++f;
  if (std::strchr(kRefusedPrintf, c)) refuse_printf(c);
  // Adds the length that fits the host type handed to convert, which need not be the one the guest
  // wrote: "%I64d" becomes "%lld" for a long long.
  auto finish = [&](const char* length) {
    std::size_t n = std::strlen(length);
    std::memcpy(form + len, length, n);
    form[len + n] = c;
    form[len + n + 1] = 0;
  };
  switch (c) {
    case 'd': case 'i':
      finish(wide ? "ll" : "");
      return wide ? convert(out, form, static_cast<long long>(args.quad()))
                  : convert(out, form, static_cast<int>(args.word()));
    case 'o': case 'u': case 'x': case 'X':
      finish(wide ? "ll" : "");
      return wide ? convert(out, form, static_cast<unsigned long long>(args.quad())) : convert(out, form, args.word());
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
      finish("");
      return convert(out, form, args.real());
    case 'c':
      finish("");
      // Keeps the low byte of the slot only, so 0x141 prints as 'A'.
      return convert(out, form, static_cast<int>(static_cast<unsigned char>(args.word())));
    case 's': {
      finish("");
      std::uint32_t s = args.word();
      // The replacement text goes through the same form, so width and precision apply to it too: a
      // null argument to "%.3s" gives "(nu".
      return convert(out, form, s ? static_cast<const char*>(host(s)) : "(null)");
    }
    case 'p':
      finish("");
      return convert(out, form, reinterpret_cast<void*>(static_cast<std::uintptr_t>(args.word())));
    default:
      // A character in neither list comes out as itself, without its flags and width: "%5y" gives
      // "y".
      out.put(&c, 1);
      return true;
  }
}

// Scanning ---------------------------------------------------------------

struct Scan {
  const char* in;
  std::size_t pos;
  const char* fmt;
};

// A host sscanf of one conversion at the input position; the characters it
// consumed, or -1 when it matched nothing.
template <typename T>
long host_scan(const Scan& s, const char* form, T* value) {
  int used = 0;
  // Each form ends in "%n", which records how far the host read but is not counted in sscanf's
  // result. Success is therefore exactly 1, and used includes any leading white space the host
  // skipped.
  return std::sscanf(s.in + s.pos, form, value, &used) == 1 ? used : -1;
}

// Stores the low bits only, so a 64-bit result of 0x100000001 written as 32 bits gives 1. The
// 64-bit case puts the low word at the lower address, the order in which Args::quad reads it.
void store_int(std::uint32_t to, std::uint64_t v, int bits) {
  if (bits == 16) {
    auto h = static_cast<std::uint16_t>(v);
    guest_write_bytes(to, &h, 2);
  } else if (bits == 64) {
    guest_write32(to, static_cast<std::uint32_t>(v));
    guest_write32(to + 4, static_cast<std::uint32_t>(v >> 32));
  } else {
    guest_write32(to, static_cast<std::uint32_t>(v));
  }
}

// The scanset from just after '[' to its closing ']', into form.
const char* scanset(const char* f, char* form, std::size_t* len, const char* fmt) {
  const char* start = f;
  if (*f == '^') ++f;
  // A ']' right after '[' or '[^' is a member of the set and not its end, so "[^]a]" excludes both
  // ']' and 'a'.
  if (*f == ']') ++f;
  while (*f && *f != ']') ++f;
  auto n = static_cast<std::size_t>(f - start);
  // Five more bytes must fit besides the n copied: '[', ']', and the "%n" with its NUL that finish
  // adds. A set too long for the form is refused here too.
  if (*f != ']' || *len + n + 4 >= kScanForm) {
    tarn_log_error("crt: scanf walker met an unterminated %%[ scanset in format \"%s\" -- refusing\n", fmt);
    crt_unimpl("sscanf", "unterminated scanset");
  }
  form[(*len)++] = '[';
  std::memcpy(form + *len, start, n);
  *len += n;
  form[(*len)++] = ']';
  return f + 1;
}

// One conversion after its '%': 1 assigned, 0 scanned without assigning,
// -1 when the scan ends here.
int scan_conversion(Scan& s, const char*& f, Args& args) {
  bool assign = true;
  if (*f == '*') {
    // The '*' is not copied into the host form. The host would then assign nothing and return 0,
    // which host_scan takes for a failed match; the value is scanned into a local and dropped
    // instead.
    assign = false;
    ++f;
  }
  long width = 0;
  while (std::isdigit(static_cast<unsigned char>(*f))) width = width * 10 + (*f++ - '0');
  int bits = 32;
  bool any_length = false;
  if (f[0] == 'l' && f[1] == 'l') {
    bits = 64, any_length = true, f += 2;
  } else if (*f == 'h') {
    bits = 16, any_length = true, ++f;
  } else if (*f == 'l' || *f == 'L') {
    any_length = true, ++f;
  }
  char c = *f;
  if (c == 0) refuse_scanf('?', s.fmt);
  ++f;
  char form[kScanForm] = "%";
  std::size_t len = 1;
  auto with_width = [&](long w) {
    if (w > 0) len += static_cast<std::size_t>(std::snprintf(form + len, kScanForm - len, "%ld", w));
  };
  auto finish = [&](const char* piece) {
    std::size_t n = std::strlen(piece);
    std::memcpy(form + len, piece, n);
    std::memcpy(form + len + n, "%n", 3);
  };
  long used = -1;
  switch (c) {
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X': {
      with_width(width);
      // Integers are scanned as 64 bits whatever the guest asked for, so one host type serves all
      // sizes and store_int cuts the result down.
      char piece[4] = {'l', 'l', c, 0};
      finish(piece);
      unsigned long long v = 0;
      used = host_scan(s, form, &v);
      // The pointer argument is read only for an assigning conversion. "%*d %d" takes one slot,
      // and reading one for the skipped number would store the second through the wrong pointer.
      if (used >= 0 && assign) store_int(args.word(), v, bits);
      break;
    }
    case 'e': case 'f': case 'g': case 'E': case 'G': {
      with_width(width);
      finish("lf");
      double v = 0;
      used = host_scan(s, form, &v);
      if (used >= 0 && assign) {
        std::uint32_t to = args.word();
        // In scanf the prefix decides the size of the target: plain "%f" writes a 4-byte float,
        // "%lf" an 8-byte double.
        if (any_length) {
          guest_write_bytes(to, &v, 8);
        } else {
          auto narrow = static_cast<float>(v);
          guest_write_bytes(to, &narrow, 4);
        }
      }
      break;
    }
    case 's': case '[': {
      // The token buffer bounds every token, as if that width were given.
      with_width(width > 0 && width < static_cast<long>(kToken) ? width : static_cast<long>(kToken) - 1);
      if (c == '[') {
        // Moves f past the closing ']', since the set's members follow the conversion character in
        // the format.
        f = scanset(f, form, &len, s.fmt);
        finish("");
      } else {
        finish("s");
      }
      char token[kToken];
      used = host_scan(s, form, token);
      if (used >= 0 && assign) {
        std::uint32_t to = args.word();
        // The length includes the terminator, so the guest buffer needs one byte more than the
        // token.
        guest_write_bytes(to, token, static_cast<std::uint32_t>(std::strlen(token) + 1));
      }
      break;
    }
    case 'c': {
      // Done without the host: no white space is skipped and no terminator is written. With three
      // characters left, "%5c" takes three.
      std::size_t left = std::strlen(s.in + s.pos);
      if (left == 0) return -1;
      std::size_t n = width > 0 ? static_cast<std::size_t>(width) : 1;
      if (n > left) n = left;
      if (assign) guest_write_bytes(args.word(), s.in + s.pos, static_cast<std::uint32_t>(n));
      used = static_cast<long>(n);
      break;
    }
    default:
      refuse_scanf(c, s.fmt);
  }
  if (used < 0) return -1;
  s.pos += static_cast<std::size_t>(used);
  return assign ? 1 : 0;
}

}  // namespace

// Formats into 4096 bytes first and, if the returned length shows that was too short, again at the
// exact size. The second pass reads the guest arguments anew from the same va. The last resize
// drops the terminator, so out holds n characters. On failure out has no usable text, so test the
// result first.
std::uint32_t crt_format_whole(const char* fmt, std::uint32_t va, std::string* out) {
  out->resize(4096);
  std::uint32_t n = guest_vformat(out->data(), static_cast<std::uint32_t>(out->size()), fmt, va);
  if (n == kFailed) return n;
  if (n >= out->size()) {
    out->resize(static_cast<std::size_t>(n) + 1);
    guest_vformat(out->data(), n + 1, fmt, va);
  }
  out->resize(n);
  return n;
}

}  // namespace tarn::native::crt

using namespace tarn::native;
using namespace tarn::native::crt;
using win32::arg;

// Walks the format once, copying plain text and passing each '%' to one_conversion, which moves f
// and the argument cursor on. The result is the full length even when the output was cut, which is
// how callers detect that. When the host formatter fails, it returns before the terminator is
// written.
std::uint32_t guest_vformat(char* out, std::uint32_t size, const char* fmt, std::uint32_t va) {
  if (!fmt) crt_unimpl("_vsnprintf", "the format string pointer is NULL");
  Out o{out, size, 0};
  Args args{va};
  for (const char* f = fmt; *f;) {
    if (*f != '%') {
      o.put(f++, 1);
    } else if (f[1] == '%') {
      o.put(f, 1);
      f += 2;
    } else {
      ++f;
      if (!one_conversion(f, o, args)) return kFailed;
    }
  }
  if (size) out[o.p < size ? o.p : size - 1] = 0;
  return o.p;
}

// Keeps three positions in step: format, input and argument list. The scan stops at the first
// mismatch and returns the assignments made so far; values already stored in the guest stay there.
// "%d,%d" on "7;8" stores 7 and returns 1.
std::uint32_t guest_vsscanf(const char* input, const char* fmt, std::uint32_t va) {
  if (!input || !fmt) crt_unimpl("sscanf", "the input or format pointer is NULL");
  Scan s{input, 0, fmt};
  Args args{va};
  std::uint32_t count = 0;
  for (const char* f = fmt; *f;) {
    // One white-space character in the format matches any run in the input, including none.
    if (std::isspace(static_cast<unsigned char>(*f))) {
      while (std::isspace(static_cast<unsigned char>(s.in[s.pos]))) ++s.pos;
      ++f;
    } else if (*f == '%' && f[1] != '%') {
      ++f;
      int r = scan_conversion(s, f, args);
      if (r < 0) return count;
      count += static_cast<std::uint32_t>(r);
    } else {
      // Also ends the scan at the end of the input, since the NUL there differs from each format
      // character, so pos never passes it. A "%%" pair matches one '%', hence the step of two.
      if (s.in[s.pos] != *f) return count;
      ++s.pos;
      f += *f == '%' ? 2 : 1;
    }
  }
  return count;
}

namespace {

std::uint32_t print_into(std::uint32_t buffer, std::uint32_t size, std::uint32_t fmt, std::uint32_t va) {
  std::uint32_t n = guest_vformat(host(buffer), size, host(fmt), va);
  // Reports the bytes stored, terminator included: with size 8, a length of 5 gives 6 and a length
  // of 20 gives 8.
  if (n != kFailed && size) crt_write_watch_dst(buffer, (n < size ? n : size - 1) + 1);
  return n;
}

std::uint32_t bounded(std::uint32_t buffer, std::uint32_t size, std::uint32_t fmt, std::uint32_t va) {
  std::uint32_t n = print_into(buffer, size, fmt, va);
  // A text of exactly size characters counts as cut, because its terminator did not fit: size 4
  // with "abcd" leaves "abc" in the buffer and returns -1 to the guest.
  return n < size ? n : 0xFFFFFFFFu;
}

std::uint32_t log_printf(std::uint32_t fmt, std::uint32_t va) {
  char text[4096];
  std::uint32_t n = guest_vformat(text, sizeof text, host(fmt), va);
  // The text goes in as an argument and not as the format, since a '%' in the guest's output would
  // be formatted a second time. The log gets at most 4095 characters, while the guest gets the
  // full length.
  if (n != kFailed) tarn_log_info("%s", text);
  return n;
}

std::uint32_t file_printf(std::uint32_t f, std::uint32_t fmt, std::uint32_t va) {
  std::FILE* stream = crt_file(f);
  std::string text;
  std::uint32_t n = crt_format_whole(host(fmt), va, &text);
  if (n == kFailed) return n;
  if (crt_console_is(stream)) {
    crt_console_write(text.data(), n);
  } else {
    std::fwrite(text.data(), 1, n, stream);
  }
  return n;
}

// The address of the first variadic argument after `fixed` arguments.
std::uint32_t varargs(const VexmCpu* cpu, int fixed) {
  // ESP points at the return address on entry, so the fixed arguments start at ESP + 4. For
  // fprintf, with two of them, the list begins at ESP + 12.
  return cpu->gpr[VEXM_ESP] + 4 + 4 * static_cast<std::uint32_t>(fixed);
}

}  // namespace

// sprintf has no size argument, so the largest signed 32-bit value stands in for one.
std::uint32_t crt_sprintf(VexmCpu* cpu) { return print_into(arg(cpu, 0), 0x7fffffff, arg(cpu, 1), varargs(cpu, 2)); }
std::uint32_t crt_vsprintf(VexmCpu* cpu) { return print_into(arg(cpu, 0), 0x7fffffff, arg(cpu, 1), arg(cpu, 2)); }
std::uint32_t crt_snprintf(VexmCpu* cpu) { return bounded(arg(cpu, 0), arg(cpu, 1), arg(cpu, 2), varargs(cpu, 3)); }
std::uint32_t crt_vsnprintf(VexmCpu* cpu) { return bounded(arg(cpu, 0), arg(cpu, 1), arg(cpu, 2), arg(cpu, 3)); }
std::uint32_t crt_printf(VexmCpu* cpu) { return log_printf(arg(cpu, 0), varargs(cpu, 1)); }
std::uint32_t crt_vprintf(VexmCpu* cpu) { return log_printf(arg(cpu, 0), arg(cpu, 1)); }
std::uint32_t crt_fprintf(VexmCpu* cpu) { return file_printf(arg(cpu, 0), arg(cpu, 1), varargs(cpu, 2)); }
std::uint32_t crt_vfprintf(VexmCpu* cpu) { return file_printf(arg(cpu, 0), arg(cpu, 1), arg(cpu, 2)); }

std::uint32_t crt_sscanf(VexmCpu* cpu) {
  return guest_vsscanf(win32::text(arg(cpu, 0)), win32::text(arg(cpu, 1)), varargs(cpu, 2));
}

std::uint32_t crt_fscanf(VexmCpu* cpu) {
  char line[kLineMax];
  // fgets stores up to 1023 characters and keeps the newline. The scan sees this one line only, so
  // a format cannot continue into the next. At the end of the file the guest gets -1.
  if (!std::fgets(line, sizeof line, crt_file(arg(cpu, 0)))) return 0xFFFFFFFFu;
  return guest_vsscanf(line, win32::text(arg(cpu, 1)), varargs(cpu, 2));
}
