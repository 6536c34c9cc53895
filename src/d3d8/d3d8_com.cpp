// The COM object model: guest shells {vtable, tag, index}, the host object
// table, the guest vtables whose slots all lead to dispatch, the argument
// and answer conventions, reference counts with containers, and permissive
// mode for unimplemented methods.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "d3d8_abi.hpp"
#include "d3d8_internal.hpp"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/thunks.h"

namespace {

using tarn::d3d8::detail::store32;

// Rows arrive as slot, name, args and are stored as name, args, slot. The declared slot is kept
// only so that check_order can compare it with the row's position.
#define D3D8_ABI_ROW(slot, name, args) {#name, args, slot},
#define D3D8_ABI_TABLE(id, name) constexpr MethodAbi kAbi_##name[] = {D3D8_ABI_##name(D3D8_ABI_ROW)};
D3D8_INTERFACES(D3D8_ABI_TABLE)
#undef D3D8_ABI_TABLE
#undef D3D8_ABI_ROW

D3D8Interface g_ifaces[kD3D8InterfaceCount] = {
#define D3D8_IFACE_ROW(id, name) \
  {#name, kAbi_##name, static_cast<int>(sizeof kAbi_##name / sizeof kAbi_##name[0]), nullptr, nullptr, 0},
    D3D8_INTERFACES(D3D8_IFACE_ROW)
#undef D3D8_IFACE_ROW
};

// Grows 32, then doubling; indexes never change.
D3D8Object** g_objects = nullptr;
// Also the index the next object gets. It never goes down and entries are never removed, so an
// index written into a guest shell stays valid.
int g_nobjects = 0;
int g_capacity = 0;

// The method being executed. abi tells how many arguments may be read and must be popped, and
// answers counts how often the frame was popped, which dispatch requires to be exactly one.
struct Current {
  D3D8MethodSlot* slot;
  const MethodAbi* abi;
  int answers;
};
Current g_current{};

int g_permissive = 0;

bool g_abi_checked = false;

// Dispatch finds the argument count by position, so a misplaced row would pop the wrong number of
// bytes. If entry 4 declares slot 5, it is logged here, and after all mismatches are listed the
// run ends. A passed check is not repeated.
void check_order() {
  if (g_abi_checked) return;
  int wrong = 0;
  for (const D3D8Interface& f : g_ifaces) {
    for (int i = 0; i < f.slots; ++i) {
      if (f.abi[i].declared_slot != i) {
        tarn_log_error("d3d8: %s entry %d declares slot %d\n", f.name, i, f.abi[i].declared_slot);
        ++wrong;
      }
    }
  }
  if (wrong) {
    tarn_log_fatal("d3d8: %d ABI table entries are out of order. Nothing may be dispatched through these vtables.\n", wrong);
  }
  g_abi_checked = true;
}

// References are counted on the last object of the container chain. The walk needs a chain without
// a cycle, or it would not end.
D3D8Object* outermost(D3D8Object* o) {
  while (o->container) o = o->container;
  return o;
}

// "%sarguments as pushed: [0]=0x..." or "%sit takes no arguments.", one line.
void log_arguments(const char* indent, const MethodAbi* abi, const VexmCpu* cpu) {
  if (abi->args == 0) {
    tarn_log_error("%sit takes no arguments.\n", indent);
    return;
  }
  char line[512];
  int n = std::snprintf(line, sizeof line, "%sarguments as pushed:", indent);
  std::uint32_t esp = cpu->gpr[VEXM_ESP];
  // snprintf returns the length it wanted, not what fitted, so n can pass the end of line. The
  // loop stops then, before the remaining size would be computed as a wrapped, huge number.
  for (int i = 0; i < abi->args && n > 0 && static_cast<std::size_t>(n) < sizeof line; ++i) {
    std::uint32_t word = 0;
    // The skipped 8 bytes are the return address and this, so argument 0 is at esp + 8.
    x86_peek32(esp + 8 + 4u * static_cast<std::uint32_t>(i), &word);
    n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), " [%d]=0x%08x", i, word);
  }
  tarn_log_error("%s\n", line);
}

