// The C runtime's self-test: the cdecl stack contract of its rows, the
// jump self-test, and the executable's own operator delete[] route.
#include <cstdio>

#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/crt_x87.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/host_imports.h"
#include "tarn/native/setjmp.h"
#include "vexmill/x87_ops.h"

namespace {

using namespace tarn::native;

constexpr std::uint32_t kDeleteArrayRoute = 0x00672538;
constexpr std::uint32_t kReturnWord = 0xDEADBEEF;

// A CPU whose stack at scratch - 8 holds the return word and one argument.
VexmCpu call_frame(std::uint32_t scratch, std::uint32_t argument) {
  VexmCpu cpu{};
  vexm_cpu_reset(&cpu);
  // ESP rests on the return word, so the argument sits at ESP + 4, where a cdecl callee expects
  // its first argument. Both words lie just below scratch.
  cpu.gpr[VEXM_ESP] = scratch - 8;
  guest_write32(scratch - 8, kReturnWord);
  guest_write32(scratch - 4, argument);
  return cpu;
}

// The MSVCRT row's EAX and how far it moved ESP.
struct RowRun {
  std::uint32_t eax;
  std::uint32_t delta;
};
RowRun run_row(const char* name, std::uint32_t scratch, std::uint32_t argument) {
  VexmCpu cpu = call_frame(scratch, argument);
  const HostImport* row = host_import_find("MSVCRT.dll", name, 0, nullptr);
  // A delta of 0 is how the callers tell that the row did not run and that the block is still
  // theirs to free.
  if (!row) return {0, 0};
  row->fn(&cpu);
  // A cdecl callee pops only the return word, so ESP ends at scratch - 4 and the delta is 4. A
  // callee that also popped its argument would give 8.
  return {cpu.gpr[VEXM_EAX], cpu.gpr[VEXM_ESP] - (scratch - 8)};
}

// An address of 0, or one for which the heap reports no block size, is left alone.
void free_if_live(std::uint32_t p) {
  if (p && guest_heap_block_size(p)) guest_free(p);
}

}  // namespace

void crt_selftest_run(std::uint32_t scratch, int skip, CrtSelftestCheck check) {
  tarn_log_info("  native CRT import ABI and operator delete[] route\n");
  std::uint32_t code = guest_malloc(256);
  int jump = !skip && code && engine_jump_selftest(code, scratch);
  check("older setjmp continuation survives a later setjmp", jump ? 1u : 0u, 1u);
  free_if_live(code);

  RowRun m = skip ? RowRun{} : run_row("malloc", scratch, 64);
  check("malloc(64) != 0", m.eax != 0, 1);
  check("malloc cdecl esp delta", m.delta, 4);
  RowRun f = skip || !m.eax ? RowRun{} : run_row("free", scratch, m.eax);
  check("free cdecl esp delta", f.delta, 4);
  if (!f.delta) free_if_live(m.eax);

  std::uint32_t used = 0, free_bytes = 0, blocks = 0;
  // The usage is read before the block is allocated, so a working delete[] has to bring it back to
  // exactly this figure.
  guest_heap_stats(&used, &free_bytes, &blocks);
  std::uint32_t block = guest_malloc(64);
  VexmCpu cpu = call_frame(scratch, block);
  char err[160] = "";
  int ran = !skip && block && x86_guest_body_try(&cpu, "Brum2.exe", kDeleteArrayRoute, err, sizeof err);
  if (!skip && !ran) tarn_log_info("    (%s)\n", err[0] ? err : "no guest block to free");
  std::uint32_t after = 0;
  guest_heap_stats(&after, &free_bytes, &blocks);
  check("delete[] route runs from the exe's own thunk", ran ? 1u : 0u, 1u);
  check("delete[] frees its guest allocation", ran && !guest_heap_addr_is_live(block), 1);
  check("delete[] cdecl esp delta", ran ? cpu.gpr[VEXM_ESP] - (scratch - 8) : 0, 4);
  // If the route did not run, used + 1 is passed so that the comparison must fail: with used at
  // 1000, 1001 is checked against 1000.
  check("delete[] restores heap usage", ran ? after : used + 1, used);
  if (!ran) free_if_live(block);

  std::uint32_t alias = guest_malloc(64);
  RowRun d = skip || !alias ? RowRun{} : run_row("??_V@YAXPAX@Z", scratch, alias);
  // The delta is tested first because a failed allocation leaves alias at 0, and an address that
  // was never live must not count as freed.
  check("MSVCRT delete[] alias frees", d.delta && !guest_heap_addr_is_live(alias), 1);
  check("MSVCRT delete[] cdecl esp delta", d.delta, 4);
  if (!d.delta) free_if_live(alias);
}
