/*
 * Exercises a flat guest-memory window through scalar access, byte copies, page permissions, bulk
 * fill and copy, and the write observer. The fixture puts four pages of 0xEE bytes behind guest
 * address 0x00400000, and tests compare the backing vector with what a call reported. Permissions
 * stay off until a test calls with_perms, which hands the view a pointer to the fixture's table.
 * The observer is installed without naming a view, so the test that sets one clears it again
 * before it ends.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vexmill/mem.h"

namespace {

constexpr uint32_t kBase = 0x00400000;
constexpr uint32_t kPages = 4;
constexpr uint32_t kPage = 0x1000;

class MemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // None of the tests writes 0xEE, so a byte that still holds it was not touched.
    memory.assign(kPages * kPage, 0xEE);
    perms.assign(kPages, VEXM_ACCESS_RW);
    mem.host_base = memory.data();
    mem.guest_base = kBase;
    mem.size = kPages * kPage;
  }
  // The shift must agree with kPage: 1 << 12 is 0x1000. The view keeps a pointer, so later edits
  // to perms take effect, but resizing the vector would leave it dangling.
  void with_perms() {
    mem.page_perms = perms.data();
    mem.page_shift = 12;
  }
  std::vector<uint8_t> memory;
  std::vector<uint8_t> perms;
  VexmMem mem{};
};

TEST_F(MemTest, ReadWriteLittleEndianInsideTheWindow) {
  ASSERT_TRUE(vexm_mem_write(&mem, kBase + 8, 4, 0x11223344));
  EXPECT_EQ(memory[8], 0x44);
  EXPECT_EQ(memory[11], 0x11);
  uint32_t v = 0;
  // Offsets 8 to 11 hold 44 33 22 11, so two bytes from offset 9 are 33 22 and read as 0x2233.
  ASSERT_TRUE(vexm_mem_read(&mem, kBase + 9, 2, &v));
  EXPECT_EQ(v, 0x2233u);
  // Widths 3 and 8 are refused although both ranges lie inside the window.
  EXPECT_FALSE(vexm_mem_read(&mem, kBase + 8, 3, &v));
  EXPECT_FALSE(vexm_mem_write(&mem, kBase + 8, 8, 0));
  EXPECT_TRUE(vexm_mem_ok(&mem, kBase, 4));
  EXPECT_FALSE(vexm_mem_ok(&mem, kBase - 1, 1));
  EXPECT_FALSE(vexm_mem_ok(&mem, kBase + kPages * kPage - 3, 4));  // runs off the end
}

TEST_F(MemTest, RefusalsChangeNothing) {
  uint8_t buf[8];
  memset(buf, 0x55, sizeof buf);
  EXPECT_FALSE(vexm_mem_read_bytes(nullptr, kBase, buf, 4));
  EXPECT_FALSE(vexm_mem_read_bytes(&mem, kBase, nullptr, 4));
  EXPECT_FALSE(vexm_mem_read_bytes(&mem, kBase, buf, 0));
  // A window over the top of the address space still refuses a wrapping read.
  VexmMem top{};
  top.host_base = memory.data();
  top.guest_base = 0xFFFFF000;
  top.size = 0x1000;
  // 0xFFFFFFFE + 4 wraps to 2 in 32 bits. The next read ends exactly at 2^32 and is accepted.
  EXPECT_FALSE(vexm_mem_read_bytes(&top, 0xFFFFFFFE, buf, 4));
  EXPECT_TRUE(vexm_mem_read_bytes(&top, 0xFFFFFFFC, buf, 4));
  VexmMem empty{};
  EXPECT_FALSE(vexm_mem_read_bytes(&empty, 0, buf, 1));
}

TEST_F(MemTest, PagePermissionsAreCheckedBeforeAnyByteMoves) {
  with_perms();
  perms[1] = 0;                   // unmapped
  perms[2] = VEXM_ACCESS_READ;    // read-only
  uint8_t buf[4] = {1, 2, 3, 4};
  uint8_t out[4] = {9, 9, 9, 9};
  // The first two bytes are in readable page 0 and the last two in page 1. out[0] staying 9 shows
  // that the permitted half was not copied either.
  EXPECT_FALSE(vexm_mem_read_bytes(&mem, kBase + kPage - 2, out, 4));  // into an unmapped page
  EXPECT_EQ(out[0], 9);
  EXPECT_FALSE(vexm_mem_write_bytes(&mem, kBase + 3 * kPage - 2, buf, 4));  // into read-only
  EXPECT_EQ(memory[3 * kPage - 2], 0xEE);
  EXPECT_TRUE(vexm_mem_read_bytes(&mem, kBase + 3 * kPage - 2, out, 4));   // RW then R
  // Page 1 ends the first span after 0x1000 - 10 bytes. The second crosses from page 2 into page 3
  // and is clipped at the end of the window.
  EXPECT_EQ(vexm_mem_readable_span(&mem, kBase + 10, 0x3000), kPage - 10);
  EXPECT_EQ(vexm_mem_readable_span(&mem, kBase + 2 * kPage, 0x10000), 2 * kPage);
  EXPECT_TRUE(vexm_mem_accessible(&mem, kBase + 2 * kPage, 8, VEXM_ACCESS_READ));
  EXPECT_FALSE(vexm_mem_accessible(&mem, kBase + 2 * kPage, 8, VEXM_ACCESS_RW));
  // An empty access mask is refused even on a read-write page.
  EXPECT_FALSE(vexm_mem_accessible(&mem, kBase, 8, 0));
  void* host = nullptr;
  ASSERT_TRUE(vexm_mem_resolve(&mem, kBase + 2 * kPage + 4, 16, &host));
  EXPECT_EQ(host, memory.data() + 2 * kPage + 4);
  EXPECT_FALSE(vexm_mem_resolve(&mem, kBase + kPage - 4, 16, &host));
}

TEST_F(MemTest, FillDoublesARepeatedPattern) {
  const uint8_t pattern[2] = {0x34, 0x12};
  // 1000 repeats of 2 bytes from offset 1 fill offsets 1 to 2000, so 2001 is the first one left
  // alone.
  ASSERT_TRUE(vexm_mem_fill(&mem, kBase + 1, pattern, 2, 1000));
  for (uint32_t i = 0; i < 1000; ++i) {
    ASSERT_EQ(memory[1 + 2 * i], 0x34) << i;
    ASSERT_EQ(memory[2 + 2 * i], 0x12) << i;
  }
  EXPECT_EQ(memory[2001], 0xEE);
  const uint8_t same[4] = {7, 7, 7, 7};
  ASSERT_TRUE(vexm_mem_fill(&mem, kBase, same, 4, 3));
  EXPECT_EQ(memory[11], 7);
  EXPECT_EQ(memory[12], 0x12);  // the 2-byte pattern goes on
  EXPECT_FALSE(vexm_mem_fill(&mem, kBase, same, 4, 0));
  EXPECT_FALSE(vexm_mem_fill(&mem, kBase, same, 3, 1));
  // The byte count 0x40000000 * 4 would be 0 in 32-bit arithmetic.
  EXPECT_FALSE(vexm_mem_fill(&mem, kBase, same, 4, 0x40000000));  // 2^32 bytes
  with_perms();
  perms[1] = VEXM_ACCESS_READ;
  EXPECT_FALSE(vexm_mem_fill(&mem, kBase + kPage - 4, same, 4, 2));
  EXPECT_EQ(memory[kPage], 0xEE);
}

TEST_F(MemTest, CopyDisjointRefusesOverlap) {
  for (int i = 0; i < 16; ++i) memory[i] = (uint8_t)i;
  // Offsets 4 to 7 belong to both ranges, whichever of them is the destination.
  EXPECT_FALSE(vexm_mem_copy_disjoint(&mem, kBase + 4, kBase, 8));
  EXPECT_FALSE(vexm_mem_copy_disjoint(&mem, kBase, kBase + 4, 8));
  EXPECT_FALSE(vexm_mem_copy_disjoint(&mem, kBase, kBase, 0));
  // Ranges 0-7 and 8-15 only touch, which is allowed.
  ASSERT_TRUE(vexm_mem_copy_disjoint(&mem, kBase + 8, kBase, 8));
  EXPECT_EQ(memory[15], 7);
}

struct Observed {
  int calls = 0;
  uint32_t guest = 0, len = 0;
  uint8_t byte_seen = 0;
  // Must be set before the observer is installed, because observer dereferences it without a
  // check.
  const uint8_t* watch = nullptr;
};
Observed g_observed;

void observer(uint32_t guest, uint32_t len, void* user) {
  auto* o = static_cast<Observed*>(user);
  ++o->calls;
  o->guest = guest;
  o->len = len;
  o->byte_seen = *o->watch;
}

TEST_F(MemTest, WriteObserverSeesWritesBeforeTheyLandAndStopsFastPaths) {
  g_observed = Observed{};
  g_observed.watch = &memory[0x20];
  vexm_mem_set_write_observer(observer, &g_observed);
  const uint8_t bytes[3] = {1, 2, 3};
  EXPECT_TRUE(vexm_mem_write_bytes(&mem, kBase + 0x20, bytes, 3));
  EXPECT_EQ(g_observed.calls, 1);
  EXPECT_EQ(g_observed.guest, kBase + 0x20);
  EXPECT_EQ(g_observed.len, 3u);
  EXPECT_EQ(g_observed.byte_seen, 0xEE);  // not yet written
  EXPECT_EQ(memory[0x20], 1);
  // A refused write does not reach the observer, so the count stays at 1.
  EXPECT_FALSE(vexm_mem_write_bytes(&mem, kBase - 1, bytes, 3));
  EXPECT_EQ(g_observed.calls, 1);
  // Both bulk calls are refused while an observer is set. The same fill succeeds once it is
  // cleared.
  EXPECT_FALSE(vexm_mem_fill(&mem, kBase, bytes, 1, 4));
  EXPECT_FALSE(vexm_mem_copy_disjoint(&mem, kBase + 0x100, kBase, 4));
  vexm_mem_set_write_observer(nullptr, nullptr);
  EXPECT_TRUE(vexm_mem_fill(&mem, kBase, bytes, 1, 4));
}

}  // namespace
