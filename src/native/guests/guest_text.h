/* Text the test guests compose without a C runtime. */
#pragma once

/* v in decimal at `at`, without a NUL; the end of the digits. */
static inline char* put_number(char* at, unsigned long v) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) *at++ = digits[--n];
  return at;
}
