/*
 * Exercises the sparse map, which ties guest address ranges to separate host buffers, first
 * directly and then through a VexmMem view. Each test starts with a new empty map and two host
 * buffers, a with three pages of 0xAA and b with one page of 0xBB. Tests map ranges, cut or
 * protect them, and then inspect the region array and the resolved host pointers. The regions
 * point into the fixture's vectors, so those must not be resized while mapped.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/mem_internal.h"
#include "vexmill/mem.h"

namespace {

class SparseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    map = vexm_sparse_create();
    ASSERT_NE(map, nullptr);
    a.assign(0x3000, 0xAA);
    b.assign(0x1000, 0xBB);
  }
  void TearDown() override { vexm_sparse_destroy(map); }
  VexmSparseMap* map = nullptr;
  std::vector<uint8_t> a, b;
};

TEST_F(SparseTest, MapRefusesBadArgumentsAndOverlap) {
  EXPECT_TRUE(vexm_sparse_map(map, 0x10000, a.data(), 0x3000));
  EXPECT_FALSE(vexm_sparse_map(map, 0x12000, b.data(), 0x1000));   // overlap
  // 0xF000 + 0x1001 is 0x10001, one byte into the existing region.
  EXPECT_FALSE(vexm_sparse_map(map, 0xF000, b.data(), 0x1001));    // overlap from below
  EXPECT_FALSE(vexm_sparse_map(map, 0x20000, nullptr, 0x1000));
  EXPECT_FALSE(vexm_sparse_map(map, 0x20000, b.data(), 0));
  EXPECT_FALSE(vexm_sparse_map(map, 0xFFFFF800, b.data(), 0x1000));  // wraps
  EXPECT_FALSE(vexm_sparse_map_access(map, 0x20000, b.data(), 0x1000, 4));
  // This range ends exactly at 0x10000, so it touches the first region without overlapping it.
  EXPECT_TRUE(vexm_sparse_map_access(map, 0xF000, b.data(), 0x1000, VEXM_ACCESS_READ));
  EXPECT_EQ(map->count, 2u);
  EXPECT_EQ(map->regions[0].guest, 0xF000u);  // kept sorted
  // The second successful mapping has id 2, so the refused calls in between used up no id.
  EXPECT_EQ(map->regions[0].mapping_id, 2u);
  EXPECT_TRUE(vexm_sparse_range_available(map, 0x13000, 0x100));
  EXPECT_FALSE(vexm_sparse_range_available(map, 0x12FFF, 2));
  // All 40 regions share b as host memory; only guest ranges have to be disjoint.
  for (uint32_t i = 0; i < 40; ++i)  // grows past the first 16 slots
    ASSERT_TRUE(vexm_sparse_map(map, 0x100000 + i * 0x2000, b.data(), 0x100));
  EXPECT_EQ(map->count, 42u);
}

TEST_F(SparseTest, UnmapNeedsTheExactRegionAndUnmapRangeSplits) {
  ASSERT_TRUE(vexm_sparse_map(map, 0x10000, a.data(), 0x3000));
  // A prefix or a middle part of a region is not enough for vexm_sparse_unmap.
  EXPECT_FALSE(vexm_sparse_unmap(map, 0x10000, 0x2000));
  EXPECT_FALSE(vexm_sparse_unmap(map, 0x11000, 0x1000));
  void* host = nullptr;
  EXPECT_TRUE(vexm_sparse_resolve(map, 0x10FF0, 0x20, VEXM_ACCESS_READ, &host));
  // Removing the middle page leaves 0x10000-0x10FFF and 0x12000-0x12FFF. Both pieces keep the
  // mapping id, and the host pointer of the tail moves forward by 0x2000.
  ASSERT_TRUE(vexm_sparse_unmap_range(map, 0x11000, 0x1000));
  ASSERT_EQ(map->count, 2u);
  EXPECT_EQ(map->regions[0].mapping_id, map->regions[1].mapping_id);
  EXPECT_EQ(map->regions[1].guest, 0x12000u);
  EXPECT_EQ(map->regions[1].host, a.data() + 0x2000);
  // The same range resolved before the cut; now its second half falls in the hole.
  EXPECT_FALSE(vexm_sparse_resolve(map, 0x10FF0, 0x20, VEXM_ACCESS_READ, &host));
  EXPECT_FALSE(vexm_sparse_resolve(map, 0x10000, 0x2001, VEXM_ACCESS_READ, &host));
  // After the split the tail is a region of its own, so an exact unmap of it works.
  EXPECT_TRUE(vexm_sparse_unmap(map, 0x12000, 0x1000));
  EXPECT_EQ(map->count, 1u);
}

TEST_F(SparseTest, ProtectCutsAtTheEdgesAndResolveNeedsTheAccess) {
  ASSERT_TRUE(vexm_sparse_map(map, 0x10000, a.data(), 0x3000));
  EXPECT_FALSE(vexm_sparse_protect(map, 0x12000, 0x2000, VEXM_ACCESS_READ));  // not all mapped
  // The cuts at 0x10800 and 0x11800 give three regions, with the read-only one in the middle.
  ASSERT_TRUE(vexm_sparse_protect(map, 0x10800, 0x1000, VEXM_ACCESS_READ));
  ASSERT_EQ(map->count, 3u);
  EXPECT_EQ(map->regions[1].access, (uint32_t)VEXM_ACCESS_READ);
  void* host = nullptr;
  // The three pieces are still contiguous in a, so one host pointer can serve the whole range.
  EXPECT_TRUE(vexm_sparse_resolve(map, 0x10000, 0x3000, VEXM_ACCESS_READ, &host));
  EXPECT_EQ(host, a.data());
  EXPECT_FALSE(vexm_sparse_resolve(map, 0x10000, 0x3000, VEXM_ACCESS_RW, &host));
  // The writable run stops at the read-only piece: 0x10800 - 0x10000 = 0x800.
  EXPECT_EQ(vexm_sparse_span_access(map, 0x10000, 0x5000, VEXM_ACCESS_WRITE, &host), 0x800u);
  EXPECT_EQ(vexm_sparse_span_access(map, 0x10800, 0x10, VEXM_ACCESS_WRITE, &host), 0u);
  // The plain span also stops at a region edge, 0x11800 - 0x10900 = 0xF00, although the next
  // region continues in host memory.
  EXPECT_EQ(vexm_sparse_span(map, 0x10900, 0x5000, &host), 0xF00u);
}

TEST_F(SparseTest, HostLookups) {
  ASSERT_TRUE(vexm_sparse_map(map, 0x10000, a.data(), 0x3000));
  ASSERT_TRUE(vexm_sparse_map(map, 0x50000, b.data(), 0x1000));
  uint32_t guest = 0;
  ASSERT_TRUE(vexm_sparse_guest_address(map, b.data() + 0x10, 4, &guest));
  EXPECT_EQ(guest, 0x50010u);
  EXPECT_FALSE(vexm_sparse_guest_address(map, a.data() + 0x2FFE, 4, &guest));  // past the end
  // One shared byte, the last of a, is enough to count as in use.
  EXPECT_TRUE(vexm_sparse_host_in_use(map, a.data() + 0x2FFF, 16));
  EXPECT_FALSE(vexm_sparse_host_in_use(map, a.data() + 0x3000, 0));
  // Two regions over one host range: the guest address is ambiguous.
  ASSERT_TRUE(vexm_sparse_map(map, 0x60000, b.data(), 0x1000));
  EXPECT_FALSE(vexm_sparse_guest_address(map, b.data(), 4, &guest));
}

TEST_F(SparseTest, MemoryViewGoesThroughTheMap) {
  ASSERT_TRUE(vexm_sparse_map(map, 0x10000, a.data(), 0x1000));
  ASSERT_TRUE(vexm_sparse_map(map, 0x11000, b.data(), 0x1000));
  VexmMem mem{};
  mem.sparse = map;
  uint32_t v = 0;
  // Two AA bytes come from the end of a and two BB bytes from the start of b. Little-endian order
  // puts those from a in the low half.
  ASSERT_TRUE(vexm_mem_read(&mem, 0x10FFE, 4, &v));  // spans two host ranges
  EXPECT_EQ(v, 0xBBBBAAAAu);
  ASSERT_TRUE(vexm_mem_write(&mem, 0x10FFF, 2, 0x1234));
  EXPECT_EQ(a[0xFFF], 0x34);
  EXPECT_EQ(b[0], 0x12);
  void* host = nullptr;
  EXPECT_FALSE(vexm_mem_resolve(&mem, 0x10FFE, 4, &host));  // two mappings
  // The read would end at 0x12002, two bytes past the last mapping.
  EXPECT_FALSE(vexm_mem_read(&mem, 0x11FFE, 4, &v));
  const uint8_t pattern = 0;
  EXPECT_FALSE(vexm_mem_fill(&mem, 0x10000, &pattern, 1, 4));  // fast paths refuse a map
}

}  // namespace
