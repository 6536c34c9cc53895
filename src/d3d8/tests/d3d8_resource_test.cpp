// Surfaces, textures, cube textures and buffers through their guest
// vtables, on a GPU device on lavapipe: sizes and refusals at creation,
// lock addresses inside the guest storage, uploads at unlock, the buffer
// bookkeeping, and what a released resource refuses.
#include "tarn/d3d8/d3d8_resource.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "d3d8_log.hpp"
#include "d3d8_world.hpp"
#include "tarn/d3d8/d3d8_state.h"
#include "tarn/gpu/gpu.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_memory.h"
#include "ziz_testing/lavapipe.hpp"

namespace {

using tarn::d3d8::d3d8_surface_of;
using ziz::d3d8::call;
using ziz::d3d8::kData;
using ziz::d3d8::logged;
using ziz::d3d8::occurrences;
using ziz::testing::CaptureLog;

constexpr std::uint32_t kArgb = 21, kXrgb = 22, kR5G6B5 = 23, kA8 = 28;
// In decimal this is 827611204, the form in which the system surface refusal prints it.
constexpr std::uint32_t kDxt1 = 0x31545844;

// Slots in the public vtable order.
enum : int { kRelease = 2, kGetLevelCount = 13, kGetLevelDesc = 14, kGetSurface = 15, kTexLock = 16, kTexUnlock = 17 };
enum : int { kSurfDesc = 8, kSurfLock = 9, kSurfUnlock = 10 };
// Slot numbers mean something only together with the object's interface: 13 is GetLevelCount on a
// texture but GetDesc on a buffer.
enum : int { kBufLock = 11, kBufUnlock = 12, kBufDesc = 13 };

// Out-pointers and rectangles the calls are given.
constexpr std::uint32_t kOut = kData, kRect = kData + 0x40;

// Gives each test its own GPU device, with the surface and resource vtables installed after the
// device exists. Tests skip where lavapipe is not available.
class D3D8Resources : public ::testing::Test {
 protected:
  void SetUp() override {
    ZIZ_USE_LAVAPIPE_OR_SKIP();
    ziz::d3d8::bring_up();
    ASSERT_TRUE(gpu_device_create()) << "no GPU device on lavapipe";
    tarn::d3d8::d3d8_surface_install();
    d3d8_resource_install();
  }
  // googletest runs this even when SetUp skipped or failed, so the destroy can be reached with no
  // device made.
  void TearDown() override { gpu_device_destroy(); }
};

// Writes left, top, right and bottom to one fixed guest address and returns it, so each call
// overwrites the previous rectangle. Right and bottom are exclusive: (4,4)-(8,8) covers pixels 4
// to 7 both ways.
std::uint32_t rect(std::uint32_t l, std::uint32_t t, std::uint32_t r, std::uint32_t b) {
  const std::uint32_t words[] = {l, t, r, b};
  for (std::uint32_t i = 0; i < 4; ++i) guest_write32(kRect + 4 * i, words[i]);
  return kRect;
}

// Reads the word at kOut + 4 x word, so out(4) is the fifth word of a returned structure. The
// memory is shared by all calls; a test must read its answer before the next call writes there.
std::uint32_t out(int word = 0) { return guest_read32(kOut + 4u * static_cast<std::uint32_t>(word)); }

// Makes a 2D texture with its destructor attached, as the tests that release one to zero need. A
// refused creation passes through as null.
D3D8Object* texture(std::uint32_t w, std::uint32_t h, std::uint32_t levels, std::uint32_t format) {
  D3D8Object* t = d3d8_texture_new(w, h, levels, 0, format, 1);
  if (t) d3d8_resource_attach_destructor(t);
  return t;
}

// Each success takes a reference that counts on the texture, so a caller that goes on to release
// the texture to zero must release the surface too.
D3D8Object* surface_of_level(D3D8Object* t, std::uint32_t level) {
  if (call(t, kGetSurface, {level, kOut}) != D3D8_OK) return nullptr;
  return d3d8_object_from_guest(out());
}

TEST_F(D3D8Resources, TexturesAreSizedAsTheirChainsOrRefusedBeforeAllocation) {
  // A non-null line marks a case that must be refused, and then the level fields are not looked
  // at. For a cube the first size is the edge and height is ignored. DXT1 levels are counted in
  // 8-byte blocks of 4x4 pixels: 256x256 is 64 x 64 x 8 = 32768 bytes, while 4x4, 2x2 and 1x1 each
  // still take one block. The large cases would also exceed 32 bits if multiplied out: six
  // 16384-pixel faces at 4 bytes a pixel are 6442450944 bytes.
  struct Case {
    const char* name;
    std::uint32_t edge_or_width, height, levels, format;
    bool cube;
    std::uint32_t made_levels;
    std::vector<std::uint32_t> level_bytes;
    const char* line;  // of a refusal
  } cases[] = {
      {"DXT1 256 whole chain", 256, 256, 0, kDxt1, false, 9, {32768, 8192, 2048, 512, 128, 32, 8, 8, 8}, nullptr},
      {"A8R8G8B8 256", 256, 256, 1, kArgb, false, 1, {262144}, nullptr},
      {"levels past 1x1 of a 4x1 stay 1x1", 4, 1, 3, kArgb, false, 3, {16, 8, 4}, nullptr},
      {"R5G6B5",
       64,
       64,
       1,
       kR5G6B5,
       false,
       0,
       {},
       "d3d8: CreateTexture in format 23 (0x00000017), which this backend does not have."},
      {"A8", 64, 64, 1, kA8, false, 0, {}, "d3d8: CreateTexture in format 28 (0x0000001c), which this backend"},
      {"0 by 64", 0, 64, 1, kArgb, false, 0, {}, "d3d8: CreateTexture was asked for a 0x64 texture.\n"},
      {"65535 square",
       65535,
       65535,
       1,
       kArgb,
       false,
       0,
       {},
       "d3d8: CreateTexture was asked for a 65535x65535 texture, past the 4096 per side the caps block advertises."},
      {"16384 cube",
       16384,
       16384,
       1,
       kArgb,
       true,
       0,
       {},
       "d3d8: CreateCubeTexture was asked for a 16384x16384 texture, past the 4096 per side"},
      {"10 levels of a 9-level chain",
       256,
       256,
       10,
       kArgb,
       false,
       0,
       {},
       "d3d8: CreateTexture was asked for 10 levels of a 256x256 texture, whose whole chain has 9."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps one case's refusal from satisfying the next one's check.
    CaptureLog log;
    D3D8Object* t = c.cube ? d3d8_cubetexture_new(c.edge_or_width, c.levels, 0, c.format, 1)
                           : d3d8_texture_new(c.edge_or_width, c.height, c.levels, 0, c.format, 1);
    if (c.line) {
      EXPECT_EQ(t, nullptr);
      EXPECT_TRUE(logged(log, c.line)) << log.all();
      continue;
    }
    ASSERT_NE(t, nullptr) << log.all();
    EXPECT_EQ(call(t, kGetLevelCount), c.made_levels);
    for (std::uint32_t l = 0; l < c.level_bytes.size(); ++l) {
      ASSERT_EQ(call(t, kGetLevelDesc, {l, kOut}), D3D8_OK);
      // Word 4 of the level description holds the level's size in bytes.
      EXPECT_EQ(out(4), c.level_bytes[l]) << "level " << l;
    }
    // Levels count from 0, so the number of levels made is itself the first index out of range.
    EXPECT_EQ(call(t, kGetLevelDesc, {c.made_levels, kOut}), D3D8_ERR_INVALIDCALL);
  }
}

TEST_F(D3D8Resources, LocksAnswerAddressesInsideTheStorage) {
  D3D8Object* cube = d3d8_cubetexture_new(64, 1, 0, kArgb, 1);
  ASSERT_NE(cube, nullptr);
  std::uint32_t cube_base = d3d8_resource_guest_bytes(cube);
  // Cube calls take the face before the level; here that is face 3, level 0.
  ASSERT_EQ(call(cube, kGetSurface, {3, 0, kOut}), D3D8_OK);
  D3D8Object* face3 = d3d8_object_from_guest(out());
  ASSERT_NE(d3d8_surface_of(face3), nullptr);
  // A face is 64 x 64 x 4 = 16384 bytes and faces lie one after another, so face 3 starts at 3 x
  // 16384 = 49152.
  EXPECT_EQ(d3d8_surface_of(face3)->guest, cube_base + 49152) << "three faces of 16384 bytes before face 3";

  D3D8Object* dxt = texture(64, 64, 1, kDxt1);
  ASSERT_NE(dxt, nullptr);
  std::uint32_t base = d3d8_resource_guest_bytes(dxt);
  // The level is 16 blocks wide at 8 bytes each, which gives the pitch of 128. An origin of (4,4)
  // is one block down and one across, hence base + 128 + 8.
  ASSERT_EQ(call(dxt, kTexLock, {0, kOut, rect(4, 4, 8, 8), 0}), D3D8_OK);
  EXPECT_EQ(out(0), 128u);
  EXPECT_EQ(out(1), base + 128 + 8) << "one block row of 128 bytes, one block of 8";
  ASSERT_EQ(call(dxt, kTexUnlock, {0}), D3D8_OK);
  CaptureLog log;
  // A left edge of 2 falls inside a block, and no address could stand for it, so the lock is
  // refused although the rectangle lies within the level.
  EXPECT_EQ(call(dxt, kTexLock, {0, kOut, rect(2, 0, 8, 8), 0}), D3D8_ERR_INVALIDCALL);
  EXPECT_TRUE(logged(log,
                     "d3d8: LockRect asked for (2,0)-(8,8) of a block-compressed level; the origin must be on a "
                     "4x4 block boundary.\n"))
      << log.all();
  // Here the origin is aligned but the right edge of 68 passes the width of 64. The rectangle is
  // refused, not clipped.
  EXPECT_EQ(call(dxt, kTexLock, {0, kOut, rect(0, 0, 68, 4), 0}), D3D8_ERR_INVALIDCALL);
  EXPECT_TRUE(logged(log, "d3d8: LockRect asked for (0,0)-(68,4) of a 64x64 texture level, which is empty or outside"));

  // The level's surface addresses the same blocks.
  D3D8Object* level = surface_of_level(dxt, 0);
  ASSERT_NE(level, nullptr);
  ASSERT_EQ(call(level, kSurfLock, {kOut, rect(4, 4, 8, 8), 0}), D3D8_OK);
  EXPECT_EQ(out(1), base + 128 + 8);
  ASSERT_EQ(call(level, kSurfUnlock), D3D8_OK);
  // The surface path has its own wording, which also names the block size, so the two refusals are
  // checked separately.
  EXPECT_EQ(call(level, kSurfLock, {kOut, rect(2, 0, 8, 8), 0}), D3D8_ERR_INVALIDCALL);
  EXPECT_TRUE(logged(log,
                     "d3d8: LockRect asked for (2,0)-(8,8) of a block-compressed surface; the origin must be on a "
                     "4x4 block boundary and this one is not (block size 8 bytes).\n"))
      << log.all();
  // The refused lock above left nothing locked, so this is an unlock without a lock. A surface
  // logs it and still succeeds, where textures and buffers answer D3DERR_INVALIDCALL.
  EXPECT_EQ(call(level, kSurfUnlock), D3D8_OK) << "a surface unlock always answers D3D_OK";
  EXPECT_TRUE(logged(log, "d3d8: UnlockRect on a surface that was not locked\n"));
}

TEST_F(D3D8Resources, LevelSurfacesArePersistentAndCountOnTheirTexture) {
  // Zero levels asks for the whole chain, which for 256x256 is nine.
  D3D8Object* t = texture(256, 256, 0, kDxt1);
  ASSERT_NE(t, nullptr);
  long refs = d3d8_object_refs(t);
  // A recognisable value is planted first, so the 0 read after the refused call must have been
  // written by that call.
  guest_write32(kOut, 0xAAAAAAAA);
  CaptureLog log;
  EXPECT_EQ(call(t, kGetSurface, {10, kOut}), D3D8_ERR_INVALIDCALL);
  EXPECT_EQ(out(), 0u);
  EXPECT_TRUE(logged(log, "d3d8: face 0 level 10 of a texture with 1 face(s) and 9 level(s).\n")) << log.all();
  // A null out-pointer is refused even for a level that exists.
  EXPECT_EQ(call(t, kGetSurface, {0, 0}), D3D8_ERR_INVALIDCALL);
  EXPECT_TRUE(logged(log, "d3d8: the surface for face 0 level 0 was asked for with nowhere to put it.\n"));
  D3D8Object* a = surface_of_level(t, 0);
  D3D8Object* b = surface_of_level(t, 0);
  ASSERT_NE(a, nullptr);
  // Asking twice gives the same object, not a second wrapper around the level.
  EXPECT_EQ(a, b);
  // Both requests are counted on the texture, so a held level surface keeps its texture alive.
  EXPECT_EQ(d3d8_object_refs(t), refs + 2);
  // Releasing the surface drops one of the two references just taken, and the value returned is
  // the texture's remaining count.
  EXPECT_EQ(call(a, kRelease), static_cast<std::uint32_t>(refs + 1));
}

TEST_F(D3D8Resources, SurfacesWithoutStorageRefuseTheirLocks) {
  struct Case {
    D3D8SurfaceKind kind;
    const char* named;
  } cases[] = {{D3D8_SURFACE_BACK_BUFFER, "back buffer"}, {D3D8_SURFACE_DEPTH, "depth/stencil"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    // No storage is handed over for either kind. The depth surface gets format 77, the back buffer
    // X8R8G8B8.
    D3D8Object* s = tarn::d3d8::d3d8_surface_new(c.kind, 640, 480, c.kind == D3D8_SURFACE_DEPTH ? 77u : kXrgb, 0, 0);
    ASSERT_NE(s, nullptr);
    CaptureLog log;
    EXPECT_EQ(call(s, kSurfLock, {kOut, 0, 0}), D3D8_ERR_INVALIDCALL);
    EXPECT_TRUE(
        logged(log, std::string("d3d8: LockRect on the ") + c.named + ". This backend does not read back from the GPU"))
        << log.all();
    // The description is still available when the lock is refused, since it needs no pixels. Word
    // 6 is the width.
    ASSERT_EQ(call(s, kSurfDesc, {kOut}), D3D8_OK);
    EXPECT_EQ(out(6), 640u);
  }
  D3D8Object* image = tarn::d3d8::d3d8_surface_new(D3D8_SURFACE_SYSTEM_MEMORY, 16, 8, kArgb, 0, 2);
  ASSERT_NE(image, nullptr);
  // A row is 16 x 4 = 64 bytes. Starting at (2,1) skips one row and two 4-byte pixels, so the
  // address is 64 + 8 past the storage.
  ASSERT_EQ(call(image, kSurfLock, {kOut, rect(2, 1, 4, 2), 0}), D3D8_OK);
  EXPECT_EQ(out(1), d3d8_surface_of(image)->guest + 64 + 8);
  CaptureLog log;
  // A block-compressed format has no size per pixel from which to work out the storage, so
  // creation is refused.
  EXPECT_EQ(tarn::d3d8::d3d8_surface_new(D3D8_SURFACE_SYSTEM_MEMORY, 16, 8, kDxt1, 0, 2), nullptr);
  EXPECT_TRUE(logged(log, "d3d8: a system surface was asked for in format 827611204, whose pixel size"));
  tarn::d3d8::d3d8_surface_report();
  // The DXT1 surface refused above is absent from the totals: only one system memory surface is
  // reported.
  EXPECT_TRUE(logged(log, "  d3d8 surfaces: 1 back buffer 1 depth/stencil 1 system memory\n")) << log.all();
}

TEST_F(D3D8Resources, BufferLocksCoverTheRangeAndUnlocksCountTheirFrame) {
  D3D8Object* vb = d3d8_vertexbuffer_new(1000, 8, 0x112, 0);
  ASSERT_NE(vb, nullptr);
  d3d8_resource_attach_destructor(vb);
  std::uint32_t base = d3d8_resource_guest_bytes(vb);
  // Size 0 at offset 0 covers the whole buffer and answers its base address.
  ASSERT_EQ(call(vb, kBufLock, {0, 0, kOut, 0}), D3D8_OK);
  EXPECT_EQ(out(), base);
  ASSERT_EQ(call(vb, kBufUnlock), D3D8_OK);
  CaptureLog log;
  // 900 + 200 = 1100 runs past the 1000 bytes. The refusal also zeroes the out word, so the caller
  // is not left with the address of the earlier lock.
  EXPECT_EQ(call(vb, kBufLock, {900, 200, kOut, 0}), D3D8_ERR_INVALIDCALL);
  EXPECT_EQ(out(), 0u);
  EXPECT_TRUE(logged(log, "d3d8: Lock(900, 200) is outside a 1000 byte buffer.\n")) << log.all();
  // A refused lock does not count as held, so the unlock after it is refused as well.
  EXPECT_EQ(call(vb, kBufUnlock), D3D8_ERR_INVALIDCALL);
  EXPECT_TRUE(logged(log, "d3d8: Unlock on a buffer that was not locked\n"));
  // Size 0 does not excuse the offset: 1001 is past the end on its own.
  EXPECT_EQ(call(vb, kBufLock, {1001, 0, kOut, 0}), D3D8_ERR_INVALIDCALL) << "an offset past the end";

  ASSERT_EQ(call(vb, kBufLock, {100, 0, kOut, 0x2000}), D3D8_OK);  // a re-lock in the same frame
  ASSERT_EQ(call(vb, kBufUnlock), D3D8_OK);
  // Each round marks the buffer as drawn and then rewrites it in the same frame. Two rounds
  // separate what is counted each time from the warning, which must appear just once.
  for (int i = 0; i < 2; ++i) {
    d3d8_resource_note_drawn(vb);
    ASSERT_EQ(call(vb, kBufLock, {0, 16, kOut, 0x1000}), D3D8_OK);
    ASSERT_EQ(call(vb, kBufUnlock), D3D8_OK);
  }
  EXPECT_EQ(occurrences(log, "d3d8: a buffer this frame's draws ALREADY READ is being rewritten (1000 bytes)"), 1);
  std::uint64_t c[7];
  // The expected numbers are totals, so locks counted for an earlier test must not carry over.
  // Four locks succeed here: the first, the DISCARD one and two NOOVERWRITE ones; the refused ones
  // are left out. Each of the four unlocks stages all 1000 bytes even when 16 were locked, giving
  // 4000. The three locks after the first are re-locks in the frame, and two of them follow a
  // draw.
  d3d8_buffer_lock_counts(&c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6]);
  EXPECT_EQ(c[0], 4u) << "locks";
  EXPECT_EQ(c[1], 1u) << "DISCARD";
  EXPECT_EQ(c[2], 2u) << "NOOVERWRITE";
  EXPECT_EQ(c[3], 4u) << "unlocks";
  EXPECT_EQ(c[4], 4000u) << "whole buffers";
  EXPECT_EQ(c[5], 3u) << "re-locks within the frame";
  EXPECT_EQ(c[6], 2u) << "generations after a draw";

  D3D8Object* ib = d3d8_indexbuffer_new(64, 0, 102, 0);
  ASSERT_NE(ib, nullptr);
  // In the description word 0 is the format, word 1 the resource type and word 4 the length.
  // Format 102 is the one reported as 32-bit indices; a vertex buffer answers 0 to that question.
  ASSERT_EQ(call(ib, kBufDesc, {kOut}), D3D8_OK);
  EXPECT_EQ(out(0), 102u);
  EXPECT_EQ(out(1), 7u);
  EXPECT_EQ(out(4), 64u);
  EXPECT_EQ(d3d8_resource_index_is_32bit(ib), 1);
  EXPECT_EQ(d3d8_resource_index_is_32bit(vb), 0);
}

// The level sizes handed to the backend are the ones it takes, for every
// format textures are made in, 2D and cube alike.
TEST_F(D3D8Resources, EveryTextureFormatUploadsEachLevel) {
  struct Case {
    const char* name;
    std::uint32_t format;
  } cases[] = {{"R8G8B8", 20},        {"A8R8G8B8", kArgb},   {"X8R8G8B8", kXrgb},   {"DXT1", kDxt1},
               {"DXT2", 0x32545844u}, {"DXT3", 0x33545844u}, {"DXT4", 0x34545844u}, {"DXT5", 0x35545844u}};
  for (const Case& c : cases) {
    for (bool cube : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (cube ? " cube" : ""));
      // An 8x8 texture with 0 levels asked for gets its whole chain of four: 8, 4, 2 and 1 pixels
      // a side. The last two are smaller than a compression block, which is where block formats
      // and plain ones differ in size.
      D3D8Object* t = cube ? d3d8_cubetexture_new(8, 0, 0, c.format, 1) : texture(8, 8, 0, c.format);
      ASSERT_NE(t, nullptr);
      CaptureLog log;
      for (std::uint32_t level = 0; level < 4; ++level) {
        // Face 5 is the last of a cube, so its levels lie furthest into the storage. Cube slots
        // take the face as an extra first argument, which is why each call has two forms.
        std::uint32_t face = cube ? 5 : 0;
        ASSERT_EQ(cube ? call(t, kTexLock, {face, level, kOut, 0, 0}) : call(t, kTexLock, {level, kOut, 0, 0}),
                  D3D8_OK);
        ASSERT_EQ(cube ? call(t, kTexUnlock, {face, level}) : call(t, kTexUnlock, {level}), D3D8_OK);
      }
      // One upload per unlock makes four, and the log must show no refusal along the way.
      EXPECT_EQ(d3d8_texture_uploads(t), 4u) << log.all();
      EXPECT_FALSE(logged(log, "REFUSED")) << log.all();
    }
  }
}

TEST_F(D3D8Resources, LevelsLockedTogetherEachUploadAtTheirUnlock) {
  D3D8Object* t = texture(64, 64, 3, kArgb);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(call(t, kTexLock, {0, kOut, 0, 0}), D3D8_OK);
  // Two levels are held at once. The second address replaces the first in kOut, which does no harm
  // as this test writes no pixels.
  ASSERT_EQ(call(t, kTexLock, {1, kOut, 0, 0}), D3D8_OK);
  EXPECT_EQ(call(t, kTexUnlock, {0}), D3D8_OK);
  EXPECT_EQ(call(t, kTexUnlock, {1}), D3D8_OK) << "level 1 holds a lock of its own";
  EXPECT_EQ(d3d8_texture_uploads(t), 2u);
  // Uploads follow the order of the unlocks, so the last one recorded is level 1.
  EXPECT_EQ(d3d8_texture_last_upload_level(t), 1u);
  CaptureLog log;
  // The first unlock used up level 1's lock, so a second one finds nothing held.
  EXPECT_EQ(call(t, kTexUnlock, {1}), D3D8_ERR_INVALIDCALL);
  EXPECT_TRUE(logged(log, "d3d8: UnlockRect on a texture that was not locked\n"));
  // Level 2 stays locked while level 1 is unlocked, which shows that locks are kept for each level
  // and not as one flag on the texture.
  ASSERT_EQ(call(t, kTexLock, {2, kOut, 0, 0}), D3D8_OK);
  EXPECT_EQ(call(t, kTexUnlock, {1}), D3D8_ERR_INVALIDCALL) << "another level's lock does not unlock this one";
  EXPECT_EQ(call(t, kTexUnlock, {3}), D3D8_ERR_INVALIDCALL);
  EXPECT_TRUE(logged(log, "d3d8: UnlockRect of face 0 level 3 on a texture with 1 face(s) and 3 level(s).\n"))
      << log.all();
  // None of the three refused unlocks uploaded anything, and level 2, still locked, has not been
  // uploaded either.
  EXPECT_EQ(d3d8_texture_uploads(t), 2u);
}

TEST_F(D3D8Resources, AReleasedResourceRefusesEveryLockAndHandsOutNoAddress) {
  D3D8Object* t = texture(64, 64, 2, kArgb);
  D3D8Object* vb = d3d8_vertexbuffer_new(256, 0, 0x2, 0);
  ASSERT_NE(t, nullptr);
  ASSERT_NE(vb, nullptr);
  d3d8_resource_attach_destructor(vb);
  D3D8Object* level1 = surface_of_level(t, 1);
  ASSERT_NE(level1, nullptr);
  // Both locks are left open across the release. The later unlocks are therefore refused because
  // the object is gone, not because no lock was held.
  ASSERT_EQ(call(t, kTexLock, {0, kOut, 0, 0}), D3D8_OK);
  ASSERT_EQ(call(vb, kBufLock, {0, 0, kOut, 0}), D3D8_OK);
  // The texture's own reference and the surface's.
  EXPECT_EQ(call(level1, kRelease), 1u);
  EXPECT_EQ(call(t, kRelease), 0u);
  EXPECT_EQ(call(vb, kRelease), 0u);
  // At zero references the storage and GPU handles read as 0, yet the object can still be passed
  // to these accessors and called through its vtable.
  EXPECT_EQ(d3d8_resource_guest_bytes(t), 0u);
  EXPECT_EQ(d3d8_resource_texture(t), 0u);
  EXPECT_EQ(d3d8_resource_buffer(vb), 0u);
  // The args lists point at arrays that live as long as this table, so the loop takes each case by
  // reference. The zeroed field says how many out words a refusal must clear: two for a texture
  // lock (pitch and address), one for a buffer lock. A 0 leaves the out words unchecked.
  struct Case {
    const char* name;
    D3D8Object* object;
    int slot;
    std::initializer_list<std::uint32_t> args;
    const char* line;
    int zeroed;  // out words written 0
  } cases[] = {
      {"texture LockRect",
       t,
       kTexLock,
       {0, kOut, 0, 0},
       "d3d8: IDirect3DTexture8::LockRect (slot 16) on a "
       "IDirect3DTexture8 that was released to zero.",
       2},
      {"texture UnlockRect", t, kTexUnlock, {0}, "d3d8: IDirect3DTexture8::UnlockRect (slot 17) on a", 0},
      {"buffer Lock", vb, kBufLock, {0, 0, kOut, 0}, "d3d8: IDirect3DVertexBuffer8::Lock (slot 11) on a", 1},
      {"buffer Unlock", vb, kBufUnlock, {}, "d3d8: IDirect3DVertexBuffer8::Unlock (slot 12) on a", 0},
      {"level surface LockRect",
       level1,
       kSurfLock,
       {kOut, 0, 0},
       "d3d8: LockRect on level 1 of a texture that has already been destroyed.",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both words are filled before every case, so a zero found afterwards was written by that call
    // and not left by the one before.
    guest_write32(kOut, 0x55555555);
    guest_write32(kOut + 4, 0x55555555);
    CaptureLog log;
    EXPECT_EQ(call(c.object, c.slot, c.args), D3D8_ERR_INVALIDCALL);
    EXPECT_TRUE(logged(log, c.line)) << log.all();
    for (int w = 0; w < c.zeroed; ++w) EXPECT_EQ(out(w), 0u) << "word " << w;
  }

  // A state block still naming the released texture applies without a fault;
  // its draws find no resource behind the address.
  D3D8State s;
  d3d8_state_reset(&s);
  s.texture[0] = d3d8_object_guest(t);
  std::uint32_t token = 0;
  ASSERT_EQ(tarn::d3d8::d3d8_sb_create(1, &s, &token), 1);
  // The reset clears the texture slot, so finding the released texture there after the apply shows
  // that the block put it back.
  d3d8_state_reset(&s);
  ASSERT_EQ(tarn::d3d8::d3d8_sb_apply(token, &s), 1);
  D3D8Object* bound = d3d8_object_from_guest(s.texture[0]);
  // The guest address still resolves to the same object after release; it is the resource lookup
  // on the next line that comes back empty.
  EXPECT_EQ(bound, t);
  EXPECT_EQ(d3d8_resource_texture(bound), 0u);
}

TEST_F(D3D8Resources, AccessorsAnswerNothingForObjectsOfOtherInterfaces) {
  D3D8Object* vb = d3d8_vertexbuffer_new(64, 0, 0x2, 0);
  D3D8Object* t = texture(8, 8, 1, kArgb);
  ASSERT_NE(vb, nullptr);
  ASSERT_NE(t, nullptr);
  // A context that is no resource record: a device's, or a surface's.
  static std::uint32_t device_context[4] = {1, 0xFFFF, 0xFFFF, 102};
  // The context array is static, so the address given to the object stays valid after the test
  // body returns.
  D3D8Object* device = d3d8_object_new(D3D8_IDirect3DDevice8, device_context);
  D3D8Object* surface = surface_of_level(t, 0);
  for (D3D8Object* o : {device, surface}) {
    SCOPED_TRACE(d3d8_iface_name(d3d8_object_iface(o)));
    EXPECT_EQ(d3d8_resource_buffer(o), 0u);
    EXPECT_EQ(d3d8_resource_texture(o), 0u);
    EXPECT_EQ(d3d8_resource_bytes(o), 0u);
    EXPECT_EQ(d3d8_resource_guest_bytes(o), 0u);
    EXPECT_EQ(d3d8_resource_index_is_32bit(o), 0);
    // This call returns nothing to check. The danger is a write into a context that is not a
    // resource record, so the device's first context word is compared after the loop.
    d3d8_resource_note_drawn(o);
    D3D8TextureProvenance p;
    // A return of 0 means no record was found, and the structure, never initialised here, must not
    // be read.
    EXPECT_EQ(d3d8_resource_texture_provenance(o, &p), 0);
  }
  EXPECT_EQ(device_context[0], 1u);
  // The check goes by kind of resource too: each accessor answers 0 for the other kind even though
  // both are real resources.
  EXPECT_EQ(d3d8_resource_buffer(t), 0u) << "a texture is no buffer";
  EXPECT_EQ(d3d8_resource_texture(vb), 0u) << "a buffer is no texture";
  EXPECT_NE(d3d8_resource_texture(t), 0u);
  D3D8TextureProvenance p;
  ASSERT_EQ(d3d8_resource_texture_provenance(t, &p), 1);
  EXPECT_EQ(p.valid, 1u);
  EXPECT_EQ(p.faces, 1u);
}

TEST_F(D3D8Resources, TheLevelTraceNamesAllOrOneHandle) {
  D3D8Object* t = texture(4, 4, 1, kArgb);
  ASSERT_NE(t, nullptr);
  std::uint32_t handle = d3d8_resource_texture(t);
  char dec[16], hex[16], oct[16], other[16];
  // The same handle is spelled in three bases. A handle of 12 would be given as 12, 0xc and 014,
  // with 13 as the one that must not match.
  std::snprintf(dec, sizeof dec, "%u", handle);
  std::snprintf(hex, sizeof hex, "0x%x", handle);
  std::snprintf(oct, sizeof oct, "0%o", handle);
  std::snprintf(other, sizeof other, "%u", handle + 1);
  struct Case {
    const char* name;
    const char* value;
    bool traced;
  } cases[] = {{"every texture", "*", true}, {"decimal", dec, true},           {"hexadecimal", hex, true},
               {"octal", oct, true},         {"another handle", other, false}, {"not a number", "7x", false}};
  // The one level is 4 x 4 pixels of 4 bytes, hence 64 bytes.
  std::string line = "d3d8: texture " + std::to_string(handle) + " uploaded face 0 level 0 of 1 (4x4, 64 bytes)\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The variable changes while the device and texture stay the same, so the trace has to look at
    // it again for later uploads instead of keeping the first answer.
    ASSERT_EQ(setenv("TARN_TEXTURE_LEVELS", c.value, 1), 0);
    CaptureLog log;
    ASSERT_EQ(call(t, kTexLock, {0, kOut, 0, 0}), D3D8_OK);
    ASSERT_EQ(call(t, kTexUnlock, {0}), D3D8_OK);
    EXPECT_EQ(logged(log, line), c.traced) << log.all();
  }
  // Cleared so that the tests run after this one upload without the trace.
  unsetenv("TARN_TEXTURE_LEVELS");
}

}  // namespace
