/* The benchmark's real-code kernel: deflate and inflate round trips through
 * zlib, built freestanding for i386 and run natively and under the engine.
 * ECX = round trips, ESI = a work area of kWorkBytes; EAX = a checksum of
 * what came back, or 0 when a round trip did not give back its input. */
#include "zlib.h"

enum {
  kInputBytes = 0x10000,
  kPackedBytes = 0x20000,
  kHeapBytes = 0xB0000,
};

void* memcpy(void* dst, const void* src, unsigned n) {
  unsigned char* d = dst;
  const unsigned char* s = src;
  while (n--) *d++ = *s++;
  return dst;
}

void* memset(void* dst, int c, unsigned n) {
  unsigned char* d = dst;
  while (n--) *d++ = (unsigned char)c;
  return dst;
}

struct Heap {
  unsigned char* next;
  unsigned char* end;
};

static voidpf take(voidpf opaque, uInt items, uInt size) {
  struct Heap* h = opaque;
  const unsigned long bytes = ((unsigned long)items * size + 15) & ~15ul;
  if ((unsigned long)(h->end - h->next) < bytes) return Z_NULL;
  voidpf p = h->next;
  h->next += bytes;
  return p;
}

static void give(voidpf opaque, voidpf p) {
  (void)opaque;
  (void)p;
}

/* Words from a small vocabulary with numbers between them: text that
 * compresses about as well as a game's scripts and tables do. */
static void make_input(unsigned char* out, unsigned seed) {
  static const char* const words[] = {"the ", "hero ", "sword ", "of ", "Brum ", "gate ", "opens ", "and ",
                                      "light ", "falls ", "on ", "stone ", "= ", "0x", ";\n", "level "};
  unsigned at = 0;
  while (at < kInputBytes) {
    seed = seed * 1103515245u + 12345u;
    const unsigned pick = seed >> 16;
    const char* w = words[pick & 15];
    while (*w && at < kInputBytes) out[at++] = (unsigned char)*w++;
    if ((pick & 0x70) == 0 && at < kInputBytes) out[at++] = (unsigned char)('0' + (pick >> 8) % 10);
  }
}

static unsigned round_trip(unsigned char* work, unsigned round) {
  unsigned char* input = work;
  unsigned char* packed = input + kInputBytes;
  unsigned char* output = packed + kPackedBytes;
  struct Heap heap = {output + kInputBytes, output + kInputBytes + kHeapBytes};
  make_input(input, round);

  z_stream d;
  memset(&d, 0, sizeof d);
  d.zalloc = take;
  d.zfree = give;
  d.opaque = &heap;
  if (deflateInit(&d, 6) != Z_OK) return 0;
  d.next_in = input;
  d.avail_in = kInputBytes;
  d.next_out = packed;
  d.avail_out = kPackedBytes;
  if (deflate(&d, Z_FINISH) != Z_STREAM_END) return 0;
  const uLong packed_bytes = d.total_out;
  deflateEnd(&d);

  z_stream i;
  memset(&i, 0, sizeof i);
  i.zalloc = take;
  i.zfree = give;
  i.opaque = &heap;
  if (inflateInit(&i) != Z_OK) return 0;
  i.next_in = packed;
  i.avail_in = (uInt)packed_bytes;
  i.next_out = output;
  i.avail_out = kInputBytes;
  if (inflate(&i, Z_FINISH) != Z_STREAM_END || i.total_out != kInputBytes) return 0;
  inflateEnd(&i);

  for (unsigned k = 0; k < kInputBytes; ++k)
    if (input[k] != output[k]) return 0;
  return (unsigned)adler32(crc32(0, output, kInputBytes), packed, (uInt)packed_bytes);
}

unsigned zk_run(unsigned rounds, unsigned char* work) {
  unsigned sum = 0;
  for (unsigned r = 0; r < rounds; ++r) {
    const unsigned one = round_trip(work, r);
    if (!one) return 0;
    sum = sum * 31u + one;
  }
  return sum;
}
