// The table of guest modules: the twenty images of the installation, found
// by name or by an address inside them.
#pragma once

#include <cstdint>

// The guest modules in registration order; the list runs the other way, so
// Brum2.exe comes first.
#define TARN_GUEST_MODULES(X) \
  X("vizEVEreravu.dll")       \
  X("zevIVUrud.dll")          \
  X("devAZEz.dll")            \
  X("dorUZOduv.dll")          \
  X("libOZAttrs.dll")         \
  X("libOZGfx.dll")           \
  X("libOZUtils.dll")         \
  X("libOZGui.dll")           \
  X("libOZLua.dll")           \
  X("libOZOpt.dll")           \
  X("libMovie.dll")           \
  X("libCriMovie.dll")        \
  X("libOZAudio.dll")         \
  X("libOZCollision.dll")     \
  X("libOZInsight.dll")       \
  X("libOZViewer.dll")        \
  X("cg.dll")                 \
  X("cgD3D8.dll")             \
  X("msdia80.dll")            \
  X("Brum2.exe")

struct X86Module {
  const char* name;         // the file name
  std::uint32_t* base;      // cell of the current mapped base; 0 while not mapped
  std::uint32_t preferred;  // ImageBase
  std::uint32_t size;       // SizeOfImage
  X86Module* next;
};

// Pushes the record at the head of the list.
void x86_module_register(X86Module* module);
X86Module* x86_modules();
// Current base of the first module whose name matches ignoring case; 0 when
// none is, or it is not mapped.
std::uint32_t x86_module_base(const char* name);
// The first mapped module holding addr; null when none.
X86Module* x86_module_for(std::uint32_t addr);

namespace tarn::native {

// Mapped base of vizEVEreravu.dll once the images are mapped.
extern std::uint32_t g_imgbase;

// Registers the twenty guest modules (once); 0.
int guest_modules_register();
// The command line the guest sees.
const char* guest_command_line();

}  // namespace tarn::native
