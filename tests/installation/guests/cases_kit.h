// What the stand-in executables that fold seeded cases into a digest share
// with their oracles (the same source built with gcc -m32): the call record
// of math_shim.S, the C runtime's stdout, a seeded generator of bit
// patterns, the digest and the entry point, which runs main_cases().
// Inputs are made from integer bit patterns only, so that the stand-in under
// the host and the oracle on this machine's own FPU see the same numbers.
#pragma once

typedef struct MathCall {
  unsigned fn, ecx, nargs, args[8];
  unsigned eax, ecx_out, edx, entry_esp, esp_delta, status, words[8];
} MathCall;
void math_shim(MathCall* call);

#ifdef _WIN32
// The C runtime's stdout, whose lines the host logs as "[guest] ...".
__declspec(dllimport) extern char _iob[];
__declspec(dllimport) int __cdecl fprintf(void*, const char*, ...);
__declspec(dllimport) void __stdcall ExitProcess(unsigned);
#define STDOUT ((void*)(_iob + 32))
#else
#include <stdio.h>
#define STDOUT stdout
#endif

#define ALIGNED __attribute__((aligned(16)))
#define ADDR(p) ((unsigned)(p))

static MathCall call;
static unsigned seed = 0x5EED2D10u, hash = 2166136261u, calls;

static inline unsigned next(void) {
  seed ^= seed << 13;
  seed ^= seed >> 17;
  seed ^= seed << 5;
  return seed;
}

static inline void mix(unsigned word) { hash = (hash ^ word) * 16777619u; }

static inline void mix_words(const unsigned* words, unsigned n) {
  for (unsigned i = 0; i < n; ++i) mix(words[i]);
}

// A random single with a random sign and a biased exponent in [lo, hi];
// exponent 0 is a denormal (or zero).
static inline unsigned number(unsigned lo, unsigned hi) {
  unsigned r = next();
  return (r & 0x80000000u) | ((lo + next() % (hi - lo + 1)) << 23) | (r & 0x007FFFFFu);
}

static inline void fill(unsigned* m, unsigned n, unsigned lo, unsigned hi) {
  for (unsigned i = 0; i < n; ++i) m[i] = number(lo, hi);
}

static inline void set_words(unsigned* to, unsigned n, unsigned word) {
  for (unsigned i = 0; i < n; ++i) to[i] = word;
}

static inline void copy_words(unsigned* to, const unsigned* from, unsigned n) {
  for (unsigned i = 0; i < n; ++i) to[i] = from[i];
}

static inline void prepare(void (*fn)(void), unsigned ecx, unsigned nargs) {
  call.fn = ADDR(fn);
  call.ecx = ecx;
  call.nargs = nargs;
}

// Makes the prepared call; folds in the stack bytes it removed and its
// condition codes.
static inline void finish(void) {
  math_shim(&call);
  ++calls;
  mix(call.esp_delta);
  mix(call.status);
}

static inline int report(const char* name) {
  fprintf(STDOUT, "%s digest %08x over %u calls\n", name, hash, calls);
  return 0;
}

int main_cases(void);

#ifdef _WIN32
void start(void) { ExitProcess((unsigned)main_cases()); }
#else
int main(void) { return main_cases(); }
#endif
