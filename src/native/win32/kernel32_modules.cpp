// KERNEL32's module calls. Only the modules mapped at start-up exist; a DLL
// the host answers itself gets a pseudo handle in a never-mapped range, so
// GetProcAddress on it finds host bodies instead of reading headers.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel32_internal.hpp"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/modules.h"
#include "tarn/native/pe_image.h"
#include "tarn/native/thunks.h"

namespace tarn::native {
namespace {

using win32::arg;
using win32::text;

// Sixteen handles, kPseudoStep apart, fill exactly the 0x10000 range that pseudo_dll accepts, so a
// change to either constant must change that test too.
constexpr int kPseudoMax = 16;
constexpr int kNotFoundNotes = 8;
// The tables hold one byte more for the terminator. module_handle refuses longer names, because a
// cut copy would not match the same name on the next call.
constexpr std::size_t kNameMax = 31;
constexpr std::uint32_t kPseudoStep = 0x1000;
// Win32 passes an ordinal in place of a name pointer by leaving the upper 16 bits zero.
constexpr std::uint32_t kOrdinalLimit = 0xFFFF;
constexpr std::size_t kFileNameMax = 1023;

// Compared without regard to case, but with the extension.
constexpr const char* kHostDlls[] = {"KERNEL32.DLL", "USER32.DLL",  "GDI32.DLL",   "ADVAPI32.DLL",
                                     "MSVCRT.DLL",   "MSVCR71.DLL", "SHELL32.DLL", "OLE32.DLL"};

// The position is the handle: entry i belongs to kHostModuleHandles + i * 0x1000. Entries are only
// appended, so a handle once given keeps its meaning.
char g_pseudo[kPseudoMax][kNameMax + 1];
int g_npseudo = 0;
char g_not_found[kNotFoundNotes][kNameMax + 1];
int g_nnot_found = 0;

// Returns a pointer into the argument, not a copy, so it lives as long as the argument does.
// "C:\dir/foo.dll" gives "foo.dll"; a path that ends in a separator gives an empty string.
const char* last_component(const char* name) {
  const char* cut = name;
  for (const char* c = name; *c; ++c) {
    if (*c == '/' || *c == '\\') cut = c + 1;
  }
  return cut;
}

// Its own name, or its name without the extension.
X86Module* mapped_module_named(const char* name) {
  // The length serves the match without extension: "foo" agrees with "foo.dll" for 3 characters
  // and finds '.' at index 3, while "fo" finds 'o' at index 2 and is passed over. Index n stays
  // inside m->name because the first n characters have already matched.
  std::size_t n = std::strlen(name);
  for (X86Module* m = x86_modules(); m; m = m->next) {
    // A base of zero marks a module that is not mapped; returning it would make module_handle
    // answer 0 for a name it claims to have found.
    if (*m->base == 0) continue;
    if (strcasecmp(m->name, name) == 0 || (strncasecmp(m->name, name, n) == 0 && m->name[n] == '.')) return m;
  }
  return nullptr;
}

// Matches the exact base only, not an address inside the module. Zero is refused first, since an
// unmapped module also holds zero and would match.
X86Module* mapped_module_at(std::uint32_t base) {
  for (X86Module* m = x86_modules(); m; m = m->next) {
    if (base != 0 && *m->base == base) return m;
  }
  return nullptr;
}

std::uint32_t pseudo_handle(int index) { return kHostModuleHandles + kPseudoStep * static_cast<std::uint32_t>(index); }

int pseudo_index(const char* name) {
  for (int i = 0; i < g_npseudo; ++i) {
    if (strcasecmp(g_pseudo[i], name) == 0) return i;
  }
  return -1;
}

// The DLL of a pseudo handle; null for any other value.
const char* pseudo_dll(std::uint32_t handle) {
  // The lower bound is tested first so that the subtraction cannot wrap.
  if (handle < kHostModuleHandles || handle - kHostModuleHandles >= 0x10000) return nullptr;
  // The division rounds down, so an offset of 0x2FFF still names entry 2. The check below rejects
  // entries that have not been given out yet.
  std::uint32_t index = (handle - kHostModuleHandles) / kPseudoStep;
  return index < static_cast<std::uint32_t>(g_npseudo) ? g_pseudo[index] : nullptr;
}

bool host_answers(const char* name) {
  for (const char* dll : kHostDlls) {
    if (strcasecmp(dll, name) == 0) return true;
  }
  return x86_native_module_implemented(name) != 0;
}

// Steps shared by GetModuleHandleA and LoadLibraryA: a mapped module, a
// pseudo handle already given, or a new one for a DLL the host answers; 0
// for anything else.
std::uint32_t module_handle(const char* name) {
  // Mapped modules come first, so a DLL that is really in guest memory wins over the host's answer
  // for the same name.
  if (X86Module* m = mapped_module_named(name)) return *m->base;
  int index = pseudo_index(name);
  // Asking again for a host DLL gives the same handle and uses no further table entry.
  if (index >= 0) return pseudo_handle(index);
  // All refusals come before the table is touched; a full table gives 0 just as an unknown name
  // does.
  if (!host_answers(name) || g_npseudo == kPseudoMax || std::strlen(name) > kNameMax) return 0;
  std::snprintf(g_pseudo[g_npseudo], sizeof g_pseudo[0], "%s", name);
  return pseudo_handle(g_npseudo++);
}

// True the first time (of up to eight names) that name is not found.
bool first_miss(const char* name) {
  for (int i = 0; i < g_nnot_found; ++i) {
    if (strcasecmp(g_not_found[i], name) == 0) return false;
  }
  // Once the table is full, new names count as already reported, which bounds the log output.
  if (g_nnot_found == kNotFoundNotes) return false;
  std::snprintf(g_not_found[g_nnot_found++], sizeof g_not_found[0], "%s", name);
  return true;
}

}  // namespace

namespace k32 {

std::uint32_t DisableThreadLibraryCalls(VexmCpu*) { return 1; }

// Nothing is unloaded or counted, so both mapped bases and pseudo handles keep working after this
// call.
std::uint32_t FreeLibrary(VexmCpu*) { return 1; }

// Module 0 means the program itself. Its answer is "C:\Brum2.exe", 12 characters: a size of 13
// takes it whole, while a size of 12 gets 11 characters and a terminator.
std::uint32_t GetModuleFileNameA(VexmCpu* cpu) {
  std::uint32_t module = arg(cpu, 0);
  std::uint32_t buffer = arg(cpu, 1);
  std::uint32_t size = arg(cpu, 2);
  const char* name = "Brum2.exe";
  if (module != 0) {
    // Only mapped modules have a name to give here; a pseudo handle is no module's base and takes
    // the error path as well.
    X86Module* m = mapped_module_at(module);
    if (!m) {
      tarn_log_error("kernel32: GetModuleFileNameA(0x%08x) -- no mapped module has that base, so there is no name to "
                     "give\n",
                     module);
      return fail(kErrorInvalidHandle);
    }
    name = m->name;
  }
  char answer[kFileNameMax + 1];
  std::snprintf(answer, sizeof answer, "%c:\\%s", 'C', name);
  for (char* c = answer; *c; ++c) {
    if (*c == '/') *c = '\\';
  }
  auto length = static_cast<std::uint32_t>(std::strlen(answer));
  // Must come before the truncating path, where size - 1 would wrap round to a huge count.
  if (size == 0) return 0;
  if (length < size) {
    guest_write_bytes(buffer, answer, length + 1);
    return length;
  }
  guest_write_bytes(buffer, answer, size - 1);
  guest_fill_bytes(buffer + size - 1, 0, 1);
  return fail(kErrorInsufficientBuffer, size);
}

// Without a name the answer is the base of the program image. The directory is dropped before the
// search, so modules are told apart by file name alone.
std::uint32_t GetModuleHandleA(VexmCpu* cpu) {
  const char* given = text(arg(cpu, 0));
  if (!given) return g_imgbase;
  const char* name = last_component(given);
  if (std::uint32_t handle = module_handle(name)) return handle;
  if (first_miss(name)) {
    tarn_log_error("kernel32: GetModuleHandleA(\"%s\") -> NULL. That module is not in this address space.\n  This is "
                   "Win32's own answer for a module that is not loaded, and callers check for it -- a handle here "
                   "would\n  make GetProcAddress invent functions from a module that does not exist.\n",
                   name);
  }
  return 0;
}

std::uint32_t GetProcAddress(VexmCpu* cpu) {
  std::uint32_t module = arg(cpu, 0);
  std::uint32_t name_arg = arg(cpu, 1);
  // An ordinal must be caught before text() treats the small number as a string address.
  if (name_arg != 0 && name_arg <= kOrdinalLimit) {
    tarn_log_error("kernel32: GetProcAddress by ORDINAL (#%u) is not implemented; this layer resolves by name only\n",
                   name_arg);
    std::abort();
  }
  const char* name = text(name_arg);
  if (!name) return fail(kErrorProcNotFound);
  // Pseudo handles are settled completely in this branch, since there are no PE headers behind
  // them to read.
  if (const char* dll = pseudo_dll(module)) {
    // An address for the export itself is preferred; a thunk is asked for only when there is none.
    if (std::uint32_t addr = x86_native_export_addr(dll, name)) return addr;
    if (std::uint32_t addr = x86_native_thunk(dll, name)) return addr;
    tarn_log_error("kernel32: GetProcAddress(%s, \"%s\") -- this host does not implement that entry point, so NULL\n",
                   dll, name);
    return fail(kErrorProcNotFound);
  }
  // Anything else must be a module's base before its headers are read.
  if (!mapped_module_at(module)) return fail(kErrorModNotFound);
  // The export table gives an offset from the base, with 0 for a missing name: base 0x10000000 and
  // offset 0x1234 give 0x10001234.
  if (std::uint32_t rva = pe_export_rva(module, name)) return module + rva;
  tarn_log_error("kernel32: GetProcAddress(0x%08x, \"%s\") -> not exported\n", module, name);
  return fail(kErrorProcNotFound);
}

// Shares module_handle with GetModuleHandleA, so it maps nothing new: it finds what start-up
// mapped or gives a pseudo handle. Unlike there, every failure is logged, together with the
// modules that are mapped.
std::uint32_t LoadLibraryA(VexmCpu* cpu) {
  const char* given = text(arg(cpu, 0));
  const char* name = given ? last_component(given) : nullptr;
  // module_handle compares the name at once and cannot take null, so a missing name goes straight
  // to the failure message.
  if (name) {
    if (std::uint32_t handle = module_handle(name)) return handle;
  }
  tarn_log_error("kernel32: LoadLibraryA(\"%s\") -> NULL. That module is not one of the guest modules this host has "
                 "mapped, so it genuinely cannot be loaded.\n  This is Win32's own failure answer and callers must "
                 "check it; a fake HANDLE is what would be dishonest, because GetProcAddress would then invent "
                 "functions.\n  Whatever this module provides is NOT AVAILABLE to the game from here on.\n  Mapped "
                 "modules are:",
                 name ? name : "(null)");
  for (X86Module* m = x86_modules(); m; m = m->next) {
    if (*m->base) tarn_log_error(" %s", m->name);
  }
  return 0;
}

}  // namespace k32
}  // namespace tarn::native
