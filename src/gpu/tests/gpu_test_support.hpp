// Shared pieces of the GPU backend's tests: a device on lavapipe for each
// test, pixels read back as 0xAARRGGBB, and buffer contents downloaded.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gpu_internal.hpp"
#include "test_support.hpp"
#include "ziz_testing/child.hpp"
#include "ziz_testing/lavapipe.hpp"

namespace tarn::gpu::testing {

inline constexpr std::uint32_t kRed = 0xFFFF0000, kGreen = 0xFF00FF00, kBlue = 0xFF0000FF, kBlack = 0xFF000000,
                               kWhite = 0xFFFFFFFF;

// Registers the runtime variables once per process, as start-up does.
void register_runtime_variables();

// A GPU device for the length of each test.
class GpuTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// BGRA pixels of a width x height image.
struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> bgra;
  std::uint32_t at(std::uint32_t x, std::uint32_t y) const;
};

Image read_texture(SDL_GPUTexture* texture, std::uint32_t width, std::uint32_t height);
// Reads the open off-screen frame, which closes it.
Image read_offscreen(std::uint32_t width, std::uint32_t height);

// Submits the open upload batch and downloads bytes of a GPU buffer.
std::vector<std::uint8_t> download(SDL_GPUBuffer* buffer, std::uint32_t offset, std::uint32_t bytes);
// Downloads a whole texture of texel_bytes per texel, rows tightly packed.
std::vector<std::uint8_t> download_texture(SDL_GPUTexture* texture, std::uint32_t width, std::uint32_t height,
                                           std::uint32_t texel_bytes);
// The buffer behind a handle as the next draw would read it: a vertex
// buffer from 0, an index buffer from its region.
std::vector<std::uint8_t> download_handle(std::uint32_t handle);

// Command buffers acquired through SDL and not yet submitted or cancelled.
long open_command_buffers();

// A child run with TARN_GPU_DEBUG=1: it exited 0, with validation on and no
// validation error in what it wrote.
::testing::AssertionResult passed_under_validation(const ziz::testing::ChildResult& r);

// Occurrences of text in the captured lines.
int count(const tarn::testing::CaptureLog& log, const std::string& text);

std::string hex(std::uint32_t pixel);

// The environment of a program a test runs: home and configuration in the
// given directory, no LAN, dummy audio, this process's display and Vulkan
// driver, then the extra NAME=VALUE pairs.
std::vector<std::string> program_env(const std::string& home, const std::vector<std::string>& extra = {});

}  // namespace tarn::gpu::testing