// The callee removes its own frame: 4 bytes of return address, 4 of this and 4 per argument. One
// argument moves esp by 12, three by 20.
void pop_frame(VexmCpu* cpu, const MethodAbi* abi, std::uint32_t result) {
  cpu->gpr[VEXM_EAX] = result;
  cpu->gpr[VEXM_ESP] += 8 + 4u * static_cast<std::uint32_t>(abi->args);
}

// Ends the run with a report unless permissive mode is on. In that mode the call is answered with
// 0 and the correct number of bytes is popped, so the guest's stack stays balanced.
void unimplemented(const D3D8Interface& f, const D3D8MethodSlot* s, const MethodAbi* abi, VexmCpu* cpu) {
  if (!g_permissive) {
    tarn_log_error("\n*** the engine called %s::%s (slot %u, offset 0x%x), which this host D3D8 does not implement.\n",
                   f.name, s->name, s->slot, s->slot * 4);
    log_arguments("    ", abi, cpu);
    tarn_log_error("    That name IS the work item. Implement it in src/d3d8/, or run with --d3d8-permissive to\n"
                   "    walk past it and see what the engine asks for next -- knowing that whatever is drawn is "
                   "missing it.\n");
    x86_diag_dump();
    std::abort();
  }
  // The same record as s, reached through a pointer that may be written. Only the first hit is
  // logged, and d3d8_permissive_report prints the totals.
  D3D8MethodSlot* slot = g_current.slot;
  if (++slot->hits == 1) {
    tarn_log_error("d3d8: PERMISSIVE -- %s::%s (slot %u) ignored, returning 0.\n", f.name, s->name, s->slot);
    log_arguments("  ", abi, cpu);
  }
  pop_frame(cpu, abi, 0);
  // pop_frame was called directly and not through d3d8_ret, so the answer is counted by hand.
  // Without this dispatch would report zero answers.
  ++g_current.answers;
}

// The single host body of every vtable slot.
void dispatch(VexmCpu* cpu) {
  // The context is the slot record that d3d8_iface_vtable registered with this thunk, and it
  // identifies both interface and slot.
  auto* s = static_cast<D3D8MethodSlot*>(x86_callback_ctx());
  if (!s) tarn_log_fatal("d3d8: a vtable slot dispatched with no method context; the callback was registered wrong.\n");
  const D3D8Interface& f = g_ifaces[s->iface];
  // Saved and put back at the end, so a dispatch that happens inside a method body does not leave
  // the outer method with the wrong argument count or answer total.
  Current saved = g_current;
  g_current = {s, &f.abi[s->slot], 0};
  std::uint32_t self = 0;
  // The result is not tested. self starts at 0, which is no object, so a value left untouched ends
  // in the report below.
  guest_memory_try_read(cpu->gpr[VEXM_ESP] + 4, &self, sizeof self);
  D3D8Object* o = d3d8_object_from_guest(self);
  if (!o) {
    tarn_log_error("\n*** %s::%s was called with this = 0x%08x, which is not an object this host created.\n"
                   "    A COM pointer the guest holds came from somewhere else -- it is not safe to guess what it "
                   "is.\n",
                   f.name, s->name, self);
    x86_diag_dump();
    std::abort();
  }
  // An implementation takes its object's context to be of its own kind, so a mismatch must stop
  // before the call.
  if (o->iface != s->iface) {
    tarn_log_fatal("\n*** %s::%s was called on a %s. The vtable and the object disagree about what this is.\n", f.name, s->name,
         g_ifaces[o->iface].name);
  }
  // impl is null until an implementation table is installed, and single entries may be null after
  // that. Both cases go to unimplemented.
  if (f.impl && f.impl[s->slot]) {
    f.impl[s->slot](o, cpu);
  } else {
    unimplemented(f, s, g_current.abi, cpu);
  }
  // A body that returns without answering leaves its frame on the guest stack, and one that
  // answers twice pops part of the caller's. Both are caught here, while the method's name is
  // still known.
  if (g_current.answers != 1) {
    tarn_log_fatal("\n*** %s::%s called d3d8_ret %d times. Exactly one is required: the guest stack is now %s, and the fault "
         "that follows will name some unrelated function.\n",
         f.name, s->name, g_current.answers, g_current.answers > 1 ? "over-popped" : "short by this method's frame");
  }
  g_current = saved;
}

