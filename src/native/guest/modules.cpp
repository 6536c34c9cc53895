/*
 * Keeps the guest images in a linked list threaded through static records, so registering one
 * allocates nothing. guest_modules_register gives each record a zero base and size; whoever maps
 * an image must then fill in both its base cell and its size. Lookups walk from the head, so the
 * last module registered is tried first.
 */
#include "tarn/native/modules.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>

#include "tarn/log.h"

namespace {

#define TARN_GUEST_MODULE_NAME(name) name,
constexpr const char* kModuleNames[] = {TARN_GUEST_MODULES(TARN_GUEST_MODULE_NAME)};
#undef TARN_GUEST_MODULE_NAME
constexpr int kModuleCount = sizeof kModuleNames / sizeof kModuleNames[0];

X86Module g_records[kModuleCount];
std::uint32_t g_bases[kModuleCount];
X86Module* g_head = nullptr;
bool g_registered = false;

}  // namespace

void x86_module_register(X86Module* module) {
  module->next = g_head;
  g_head = module;
}

X86Module* x86_modules() { return g_head; }

std::uint32_t x86_module_base(const char* name) {
  for (X86Module* m = g_head; m; m = m->next) {
    if (strcasecmp(m->name, name) == 0) return *m->base;
  }
  return 0;
}

X86Module* x86_module_for(std::uint32_t addr) {
  for (X86Module* m = g_head; m; m = m->next) {
    std::uint32_t base = *m->base;
    if (base == 0) continue;
    // A mapped module without a size could match no address, so the process stops here instead of
    // returning misleading misses.
    if (m->size == 0) {
      tarn_log_error("x86_module_for: %s has a base but no size -- the host mapped it and did not record how big "
                     "it is, so every lookup into it will miss\n",
                     m->name);
      std::abort();
    }
    // Subtracting avoids a wrapping sum: base 0xFFFF0000 plus size 0x10000 would give 0 in 32
    // bits.
    if (addr >= base && addr - base < m->size) return m;
  }
  return nullptr;
}

namespace tarn::native {

std::uint32_t g_imgbase = 0x10000000;

int guest_modules_register() {
  if (g_registered) return 0;
  g_registered = true;
  for (int i = 0; i < kModuleCount; ++i) {
    g_records[i] = {kModuleNames[i], &g_bases[i], 0, 0, nullptr};
    x86_module_register(&g_records[i]);
  }
  return 0;
}

const char* guest_command_line() {
  static const char* const line = [] {
    static char text[128];
    std::snprintf(text, sizeof text, "\"%s\"", "Brum2.exe");
    return text;
  }();
  return line;
}

}  // namespace tarn::native
