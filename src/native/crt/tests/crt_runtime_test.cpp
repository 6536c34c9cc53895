// qsort over a guest comparator, dynamic_cast over hand-built type records,
// setjmp and longjmp through translated code and host bodies, and the x87
// routines of the C runtime.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <thread>

#include "crt_fixture.hpp"
#include "tarn/native/crt.h"
#include "tarn/native/crt_x87.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/engine.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/setjmp.h"
#include "tarn/native/thunks.h"
#include "tarn/native/winmm.h"
#include "vexmill/x87_ops.h"
#include "ziz_testing/log_capture.hpp"

namespace {

using namespace ziz::crt;
using ziz::host::Asm;
using ziz::testing::CaptureLog;

// The four aliases below share this set-up. Code and data both come from the area that reset_data
// rewinds, so generated routines live only as long as their test.
struct CrtRuntime : ::testing::Test {
  void SetUp() override {
    bring_up();
    reset_data();
  }
};
using Qsort = CrtRuntime;
using Rtti = CrtRuntime;
using Setjmp = CrtRuntime;
using CrtX87 = CrtRuntime;

// Gives the guest address through which translated code can call the native row, which is what the
// assembled routines below need. An address of 0 means there is no such thunk.
std::uint32_t thunk(const char* name) {
  std::uint32_t t = x86_native_thunk("MSVCR71.dll", name);
  EXPECT_NE(t, 0u) << name;
  return t;
}

// Runs guest code from the host as the entry point would; the CPU after.
VexmCpu run_guest(std::uint32_t entry) {
  // The pushed address is where the guest's last ret goes, which hands control back to the host.
  // It also means guest code starts with ESP four below that of a fresh CPU, which the setjmp test
  // takes into account.
  VexmCpu cpu = ziz::host::fresh_cpu();
  ziz::host::push(cpu, tarn::native::kEngineReturnAddress);
  EXPECT_EQ(tarn::native::engine_call(entry, &cpu), 1);
  return cpu;
}

// Asm helpers for cdecl calls through a thunk.
Asm& call_thunk(Asm& a, std::uint32_t t, std::initializer_list<std::uint32_t> args) {
  // Arguments are pushed last to first, so the first one ends up nearest the return address. The
  // call goes through EAX, so any value held there is lost. The result in EAX survives the stack
  // clean-up, but the flags do not, so callers must test EAX again. The clean-up constant is a
  // signed byte, which limits a call to 31 arguments.
  std::vector<std::uint32_t> words(args);
  for (auto w = words.rbegin(); w != words.rend(); ++w) a.push_imm(*w);
  a.mov_eax(t).bytes({0xFF, 0xD0});  // call eax
  if (!words.empty()) a.bytes({0x83, 0xC4, static_cast<std::uint8_t>(4 * words.size())});
  return a;
}

// int cmp(const elem* a, const elem* b): logs the tags of a and b in order,
// then answers a->key - b->key. Elements are {key, tag}.
std::uint32_t logging_comparator(std::uint32_t count, std::uint32_t log) {
  // Each call writes one eight-byte pair at log + 8 * count, and the count goes up only after both
  // tags are stored. EAX, ECX and EDX are the registers a cdecl function may change, so nothing is
  // saved.
  Asm a(data(96));
  a.bytes({0x8B, 0x15}).imm32(count);                                // mov edx, [count]
  a.bytes({0x8B, 0x44, 0x24, 0x04, 0x8B, 0x40, 0x04});               // mov eax, [esp+4]; mov eax, [eax+4]
  a.bytes({0x89, 0x04, 0xD5}).imm32(log);                            // mov [log + edx*8], eax
  a.bytes({0x8B, 0x44, 0x24, 0x08, 0x8B, 0x40, 0x04});               // mov eax, [esp+8]; mov eax, [eax+4]
  a.bytes({0x89, 0x04, 0xD5}).imm32(log + 4);                        // mov [log + 4 + edx*8], eax
  a.inc_mem(count);
  // The difference serves as the answer only while it fits a signed 32-bit value, which the small
  // test keys ensure.
  a.bytes({0x8B, 0x44, 0x24, 0x04, 0x8B, 0x00});                     // mov eax, [esp+4]; mov eax, [eax]
  a.bytes({0x8B, 0x4C, 0x24, 0x08, 0x2B, 0x01});                     // mov ecx, [esp+8]; sub eax, [ecx]
  return a.ret().place();
}

TEST_F(Qsort, IsStableAndComparesTheEarlierElementFirst) {
  // The log has room for 64 comparisons between two resets of the count.
  std::uint32_t count = data(4), log = data(8 * 64);
  std::uint32_t cmp = logging_comparator(count, log);
  // The calls listed for "three" are those of an insertion from the left. Keys 3, 1, 2 carry tags
  // 0, 1, 2: comparing (0, 1) moves tag 1 to the front, then tag 2 is compared with tag 0 and
  // passes it, then with tag 1 and stays. In each pair the element that came first in the array is
  // the first argument, which a comparator with side effects can notice.
  struct Case {
    const char* name;
    std::vector<std::uint32_t> keys;
    std::vector<std::uint32_t> sorted_tags;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> calls;  // tags (a, b); empty: not checked
  } cases[] = {
      {"three", {3, 1, 2}, {1, 2, 0}, {{0, 1}, {0, 2}, {1, 2}}},
      {"equal keys keep their order", {3, 1, 3, 1, 0}, {4, 1, 3, 0, 2}, {}},
      {"sorted input compares once each", {1, 2, 3, 4}, {0, 1, 2, 3}, {{0, 1}, {1, 2}, {2, 3}}},
      {"one element", {9}, {0}, {}},
  };
  for (const Case& c : cases) {
    guest_write32(count, 0);
    auto n = static_cast<std::uint32_t>(c.keys.size());
    std::uint32_t base = data(8 * n);
    for (std::uint32_t i = 0; i < n; ++i) {
      guest_write32(base + 8 * i, c.keys[i]);
      // The tag is the starting index, so equal keys stay distinguishable: 3, 1, 3, 1, 0 must end
      // with tags 4, 1, 3, 0, 2.
      guest_write32(base + 8 * i + 4, i);
    }
    std::uint32_t used = 0, free_bytes = 0, blocks = 0, after = 0;
    tarn::native::guest_heap_stats(&used, &free_bytes, &blocks);
    EXPECT_EQ(crt("qsort", {base, n, 8, cmp}), 0u) << c.name;
    tarn::native::guest_heap_stats(&after, &free_bytes, &blocks);
    // The guest heap must be as full as before, so working memory taken from it has to be given
    // back.
    EXPECT_EQ(after, used) << c.name;
    std::vector<std::uint32_t> tags;
    for (std::uint32_t i = 0; i < n; ++i) tags.push_back(guest_read32(base + 8 * i + 4));
    EXPECT_EQ(tags, c.sorted_tags) << c.name;
    // An empty calls list means the order is not checked, so the single-element case needs its own
    // proof that the comparator never ran.
    if (n == 1) {
      EXPECT_EQ(guest_read32(count), 0u) << "nothing compared";
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> calls;
    for (std::uint32_t i = 0; i < guest_read32(count); ++i) {
      calls.emplace_back(guest_read32(log + 8 * i), guest_read32(log + 8 * i + 4));
    }
    if (!c.calls.empty()) {
      EXPECT_EQ(calls, c.calls) << c.name;
    }
  }
  // No elements and a null base must return quietly, here through the other DLL's row.
  EXPECT_EQ(crt("qsort", {0, 0, 8, cmp}, "MSVCRT.dll"), 0u);
}

// Hand-built records of class C : A, B (B at +8) with a virtual base V
// reached through the vbtable pointer at +4.
struct Records {
  // The object and its B part at +8, then the type descriptors a cast can name. td_b_copy has the
  // same name as td_b at another address, and td_other belongs to no base of the object.
  std::uint32_t object, sub_b, td_a, td_b, td_b_copy, td_v, td_other;
};

std::uint32_t type_descriptor(const char* name) {
  // The name starts at +8, and the zeroed block leaves the two words before it empty.
  std::uint32_t td = data(64);
  std::strcpy(static_cast<char*>(guest_host_ptr(td + 8)), name);
  return td;
}

// mdisp is the offset of the base within the object. A pdisp of -1 means that offset is all there
// is. Otherwise pdisp locates the vbtable pointer in the object, and vdisp the entry in that table
// whose displacement is added.
std::uint32_t base_descriptor(std::uint32_t td, std::uint32_t mdisp, std::int32_t pdisp, std::uint32_t vdisp) {
  std::uint32_t bcd = data(28);
  guest_write32(bcd, td);
  guest_write32(bcd + 8, mdisp);
  guest_write32(bcd + 12, static_cast<std::uint32_t>(pdisp));
  guest_write32(bcd + 16, vdisp);
  return bcd;
}

Records build_records() {
  Records r{};
  r.td_a = type_descriptor(".?AVA@@");
  r.td_b = type_descriptor(".?AVB@@");
  r.td_b_copy = type_descriptor(".?AVB@@");
  r.td_v = type_descriptor(".?AVV@@");
  r.td_other = type_descriptor(".?AVOther@@");
  std::uint32_t td_c = type_descriptor(".?AVC@@");
  std::uint32_t array = data(24);
  // The second entry is a null pointer that the search has to step over, and the third is a
  // descriptor whose type is null, which the null-target case matches at offset 0.
  const std::uint32_t bases[] = {base_descriptor(td_c, 0, -1, 0), 0, base_descriptor(0, 0, -1, 0),
                                 base_descriptor(r.td_a, 0, -1, 0), base_descriptor(r.td_b, 8, -1, 0),
                                 base_descriptor(r.td_v, 0, 4, 4)};
  for (std::uint32_t i = 0; i < 6; ++i) guest_write32(array + 4 * i, bases[i]);
  std::uint32_t hierarchy = data(16);
  guest_write32(hierarchy + 8, 6);
  guest_write32(hierarchy + 12, array);
  // The locator's address sits in the word just before the first slot, so the object gets vft + 4.
  // The offset stored at locator + 4 leads from a sub-object back to the whole: for B, sub_b - 8
  // is the object again.
  auto vftable_with = [&](std::uint32_t offset) {
    std::uint32_t locator = data(20);
    guest_write32(locator + 4, offset);
    guest_write32(locator + 16, hierarchy);
    std::uint32_t vft = data(16);
    guest_write32(vft, locator);
    return vft + 4;
  };
  r.object = data(32);
  r.sub_b = r.object + 8;
  std::uint32_t vbtable = data(8);
  // With pdisp and vdisp both 4, V lies at object + 4 + 16, that is 20 bytes in and still inside
  // the 32-byte object.
  guest_write32(vbtable + 4, 16);
  guest_write32(r.object, vftable_with(0));
  guest_write32(r.object + 4, vbtable);
  guest_write32(r.sub_b, vftable_with(8));
  return r;
}

TEST_F(Rtti, CastsFindTheTargetAmongTheBaseClasses) {
  Records r = build_records();
  struct Case {
    const char* name;
    std::uint32_t object, target, by_reference, answer;
  } cases[] = {
      {"to a base at an offset", r.object, r.td_b, 0, r.sub_b},
      {"from a sub-object to the first base", r.sub_b, r.td_a, 0, r.object},
      {"a descriptor with the same name", r.object, r.td_b_copy, 0, r.sub_b},
      {"through the virtual-base table", r.object, r.td_v, 0, r.object + 4 + 16},
      {"a null target matches the null descriptor", r.object, 0, 0, r.object},
      {"no such base", r.sub_b, r.td_other, 0, 0},
      {"a null object, even by reference", 0, r.td_a, 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crt("__RTDynamicCast", {c.object, 0, 0, c.target, c.by_reference}), c.answer) << c.name;
  }
  CaptureLog log;
  crt_rtti_report();
  // The first five rows of the table match a base and the last two answer NULL. A row added to the
  // table changes these numbers.
  EXPECT_NE(log.all().find("crt: 5 dynamic_cast(s) matched a base, 2 answered NULL"), std::string::npos) << log.all();
}

TEST_F(Rtti, ObjectsWithoutRecordsAndFailedReferenceCastsStop) {
  Records r = build_records();
  std::uint32_t bare = data(8), vft = data(8);
  // The word before vft + 4 is still zero from data, so this object has a vftable but no locator.
  guest_write32(bare, vft + 4);
  EXPECT_DEATH(crt("__RTDynamicCast", {bare, 0, 0, r.td_a, 0}), "whose vftable 0x[0-9a-f]+ has no complete-object "
                                                                "locator");
  EXPECT_DEATH(crt("__RTDynamicCast", {r.object, 0, 0, r.td_other, 1}),
               "REFERENCE cast to \\.\\?AVOther@@, which must throw std::bad_cast");
}

TEST_F(Setjmp, LongjmpResumesTheSetjmpCallWithItsValue) {
  std::uint32_t env = data(64), out = data(16);
  std::uint32_t setjmp3 = thunk("_setjmp3"), longjmp = thunk("longjmp");
  // On the first pass _setjmp3 answers 0 and the code runs on into longjmp. On the second the same
  // call answers non-zero and the jump to resumed is taken. The undefined instruction after
  // longjmp stops the run should longjmp ever return.
  Asm a(data(128));
  call_thunk(a, setjmp3, {env, 0});
  a.bytes({0x85, 0xC0});  // test eax, eax
  std::uint32_t jnz_at = a.here();
  a.bytes({0x75, 0x00});  // jnz resumed (patched below)
  a.bytes({0xA1}).imm32(env).bytes({0xA3}).imm32(out + 8);  // the marker, seen by the guest
  call_thunk(a, longjmp, {env, 0});
  a.bytes({0x0F, 0x0B});
  std::uint32_t resumed = a.here();
  a.bytes({0xA3}).imm32(out).bytes({0x89, 0x25}).imm32(out + 4).ret();  // mov [out], eax; mov [out+4], esp
  std::uint32_t entry = a.place();
  // The short jump counts from the end of its two bytes, hence jnz_at + 2. Its target is known
  // only after the rest is assembled, so the byte is patched in guest memory.
  static_cast<std::uint8_t*>(guest_host_ptr(jnz_at))[1] = static_cast<std::uint8_t>(resumed - (jnz_at + 2));
  // The patch bypasses the engine, so it has to be told that the code bytes changed before they
  // run.
  tarn::native::engine_invalidate_memory(entry, 128);
  VexmCpu start = ziz::host::fresh_cpu();
  // run_guest pushes a return address before entry, which accounts for the 4.
  std::uint32_t entry_esp = start.gpr[VEXM_ESP] - 4;
  CaptureLog log;
  VexmCpu cpu = run_guest(entry);
  EXPECT_EQ(guest_read32(out), 1u) << "longjmp(env, 0) makes _setjmp3 answer 1";
  EXPECT_EQ(guest_read32(out + 4), entry_esp) << "ESP as before the call";
  EXPECT_EQ(guest_read32(out + 8), 0x53544f50u);
  EXPECT_EQ(cpu.gpr[VEXM_ESP], entry_esp + 4);
  // The longjmp leaves a nested call without its normal return, and the depth must still come back
  // to zero.
  EXPECT_EQ(tarn::native::x86_guest_call_depth(), 0u);
  EXPECT_NE(log.all().find("crt: longjmp RESUMED into a guest-call frame (rc=1"), std::string::npos) << log.all();
}

TEST_F(Setjmp, EngineJumpSelftestResumesTheOlderBuffer) {
  CaptureLog log;
  EXPECT_EQ(tarn::native::engine_jump_selftest(data(128), ziz::host::kStackTop - 0x200), 1);
  EXPECT_NE(log.all().find("engine jump selftest: two saved continuations, older buffer resumed: PASS"),
            std::string::npos)
      << log.all();
  EXPECT_EQ(x86_setjmp_live(), 0) << "both buffers lay in the freed heap block";
}

TEST_F(Setjmp, ALongjmpOutOfAQsortComparatorLeavesNothingBehind) {
  std::uint32_t env = data(64), out = data(8);
  std::uint32_t longjmp = thunk("longjmp");
  // The comparator never returns to qsort: its first comparison jumps out with the value 5, and
  // the ret behind it is not reached.
  Asm cmp(data(64));
  call_thunk(cmp, longjmp, {env, 5});
  std::uint32_t comparator = cmp.ret().place();
  std::uint32_t base = data(16);
  // Four elements make sure that at least one comparison takes place.
  for (std::uint32_t i = 0; i < 4; ++i) guest_write32(base + 4 * i, 4 - i);
  Asm a(data(128));
  call_thunk(a, thunk("_setjmp3"), {env, 0});
  // Runs on both passes: it stores 0 first, then 5 when the longjmp arrives, and the jump then
  // skips the qsort call.
  a.bytes({0xA3}).imm32(out);  // mov [out], eax
  a.bytes({0x85, 0xC0});
  std::uint32_t jnz_at = a.here();
  a.bytes({0x75, 0x00});
  call_thunk(a, thunk("qsort"), {base, 4, 4, comparator});
  std::uint32_t done = a.here();
  a.ret();
  std::uint32_t entry = a.place();
  static_cast<std::uint8_t*>(guest_host_ptr(jnz_at))[1] = static_cast<std::uint8_t>(done - (jnz_at + 2));
  tarn::native::engine_invalidate_memory(entry, 128);
  std::uint32_t used = 0, free_bytes = 0, blocks = 0, after = 0;
  // Measured just before the run, so blocks that qsort still held when the longjmp cut it off
  // would show up as a difference.
  tarn::native::guest_heap_stats(&used, &free_bytes, &blocks);
  run_guest(entry);
  tarn::native::guest_heap_stats(&after, &free_bytes, &blocks);
  EXPECT_EQ(guest_read32(out), 5u);
  EXPECT_EQ(after, used);
  EXPECT_EQ(tarn::native::x86_guest_call_depth(), 0u);
}

TEST_F(Setjmp, SlotsAreReusedReclaimedAndGrown) {
  std::uint32_t stack_env = data(64);
  crt("_setjmp3", {stack_env, 0});
  crt("_setjmp3", {stack_env, 0});
  EXPECT_EQ(x86_setjmp_live(), 1) << "a buffer set again keeps its slot";
  std::vector<std::uint32_t> heap;
  // With the first buffer this makes 16 recorded ones. These 15 come from the guest heap because
  // only freed heap memory can show that a buffer is dead, while the ones from data stay live.
  for (int i = 0; i < 15; ++i) {
    heap.push_back(tarn::native::guest_malloc(64));
    crt("_setjmp3", {heap.back(), 0});
  }
  for (std::uint32_t p : heap) tarn::native::guest_free(p);
  CaptureLog log;
  crt("_setjmp3", {data(64), 0});
  EXPECT_EQ(x86_setjmp_live(), 2) << "freed heap buffers are reclaimed before the table grows";
  EXPECT_EQ(log.all().find("GROWING"), std::string::npos);
  // The two live buffers and these thirty give 32, and the one after them is the 33rd.
  for (int i = 0; i < 30; ++i) crt("_setjmp3", {data(64), 0});
  EXPECT_EQ(x86_setjmp_live(), 32);
  crt("_setjmp3", {data(64), 0});
  EXPECT_EQ(x86_setjmp_live(), 33);
  std::string all = log.all();
  EXPECT_NE(all.find("every setjmp slot is still live, so the table is GROWING (reported once)"), std::string::npos);
  EXPECT_EQ(all.find("GROWING"), all.rfind("GROWING")) << all;
  log.clear();
  x86_setjmp_report();
  // The first number counts every _setjmp3 call, including the repeated one: 2 + 15 + 1 + 30 + 1 =
  // 49.
  EXPECT_NE(log.all().find("crt: 49 setjmp buffer(s) recorded, 15 slot(s) reclaimed, 64 slot(s) in the table."),
            std::string::npos)
      << log.all();
}

TEST_F(Setjmp, LongjmpWithoutAResumableSlotStops) {
  std::uint32_t env = data(64);
  EXPECT_DEATH(crt("longjmp", {env, 3}), "longjmp\\(0x[0-9a-f]+, 3\\) -- the guest is unwinding.*was NEVER "
                                         "recorded.*no resumable host frame was captured");
  // Called straight from the host, the row records the buffer but has no guest-call frame to
  // resume, so the longjmp still stops, with a different message.
  crt("_setjmp3", {env, 0});
  EXPECT_DEATH(crt("longjmp", {env, 3}), "recorded by the IMPORT STUB.*the setjmp it unwinds to was called from");
  EXPECT_DEATH(x86_setjmp_done(nullptr, 4), "a setjmp resumed with rc=4 but no longjmp recorded which buffer");
  std::uint32_t other = data(64);
  // The buffer is recorded on the child's main thread with the stack laid out as for a call,
  // argument below a return address. The longjmp then comes from a second thread, and the join
  // keeps the statement from finishing before that thread has stopped the process.
  EXPECT_DEATH(
      {
        VexmCpu cpu = ziz::host::fresh_cpu();
        ziz::host::push(cpu, other);
        ziz::host::push(cpu, 0x1234);
        x86_setjmp_buf(&cpu);
        std::thread([other] { crt("longjmp", {other, 1}); }).join();
      },
      "targets a setjmp recorded on another guest thread, and a host frame cannot be resumed across threads");
}

// x87 ------------------------------------------------------------------

VexmCpu with_stack(std::initializer_list<long double> values) {
  // The last value pushed becomes ST0, so operands are listed in the order the guest would load
  // them.
  VexmCpu cpu = ziz::host::fresh_cpu();
  for (long double v : values) EXPECT_EQ(vexm_x87_push(&cpu.x87, v), 1);
  return cpu;
}

long double st0(const VexmCpu& cpu) {
  // A return of 1 also confirms that the register holds a value.
  long double v = 0;
  EXPECT_EQ(vexm_x87_get(&cpu.x87, 0, &v), 1);
  return v;
}

TEST_F(CrtX87, FtolTruncatesAndPopsOne) {
  const long double nan = std::numeric_limits<long double>::quiet_NaN();
  // The result is the 64-bit pair EDX:EAX, rounded towards zero: -2.9 gives -2, and 1099511627776
  // is 2 to the 40th, so EDX is 0x100. NaN and 1e30 do not fit and give 0x80000000:0, the x87's
  // answer to an invalid conversion.
  struct Case {
    long double value;
    std::uint32_t edx, eax;
  } cases[] = {{2.9L, 0, 2}, {-2.9L, 0xFFFFFFFF, 0xFFFFFFFE}, {1099511627776.0L, 0x100, 0},
               {nan, 0x80000000, 0}, {1e30L, 0x80000000, 0}};
  for (const Case& c : cases) {
    for (const char* dll : {"MSVCR71.dll", "MSVCRT.dll"}) {
      // The 7.0 underneath must survive, so a depth of 1 afterwards proves that exactly one value
      // was popped.
      VexmCpu cpu = with_stack({7.0L, c.value});
      run_on(cpu, "_ftol", {}, dll);
      EXPECT_EQ(cpu.gpr[VEXM_EDX], c.edx) << static_cast<double>(c.value);
      EXPECT_EQ(cpu.gpr[VEXM_EAX], c.eax) << static_cast<double>(c.value);
      EXPECT_EQ(vexm_x87_depth(&cpu.x87), 1);
    }
  }
}

TEST_F(CrtX87, IntrinsicsPopTheirOperandsAndPushExtendedResults) {
  // The first operand lies deeper: {2, 10} is 2 to the 10th, and fmod(-7, 3) keeps the sign of the
  // dividend. The results are compared exactly as long double, so the square root of 10 would fail
  // had it been rounded to double on the way.
  struct Case {
    const char* row;
    std::vector<long double> stack;  // pushed in order: the last is ST0
    long double result;
  } cases[] = {
      {"_CIpow", {2.0L, 10.0L}, 1024.0L},
      {"_CIfmod", {-7.0L, 3.0L}, -1.0L},
      {"_CIacos", {1.0L}, 0.0L},
      {"_CIasin", {1.0L}, asinl(1.0L)},
      {"_CIpow", {10.0L, 0.5L}, sqrtl(10.0L)},
  };
  for (const Case& c : cases) {
    VexmCpu cpu = ziz::host::fresh_cpu();
    for (long double v : c.stack) vexm_x87_push(&cpu.x87, v);
    run_on(cpu, c.row, {});
    EXPECT_EQ(vexm_x87_depth(&cpu.x87), 1) << c.row;
    EXPECT_EQ(st0(cpu), c.result) << c.row;
  }
}

TEST_F(CrtX87, DoubleRowsPushTheirResultAsSt0) {
  // Parsing stops at the x, four characters in, and strtod must store that address through end.
  std::uint32_t number = str("1.25xyz"), end = data(4);
  struct Case {
    const char* row;
    std::vector<std::uint32_t> args;
    long double result;
  } cases[] = {
      {"ceil", dbl(-0.5), -0.0L},        {"floor", dbl(-0.5), -1.0L},    {"fabs", dbl(-2.0), 2.0L},
      {"sqrt", dbl(2.25), 1.5L},         {"pow", join_args(dbl(2), dbl(-2)), 0.25L},
      {"atan2", join_args(dbl(1), dbl(1)), static_cast<long double>(std::atan2(1.0, 1.0))},
      {"exp", dbl(0), 1.0L},             {"log", dbl(1), 0.0L},          {"atof", {number}, 1.25L},
      {"strtod", {number, end}, 1.25L},
  };
  for (const Case& c : cases) {
    VexmCpu cpu = ziz::host::fresh_cpu();
    run_on(cpu, c.row, c.args);
    EXPECT_EQ(vexm_x87_depth(&cpu.x87), 1) << c.row;
    EXPECT_EQ(st0(cpu), c.result) << c.row;
    // -0.0 and 0.0 compare equal, so only the sign bit shows that ceil(-0.5) kept its minus.
    EXPECT_EQ(std::signbit(st0(cpu)), std::signbit(c.result)) << c.row;
  }
  EXPECT_EQ(guest_read32(end), number + 4);
  VexmCpu nan = ziz::host::fresh_cpu();
  run_on(nan, "sqrt", dbl(-1));
  EXPECT_TRUE(std::isnan(st0(nan)));
}

TEST_F(CrtX87, FiniteAnswersInEaxAndPushesNothing) {
  // DBL_MIN / 4 is subnormal and still finite. The answer is an integer in EAX, so the x87 stack
  // has to stay empty.
  struct Case {
    double value;
    std::uint32_t eax;
  } cases[] = {{0.0, 1}, {DBL_MAX, 1}, {DBL_MIN / 4, 1}, {-DBL_MAX, 1},
               {std::numeric_limits<double>::infinity(), 0}, {-std::numeric_limits<double>::infinity(), 0},
               {std::numeric_limits<double>::quiet_NaN(), 0}};
  for (const Case& c : cases) {
    VexmCpu cpu = ziz::host::fresh_cpu();
    run_on(cpu, "_finite", dbl(c.value));
    EXPECT_EQ(cpu.gpr[VEXM_EAX], c.eax) << c.value;
    EXPECT_EQ(vexm_x87_depth(&cpu.x87), 0);
  }
}

TEST_F(CrtX87, StackFaultsStopTheRun) {
  EXPECT_DEATH(
      {
        VexmCpu cpu = ziz::host::fresh_cpu();
        run_on(cpu, "_CIacos", {});
      },
      "x87 stack underflow entering a _CI\\* routine");
  EXPECT_DEATH(
      {
        VexmCpu cpu = with_stack({1, 2, 3, 4, 5, 6, 7, 8});
        run_on(cpu, "sqrt", dbl(4));
      },
      "x87 stack overflow returning from the CRT");
  EXPECT_DEATH(
      {
        VexmCpu cpu = ziz::host::fresh_cpu();
        run_on(cpu, "_ftol", {});
      },
      "x87 stack underflow entering _ftol");
}

TEST_F(CrtX87, ATranslatedCallToTheInImageFtol2MatchesTheRow) {
  std::uint32_t value = data(8);
  // Too large for 32 bits, so EDX carries real digits and not just the sign, and the .75 shows
  // that both routes truncate.
  double d = -123456789012.75;
  guest_write_bytes(value, &d, 8);
  Asm a(data(32));
  // The guest loads the value onto the x87 stack and calls the routine at its fixed address in the
  // executable's image. The final depth of 0 shows that it popped its operand.
  std::uint32_t entry = a.fld_m64(value).call(0x0067217C).ret().place();
  VexmCpu cpu = run_guest(entry);
  VexmCpu row = with_stack({static_cast<long double>(d)});
  run_on(row, "_ftol", {});
  EXPECT_EQ(cpu.gpr[VEXM_EAX], row.gpr[VEXM_EAX]);
  EXPECT_EQ(cpu.gpr[VEXM_EDX], row.gpr[VEXM_EDX]);
  EXPECT_EQ(vexm_x87_depth(&cpu.x87), 0);
}

TEST_F(CrtX87, CrtSelftestPassesOverTheExecutablesDeleteArrayRoute) {
  // The executable's route: jmp [slot], the slot bound to MSVCRT's delete[].
  ASSERT_EQ(guest_memory_map_fixed(0x00672000, 0x1000, 3), 0);
  // The slot and the jump at 0x00672538 both lie in the page mapped just above. The slot is filled
  // before the jump can be taken.
  std::uint32_t slot = 0x00672F00;
  guest_write32(slot, x86_native_thunk("MSVCRT.dll", "??_V@YAXPAX@Z"));
  Asm(0x00672538).bytes({0xFF, 0x25}).imm32(slot).place();
  // Static, so that the lambda can reach them without a capture. They outlive the test body, hence
  // the clearing before each run.
  static std::vector<std::string> failed;
  static int checks = 0;
  failed.clear();
  checks = 0;
  auto check = [](const char* name, std::uint32_t got, std::uint32_t want) {
    ++checks;
    if (got != want) failed.push_back(std::string(name) + ": " + std::to_string(got) + " != " + std::to_string(want));
  };
  CaptureLog log;
  crt_selftest_run(ziz::host::kStackTop - 0x400, 0, check);
  EXPECT_EQ(checks, 10);
  // The streamed message is evaluated only when the expectation fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(failed.empty()) << failed.front() << "\n" << log.all();
  EXPECT_NE(log.all().find("native CRT import ABI and operator delete[] route"), std::string::npos);
  failed.clear();
  checks = 0;
  // The second argument is now 1, and each of the ten checks must report a mismatch, so a skipped
  // run cannot pass for a good one.
  crt_selftest_run(ziz::host::kStackTop - 0x400, 1, check);
  EXPECT_EQ(failed.size(), 10u) << "skipped, every check fails";
}

}  // namespace