// The table holds pointers, so moving it leaves the D3D8Object records where they are and pointers
// to them stay good. The capacity runs 32, 64, 128.
void grow_table() {
  int capacity = g_capacity ? g_capacity * 2 : 32;
  auto* grown = static_cast<D3D8Object**>(std::realloc(g_objects, sizeof(D3D8Object*) * capacity));
  if (!grown) tarn_log_fatal("d3d8: out of memory\n");
  g_objects = grown;
  g_capacity = capacity;
}

D3D8Interface& checked_iface(D3D8IfaceId iface) {
  D3D8Interface* f = tarn::d3d8::detail::iface_entry(iface);
  if (!f) tarn_log_fatal("d3d8: interface id %d is out of range\n", static_cast<int>(iface));
  return *f;
}

// The text passed in names the caller for the fatal message, since no method name is available
// when nothing is dispatched.
const MethodAbi* current_abi(const char* what) {
  if (!g_current.slot) tarn_log_fatal("d3d8: %s outside a dispatched method\n", what);
  return g_current.abi;
}

// The offset is taken from the current esp, so arguments must be read before d3d8_ret moves it.
// After that the same index would read from the caller's stack.
std::uint32_t stack_arg(VexmCpu* cpu, int i) {
  const MethodAbi* abi = current_abi("d3d8_arg");
  if (i < 0 || i >= abi->args) {
    tarn_log_fatal("d3d8: %s takes %d argument(s); asked for #%d.\n  Either the ABI table is wrong or this implementation is "
         "reading past its arguments.\n",
         d3d8_current_method(), abi->args, i);
  }
  return guest_read32(cpu->gpr[VEXM_ESP] + 8 + 4u * static_cast<std::uint32_t>(i));
}

}  // namespace

namespace tarn::d3d8::detail {

// The cast turns a negative id into a very large number, so one comparison rejects both ends of
// the range.
D3D8Interface* iface_entry(D3D8IfaceId iface) {
  return static_cast<std::uint32_t>(iface) < kD3D8InterfaceCount ? &g_ifaces[iface] : nullptr;
}

// Gives -1 for an unknown interface as well as for an unknown name. The comparison is exact,
// including case.
int slot_of(D3D8IfaceId iface, const char* name) {
  const D3D8Interface* f = iface_entry(iface);
  if (!f) return -1;
  for (int i = 0; i < f->slots; ++i) {
    if (std::strcmp(f->abi[i].name, name) == 0) return i;
  }
  return -1;
}

void store32(std::uint32_t addr, std::uint32_t value) { guest_write32(addr, value); }

}  // namespace tarn::d3d8::detail

// The new object starts alive with one reference, which belongs to the caller. The context is
// stored as given, and releasing what it points to is left to a destructor set later.
D3D8Object* d3d8_object_new(D3D8IfaceId iface, void* context) {
  D3D8Interface& f = checked_iface(iface);
  auto* o = static_cast<D3D8Object*>(std::calloc(1, sizeof(D3D8Object)));
  std::uint32_t shell = tarn::native::guest_malloc(kD3D8ShellBytes);
  if (!o || !shell) tarn_log_fatal("d3d8: out of memory creating a %s\n", f.name);
  // Room is made before the index is used, because g_nobjects is written into the shell and then
  // names the slot that g_objects fills.
  if (g_nobjects == g_capacity) grow_table();
  *o = {shell, iface, context, 1, nullptr, 1, nullptr};
  // The interface's first object builds its vtable here, and later ones share it.
  store32(shell, d3d8_iface_vtable(iface));
  store32(shell + 4, kD3D8Tag);
  store32(shell + 8, static_cast<std::uint32_t>(g_nobjects));
  g_objects[g_nobjects++] = o;
  return o;
}

