/*
 * Tests the storage that packs translated blocks into a row of code regions opened on demand. A
 * placement hands a callback the free room, the callback writes a block and reports its size, and
 * the caller gets the entry address back. The tests fix how a capacity is split, when the next
 * region opens, that a reset reuses the old ones, and that a failed callback or region leaves the
 * storage as it was.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <memory>
#include <string>

#include "code_test_support.h"
#include "vexmill_internal/jit_storage.h"
#include "ziz_testing/child.hpp"

namespace {

using code_test::call;
using code_test::emit_return;
using code_test::protection_of;

constexpr size_t kMiB = 1024 * 1024;

struct StorageDeleter {
  void operator()(VexmJitStorage* s) const { vexm_jit_storage_destroy(s); }
};
using Storage = std::unique_ptr<VexmJitStorage, StorageDeleter>;

// A failed create gives an empty Storage, and unique_ptr does not run its deleter on null.
Storage make_storage(size_t capacity, char* err = nullptr, int errlen = 0) {
  return Storage(vexm_jit_storage_create(capacity, 0, err, errlen));
}

// A block that returns `value`, padded with INT3 to `size` bytes.
struct FakeBlock {
  uint32_t value;
  // Must be at least the length of the emitted function, because fill_block pads by an unsigned
  // difference of the two.
  size_t size;
};

// The callback's contract: 0 with *written set accepts the block; any other value refuses it and
// comes back as the status of the placement, along with the text in err.
int fill_block(void* user, uint8_t* code, size_t room, size_t* written, char* err, int errlen) {
  auto* b = static_cast<FakeBlock*>(user);
  if (b->size > room) {
    std::snprintf(err, static_cast<size_t>(errlen), "block needs %zu bytes, %zu left", b->size, room);
    return 4;
  }
  size_t n = emit_return(code, room, b->value);
  // INT3 traps, so execution that ran past the ret would stop there instead of sliding into the
  // next block.
  std::memset(code + n, 0xCC, b->size - n);
  *written = b->size;
  return 0;
}

// Returns null on failure. The status and message are handed out before that check, so a test can
// examine them either way.
void* place(VexmJitStorage* s, uint32_t value, size_t size, int* status = nullptr, std::string* why = nullptr) {
  FakeBlock b{value, size};
  void* entry = nullptr;
  size_t bytes = 0;
  char err[256] = "";
  int got = vexm_jit_storage_place(s, fill_block, &b, &entry, &bytes, err, sizeof err);
  if (status) *status = got;
  if (why) *why = err;
  if (got != 0) return nullptr;
  EXPECT_EQ(bytes, size);
  return entry;
}

TEST(JitStorage, ChunkingOfTheRequestedCapacity) {
  struct Case {
    // The rows show a chunk of one sixteenth of the capacity, held between 1056 bytes and 32 MiB.
    // 1057 needs a second region for its last byte, 0x4200 is exactly 16 * 1056, and at 513 MiB
    // the chunk stays at 32 MiB, so the count rises to 17.
    size_t capacity, chunk, max_regions, min_room;
  } cases[] = {
      {1056, 1056, 1, 1056},
      {1057, 1056, 2, 1056},
      {0x4200, 1056, 16, 1056},
      {0x4200 * 2, 0x840, 16, 1056},
      {64 * kMiB, 4 * kMiB, 16, 64 * 1024},
      {512 * kMiB, 32 * kMiB, 16, 64 * 1024},
      {513 * kMiB, 32 * kMiB, 17, 64 * 1024},
  };
  for (const Case& c : cases) {
    Storage s = make_storage(c.capacity);
    ASSERT_TRUE(s) << c.capacity;
    EXPECT_EQ(s->chunk, c.chunk) << c.capacity;
    EXPECT_EQ(s->max_regions, c.max_regions) << c.capacity;
    EXPECT_EQ(s->min_room, c.min_room) << c.capacity;
    EXPECT_EQ(vexm_jit_storage_chunks(s.get()), 1u);  // the rest are made when needed
    EXPECT_EQ(vexm_jit_storage_capacity(s.get()), c.capacity);
    // A status, not a byte count: it is 0 for fresh storage and 1 in the placement test below,
    // where 556 bytes remain.
    EXPECT_EQ(vexm_jit_storage_room(s.get()), 0);
    EXPECT_EQ(vexm_jit_storage_has_room(s.get()), 1);
  }
  EXPECT_EQ(vexm_jit_storage_min_capacity(), 1056u);
  char err[128] = "";
  EXPECT_FALSE(make_storage(0, err, sizeof err));
  // The message is the one jc_code_region_create gives for a zero size, passed on unchanged.
  EXPECT_STREQ(err, "a code region needs a destination and a non-zero size");
  EXPECT_STREQ(vexm_jit_storage_mechanism(), jc_code_mechanism());
}

class JitStoragePlacement : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { ASSERT_EQ(jc_code_select_mechanism(GetParam().c_str()), 1); }
  // The storage is local to the test body, so it is destroyed before the mechanism changes back.
  void TearDown() override { jc_code_select_mechanism(nullptr); }
};

TEST_P(JitStoragePlacement, BlocksFillRegionsInTurnRunAndAreReusedAfterReset) {
  Storage s = make_storage(0x4200);  // sixteen regions of 1056 bytes
  ASSERT_TRUE(s);
  void* entries[17];
  for (uint32_t i = 0; i < 16; i++) {
    entries[i] = place(s.get(), 100 + i, 500);
    ASSERT_NE(entries[i], nullptr) << i;
    EXPECT_EQ(s->current, i);  // under 1056 bytes left: the next block opens a region
  }
  EXPECT_EQ(vexm_jit_storage_chunks(s.get()), 16u);
  EXPECT_EQ(vexm_jit_storage_room(s.get()), 1);  // 556 bytes left and no region to come
  // 500 + 556 fills the last region to its final byte. Having less than min_room left does not
  // block a placement when no further region can be opened.
  entries[16] = place(s.get(), 116, 556);
  ASSERT_NE(entries[16], nullptr);
  EXPECT_EQ(vexm_jit_storage_used(s.get()), 16 * 500 + 556u);
  // Blocks 15 and 16 share a region, so this also shows that reopening it for the second kept the
  // first intact.
  for (uint32_t i = 0; i < 17; i++) EXPECT_EQ(call(entries[i]), static_cast<int>(100 + i)) << i;

  int status = 0;
  std::string why;
  EXPECT_EQ(place(s.get(), 1, 8, &status, &why), nullptr);
  EXPECT_EQ(status, 4);
  EXPECT_EQ(why, "block needs 8 bytes, 0 left");
  EXPECT_EQ(s->regions[15].write_open, 0u);  // the window closed again
  // Closing the window takes write permission away under mprotect, while the memfd's separate
  // write view keeps it.
  EXPECT_EQ(protection_of(s->regions[15].write).find('w') == std::string::npos, GetParam() == "mprotect");

  // Reset rewinds the fill position but keeps all sixteen regions. Entries handed out earlier go
  // stale, as the next placements write over them.
  vexm_jit_storage_reset(s.get());
  EXPECT_EQ(vexm_jit_storage_used(s.get()), 0u);
  EXPECT_EQ(vexm_jit_storage_chunks(s.get()), 16u);
  void* again = place(s.get(), 7, 500);
  EXPECT_EQ(again, entries[0]);
  EXPECT_EQ(call(again), 7);
  void* next = place(s.get(), 8, 500);
  EXPECT_EQ(next, entries[1]);  // region 1 is reused, not made anew
  EXPECT_EQ(vexm_jit_storage_chunks(s.get()), 16u);
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, JitStoragePlacement, ::testing::Values("mprotect", "dual-mapped memfd"),
                         [](const auto& p) { return p.param == "mprotect" ? "mprotect" : "memfd"; });

// Only claims the extra byte without writing it, so the storage has to catch the overrun from the
// reported size.
int overrun(void*, uint8_t*, size_t room, size_t* written, char*, int) {
  *written = room + 1;
  return 0;
}

int refuse(void*, uint8_t*, size_t, size_t*, char* err, int errlen) {
  std::snprintf(err, static_cast<size_t>(errlen), "no emitter");
  return 3;
}

TEST(JitStorage, FillFailuresPlaceNothing) {
  Storage s = make_storage(1056);
  void* entry = nullptr;
  size_t bytes = 0;
  char err[128] = "";
  EXPECT_EQ(vexm_jit_storage_place(s.get(), refuse, nullptr, &entry, &bytes, err, sizeof err), 3);
  EXPECT_STREQ(err, "no emitter");
  EXPECT_EQ(vexm_jit_storage_place(s.get(), overrun, nullptr, &entry, &bytes, err, sizeof err), 4);
  EXPECT_STREQ(err, "a block of 1057 bytes overran the 1056 bytes it was given");
  EXPECT_EQ(vexm_jit_storage_used(s.get()), 0u);
  // Status 4 instead of refuse's 3 shows that the null storage, not the callback, decided the
  // answer.
  EXPECT_EQ(vexm_jit_storage_place(nullptr, refuse, nullptr, &entry, &bytes, err, sizeof err), 4);
  EXPECT_STREQ(err, "null argument");
  vexm_jit_storage_destroy(nullptr);
}

// Uses up room without touching memory, which makes a block of nearly 32 MiB cost nothing.
int claim(void* user, uint8_t*, size_t, size_t* written, char*, int) {
  *written = *static_cast<size_t*>(user);
  return 0;
}

TEST(JitStorage, ARegionThatCannotBeMadeIsReportedWithItsReason) {
  auto r = ziz::testing::run_child([] {
    Storage s = make_storage(512 * kMiB);
    if (!s) return 10;
    // 60 KiB stay free against a min_room of 64 KiB, so the next placement has to open a second
    // region.
    size_t most = 32 * kMiB - 60 * 1024;  // leaves less than min_room
    void* entry;
    size_t bytes;
    if (vexm_jit_storage_place(s.get(), claim, &most, &entry, &bytes, nullptr, 0) != 0) return 11;
    rlimit old, none;
    getrlimit(RLIMIT_AS, &old);
    none = old;
    // With the address space limited to 0 no new mapping can succeed, while those already made
    // stay usable. The hard limit is kept so the soft one can be restored.
    none.rlim_cur = 0;
    setrlimit(RLIMIT_AS, &none);
    char err[256] = "";
    size_t small = 16;
    int status = vexm_jit_storage_place(s.get(), claim, &small, &entry, &bytes, err, sizeof err);
    setrlimit(RLIMIT_AS, &old);
    std::fprintf(stderr, "%d %s\n", status, err);
    if (status != 4 || std::strstr(err, "failed (") == nullptr) return 12;
    // The failed attempt must not advance current or count a region that does not exist.
    if (vexm_jit_storage_chunks(s.get()) != 1 || s->current != 0) return 13;
    return 0;
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
