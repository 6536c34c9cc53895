// The index arena on a fake chunk maker: no GPU involved.
#include <gtest/gtest.h>

#include <vector>

#include "gpu_index_arena.hpp"

namespace {

constexpr std::uint32_t kMiB = 1u << 20;

// Stands in for the code that makes GPU buffers: it records sizes and allocates nothing, so tests
// can ask for gigabytes.
struct FakeChunks {
  std::vector<std::uint32_t> made;  // bytes, by chunk number
  bool refuse = false;

  static int make(void* user, std::uint32_t chunk, std::uint32_t bytes) {
    auto* self = static_cast<FakeChunks*>(user);
    // Refusing before anything is recorded leaves the list unchanged, so the arena must offer the
    // same chunk number on its next try.
    if (self->refuse) return 0;
    EXPECT_EQ(chunk, self->made.size()) << "chunks are numbered in order";
    self->made.push_back(bytes);
    return 1;
  }
};

class IndexArena : public ::testing::Test {
 protected:
  // The arena keeps a pointer to chunks_, which outlives it because TearDown destroys the arena
  // before the fixture's members go.
  void SetUp() override { arena_ = gpu_index_arena_create(FakeChunks::make, &chunks_); }
  void TearDown() override { gpu_index_arena_destroy(arena_); }

  // closed is the newest frame that has closed; regions retired in that frame or earlier may be
  // reused. r starts as all ones so that a region left unwritten cannot pass for chunk 0, offset
  // 0.
  GpuIndexRegion alloc(std::uint32_t bytes, std::uint64_t closed = 0) {
    GpuIndexRegion r{~0u, ~0u, ~0u};
    EXPECT_EQ(gpu_index_arena_alloc(arena_, bytes, closed, &r), 1) << bytes << " bytes";
    return r;
  }
  GpuIndexArenaStats stats() {
    GpuIndexArenaStats s{};
    gpu_index_arena_stats(arena_, &s);
    return s;
  }