// Takes any 32-bit value and gives nullptr unless it is the address of a shell made here. An
// object released to zero still resolves, so a non-null result does not mean it is alive.
D3D8Object* d3d8_object_from_guest(std::uint32_t address) {
  std::uint32_t shell[3];
  if (address == 0 || !guest_memory_try_read(address, shell, sizeof shell)) return nullptr;
  // The index comes from guest memory, so it is bounded before it is used on g_objects.
  if (shell[1] != kD3D8Tag || shell[2] >= static_cast<std::uint32_t>(g_nobjects)) return nullptr;
  D3D8Object* o = g_objects[shell[2]];
  // Tag and index alone would also match a copy of a shell at another address. Comparing with the
  // recorded address turns such a copy down.
  return o->guest == address ? o : nullptr;
}

std::uint32_t d3d8_object_guest(const D3D8Object* object) { return object ? object->guest : 0; }
void* d3d8_object_ctx(const D3D8Object* object) { return object ? object->ctx : nullptr; }
// Needs a real object, unlike the two accessors above, which accept null.
D3D8IfaceId d3d8_object_iface(const D3D8Object* object) { return object->iface; }
// Runs within the release that brings the count to zero. Counting happens on the outermost
// container, so a destructor set on a contained object is not reached by d3d8_object_release.
void d3d8_object_set_destructor(D3D8Object* object, D3D8Destructor destructor) { object->destructor = destructor; }

// Sends later AddRef and Release calls to the container. References already counted on the object
// are not carried over, and a null container makes it count for itself again.
void d3d8_object_set_owner(D3D8Object* object, D3D8Object* container) {
  if (object == container) {
    tarn_log_error("d3d8: a %s was made its own container; refusing, or AddRef would not terminate.\n",
                   g_ifaces[object->iface].name);
    return;
  }
  object->container = container;
}

// Returns the new count, which for a contained object is its container's. The count still goes up
// on a dead object, but that does not make it alive again.
long d3d8_object_addref(D3D8Object* object) {
  D3D8Object* o = outermost(object);
  if (!o->alive) tarn_log_error("d3d8: AddRef on a %s that was already released to zero.\n", g_ifaces[o->iface].name);
  return static_cast<long>(++o->refs);
}

long d3d8_object_release(D3D8Object* object) {
  D3D8Object* o = outermost(object);
  if (o->refs < 1) {
    tarn_log_error("d3d8: Release on a %s whose count is already 0. Returning 0 rather than going negative -- but the "
                   "guest has released it more times than it took it.\n",
                   g_ifaces[o->iface].name);
    return 0;
  }
  // The destructor sees the count at 0 while alive is still set. The record and the guest shell
  // are kept afterwards, so a late call through the old pointer still finds its object.
  if (--o->refs == 0) {
    if (o->destructor) o->destructor(o);
    o->alive = 0;
  }
  return static_cast<long>(o->refs);
}

long d3d8_object_refs(const D3D8Object* object) {
  if (!object) return 0;
  while (object->container) object = object->container;
  return static_cast<long>(object->refs);
}

void d3d8_object_report() {
  if (g_nobjects == 0) {
    tarn_log_info("  d3d8: no COM object was ever created.\n");
    return;
  }
  int alive = 0, dead = 0, owned = 0;
  for (int i = 0; i < g_nobjects; ++i) {
    const D3D8Object* o = g_objects[i];
    // Contained objects are sorted out first because their own alive and refs are not what AddRef
    // and Release change.
    if (o->container) {
      ++owned;
    } else if (o->alive) {
      ++alive;
    } else {
      ++dead;
    }
  }
  tarn_log_info("  d3d8: %d COM object(s) -- %d still referenced, %d released to zero\n", alive + dead, alive, dead);
  if (owned) {
    tarn_log_info("        and %d container-owned subresource(s), whose references are counted on their container\n",
                  owned);
  }
  for (int i = 0; i < g_nobjects; ++i) {
    const D3D8Object* o = g_objects[i];
    if (o->container || !o->alive || o->refs <= 0) continue;
    tarn_log_info("        %-26s 0x%08x  %ld reference(s)\n", g_ifaces[o->iface].name, o->guest,
                  static_cast<long>(o->refs));
  }
}

