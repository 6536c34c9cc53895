// The guest address space: each test works in guest ranges of its own and
// gives back what it mapped, so the tests also pass in one process.
#include "tarn/native/guest_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Exercises mapping, protecting, reading and releasing guest pages, and the records kept about
// them. Guest addresses equal host addresses here, so a test can write through a plain pointer and
// let a wrong protection fault. Most tests follow one path: map a range, act on it, compare the
// answers of the readers or counters with what was done, then release it. Separate ranges matter
// because the record of pages once mapped outlives their release.
constexpr int kRw = PROT_READ | PROT_WRITE;
constexpr std::uint32_t kPage = 0x1000;

// Only the address is checked, not whether a page is mapped there, so the caller must have mapped
// it with the access it needs.
std::uint8_t* at(std::uint32_t guest) { return static_cast<std::uint8_t*>(guest_memory_span(guest, 1)); }

// Resident set size of this process in KiB.
long vm_rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The text after the six characters of "VmRSS:" is padding, a number and a unit; stol skips
    // the padding and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(GuestMemory, WindowIsFlatWithTheGuardPageBehindIt) {
  EXPECT_EQ(guest_memory_init(), 0);
  GuestMemoryWindow w = guest_memory_window();
  // A null base means that no offset is added: guest 0x1234 is host 0x1234, as the conversions
  // below confirm.
  EXPECT_EQ(w.host_base, nullptr);
  EXPECT_EQ(g_guest_memory_base, nullptr);
  // 4 GiB itself does not fit in 32 bits, so the size field holds the largest value that does.
  EXPECT_EQ(w.size, 0xFFFFFFFFu);
  EXPECT_EQ(w.page_perms, nullptr);
  EXPECT_EQ(w.page_shift, 0u);
  EXPECT_EQ(w.guard_bytes, static_cast<std::uint32_t>(sysconf(_SC_PAGESIZE)));
  // Nothing may be read across 4 GiB.
  std::uint32_t v = 0;
  // Four bytes from 0xFFFFFFFE would need the two addresses at and above 4 GiB.
  EXPECT_EQ(x86_peek32(0xFFFFFFFEu, &v), 0);

  std::uint32_t guest = 0;
  EXPECT_EQ(guest_memory_host_address(reinterpret_cast<void*>(0x1234), &guest), 1);
  EXPECT_EQ(guest, 0x1234u);
  EXPECT_EQ(guest_memory_host_address(reinterpret_cast<void*>(0xFFFFFFFFull), &guest), 1);
  EXPECT_EQ(guest_memory_host_address(reinterpret_cast<void*>(0x100000000ull), &guest), 0);
}

TEST(GuestMemory, RangeRuleRefusesEmptyAndPastFourGiB) {
  // The last case is the subtle one: 0x30000000 plus the largest 64-bit length wraps to
  // 0x2FFFFFFF, which a check on the sum alone would accept.
  struct Case {
    const char* name;
    std::uint32_t addr;
    std::uint64_t len;
  } refused[] = {
      {"empty", 0x30000000, 0},
      {"one byte past 4 GiB", 0xFFFFF000u, 0x1001},
      {"4 GiB long from page one", 0x1000, 1ull << 32},
      {"length wraps", 0x30000000, ~0ull},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // Cleared first so that a refusal by the range rule, which sets no errno, can be told from a
    // failed mapping, which does.
    errno = 0;
    EXPECT_EQ(guest_memory_map_fixed(c.addr, c.len, kRw), -1);
    EXPECT_EQ(errno, 0) << "a refused range leaves errno alone";
    EXPECT_EQ(guest_memory_protect(c.addr, c.len, PROT_READ), -1);
    EXPECT_EQ(guest_memory_release(c.addr, c.len), -1);
    EXPECT_EQ(guest_memory_is_readable(c.addr, c.len), 0);
  }
  // Guest address 0 can never be placed: the host would put it elsewhere.
  errno = 0;
  EXPECT_EQ(guest_memory_map_fixed(0, kPage, kRw), -1);
  EXPECT_EQ(errno, EEXIST);

  // The last page below 4 GiB is fine, and ranges round out to pages.
  ASSERT_EQ(guest_memory_map_fixed(0xFFFFF800u, 0x800, kRw), 0);
  EXPECT_EQ(guest_memory_is_readable(0xFFFFF000u, kPage), 1);
  EXPECT_EQ(guest_memory_release(0xFFFFF000u, kPage), 0);
  // Two bytes from 0x30000FFF touch the last byte of one page and the first of the next, so both
  // pages are mapped.
  ASSERT_EQ(guest_memory_map_fixed(0x30000FFF, 2, kRw), 0);
  EXPECT_EQ(guest_memory_is_readable(0x30000000, 2 * kPage), 1);
  EXPECT_EQ(guest_memory_release(0x30000000, 2 * kPage), 0);
}

