/*
 * Counts open SDL GPU command buffers by defining SDL's acquire, submit and cancel functions in
 * the test program and forwarding each call to the real one. It also gives each test a device and
 * copies pixels and buffer bytes back to the CPU. The downloads share one path: flush pending
 * uploads, record a copy, submit it with a fence, wait, then map the transfer buffer. That path
 * runs through the counted functions too, so a finished download leaves the count where it was.
 */
#include "gpu_test_support.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tarn/config.h"

// The command buffers held open: acquired, less submitted or cancelled,
// counted around SDL's own functions for this test program.
namespace {
std::atomic<long> g_open_command_buffers{0};

// RTLD_NEXT looks up the next definition after this program's own, which is SDL's. An ordinary
// lookup by name could find the wrapper itself and recurse without end.
template <typename F>
F sdl_function(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

SDL_GPUCommandBuffer* SDLCALL SDL_AcquireGPUCommandBuffer(SDL_GPUDevice* device) {
  static auto real = sdl_function<SDL_GPUCommandBuffer* (*)(SDL_GPUDevice*)>("SDL_AcquireGPUCommandBuffer");
  SDL_GPUCommandBuffer* cmd = real(device);
  // A failed acquire leaves nothing to submit or cancel, so counting it would keep the total above
  // zero for good.
  if (cmd) ++g_open_command_buffers;
  return cmd;
}

bool SDLCALL SDL_SubmitGPUCommandBuffer(SDL_GPUCommandBuffer* cmd) {
  static auto real = sdl_function<bool (*)(SDL_GPUCommandBuffer*)>("SDL_SubmitGPUCommandBuffer");
  // The count falls whatever the real call returns, because the caller may not use the command
  // buffer again after submitting it.
  if (cmd) --g_open_command_buffers;
  return real(cmd);
}

SDL_GPUFence* SDLCALL SDL_SubmitGPUCommandBufferAndAcquireFence(SDL_GPUCommandBuffer* cmd) {
  static auto real =
      sdl_function<SDL_GPUFence* (*)(SDL_GPUCommandBuffer*)>("SDL_SubmitGPUCommandBufferAndAcquireFence");
  if (cmd) --g_open_command_buffers;
  return real(cmd);
}

bool SDLCALL SDL_CancelGPUCommandBuffer(SDL_GPUCommandBuffer* cmd) {
  static auto real = sdl_function<bool (*)(SDL_GPUCommandBuffer*)>("SDL_CancelGPUCommandBuffer");
  if (cmd) --g_open_command_buffers;
  return real(cmd);
}

namespace tarn::gpu::testing {

long open_command_buffers() { return g_open_command_buffers; }

::testing::AssertionResult passed_under_validation(const ziz::testing::ChildResult& r) {
  std::string all = r.out + r.err;
  if (r.exit_code != 0) return ::testing::AssertionFailure() << "exit code " << r.exit_code << "\n" << all;
  // Without this check a child that ran with validation off would pass simply because nothing
  // reported an error.
  if (r.err.find("gpu: GPU validation is ON") == std::string::npos) {
    return ::testing::AssertionFailure() << "validation was not on\n" << all;
  }
  if (all.find("Validation Error") != std::string::npos) return ::testing::AssertionFailure() << all;
  return ::testing::AssertionSuccess();
}

void register_runtime_variables() {
  // SetUp calls this for each test, but the registration must happen once per process, so later
  // calls return early.
  static bool done = false;
  if (done) return;
  done = true;
  char name[] = "tarn_gpu_test";
  char* argv[] = {name, nullptr};
  tarn::config::runtime_config_init(1, argv);
}

void GpuTest::SetUp() {
  ZIZ_USE_LAVAPIPE_OR_SKIP();
  register_runtime_variables();
  ASSERT_TRUE(gpu_device_create()) << "no GPU device on lavapipe";
}

// GoogleTest runs TearDown even when SetUp skipped or failed, so this call must also cope with
// there being no device.
void GpuTest::TearDown() { gpu_device_destroy(); }

// Rows are tightly packed and blue is the lowest byte: the bytes 00 00 FF FF give 0xFFFF0000,
// opaque red. x and y must lie inside the image, and bgra must not be empty.
std::uint32_t Image::at(std::uint32_t x, std::uint32_t y) const {
  const std::uint8_t* p = bgra.data() + (std::size_t{y} * width + x) * 4;
  return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

Image read_texture(SDL_GPUTexture* texture, std::uint32_t width, std::uint32_t height) {
  Image image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  if (!gpu_readback_texture_rgba(detail::device(), texture, width, height, image.bgra.data(),
                                 static_cast<std::uint32_t>(image.bgra.size()))) {
    // Empty pixels are the sign of failure; width and height keep the requested values.
    image.bgra.clear();
  }
  return image;
}

Image read_offscreen(std::uint32_t width, std::uint32_t height) {
  Image image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  if (!gpu_offscreen_read(image.bgra.data(), static_cast<std::uint32_t>(image.bgra.size()))) image.bgra.clear();
  return image;
}

namespace {

// Records the copy into a download buffer of that many bytes, waits for it
// and returns the bytes; empty when anything failed.
template <typename Record>
std::vector<std::uint8_t> download_bytes(std::uint32_t bytes, Record record) {
  SDL_GPUDevice* device = detail::device();
  // Uploads still waiting in the batch must be submitted ahead of the copy, or it would read the
  // old contents.
  gpu_upload_batch_flush(device);
  std::vector<std::uint8_t> out;
  SDL_GPUTransferBufferCreateInfo info{};
  info.usage = SDL_GPU_TRANSFERBUFFERUSAGE_DOWNLOAD;
  info.size = bytes;
  SDL_GPUTransferBuffer* transfer = SDL_CreateGPUTransferBuffer(device, &info);
  // Returning before a command buffer is acquired keeps the open count balanced.
  if (!transfer) return out;
  SDL_GPUCommandBuffer* cmd = SDL_AcquireGPUCommandBuffer(device);
  SDL_GPUCopyPass* pass = SDL_BeginGPUCopyPass(cmd);
  record(pass, transfer);
  SDL_EndGPUCopyPass(pass);
  SDL_GPUFence* fence = SDL_SubmitGPUCommandBufferAndAcquireFence(cmd);
  // The copy has only been queued at this point; mapping before the fence signals could read bytes
  // the GPU has not written yet.
  if (fence && SDL_WaitForGPUFences(device, true, &fence, 1)) {
    // The false turns cycling off, since a cycled buffer could be fresh storage without the copied
    // bytes.
    const auto* mapped = static_cast<const std::uint8_t*>(SDL_MapGPUTransferBuffer(device, transfer, false));
    if (mapped) out.assign(mapped, mapped + bytes);
    SDL_UnmapGPUTransferBuffer(device, transfer);
  }
  if (fence) SDL_ReleaseGPUFence(device, fence);
  SDL_ReleaseGPUTransferBuffer(device, transfer);
  return out;
}

}  // namespace

std::vector<std::uint8_t> download(SDL_GPUBuffer* buffer, std::uint32_t offset, std::uint32_t bytes) {
  return download_bytes(bytes, [&](SDL_GPUCopyPass* pass, SDL_GPUTransferBuffer* transfer) {
    SDL_GPUBufferRegion from{buffer, offset, bytes};
    SDL_GPUTransferBufferLocation to{transfer, 0};
    SDL_DownloadFromGPUBuffer(pass, &from, &to);
  });
}

std::vector<std::uint8_t> download_texture(SDL_GPUTexture* texture, std::uint32_t width, std::uint32_t height,
                                           std::uint32_t texel_bytes) {
  // The product must fit in 32 bits; a 4 x 4 texture with 4-byte texels needs 64 bytes.
  return download_bytes(width * height * texel_bytes, [&](SDL_GPUCopyPass* pass, SDL_GPUTransferBuffer* transfer) {
    detail::record_texture_download(pass, texture, width, height, transfer);
  });
}

std::vector<std::uint8_t> download_handle(std::uint32_t handle) {
  GpuResource* e = detail::resource_lookup(handle, "test download", detail::ResourceKind::buffer);
  if (!e) return {};
  // An index buffer's data starts at its region's offset inside e->buffer, so reading from 0 could
  // return another region's bytes.
  std::uint32_t offset = e->kind == GPU_BUFFER_INDEX ? e->index_storage.offset : 0;
  return download(e->buffer, offset, e->bytes);
}

int count(const tarn::testing::CaptureLog& log, const std::string& text) {
  int n = 0;
  // A line adds one at most, however often the text occurs in it.
  for (const std::string& line : log.lines()) n += line.find(text) != std::string::npos;
  return n;
}

std::string hex(std::uint32_t pixel) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", pixel);
  return text;
}

std::vector<std::string> program_env(const std::string& home, const std::vector<std::string>& extra) {
  // The list is built from nothing, so a variable of this process reaches the child only if it is
  // named here or in extra.
  std::vector<std::string> env = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/cfg", "PATH=/usr/bin:/bin",
                                  "TARN_LAN_PRESENCE=0", "SDL_AUDIODRIVER=dummy"};
  for (const char* name :
       {"DISPLAY", "SDL_VIDEODRIVER", "VK_DRIVER_FILES", "VK_ICD_FILENAMES", "MESA_SHADER_CACHE_DIR"}) {
    // An unset variable is left out rather than passed on as empty.
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace tarn::gpu::testing