const char* d3d8_iface_name(D3D8IfaceId iface) {
  const D3D8Interface* f = tarn::d3d8::detail::iface_entry(iface);
  return f ? f->name : "(no such interface)";
}

int d3d8_iface_method_count(D3D8IfaceId iface) {
  const D3D8Interface* f = tarn::d3d8::detail::iface_entry(iface);
  return f ? f->slots : 0;
}

// Built on first use and then reused, so every object of an interface carries the same vtable
// address.
std::uint32_t d3d8_iface_vtable(D3D8IfaceId iface) {
  D3D8Interface& f = checked_iface(iface);
  if (f.vtable) return f.vtable;
  // Placed ahead of the allocation so that no vtable exists until the argument tables have passed.
  check_order();
  std::uint32_t vtable = tarn::native::guest_malloc(4u * static_cast<std::uint32_t>(f.slots));
  auto* records = static_cast<D3D8MethodSlot*>(std::calloc(static_cast<std::size_t>(f.slots), sizeof(D3D8MethodSlot)));
  if (!vtable || !records) tarn_log_fatal("d3d8: out of memory creating a %s\n", f.name);
  for (int i = 0; i < f.slots; ++i) {
    records[i] = {iface, f.abi[i].name, static_cast<std::uint32_t>(i), 0};
    // The thunk keeps the address of its record as context, so the records array must stay
    // allocated and must not move while the vtable is in use.
    std::uint32_t thunk = x86_native_callback(dispatch, f.name, f.abi[i].name, &records[i]);
    // Guest code finds a method at four times its slot number, so slot 6 is written at vtable +
    // 24.
    store32(vtable + 4u * static_cast<std::uint32_t>(i), thunk);
  }
  f.records = records;
  f.vtable = vtable;
  return vtable;
}

// Copies the table, so the caller's array need not outlive the call. A null entry is allowed and
// marks a method as not implemented, but the count must match the interface.
void d3d8_iface_implement(D3D8IfaceId iface, const D3D8Method* table, int count) {
  D3D8Interface& f = checked_iface(iface);
  if (count != f.slots) {
    tarn_log_fatal("d3d8: %s has %d methods but %d implementations were offered. A short table would leave the tail reporting "
         "without saying so.\n",
         f.name, f.slots, count);
  }
  d3d8_iface_vtable(iface);
  // A repeated call reuses the array and overwrites every slot, so nothing from the earlier table
  // remains.
  if (!f.impl) f.impl = static_cast<D3D8Method*>(std::calloc(static_cast<std::size_t>(f.slots), sizeof(D3D8Method)));
  if (!f.impl) tarn_log_fatal("d3d8: out of memory\n");
  int implemented = 0;
  for (int i = 0; i < f.slots; ++i) {
    f.impl[i] = table[i];
    implemented += table[i] != nullptr;
  }
  tarn_log_info("  d3d8: %-26s %3d of %3d methods implemented\n", f.name, implemented, f.slots);
}

std::uint32_t d3d8_arg(VexmCpu* cpu, int i) { return stack_arg(cpu, i); }

