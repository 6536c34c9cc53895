// The battery's device sub-tests: pixel-shader handles, bound objects and
// their references, the gamma ramp and GetDirect3D, each through the
// device's guest vtable as the guest would call it.
#include <cstring>
#include <initializer_list>

#include "d3d8_device_internal.hpp"
#include "d3d8_internal.hpp"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_heap.h"

namespace tarn::d3d8 {

namespace {

// Each test makes a fresh device object over a cleared state mirror, calls methods by vtable slot
// number and compares the return code, guest memory and host-side accessors with what it expects.
// Failures are logged as they are found and counted, and the count is the test's result, so 0
// means passed. Arguments that are pointers must be guest addresses, so structures are first
// copied into guest heap blocks, which the test frees again. The mirror is shared, but every test
// resets it first; the IDirect3D8 made by the GetDirect3D test outlives that test.
constexpr int kSlotGetDirect3D = 6, kSlotSetGammaRamp = 18, kSlotGetGammaRamp = 19;
constexpr int kSlotSetPixelShader = 88, kSlotGetPixelShader = 89;
constexpr int kSlotSetLight = 44, kSlotLightEnable = 46;

// A bare device object over a reset mirror.
D3D8Object* bare_device() {
  // The mirror outlives each device object, so without the reset a test would start with the
  // bindings and lights an earlier one left behind.
  d3d8_device_install();
  d3d8_state_reset(d3d8_device_state());
  return d3d8_object_new(D3D8_IDirect3DDevice8, &detail::device_record());
}

// The list holds only the arguments after the object itself, each one 32-bit guest word. Its array
// lives until the caller's full expression ends, so handing on begin() is valid for the length of
// the call.
std::uint32_t call(D3D8Object* o, int slot, std::initializer_list<std::uint32_t> args) {
  return d3d8_selftest_call(o, slot, args.begin(), static_cast<int>(args.size()));
}

const char* verdict(unsigned failures, const char* passed) { return failures ? "FAILED" : passed; }

// Binding setters: how to bind x and where the binding is read back.
struct Setter {
  const char* name;
  int slot;
  // The kind of object the setter accepts; check_setter creates two of them to bind in turn.
  D3D8IfaceId iface;
  std::uint32_t (*bind)(D3D8Object* device, std::uint32_t x);
  // Reads the mirror directly instead of calling the matching getter, so a wrong getter cannot
  // hide a wrong setter.
  std::uint32_t (*bound)();
};

// Texture and stream are bound at index 1, not 0, so a setter that ignored its index argument
// would fail the read-back. The 16 is a vertex stride and the 0 after the index buffer a base
// vertex index. Lambdas without captures convert to the plain function pointers in Setter.
constexpr Setter kSetters[] = {
    {"SetTexture", 61, D3D8_IDirect3DTexture8, [](D3D8Object* d, std::uint32_t x) { return call(d, 61, {1, x}); },
     [] { return d3d8_device_state()->texture[1]; }},
    {"SetStreamSource", 83, D3D8_IDirect3DVertexBuffer8,
     [](D3D8Object* d, std::uint32_t x) { return call(d, 83, {1, x, 16}); },
     [] { return d3d8_device_state()->stream[1].buffer; }},
    {"SetIndices", 85, D3D8_IDirect3DIndexBuffer8, [](D3D8Object* d, std::uint32_t x) { return call(d, 85, {x, 0}); },
     [] { return d3d8_device_state()->index_buffer; }},
};

// The steps form one sequence, and each expected count depends on the step before. An object
// starts with 1 reference, the guest's own. For a the count goes 2 when bound, 2 when rebound, 1
// after the guest's release, 1 when rebound again and 0 when b replaces it; b goes 2, then 1 when
// unbound.
unsigned check_setter(D3D8Object* device, const Setter& s) {
  D3D8Object* a = d3d8_object_new(s.iface, nullptr);
  D3D8Object* b = d3d8_object_new(s.iface, nullptr);
  // A live guest heap block that holds no object: its address can be read, so only a check of what
  // it points at can refuse it.
  std::uint32_t block = tarn::native::guest_malloc(16);
  std::uint32_t ga = d3d8_object_guest(a), gb = d3d8_object_guest(b);
  s.bind(device, 0);
  unsigned failures = 0;
  // Logs and counts but does not stop, so one wrong step may be followed by further failures that
  // depend on it.
  auto check = [&](bool ok, const char* what) {
    if (ok) return;
    tarn_log_info("d3d8 binding selftest: FAILED -- %s: %s.\n", s.name, what);
    ++failures;
  };
  // The && order matters here and below: the bind must run before the binding and the count are
  // read.
  check(s.bind(device, ga) == D3D8_OK && s.bound() == ga && d3d8_object_refs(a) == 2, "binding a takes a reference");
  check(s.bind(device, ga) == D3D8_OK && d3d8_object_refs(a) == 2, "rebinding a keeps exactly that reference");
  // Gives up the guest's reference, leaving the device's binding as the only thing that holds a.
  d3d8_object_release(a);
  // A setter that released the old binding before adding a reference to the new one would take the
  // count to 0 in mid-call, as both are the same object.
  check(s.bind(device, ga) == D3D8_OK && s.bound() == ga && d3d8_object_refs(a) == 1,
        "rebinding a the guest has released succeeds");
  // A refusal must change nothing: a stays bound and its count stays 1.
  check(s.bind(device, block) == D3D8_ERR_INVALIDCALL && s.bound() == ga && d3d8_object_refs(a) == 1,
        "a pointer that is no object is refused");
  // The binding held the last reference to a, so its count falls to 0, while b has the guest's
  // reference plus the binding's.
  check(s.bind(device, gb) == D3D8_OK && s.bound() == gb && d3d8_object_refs(a) == 0 && d3d8_object_refs(b) == 2,
        "binding b gives a's reference back");
  check(s.bind(device, 0) == D3D8_OK && s.bound() == 0 && d3d8_object_refs(b) == 1,
        "binding NULL gives b's reference back");
  // Drops the guest's own reference, the last one on b once it is unbound.
  d3d8_object_release(b);
  tarn::native::guest_free(block);
  return failures;
}

}  // namespace

// The order carries the test: handle 0 is bound first, so that after the refused handle the getter
// has a known value to return.
unsigned d3d8_ps_selftest() {
  tarn_log_info("\n=== d3d8 pixel-shader selftest: through the device vtable ===\n");
  D3D8Object* d = bare_device();
  unsigned failures = 0;
  std::uint32_t out = tarn::native::guest_malloc(4);
  std::uint32_t r = call(d, kSlotSetPixelShader, {0});
  if (r != D3D8_OK) {
    tarn_log_info("d3d8 ps selftest: FAILED -- SetPixelShader(0) returned 0x%08x, not D3D_OK. Handle 0 IS the "
                  "fixed-function pipeline.\n",
                  r);
    ++failures;
  }
  // The expected answer is 0, so the word is filled with something else first; a getter that
  // returned success without writing would otherwise pass.
  guest_write32(out, 0xA5A5A5A5);
  r = call(d, kSlotGetPixelShader, {out});
  if (r != D3D8_OK || guest_read32(out) != 0) {
    tarn_log_info("d3d8 ps selftest: FAILED -- GetPixelShader returned 0x%08x and wrote 0x%08x; expected D3D_OK and "
                  "0.\n",
                  r, guest_read32(out));
    ++failures;
  }
  r = call(d, kSlotSetPixelShader, {0xDEADBEEF});
  if (r != D3D8_ERR_INVALIDCALL) {
    tarn_log_info("d3d8 ps selftest: FAILED -- SetPixelShader(0xdeadbeef) returned 0x%08x. A handle this host never "
                  "created must be REFUSED, or the fixed-function path would draw in place of a shader nobody would "
                  "see was missing.\n",
                  r);
    ++failures;
  }
  // Refusing with an error code is not enough; the handle bound before, 0, must still be the one
  // reported.
  call(d, kSlotGetPixelShader, {out});
  if (guest_read32(out) != 0) {
    tarn_log_info("d3d8 ps selftest: FAILED -- the refused handle 0x%08x was recorded anyway.\n", guest_read32(out));
    ++failures;
  }
  // A null out-pointer must come back as an error, not as a write to guest address 0.
  r = call(d, kSlotGetPixelShader, {0});
  if (r != D3D8_ERR_INVALIDCALL) {
    tarn_log_info("d3d8 ps selftest: FAILED -- GetPixelShader(NULL) returned 0x%08x, not D3DERR_INVALIDCALL.\n", r);
    ++failures;
  }
  tarn::native::guest_free(out);
  tarn_log_info("d3d8 ps selftest: %s\n",
                verdict(failures, "PASSED -- handle 0 selects the fixed-function pipeline, and a handle this host "
                                  "never created is refused"));
  return failures;
}

// One device serves all the setters, which works because each entry uses its own field of the
// mirror. check_setter logs its own failures, so only success is reported here.
unsigned d3d8_binding_selftest() {
  tarn_log_info("\n=== d3d8 binding selftest: device references through the vtable ===\n");
  D3D8Object* d = bare_device();
  unsigned failures = 0;
  for (const Setter& s : kSetters) failures += check_setter(d, s);
  if (!failures) {
    tarn_log_info("d3d8 binding selftest: PASSED -- %u setters hold one reference per binding\n",
                  static_cast<unsigned>(sizeof kSetters / sizeof kSetters[0]));
  }
  return failures;
}

// Sends a light through SetLight, asks the host side which diffuse colour it kept for that slot,
// then enables the slot.
unsigned d3d8_light_selftest() {
  tarn_log_info("\n=== d3d8 light-slot selftest: stock index 51 through the device vtable ===\n");
  D3D8Object* d = bare_device();
  // Both exits go through this, so the closing verdict line is printed even when the guest
  // allocation fails.
  auto verdict_of = [](unsigned failures) {
    tarn_log_info("d3d8 light-slot selftest: %s\n",
                  verdict(failures, "PASSED -- SetLight and LightEnable accepted stock slot 51 and the draw-time "
                                    "witness retained its colour"));
    return failures;
  };
  std::uint32_t at = tarn::native::guest_malloc(sizeof(D3D8Light));
  if (!at) {
    tarn_log_info("d3d8 light-slot selftest: FAILED -- guest light allocation failed.\n");
    return verdict_of(1);
  }
  // Zeroed first so that the fields not set below reach the device with defined values. Type 3 is
  // Direct3D's directional light.
  D3D8Light light = {};
  light.type = 3;
  // The three colour values differ, so swapped channels show up, and each is an exact binary
  // fraction, so the comparison below can use != without a tolerance.
  light.diffuse = {0.25f, 0.5f, 0.75f, 1.0f};
  light.direction = {0, 0, 1};
  light.range = 1000;
  guest_write_bytes(at, &light, sizeof light);
  unsigned failures = 0;
  std::uint32_t rc = call(d, kSlotSetLight, {51, at});
  float rgb[3] = {};
  // rgb is compared only after the lookup has reported success; until then it holds zeros.
  if (rc != D3D8_OK || !d3d8_last_setlight_diffuse(51, rgb) || rgb[0] != 0.25f || rgb[1] != 0.5f || rgb[2] != 0.75f) {
    tarn_log_info("d3d8 light-slot selftest: FAILED -- SetLight(51) returned 0x%08x or did not retain diffuse %.2f "
                  "%.2f %.2f.\n",
                  rc, 0.25, 0.5, 0.75);
    ++failures;
  }
  if ((rc = call(d, kSlotLightEnable, {51, 1})) != D3D8_OK) {
    tarn_log_info("d3d8 light-slot selftest: FAILED -- LightEnable(51, TRUE) returned 0x%08x, not D3D_OK.\n", rc);
    ++failures;
  }
  tarn::native::guest_free(at);
  return verdict_of(failures);
}

// Writes slot 51 straight into the given mirror, with no device call, so no SetLight or
// LightEnable check runs. The light is white, unlike the one the test above sends.
void d3d8_light_selftest_configure(D3D8State* state) {
  D3D8Light& l = state->light[51];
  l = {};
  l.type = 3;
  l.diffuse = {1, 1, 1, 1};
  l.direction = {0, 0, 1};
  l.range = 1000;
  // The slot needs both marks: one says a light was defined there, the other that it is switched
  // on.
  state->light_set[51] = 1;
  state->light_on[51] = 1;
}

// Sends an identity ramp, reads it back, then sends a bent one, so the curved flag is tested for
// both answers.
unsigned d3d8_gamma_selftest() {
  tarn_log_info("\n=== d3d8 gamma selftest: through the device vtable ===\n");
  D3D8Object* d = bare_device();
  // Three channels of 256 entries of 2 bytes, 1536 bytes in all.
  constexpr std::uint32_t kBytes = 3 * 256 * 2;
  std::uint16_t ramp[3][256];
  for (auto& channel : ramp) {
    // Multiplying by 257 spreads 0..255 over the whole 16-bit range: 0 gives 0, 128 gives 0x8080
    // and 255 gives 0xFFFF.
    for (int i = 0; i < 256; ++i) channel[i] = static_cast<std::uint16_t>(i * 257);
  }
  std::uint32_t in = tarn::native::guest_malloc(kBytes), back = tarn::native::guest_malloc(kBytes);
  unsigned failures = 0;
  guest_write_bytes(in, ramp, kBytes);
  call(d, kSlotSetGammaRamp, {0, in});
  if (d3d8_device_gamma_curved()) {
    tarn_log_info("d3d8 gamma selftest: FAILED -- an IDENTITY ramp was reported as curved, so the warning fires on "
                  "every run and means nothing.\n");
    ++failures;
  }
  // With the block filled beforehand, a getter that writes nothing fails at entry 0, which would
  // read 0xA5A5 instead of 0.
  std::uint8_t fill[kBytes];
  std::memset(fill, 0xA5, sizeof fill);
  guest_write_bytes(back, fill, kBytes);
  call(d, kSlotGetGammaRamp, {back});
  // Walks the channels as one array: e = 300 is channel 1, entry 44, at byte offset 600.
  for (int e = 0; e < 768; ++e) {
    std::uint16_t got;
    std::memcpy(&got, guest_host_ptr(back + 2u * e), 2);
    if (got != ramp[e / 256][e % 256]) {
      tarn_log_info("d3d8 gamma selftest: FAILED -- entry %d came back as 0x%04x, not 0x%04x.\n", e, got,
                    ramp[e / 256][e % 256]);
      ++failures;
      // One mismatch is enough; a ramp that is wrong throughout would otherwise log 768 lines.
      break;
    }
  }
  // Entry 128 drops from 0x8080 to 0 in each channel, while all other entries stay on the identity
  // line.
  for (auto& channel : ramp) channel[128] = 0;
  guest_write_bytes(in, ramp, kBytes);
  call(d, kSlotSetGammaRamp, {0, in});
  if (!d3d8_device_gamma_curved()) {
    tarn_log_info("d3d8 gamma selftest: FAILED -- a ramp with a bent entry was called identity. Then a game that "
                  "darkens the screen through gamma would do it silently and nothing would say so.\n");
    ++failures;
  }
  tarn::native::guest_free(in);
  tarn::native::guest_free(back);
  tarn_log_info("d3d8 gamma selftest: %s\n",
                verdict(failures, "PASSED -- the ramp round-trips, and identity is told apart from curved in both "
                                  "directions"));
  return failures;
}

unsigned d3d8_getdirect3d_selftest() {
  tarn_log_info("\n=== d3d8 GetDirect3D selftest: through the device vtable ===\n");
  D3D8Object* d = bare_device();
  std::uint32_t out = tarn::native::guest_malloc(4);
  unsigned failures = 0;
  // This case can be tested only while no IDirect3D8 exists. The ensure call below creates one, so
  // on a later run in the same process that still has it the block is skipped.
  if (!d3d8_the_direct3d8()) {
    // The call must fail and still clear the out-pointer, so the word starts as something other
    // than 0.
    guest_write32(out, 0xA5A5A5A5);
    std::uint32_t r = call(d, kSlotGetDirect3D, {out});
    if (r != D3D8_ERR_INVALIDCALL || guest_read32(out) != 0) {
      tarn_log_info("d3d8 GetDirect3D selftest: FAILED -- with no IDirect3D8 in existence it returned 0x%08x and "
                    "wrote 0x%08x; expected INVALIDCALL and a NULL out-pointer.\n",
                    r, guest_read32(out));
      ++failures;
    }
  }
  d3d8_the_direct3d8_ensure();
  // Read after the object is ensured, so that references taken by its creation are not mistaken
  // for the one GetDirect3D must add.
  long before = d3d8_the_direct3d8_refs();
  std::uint32_t r = call(d, kSlotGetDirect3D, {out});
  if (r != D3D8_OK || guest_read32(out) != d3d8_the_direct3d8()) {
    tarn_log_info("d3d8 GetDirect3D selftest: FAILED -- returned 0x%08x and wrote 0x%08x; expected D3D_OK and the "
                  "IDirect3D8 at 0x%08x.\n",
                  r, guest_read32(out), d3d8_the_direct3d8());
    ++failures;
  } else if (d3d8_the_direct3d8_refs() <= before) {
    tarn_log_info("d3d8 GetDirect3D selftest: FAILED -- the reference count did not rise (%u then %u). The engine will "
                  "Release what it was given, and an unbalanced count makes teardown fail with nothing to explain "
                  "it.\n",
                  static_cast<unsigned>(before), static_cast<unsigned>(d3d8_the_direct3d8_refs()));
    ++failures;
  }
  tarn::native::guest_free(out);
  tarn_log_info("d3d8 GetDirect3D selftest: %s\n",
                verdict(failures, "PASSED -- the IDirect3D8 is handed back with a reference of its own, and refused "
                                  "honestly when there is none"));
  return failures;
}

}  // namespace tarn::d3d8