TEST(GuestMemory, MappingTakenPagesFailsAndKeepsTheFirstMapping) {
  ASSERT_EQ(guest_memory_map_fixed(0x30011000, kPage, kRw), 0);
  *at(0x30011000) = 0xAB;
  // The second range has a free page on each side of the taken one. It must fail as a whole, which
  // is why both side pages are checked as unreadable afterwards.
  for (auto [addr, len] : {std::pair<std::uint32_t, std::uint64_t>{0x30011000, kPage}, {0x30010000, 3 * kPage}}) {
    errno = 0;
    // Asking for read-only access makes a wrongly replaced mapping visible: the later write of
    // 0xCD would fault.
    EXPECT_EQ(guest_memory_map_fixed(addr, len, PROT_READ), -1);
    EXPECT_EQ(errno, EEXIST);
  }
  EXPECT_EQ(*at(0x30011000), 0xAB);
  *at(0x30011000) = 0xCD;  // still writable: the table and the mapping are the first call's
  EXPECT_EQ(guest_memory_is_readable(0x30010000, kPage), 0);
  EXPECT_EQ(guest_memory_is_readable(0x30012000, kPage), 0);
  EXPECT_EQ(guest_memory_release(0x30011000, kPage), 0);
}

TEST(GuestMemory, ReleaseForgetsPagesThatStayEverMapped) {
  ASSERT_EQ(guest_memory_map_fixed(0x30100000, 3 * kPage, kRw), 0);
  ASSERT_EQ(guest_memory_release(0x30101000, kPage), 0);
  EXPECT_EQ(guest_memory_is_readable(0x30101000, 1), 0);
  EXPECT_EQ(guest_memory_is_readable(0x30100000, kPage), 1);
  GuestRegionUse use = guest_memory_region_use(0x30100000, 0x30110000);
  EXPECT_EQ(use.ever_mapped, 3u);
  EXPECT_EQ(use.mapped_now, 2u);
  // The end is one past the highest page mapped so far: three pages from 0x30100000 reach
  // 0x30103000, even with the middle one released.
  EXPECT_EQ(use.reached_end, 0x30103000u);
  // The middle page is already gone, and releasing a range with a hole in it still succeeds.
  ASSERT_EQ(guest_memory_release(0x30100000, 3 * kPage), 0);
  use = guest_memory_region_use(0x30100000, 0x30110000);
  EXPECT_EQ(use.mapped_now, 0u);
  EXPECT_EQ(use.ever_mapped, 3u);
  GuestRegionUse none = guest_memory_region_use(0x30200000, 0x30210000);
  EXPECT_EQ(none.reached_end, 0u);
  EXPECT_EQ(none.ever_mapped, 0u);
}

TEST(GuestMemory, ProtectionDecidesWhatTheReadersMayCopy) {
  ASSERT_EQ(guest_memory_map_fixed(0x30300000, kPage, kRw), 0);
  // Six bytes include the terminating zero, which the string comparisons below need.
  std::memcpy(at(0x30300000), "guest", 6);
  char out[6] = {};
  ASSERT_EQ(guest_memory_protect(0x30300000, kPage, PROT_READ), 0);
  EXPECT_EQ(guest_memory_try_read(0x30300000, out, 6), 1);
  EXPECT_STREQ(out, "guest");
  ASSERT_EQ(guest_memory_protect(0x30300000, kPage, PROT_NONE), 0);
  // The filler shows whether a refused read wrote anything before it gave up.
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(guest_memory_is_readable(0x30300000, 1), 0);
  EXPECT_EQ(guest_memory_try_read(0x30300000, out, 6), 0);
  EXPECT_EQ(out[0], 'x');
  EXPECT_EQ(x86_peek(0x30300000, out, 6), 0) << "a no-access page reads as unmapped";
  ASSERT_EQ(guest_memory_protect(0x30300000, kPage, kRw), 0);
  // The contents survive the time without access; a change of protection does not replace the
  // page.
  EXPECT_EQ(x86_peek(0x30300000, out, 6), 1);
  EXPECT_STREQ(out, "guest");
  EXPECT_EQ(guest_memory_release(0x30300000, kPage), 0);
}