  FakeChunks chunks_;
  GpuIndexArena* arena_ = nullptr;
};

bool same(const GpuIndexRegion& a, const GpuIndexRegion& b) {
  return a.chunk == b.chunk && a.offset == b.offset && a.size == b.size;
}

// Class n holds 256 << n bytes, so 4 MiB is class 14 and one byte more is class 15. Zero has no
// class, nor has anything above 2 GiB, where the next power of two would not fit in 32 bits.
TEST(IndexArenaClasses, EveryRequestTakesTheSmallestPowerOfTwoFromTwoHundredFiftySix) {
  struct Case {
    std::uint32_t bytes;
    int size_class;
  } cases[] = {{0, -1},       {1, 0},           {256, 0},         {257, 1},          {300, 1},
               {512, 1},      {4 * kMiB, 14},   {4 * kMiB + 1, 15}, {5 * kMiB, 15},  {0x80000000u, 23},
               {0x80000001u, -1}, {0xFFFFFFFFu, -1}};
  for (const Case& c : cases) EXPECT_EQ(gpu_index_size_class(c.bytes), c.size_class) << c.bytes;
}

TEST_F(IndexArena, SmallRegionsAreCutFromSharedChunks) {
  EXPECT_EQ(alloc(300).size, 512u);
  EXPECT_EQ(alloc(256).size, 256u);
  // The first two regions take 512 and 256 bytes, so this one starts at 768.
  GpuIndexRegion first = alloc(300);
  EXPECT_EQ(first.offset, 768u) << "regions follow one another in the chunk";
  ASSERT_EQ(chunks_.made.size(), 1u);
  EXPECT_EQ(chunks_.made[0], 8 * kMiB);
}

TEST_F(IndexArena, TwoFourMebibyteRegionsFillAChunkAndAThirdMakesAnother) {
  GpuIndexRegion a = alloc(4 * kMiB), b = alloc(4 * kMiB), c = alloc(4 * kMiB);
  EXPECT_TRUE(same(a, {0, 0, 4 * kMiB}));
  EXPECT_TRUE(same(b, {0, 4 * kMiB, 4 * kMiB}));
  EXPECT_TRUE(same(c, {1, 0, 4 * kMiB}));
  EXPECT_EQ(stats().chunks, 2u);
  EXPECT_EQ(stats().bytes, 16ull * kMiB);
}

TEST_F(IndexArena, ALargeRegionGetsAChunkOfItsOwn) {
  alloc(256);
  // 5 MiB rounds up to 8 MiB, which is given chunk 1 while chunk 0 goes on serving small requests.
  GpuIndexRegion big = alloc(5 * kMiB);
  EXPECT_TRUE(same(big, {1, 0, 8 * kMiB}));
  ASSERT_EQ(chunks_.made.size(), 2u);
  EXPECT_EQ(chunks_.made[1], 8 * kMiB);
  EXPECT_EQ(alloc(256).chunk, 0u) << "the shared chunk stays current";
  EXPECT_EQ(alloc(0x80000000u).size, 0x80000000u);
}

TEST_F(IndexArena, TheTailOfAFullChunkBecomesFreeRegions) {
  alloc(4 * kMiB);
  // Cuts 16381 regions of 256 bytes after the 4 MiB one, leaving exactly 768 bytes in chunk 0.
  for (std::uint32_t used = 4 * kMiB; used < 8 * kMiB - 768; used += 256) alloc(256);
  // 1024 bytes do not fit in the remaining 768, so the arena opens chunk 1 and splits the tail
  // into 512 and 256.
  GpuIndexRegion k = alloc(1024);
  EXPECT_TRUE(same(k, {1, 0, 1024})) << "a new chunk";
  GpuIndexRegion half = alloc(512), quarter = alloc(256);
  EXPECT_TRUE(same(half, {0, 8 * kMiB - 768, 512})) << "the tail's 512-byte piece";
  EXPECT_TRUE(same(quarter, {0, 8 * kMiB - 256, 256})) << "and its 256-byte piece";
  EXPECT_EQ(stats().reused, 2u);
}

TEST_F(IndexArena, ARegionRetiredInAFrameWaitsUntilThatFrameHasClosed) {
  GpuIndexRegion r = alloc(1000);
  gpu_index_arena_retire(arena_, r, 5);  // freed while frame 5 is recorded
  EXPECT_EQ(stats().waiting, 1u);
  // With only frame 4 closed the region must stay untouched, so this request is cut from new
  // space.
  EXPECT_FALSE(same(alloc(1000, 4), r)) << "frame 5 is still open";
  GpuIndexRegion again = alloc(1000, 5);
  EXPECT_TRUE(same(again, r)) << "frame 5 has closed";
  EXPECT_EQ(stats().waiting, 0u);
  // retired is a running total and stays at 1 after the reuse, while waiting drops back to 0.
  EXPECT_EQ(stats().retired, 1u);
}

TEST_F(IndexArena, FreedRegionsOfAClassAreReusedLastInFirstOut) {
  GpuIndexRegion a = alloc(256), b = alloc(256);
  gpu_index_arena_retire(arena_, a, 1);
  gpu_index_arena_retire(arena_, b, 1);
  EXPECT_TRUE(same(alloc(256, 1), b));
  EXPECT_TRUE(same(alloc(256, 1), a));
  // a and b cover bytes 0 to 511, so a new 512-byte region begins at 512.
  EXPECT_EQ(alloc(512, 1).offset, 512u) << "another class does not take them";
}

TEST_F(IndexArena, RefusesWhatItCannotHandOut) {
  GpuIndexRegion r{};
  EXPECT_EQ(gpu_index_arena_alloc(arena_, 0, 0, &r), 0);
  EXPECT_EQ(gpu_index_arena_alloc(arena_, 0x80000001u, 0, &r), 0);
  // Each 8 MiB region uses up a whole chunk, so this loop reaches the chunk limit.
  for (std::uint32_t i = 0; i < kGpuIndexMaxChunks; ++i) ASSERT_EQ(gpu_index_arena_alloc(arena_, 8 * kMiB, 0, &r), 1);
  EXPECT_EQ(gpu_index_arena_alloc(arena_, 8 * kMiB, 0, &r), 0) << "the 257th chunk";
  EXPECT_EQ(gpu_index_arena_alloc(arena_, 256, 0, &r), 0) << "a shared chunk is a chunk too";
  EXPECT_EQ(stats().chunks, kGpuIndexMaxChunks);
  // The four refused requests are not counted as handed out.
  EXPECT_EQ(stats().handed_out, kGpuIndexMaxChunks);
}

TEST_F(IndexArena, AMakerThatFailsRefusesTheRegion) {
  chunks_.refuse = true;
  GpuIndexRegion r{};
  EXPECT_EQ(gpu_index_arena_alloc(arena_, 256, 0, &r), 0);
  EXPECT_EQ(stats().chunks, 0u);
  chunks_.refuse = false;
  // The failed attempt used up no chunk number, so the first successful chunk is still 0.
  EXPECT_TRUE(same(alloc(256), {0, 0, 256}));
}

TEST(IndexArenaCreate, NeedsAMaker) {
  EXPECT_EQ(gpu_index_arena_create(nullptr, nullptr), nullptr);
  // Every field starts at 1, so the zeros below show that a null arena still gets its stats
  // written.
  GpuIndexArenaStats s{1, 1, 1, 1, 1, 1};
  gpu_index_arena_stats(nullptr, &s);
  EXPECT_EQ(s.chunks, 0u);
  EXPECT_EQ(s.handed_out, 0u);
}

}  // namespace
