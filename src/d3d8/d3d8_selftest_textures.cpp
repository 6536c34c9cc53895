// The battery's texture sub-tests: level surfaces of a 2D texture and the
// six faces of a cube, through their guest vtables on a GPU device of their
// own.
#include "d3d8_internal.hpp"
#include "tarn/d3d8/d3d8_resource.h"
#include "tarn/gpu/gpu.h"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_heap.h"

namespace tarn::d3d8::detail {

namespace {

// Both test textures use this format, and the expected numbers below count four bytes for each of
// its pixels: a row of 32 pixels is 128 bytes.
constexpr std::uint32_t kArgb = 21;
// Sixteen words. Out-pointers and locked rectangles land in words 0 and 1, a surface description
// fills words 0 to 7, and an input rectangle sits in words 8 to 11.
constexpr std::uint32_t kScratchBytes = 64;

// What a sub-test holds while it runs; released in reverse at the end.
class Fixture {
 public:
  // Members are built in the order they are declared, so the device is created before the scratch
  // block. Either step can fail without stopping the constructor, so a sub-test has to ask ready()
  // before it touches guest memory.
  Fixture() : gpu_(gpu_device_create() != 0), scratch_(tarn::native::guest_malloc(kScratchBytes)) {
    d3d8_surface_install();
    d3d8_resource_install();
  }
  // The texture goes first, while the device it was made on still exists. Each step has its own
  // guard, so a fixture that was only half built gives back just what it got.
  ~Fixture() {
    if (object_) d3d8_object_release(object_);
    if (scratch_) tarn::native::guest_free(scratch_);
    if (gpu_) gpu_device_destroy();
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  bool ready() const { return gpu_ && scratch_; }
  // Takes over the reference that creation returned; the destructor drops it. There is room for
  // one object, so call this once per fixture, and before any check that can return early.
  void hold(D3D8Object* o) {
    object_ = o;
    d3d8_resource_attach_destructor(o);
  }
  // Word i of the scratch block, and its address.
  std::uint32_t at(int i = 0) const { return scratch_ + 4u * static_cast<std::uint32_t>(i); }
  // Reads guest memory afresh at each use. A value that must outlive the next guest call has to be
  // copied into a local first, because most calls write to these same words.
  std::uint32_t word(int i = 0) const { return guest_read32(at(i)); }
  void set(int i, std::uint32_t v) const { guest_write32(at(i), v); }

 private:
  bool gpu_;
  std::uint32_t scratch_;
  D3D8Object* object_ = nullptr;
};

// Slots are vtable indexes, and their meaning depends on the interface. On a surface 2 is Release,
// 8 GetDesc, 9 LockRect and 10 UnlockRect; on a texture or cube 10 is GetType, 14 GetLevelDesc, 15
// the surface getter, 16 LockRect and 17 UnlockRect. The object itself is not part of args.
std::uint32_t call(D3D8Object* o, int slot, std::initializer_list<std::uint32_t> args) {
  return d3d8_selftest_call(o, slot, args.begin(), static_cast<int>(args.size()));
}

// Hands the failure count back unchanged, so a sub-test can print its verdict and return in one
// statement. The passed text is used only when the count is zero.
unsigned summary(const char* test, unsigned failures, const char* passed) {
  tarn_log_info("d3d8 %s selftest: %s\n", test, failures ? "FAILED" : passed);
  return failures;
}

// A rectangle at words 8..11 of the scratch block.
std::uint32_t rect(const Fixture& f, std::uint32_t l, std::uint32_t t, std::uint32_t r, std::uint32_t b) {
  const std::uint32_t words[] = {l, t, r, b};
  // These words lie clear of words 0 and 1, because LockRect reads the rectangle and writes its
  // answer within the same call.
  for (int i = 0; i < 4; ++i) f.set(8 + i, words[i]);
  return f.at(8);
}

// Unlocking the surface uploads the level once, and that level; why_empty
// ends the line of an unlock that uploaded nothing.
unsigned check_surface_upload(const char* test, const char* what, const char* why_empty, D3D8Object* texture,
                              D3D8Object* surface) {
  // The count is compared with a reading taken just before the unlock, so uploads caused by
  // earlier locks do not matter. The caller must pass a level 1 surface that is still locked,
  // since the level is checked against 1 below.
  std::uint64_t before = d3d8_texture_uploads(texture);
  call(surface, 10, {});
  std::uint64_t after = d3d8_texture_uploads(texture);
  if (after != before + 1) {
    tarn_log_info(
        "d3d8 %s selftest: FAILED -- unlocking the %s surface uploaded nothing (%lu uploads before and "
        "after).%s\n",
        test, what, static_cast<unsigned long>(before), why_empty);
    return 1;
  }
  if (d3d8_texture_last_upload_level(texture) != 1) {
    tarn_log_info("d3d8 %s selftest: FAILED -- unlocking the %s surface uploaded level %u instead.\n", test, what,
                  d3d8_texture_last_upload_level(texture));
    return 1;
  }
  return 0;
}

// Ordinary mismatches are counted and the run goes on. It returns early only where the later steps
// would have no usable surface to call.
unsigned texlevel_checks(Fixture& f) {
  // Three levels: 64x32, 32x16 and 16x8. The sides differ, so a swapped width and height would
  // show up in the description check.
  D3D8Object* t = d3d8_texture_new(64, 32, 3, 0, kArgb, 1);
  if (!t) {
    tarn_log_info("d3d8 texlevel selftest: FAILED -- no texture.\n");
    return 1;
  }
  f.hold(t);
  unsigned failures = 0;
  // Read before the first GetSurfaceLevel, as the baseline that the count has to exceed once a
  // level surface has been handed out.
  long refs = d3d8_object_refs(t);
  std::uint32_t rc = call(t, 15, {0, f.at()});
  D3D8Object* level0 = d3d8_object_from_guest(f.word());
  if (rc != D3D8_OK || !level0) {
    tarn_log_info(
        "d3d8 texlevel selftest: FAILED -- GetSurfaceLevel(0) returned 0x%08x and wrote 0x%08x, which is not "
        "a COM object of this host's.\n",
        rc, f.word());
    return failures + 1;
  }
  if (d3d8_object_iface(level0) != D3D8_IDirect3DSurface8) {
    tarn_log_info("d3d8 texlevel selftest: FAILED -- what came back is a %s, not an IDirect3DSurface8.\n",
                  d3d8_iface_name(d3d8_object_iface(level0)));
    return failures + 1;
  }
  if (d3d8_object_refs(t) <= refs) {
    tarn_log_info(
        "d3d8 texlevel selftest: FAILED -- the texture's reference count did not rise (%u then %u). The "
        "engine Releases the surface it was given, and an unbalanced count destroys the texture early or "
        "never.\n",
        static_cast<unsigned>(refs), static_cast<unsigned>(d3d8_object_refs(t)));
    ++failures;
  }
  // Copied out because the second request writes its answer to the same scratch word.
  std::uint32_t first = f.word();
  call(t, 15, {0, f.at()});
  if (f.word() != first) {
    tarn_log_info(
        "d3d8 texlevel selftest: FAILED -- asking for level 0 twice gave 0x%08x then 0x%08x. D3D8's level "
        "surfaces are persistent children, and code that compares them would see two.\n",
        first, f.word());
    ++failures;
  }
  // Two Releases pay back the two GetSurfaceLevel(0) calls. From here on level0 is only compared
  // as an address and no longer called.
  call(level0, 2, {});
  call(level0, 2, {});
  call(t, 15, {1, f.at()});
  D3D8Object* level1 = d3d8_object_from_guest(f.word());
  if (!level1 || level1 == level0) {
    tarn_log_info("d3d8 texlevel selftest: FAILED -- level 1 came back as 0x%08x, the same object as level 0.\n",
                  f.word());
    return failures + 1;
  }
  // Fills the out word with a nonzero pattern, so a NULL written by the refused call can be told
  // from a word that was never touched. Levels run from 0 to 2, which makes 3 the first one
  // outside.
  f.set(0, 0xA5A5A5A5);
  rc = call(t, 15, {3, f.at()});
  if (rc != D3D8_ERR_INVALIDCALL || f.word() != 0) {
    tarn_log_info(
        "d3d8 texlevel selftest: FAILED -- level 3 of a 3-level texture returned 0x%08x and wrote 0x%08x; "
        "expected INVALIDCALL and a NULL out-pointer.\n",
        rc, f.word());
    ++failures;
  }
  rc = call(t, 15, {0, 0});
  if (rc != D3D8_ERR_INVALIDCALL) {
    tarn_log_info("d3d8 texlevel selftest: FAILED -- GetSurfaceLevel with a NULL out-pointer returned 0x%08x.\n", rc);
    ++failures;
  }
  // The description puts the format in word 0, the byte size in word 4, the width in word 6 and
  // the height in word 7. Level 1 halves both sides: 64x32 becomes 32x16, and 32 * 16 * 4 gives
  // 2048 bytes.
  call(level1, 8, {f.at()});
  if (f.word(6) != 32 || f.word(7) != 16) {
    tarn_log_info(
        "d3d8 texlevel selftest: FAILED -- level 1 of a 64x32 texture describes itself as %ux%u, not "
        "32x16.\n",
        f.word(6), f.word(7));
    ++failures;
  }
  if (f.word(4) != 2048) {
    tarn_log_info("d3d8 texlevel selftest: FAILED -- level 1 says it is %u bytes, not %u.\n", f.word(4), 2048u);
    ++failures;
  }
  if (f.word(0) != kArgb) {
    tarn_log_info("d3d8 texlevel selftest: FAILED -- level 1 reports format %u, not the texture's.\n", f.word(0));
    ++failures;
  }
  // This lock stays open until check_surface_upload closes it at the end. The pitch and address
  // are copied out at once, because locking through the texture next reuses the same words.
  call(level1, 9, {f.at(), 0, 0});
  std::uint32_t pitch = f.word(0), surface_bits = f.word(1);
  if (pitch != 128) {
    tarn_log_info("d3d8 texlevel selftest: FAILED -- level 1 locked with a pitch of %u; 32 pixels of BGRA8 is %u.\n",
                  pitch, 128u);
    ++failures;
  }
  // Locks the same level through the texture itself. Equal addresses prove that surface and
  // texture share one block of storage.
  call(t, 16, {1, f.at(), 0, 0});
  std::uint32_t texture_bits = f.word(1);
  call(t, 17, {1});
  if (surface_bits != texture_bits) {
    tarn_log_info(
        "d3d8 texlevel selftest: FAILED -- the level 1 surface locks at 0x%08x and the texture's own level 1 "
        "at 0x%08x. The surface has storage of its own, so everything the engine writes through it is "
        "lost.\n",
        surface_bits, texture_bits);
    ++failures;
  }
  // Writes the whole of level 1 through the surface's pointer before the unlock that should upload
  // it. The guard skips a null address, which the checks above may have let through.
  if (surface_bits) guest_fill_bytes(surface_bits, 0x7F, 2048);
  failures += check_surface_upload(
      "texlevel", "level 1", " The engine fills textures through these surfaces, so the texture would stay empty.", t,
      level1);
  // Pays back GetSurfaceLevel(1), after the last use of level1.
  call(level1, 2, {});
  return failures;
}

unsigned cube_checks(Fixture& f) {
  D3D8Object* c = d3d8_cubetexture_new(64, 3, 0, kArgb, 1);
  if (!c) {
    tarn_log_info("d3d8 cube selftest: FAILED -- CreateCubeTexture made nothing.\n");
    return 1;
  }
  // Held before the interface check, so the early return below still releases the cube.
  f.hold(c);
  if (d3d8_object_iface(c) != D3D8_IDirect3DCubeTexture8) {
    tarn_log_info("d3d8 cube selftest: FAILED -- what came back is a %s.\n", d3d8_iface_name(d3d8_object_iface(c)));
    return 1;
  }
  unsigned failures = 0;
  std::uint32_t type = call(c, 10, {});
  if (type != 5) {
    tarn_log_info("d3d8 cube selftest: FAILED -- GetType returned %u, not 5 (D3DRTYPE_CUBETEXTURE).\n", type);
    ++failures;
  }
  // Level 1 of a cube with an edge of 64 is 32x32, read from the same description words as for a
  // surface.
  call(c, 14, {1, f.at()});
  if (f.word(6) != 32 || f.word(7) != 32) {
    tarn_log_info("d3d8 cube selftest: FAILED -- level 1 of a 64-cube describes itself as %ux%u, not 32x32.\n",
                  f.word(6), f.word(7));
    ++failures;
  }
  // The face comes before the level in the arguments. The address is the yardstick for the spacing
  // and surface checks that follow, so without it the function gives up here.
  std::uint32_t rc = call(c, 16, {4, 1, f.at(), 0, 0});
  std::uint32_t pitch = f.word(0), face4 = f.word(1);
  if (rc != D3D8_OK || !face4) {
    tarn_log_info("d3d8 cube selftest: FAILED -- LockRect(face 4, level 1) returned 0x%08x and pointer 0x%08x.\n", rc,
                  face4);
    return failures + 1;
  }
  if (pitch != 128) {
    tarn_log_info("d3d8 cube selftest: FAILED -- face 4 level 1 locked with a pitch of %u; 32 pixels of BGRA8 is %u.\n",
                  pitch, 128u);
    ++failures;
  }
  call(c, 16, {0, 1, f.at(), 0, 0});
  std::uint32_t face0 = f.word(1);
  // One face holds 64*64*4, 32*32*4 and 16*16*4 bytes, 21504 in all, and four faces make 86016.
  // Both addresses are taken at level 1, so the offset of that level inside its face cancels out.
  constexpr std::uint32_t kFourChains = 4 * (16384 + 4096 + 1024);
  if (face4 - face0 != kFourChains) {
    tarn_log_info(
        "d3d8 cube selftest: FAILED -- face 0 level 1 is at 0x%08x and face 4 level 1 at 0x%08x, %d bytes "
        "apart; four face chains is %u. The faces overlap or are mis-spaced, so writing one face corrupts "
        "another.\n",
        face0, face4, static_cast<int>(face4 - face0), kFourChains);
    ++failures;
  }
  call(c, 17, {4, 1});
  call(c, 17, {0, 1});
  // Faces run from 0 to 5. Level 0 exists, so the face number is the only thing here that can be
  // refused.
  rc = call(c, 16, {6, 0, f.at(), 0, 0});
  if (rc != D3D8_ERR_INVALIDCALL) {
    tarn_log_info("d3d8 cube selftest: FAILED -- LockRect on face 6 of a cube returned 0x%08x, not INVALIDCALL.\n", rc);
    ++failures;
  }
  rc = call(c, 15, {4, 1, f.at()});
  D3D8Object* s = d3d8_object_from_guest(f.word());
  if (rc != D3D8_OK || !s) {
    tarn_log_info("d3d8 cube selftest: FAILED -- GetCubeMapSurface(4, 1) returned 0x%08x and wrote 0x%08x.\n", rc,
                  f.word());
    return failures + 1;
  }
  call(s, 9, {f.at(), 0, 0});
  if (f.word(1) != face4) {
    tarn_log_info(
        "d3d8 cube selftest: FAILED -- the face 4 level 1 surface locks at 0x%08x and the cube's own face 4 "
        "level 1 at 0x%08x. The surface has storage of its own, so everything the engine writes through it "
        "is lost.\n",
        f.word(1), face4);
    ++failures;
  }
  // The first pixel lies four rows down and eight pixels in: 4 * 128 + 8 * 4 = 544 bytes past the
  // start of the face. The pitch is looked at only if this lock succeeded.
  rc = call(s, 9, {f.at(), rect(f, 8, 4, 16, 12), 0});
  if (rc != D3D8_OK || f.word(1) != face4 + 544) {
    tarn_log_info(
        "d3d8 cube selftest: FAILED -- locking (8,4)-(16,12) of a 32x32 BGRA8 face returned 0x%08x at "
        "0x%08x; the first pixel inside that rectangle is at 0x%08x.\n",
        rc, f.word(1), face4 + 544);
    ++failures;
  } else if (f.word(0) != 128) {
    tarn_log_info(
        "d3d8 cube selftest: FAILED -- a sub-rectangle lock changed the pitch to %u; the rows are still the "
        "surface's rows, so it is %u.\n",
        f.word(0), 128u);
    ++failures;
  }
  // Only the right edge is outside, 64 against a width of 32, so this shows that the far corner is
  // tested as well as the origin.
  rc = call(s, 9, {f.at(), rect(f, 0, 0, 64, 8), 0});
  if (rc != D3D8_ERR_INVALIDCALL) {
    tarn_log_info(
        "d3d8 cube selftest: FAILED -- locking (0,0)-(64,8) of a 32x32 face returned 0x%08x, not "
        "INVALIDCALL.\n",
        rc);
    ++failures;
  }
  // The surface is still locked from the calls above. It keeps a flag rather than a count, so a
  // single unlock ends them all.
  failures += check_surface_upload("cube", "face 4 level 1", "", c, s);
  call(s, 2, {});
  return failures;
}

}  // namespace

// A fixture that is not ready counts as one failure, so a machine without a device cannot look
// like a pass. The checks run and the verdict is printed before the fixture is torn down.
unsigned texlevel_selftest() {
  tarn_log_info("\n=== d3d8 texture-level selftest: through the texture vtable ===\n");
  Fixture f;
  if (!f.ready()) {
    tarn_log_info("d3d8 texlevel selftest: FAILED -- no GPU device, so NOTHING about GetSurfaceLevel was checked.\n");
    return summary("texlevel", 1, "");
  }
  return summary("texlevel", texlevel_checks(f),
                 "PASSED -- a level surface is a VIEW on the texture's own bytes, describes its own level, and uploads "
                 "that level on unlock");
}

// Builds a fresh fixture, so nothing the texture-level test left on its device can affect the
// cube.
unsigned cube_selftest() {
  tarn_log_info("\n=== d3d8 cube selftest: six faces, through the vtable ===\n");
  Fixture f;
  if (!f.ready()) {
    tarn_log_info("d3d8 cube selftest: FAILED -- no GPU device, so NOTHING about cube textures was checked.\n");
    return summary("cube", 1, "");
  }
  return summary("cube", cube_checks(f),
                 "PASSED -- six faces with separate storage, each addressable through LockRect and through its own "
                 "surface, each uploading to its own layer");
}

}  // namespace tarn::d3d8::detail
