// Text building for signal handlers: fixed stack buffers, no allocation,
// no locale, no locks.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>

namespace tarn::diagnostics::detail {

// Keeps at most N bytes; whatever does not fit is dropped.
template <std::size_t N>
struct FixedText {
  char data[N];
  std::size_t size = 0;

  FixedText& ch(char c) {
    if (size < N) data[size++] = c;
    return *this;
  }
  FixedText& add(const char* s) {
    while (s && *s) ch(*s++);
    return *this;
  }
  FixedText& add(const char* s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) ch(s[i]);
    return *this;
  }
  FixedText& dec(long long v) {
    unsigned long long u = v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    if (v < 0) ch('-');
    return udec(u);
  }
  FixedText& udec(unsigned long long u) {
    char digits[20];
    int n = 0;
    do {
      digits[n++] = char('0' + u % 10);
      u /= 10;
    } while (u);
    while (n) ch(digits[--n]);
    return *this;
  }
  // Lower-case hexadecimal without leading zeros ("0" for zero).
  FixedText& hex(std::uint64_t v) {
    char digits[16];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v);
    while (n) ch(digits[--n]);
    return *this;
  }
  FixedText& hex8(std::uint32_t v) {
    for (int shift = 28; shift >= 0; shift -= 4) ch("0123456789abcdef"[(v >> shift) & 15]);
    return *this;
  }
  // The log line stamp "[YYYY-MM-DDTHH:MM:SS.mmmZ] " of the current time.
  FixedText& stamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    long long secs = now.tv_sec;
    long long days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    long long rem = secs - days * 86400;
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    long long z = days + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long long day = doy - (153 * mp + 2) / 5 + 1;
    long long month = mp < 10 ? mp + 3 : mp - 9;
    long long year = yoe + era * 400 + (month <= 2);
    ch('[');
    digits(year, 4).ch('-').digits(month, 2).ch('-').digits(day, 2).ch('T');
    digits(rem / 3600, 2).ch(':').digits(rem / 60 % 60, 2).ch(':').digits(rem % 60, 2).ch('.');
    digits(now.tv_nsec / 1000000, 3).add("Z] ");
    return *this;
  }
  FixedText& digits(long long v, int width) {
    long long div = 1;
    for (int i = 1; i < width; ++i) div *= 10;
    for (; div; div /= 10) ch(char('0' + (v / div) % 10));
    return *this;
  }
  // The text so far, NUL-terminated (the last byte gives way when full).
  const char* c_str() {
    if (size >= N) size = N - 1;
    data[size] = '\0';
    return data;
  }
};

}  // namespace tarn::diagnostics::detail
