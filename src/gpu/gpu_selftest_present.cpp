// Self-test of the composite and the retained capture: a four-colour scene,
// wide and tall, composed into a small output while a capture is armed, and
// a capture too large for the bound.
#include <cstring>

#include "gpu_internal.hpp"
#include "gpu_selftest.hpp"
#include "tarn/log.h"

namespace {

using gpu_check::kBlack;
using gpu_check::kBlue;
using gpu_check::kGreen;
using gpu_check::kRed;
using gpu_check::kWhite;

// Both scenes hold 4 by 2 or 2 by 4 pixels, so 12 is a whole multiple of the longer side: the
// scale is exactly 3 and every scene pixel becomes a 3 by 3 block. The probe positions depend on
// this value.
constexpr std::uint32_t kOut = 12;
constexpr std::uint32_t kOversized = 8192;

struct Probe {
  std::uint32_t x, y, want;
};

struct PresentCase {
  std::uint32_t width, height;
  std::uint32_t scene[8];  // rows top to bottom, 0xAARRGGBB
  // The wide scene scales to 12 by 6, so rows 3 to 8 hold picture and the rest are bars: (6, 1)
  // and (6, 10) must be black, row 4 lies in the upper colours and row 7 in the lower. The tall
  // scene is the same sum turned on its side, with columns 3 to 8.
  Probe probes[6];
};

// Corners red (top left), green (top right), blue (bottom left), white.
constexpr PresentCase kWide = {
    4,
    2,
    {kRed, kRed, kGreen, kGreen, kBlue, kBlue, kWhite, kWhite},
    {{6, 1, kBlack}, {6, 10, kBlack}, {1, 4, kRed}, {10, 4, kGreen}, {1, 7, kBlue}, {10, 7, kWhite}}};
constexpr PresentCase kTall = {
    2,
    4,
    {kRed, kGreen, kRed, kGreen, kBlue, kWhite, kBlue, kWhite},
    {{1, 6, kBlack}, {10, 6, kBlack}, {4, 1, kRed}, {7, 1, kGreen}, {4, 10, kBlue}, {7, 10, kWhite}}};

// Sizes the targets for the case, then checks the size handed back, since the loop below trusts w
// and h.
bool upload_scene(SDL_GPUDevice* device, const PresentCase& c) {
  if (!gpu_present_resize_targets(device, c.width, c.height, gpu_depth_format())) return false;
  std::uint32_t w = 0, h = 0;
  SDL_GPUTexture* scene = gpu_present_scene(device, &w, &h);
  if (!scene || w != c.width || h != c.height) return false;
  // Holds 32 bytes, eight pixels of four. Both cases have width times height equal to 8; a larger
  // scene needs a larger array in PresentCase first.
  std::uint8_t bytes[sizeof c.scene];
  for (std::uint32_t i = 0; i < w * h; ++i) {
    // Takes the packed value apart from the low byte up, so 0xFF112233 is stored as 33 22 11 FF,
    // the B8G8R8A8 order, whatever the byte order of the machine.
    std::uint32_t p = c.scene[i];
    const std::uint8_t bgra[4] = {std::uint8_t(p), std::uint8_t(p >> 8), std::uint8_t(p >> 16), std::uint8_t(p >> 24)};
    std::memcpy(bytes + 4 * i, bgra, 4);
  }
  bool ok = tarn::gpu::detail::record_texture_upload(device, scene, 0, 0, w, h, bytes, w * h * 4);
  // Flushed even when recording failed, and before composite_case acquires the command buffer that
  // reads the scene.
  gpu_upload_batch_flush(device);
  return ok;
}

// The composite into the retained capture texture, shown on the output,
// and both read back; true when they agree and the probes hold.
bool composite_case(SDL_GPUDevice* device, SDL_GPUTexture* output, const PresentCase& c) {
  // The upload comes first, so a failed upload returns with no capture armed. From here on every
  // exit has to discard the request, or the next case would start with it pending.
  if (!upload_scene(device, c) || !gpu_capture_request(nullptr, 0)) return false;
  SDL_GPUCommandBuffer* cmd = SDL_AcquireGPUCommandBuffer(device);
  if (!cmd) return false;
  SDL_GPUTexture* retained = gpu_capture_frame_target(device, output, kOut, kOut);
  // Getting the output itself back means no capture texture was put in its place, which counts as
  // a failure here. The command buffer has not been submitted yet, so it can still be cancelled.
  if (retained == output || !gpu_present_composite(cmd, retained, kOut, kOut)) {
    SDL_CancelGPUCommandBuffer(cmd);
    gpu_capture_discard();
    return false;
  }
  if (!gpu_capture_submit_frame(device, cmd, 0, retained, output, kOut, kOut)) {
    tarn_log_error("gpu present selftest: submit failed: %s\n", SDL_GetError());
    gpu_capture_discard();
    return false;
  }
  const std::uint8_t* pixels = nullptr;
  std::uint32_t w = 0, h = 0;
  gpu_check::Picture captured, shown;
  if (gpu_capture_result(&pixels, &w, &h, nullptr, 0) == 1 && w == kOut && h == kOut) {
    // Copies the 576 bytes out before the discard below, because pixels points at memory this
    // function does not own.
    captured.bgra.assign(pixels, pixels + kOut * kOut * 4);
    captured.w = kOut;
  }
  gpu_capture_discard();
  // An empty vector stands for a result that was not ready or had the wrong size. It is tested
  // first, so the probes are not looked up in an empty picture.
  if (captured.bgra.empty() || !shown.read_texture(output, kOut, kOut) || captured.bgra != shown.bgra) return false;
  // Probing the capture alone is enough, since the output has just been found byte for byte equal
  // to it.
  for (const Probe& p : c.probes) {
    if (captured.at(p.x, p.y) != p.want) return false;
  }
  return true;
}

// A capture of a frame beyond the bound fails naming it, before anything is
// allocated.
bool oversized_refused(SDL_GPUDevice* device, SDL_GPUTexture* output) {
  if (!gpu_capture_request(nullptr, 0)) return false;
  // A refusal shows in two places: the frame keeps its own output as target, and the result call
  // below gives -1 with a reason.
  bool substituted = gpu_capture_frame_target(device, output, kOversized, kOversized) != output;
  char error[192] = "";
  int rc = gpu_capture_result(nullptr, nullptr, nullptr, error, sizeof error);
  gpu_capture_discard();
  return !substituted && rc == -1 && std::strstr(error, "bound") != nullptr;
}

}  // namespace