TEST(GuestMemory, ProtectOverAHoleChangesNothing) {
  ASSERT_EQ(guest_memory_map_fixed(0x30400000, kPage, kRw), 0);
  ASSERT_EQ(guest_memory_map_fixed(0x30402000, kPage, kRw), 0);
  // Taken after both mappings, so the comparison below isolates the failed call, which must not
  // count as a protect.
  GuestMemoryRemapCounts before = guest_memory_remap_counts();
  errno = 0;
  EXPECT_EQ(guest_memory_protect(0x30400000, 3 * kPage, PROT_READ), -1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(guest_memory_remap_counts().calls[GUEST_REMAP_PROTECT], before.calls[GUEST_REMAP_PROTECT]);
  // Both pages are still writable; a changed protection would fault here.
  *at(0x30400000) = 1;
  *at(0x30402000) = 2;
  EXPECT_EQ(guest_memory_is_readable(0x30400000, 1), 1);
  EXPECT_EQ(guest_memory_protect(0x30400000, kPage, PROT_READ), 0);
  EXPECT_EQ(guest_memory_release(0x30400000, 3 * kPage), 0);
}

TEST(GuestMemory, TryReadAcrossIntoAnUnmappedPageCopiesNothing) {
  ASSERT_EQ(guest_memory_map_fixed(0x30500000, kPage, kRw), 0);
  std::memset(at(0x30500000), 0x5A, kPage);
  std::uint8_t out[4] = {1, 2, 3, 4};
  // Two of the four bytes lie in the unmapped page at 0x30501000. The readable two are not copied
  // either, so out keeps its 1.
  EXPECT_EQ(guest_memory_try_read(0x30500FFE, out, 4), 0);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(x86_peek(0x30500FFE, out, 4), 0);
  EXPECT_EQ(guest_memory_try_read(0x30500FFC, out, 4), 1);
  EXPECT_EQ(out[0], 0x5A);
  EXPECT_EQ(guest_memory_try_read(0x30500FFC, nullptr, 4), 0);
  std::uint32_t v = 0;
  EXPECT_EQ(x86_peek32(0, &v), 0);
  EXPECT_EQ(x86_peek32(0x30500000, &v), 1);
  EXPECT_EQ(v, 0x5A5A5A5Au);
  EXPECT_EQ(guest_memory_release(0x30500000, kPage), 0);
}

TEST(GuestMemory, RunsCountPagesOfOneStateUpToTheLayoutsEnd) {
  int mapped = -1;
  // 0x35000000 is the end of the layout, where no pages are left to count, so the run is 0.
  EXPECT_EQ(guest_memory_run(0x35000000, &mapped), 0u);
  EXPECT_EQ(mapped, 0);
  ASSERT_EQ(guest_memory_map_fixed(0x34FFC000, 2 * kPage, kRw), 0);
  // A start in the middle of a page counts from that page's beginning, giving two full pages
  // rather than one and a half.
  EXPECT_EQ(guest_memory_run(0x34FFC800, &mapped), 2 * kPage);
  EXPECT_EQ(mapped, 1);
  // The free run covers 0x34FFE000 and 0x34FFF000, then stops at the layout's end although the
  // state does not change there.
  EXPECT_EQ(guest_memory_run(0x34FFE000, &mapped), 2 * kPage);
  EXPECT_EQ(mapped, 0);
  EXPECT_EQ(guest_memory_run(0x34FFB000, &mapped), kPage);
  EXPECT_EQ(mapped, 0);
  EXPECT_EQ(guest_memory_release(0x34FFC000, 2 * kPage), 0);
}

TEST(GuestMemory, MapAnyTakesTheFirstFreeAlignedSpan) {
  // The window holds four 64 KiB slots. The single page mapped at lo is enough to spoil the first.
  const std::uint32_t lo = 0x31000000, hi = 0x31040000, align = 0x10000;
  ASSERT_EQ(guest_memory_map_fixed(lo, kPage, kRw), 0);
  std::uint32_t got = 0;
  // lo + 1 rounds up to the next multiple of the alignment, so the search begins at the second
  // slot.
  ASSERT_EQ(guest_memory_map_any(lo + 1, hi, align, align, kRw, &got), 0);
  EXPECT_EQ(got, lo + align);
  // The search from lo passes the two taken slots, and the double-length span fills the last two
  // exactly up to hi.
  ASSERT_EQ(guest_memory_map_any(lo, hi, align, 2 * align, kRw, &got), 0);
  EXPECT_EQ(got, lo + 2 * align);
  got = 0;
  EXPECT_EQ(guest_memory_map_any(lo, hi, align, align, kRw, &got), -1) << "every candidate is taken";
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(guest_memory_release(lo, hi - lo), 0);
}

TEST(GuestMemory, SpanRefusesAddressZeroAndRangesPastFourGiB) {
  // A length of 0 is accepted here, unlike in the mapping calls, and a range may end exactly at 4
  // GiB.
  struct Case {
    std::uint32_t addr;
    std::uint64_t len;
    bool ok;
  } cases[] = {
      {0, 1, false},           {0x1000, 1ull << 32, false}, {0xFFFFF000u, 0x1001, false},
      {0xFFFFF000u, 0x1000, true}, {0x1000, 0x1000, true},     {0x1000, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    errno = 0;
    void* p = guest_memory_span(c.addr, c.len);
    if (c.ok) {
      EXPECT_EQ(p, reinterpret_cast<void*>(static_cast<std::uintptr_t>(c.addr)));
    } else {
      EXPECT_EQ(p, nullptr);
      EXPECT_EQ(errno, EFAULT);
    }
  }
}

// Global because the observer below captures nothing and has no other place to record into.
std::vector<std::pair<std::uint32_t, std::uint32_t>> g_observed;

TEST(GuestMemory, ObserverAndCountersSeeEveryRemap) {
  guest_memory_set_remap_observer([](std::uint32_t addr, std::uint32_t len) { g_observed.emplace_back(addr, len); });
  GuestMemoryRemapCounts before = guest_memory_remap_counts();
  // 0x30600800 plus one page ends at 0x306017FF, so the range rounds out to two pages. The
  // observer must see the rounded range, not the requested one.
  ASSERT_EQ(guest_memory_map_fixed(0x30600800, kPage, kRw), 0);  // two pages
  ASSERT_EQ(guest_memory_protect(0x30600000, 2 * kPage, PROT_READ), 0);
  ASSERT_EQ(guest_memory_release(0x30600000, 2 * kPage), 0);
  // Removed before the comparisons so that remaps in later tests are not recorded.
  guest_memory_set_remap_observer(nullptr);
  GuestMemoryRemapCounts after = guest_memory_remap_counts();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> want(3, {0x30600000, 2 * kPage});
  EXPECT_EQ(g_observed, want);
  // Causes 0 to 2 are map, protect and release, in the order of the names below, and each happened
  // once over two pages.
  for (int cause = 0; cause < 3; ++cause) {
    EXPECT_EQ(after.calls[cause] - before.calls[cause], 1u) << cause;
    EXPECT_EQ(after.pages[cause] - before.pages[cause], 2u) << cause;
  }
  const char* names[] = {"map", "protect", "release", "unknown"};
  for (int cause = 0; cause < 4; ++cause) {
    EXPECT_STREQ(guest_memory_remap_cause_name(static_cast<GuestMemoryRemapCause>(cause)), names[cause]);
  }
}

TEST(GuestMemory, TheHeapSizedMappingCostsNoResidentMemoryUntilTouched) {
  long before = vm_rss_kib();
  // The kernel supplies pages of such a mapping on first touch. If they were filled at once, the
  // resident size would rise by 196608 KiB, far beyond the 1024 allowed for noise.
  ASSERT_EQ(guest_memory_map_fixed(tarn::native::kGuestHeapBase, tarn::native::kGuestHeapSize, kRw), 0);
  long after = vm_rss_kib();
  EXPECT_LT(after - before, 1024) << "KiB resident after mapping 192 MiB";
  EXPECT_EQ(guest_memory_release(tarn::native::kGuestHeapBase, tarn::native::kGuestHeapSize), 0);
}

}  // namespace
