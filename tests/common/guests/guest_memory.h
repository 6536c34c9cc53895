/* memset and memcpy for freestanding test guests: the compiler may emit
   calls to them for struct copies and clears. Include from one source of
   each image. */
#pragma once

void* memset(void* d, int c, unsigned n) {
  for (unsigned char* p = d; n--;) *p++ = (unsigned char)c;
  return d;
}
void* memcpy(void* d, const void* s, unsigned n) {
  unsigned char* p = d;
  for (const unsigned char* q = s; n--;) *p++ = *q++;
  return d;
}