// The guest pushes a float as its 32 bits, so they are copied and not converted: 0x3F800000
// arrives as 1.0.
float d3d8_argf(VexmCpu* cpu, int i) {
  std::uint32_t bits = stack_arg(cpu, i);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Call it exactly once on every path of a method, after the last d3d8_arg. It sets eax and pops
// the frame, but the C++ body keeps running until it returns.
void d3d8_ret(VexmCpu* cpu, std::uint32_t result) {
  pop_frame(cpu, current_abi("d3d8_ret"), result);
  ++g_current.answers;
}

// Checks the whole range before giving out a host pointer. On null or failure it logs and returns
// nullptr without answering the guest, so the caller still has to call d3d8_ret.
void* d3d8_guest_ptr(std::uint32_t address, std::uint32_t size, const char* what, D3D8Use use) {
  if (address == 0) {
    tarn_log_error("d3d8: %s was given a NULL %s\n", d3d8_current_method(), what);
    return nullptr;
  }
  bool held =
      use == D3D8Use::writes ? guest_memory_is_writable(address, size) : guest_memory_is_readable(address, size);
  if (!held) {
    tarn_log_error("d3d8: %s was given a %s at 0x%08x that guest memory does not hold\n", d3d8_current_method(), what,
                   address);
    return nullptr;
  }
  return guest_host_ptr(address);
}

// The text lives in one static buffer that the next call overwrites, so use it at once and do not
// keep the pointer.
const char* d3d8_current_method() {
  static char text[128];
  if (!g_current.slot) return "(no D3D8 method is executing)";
  std::snprintf(text, sizeof text, "%s::%s (slot %u)", g_ifaces[g_current.slot->iface].name, g_current.slot->name,
                g_current.slot->slot);
  return text;
}

void d3d8_method_addref(D3D8Object* self, VexmCpu* cpu) {
  d3d8_ret(cpu, static_cast<std::uint32_t>(d3d8_object_addref(self)));
}

void d3d8_method_release(D3D8Object* self, VexmCpu* cpu) {
  d3d8_ret(cpu, static_cast<std::uint32_t>(d3d8_object_release(self)));
}

void d3d8_method_query_interface(D3D8Object* self, VexmCpu* cpu) {
  if (self->iface == D3D8_IDirect3D8) {
    tarn_log_error("d3d8: IDirect3D8::QueryInterface -- refusing an interface this host does not implement "
                   "(E_NOINTERFACE). If the engine needed it, the next fault will say so.\n");
  }
  // Argument 0, the requested interface id, is not read, because the answer is the same for each
  // one.
  std::uint32_t out = d3d8_arg(cpu, 1);
  if (out == 0) return d3d8_ret(cpu, D3D8_E_NOINTERFACE);
  if (!d3d8_guest_ptr(out, 4, "interface out-pointer", D3D8Use::writes)) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  // The out-pointer is cleared so that a guest that ignores the result finds null and not leftover
  // data.
  store32(out, 0);
  d3d8_ret(cpu, D3D8_E_NOINTERFACE);
}

void d3d8_permissive(int on) { g_permissive = on; }

void d3d8_permissive_report() {
  if (!g_permissive) return;
  tarn_log_info("\nd3d8: PERMISSIVE MODE ignored these methods -- anything drawn was produced WITHOUT them:\n");
  int distinct = 0;
  unsigned long calls = 0;
  for (const D3D8Interface& f : g_ifaces) {
    // records is null for an interface whose vtable was never built, so no call can have been
    // counted there.
    if (!f.records) continue;
    for (int i = 0; i < f.slots; ++i) {
      if (!f.records[i].hits) continue;
      tarn_log_info("        %-26s %-28s x%lu\n", f.name, f.records[i].name,
                    static_cast<unsigned long>(f.records[i].hits));
      ++distinct;
      calls += f.records[i].hits;
    }
  }
  if (distinct) {
    tarn_log_info("      %d distinct method(s), %lu call(s).\n", distinct, calls);
  } else {
    tarn_log_info("        (none -- every method the engine called was implemented)\n");
  }
}

// --- the self-test of the mechanism ----------------------------------------

namespace {

int g_selftest_calls = 0;
std::uint32_t g_selftest_this = 0;

// Mixes the argument into the result, so one return value proves both that the argument arrived
// and that eax was set: 7 gives 0x5A5A0007.
void selftest_method(D3D8Object* self, VexmCpu* cpu) {
  ++g_selftest_calls;
  g_selftest_this = d3d8_object_guest(self);
  d3d8_ret(cpu, d3d8_arg(cpu, 0) | 0x5A5A0000u);
}

constexpr std::uint32_t kSelftestReturn = 0xDEADBEEF;

// A scratch CPU whose stack holds {return, this, arg} at block + 128.
VexmCpu selftest_cpu(std::uint32_t block, std::uint32_t self, std::uint32_t arg) {
  VexmCpu cpu;
  vexm_cpu_reset(&cpu);
  std::uint32_t esp = block + 128;
  store32(esp, kSelftestReturn);
  store32(esp + 4, self);
  store32(esp + 8, arg);
  cpu.gpr[VEXM_ESP] = esp;
  return cpu;
}

unsigned selftest_checks(D3D8Interface& f) {
  unsigned failures = 0;
  // Counts a failed check and hands the condition back, so one expression can both record it and
  // guard its message.
  auto fail = [&failures](bool bad) {
    failures += bad;
    return bad;
  };
  // The array must have at least f.slots entries, since d3d8_iface_implement reads that many. Slot
  // 6 gets the test method, and slot 7 stays null for the second half.
  D3D8Method table[16] = {};
  table[6] = selftest_method;
  d3d8_iface_implement(D3D8_IDirect3D8, table, f.slots);
  D3D8Object* o = d3d8_object_new(D3D8_IDirect3D8, nullptr);
  std::uint32_t self = d3d8_object_guest(o);
  if (fail(guest_read32(self) != f.vtable)) tarn_log_info("  FAIL: the object's first word is not its vtable\n");
  std::uint32_t block = tarn::native::guest_malloc(256);
  if (fail(block == 0)) {
    tarn_log_info("  FAIL: no guest memory for the self-test's stack\n");
    return failures;
  }
  std::uint32_t start = block + 128;
  VexmCpu cpu = selftest_cpu(block, self, 7);
  g_selftest_calls = 0;
  x86_dispatch(&cpu, guest_read32(f.vtable + 6 * 4));
  if (fail(g_selftest_calls != 1)) {
    tarn_log_info("  FAIL: slot 6 did not reach its implementation (%d hits)\n", g_selftest_calls);
  }
  if (fail(g_selftest_this != self)) {
    tarn_log_info("  FAIL: the method saw this = 0x%08x, not 0x%08x\n", g_selftest_this, self);
  }
  if (fail(cpu.gpr[VEXM_EAX] != 0x5A5A0007)) {
    tarn_log_info("  FAIL: returned 0x%08x, not 0x5A5A0007 -- the argument did not arrive\n", cpu.gpr[VEXM_EAX]);
  }
  // The one-argument method must remove the return address, this and the argument, which is 12
  // bytes.
  if (fail(cpu.gpr[VEXM_ESP] != start + 12)) {
    tarn_log_info("  FAIL: esp is 0x%08x after a 1-argument method; expected +12\n", cpu.gpr[VEXM_ESP]);
  }
  int was = g_permissive;
  // Slot 7 has no implementation, so without permissive mode this dispatch would abort the
  // program. Its three arguments make the expected move 8 + 12 = 20 bytes, and the former mode is
  // restored afterwards.
  g_permissive = 1;
  cpu = selftest_cpu(block, self, 0);
  x86_dispatch(&cpu, guest_read32(f.vtable + 7 * 4));
  if (fail(cpu.gpr[VEXM_ESP] != start + 20)) {
    tarn_log_info("  FAIL: the reporter popped the wrong amount for a 3-argument method (esp 0x%08x)\n",
                  cpu.gpr[VEXM_ESP]);
  }
  g_permissive = was;
  return failures;
}

}  // namespace

// Returns the number of failed checks, 0 meaning success. As a side effect the listing loop builds
// the vtable of each interface.
unsigned d3d8_com_selftest() {
  check_order();
  tarn_log_info("d3d8: self-test -- %d interfaces\n", kD3D8InterfaceCount);
  for (int i = 0; i < kD3D8InterfaceCount; ++i) {
    auto id = static_cast<D3D8IfaceId>(i);
    tarn_log_info("        %-28s %3d methods, vtable 0x%08x\n", g_ifaces[i].name, g_ifaces[i].slots,
                  d3d8_iface_vtable(id));
  }
  D3D8Interface& f = g_ifaces[D3D8_IDirect3D8];
  // The table the test replaces goes back afterwards, installed or not.
  D3D8Method* before = f.impl;
  // With impl null, d3d8_iface_implement allocates a separate array. Otherwise it would write the
  // test table over the installed methods, and the free below would destroy them.
  f.impl = nullptr;
  unsigned failures = selftest_checks(f);
  std::free(f.impl);
  f.impl = before;
  tarn_log_info("d3d8: self-test %s (%u failure%s)\n", failures ? "FAILED" : "passed", failures,
                failures == 1 ? "" : "s");
  return failures;
}