int gpu_selftest_present() {
  if (!gpu_selftest_open("\n=== gpu present selftest: logical scene aspect-fit pixels ===\n",
                         "gpu present selftest: FAILED -- no GPU device.\n")) {
    return 1;
  }
  SDL_GPUDevice* device = tarn::gpu::detail::device();
  // Needs both usages: the composite is shown on it as a colour target.
  SDL_GPUTexture* output = tarn::gpu::detail::create_texture_2d(
      device, SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM, SDL_GPU_TEXTUREUSAGE_SAMPLER | SDL_GPU_TEXTUREUSAGE_COLOR_TARGET,
      kOut, kOut);
  // The three checks do not depend on each other's results, so the failure line can report each
  // one. Without an output all three stay false.
  bool wide = output && composite_case(device, output, kWide);
  bool tall = output && composite_case(device, output, kTall);
  bool bound = output && oversized_refused(device, output);
  // The texture belongs to the device, so it is released before the device goes.
  if (output) SDL_ReleaseGPUTexture(device, output);
  gpu_device_destroy();
  if (!wide || !tall || !bound) {
    tarn_log_info(
        "gpu present selftest: FAILED -- wide=%d tall=%d bound=%d; expected identical retained/output pixels, black "
        "bars, four corner colours and an explicit oversized refusal.\n",
        wide, tall, bound);
    return 1;
  }
  tarn_log_info(
      "gpu present selftest: PASSED -- wide and tall scenes used the production compositor and retained capture, with "
      "black bars, preserved corner colours and a bounded allocation.\n");
  return 0;
}
