// SDL pieces shared by the GPU and window smoke tests.
#pragma once

#include <SDL3/SDL.h>

#include <cstdint>
#include <memory>
#include <string>

namespace ziz::smoke {

// SDL's video subsystem for the length of a scope.
class SdlVideo {
 public:
  SdlVideo() : ok_(SDL_Init(SDL_INIT_VIDEO)), error_(ok_ ? "" : SDL_GetError()) {}
  SdlVideo(const SdlVideo&) = delete;
  SdlVideo& operator=(const SdlVideo&) = delete;
  ~SdlVideo() {
    if (ok_) SDL_Quit();
  }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

 private:
  bool ok_;
  std::string error_;
};

// Owns one object of an SDL GPU device and releases it with its device.
template <typename T, void (*Release)(SDL_GPUDevice*, T*)>
class GpuOwned {
 public:
  GpuOwned(SDL_GPUDevice* device, T* object) : device_(device), object_(object) {}
  GpuOwned(const GpuOwned&) = delete;
  GpuOwned& operator=(const GpuOwned&) = delete;
  ~GpuOwned() {
    if (object_) Release(device_, object_);
  }
  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  SDL_GPUDevice* device_;
  T* object_;
};

using GpuShader = GpuOwned<SDL_GPUShader, SDL_ReleaseGPUShader>;
using GpuPipeline = GpuOwned<SDL_GPUGraphicsPipeline, SDL_ReleaseGPUGraphicsPipeline>;
using GpuTexture = GpuOwned<SDL_GPUTexture, SDL_ReleaseGPUTexture>;
using GpuBuffer = GpuOwned<SDL_GPUBuffer, SDL_ReleaseGPUBuffer>;
using GpuTransferBuffer = GpuOwned<SDL_GPUTransferBuffer, SDL_ReleaseGPUTransferBuffer>;

// Owns an SDL object that SDL destroys through a one-argument function.
template <auto Destroy>
struct SdlDestroy {
  template <typename T>
  void operator()(T* object) const {
    Destroy(object);
  }
};
template <typename T, auto Destroy>
using SdlOwned = std::unique_ptr<T, SdlDestroy<Destroy>>;

using GpuDevice = SdlOwned<SDL_GPUDevice, SDL_DestroyGPUDevice>;
using Window = SdlOwned<SDL_Window, SDL_DestroyWindow>;

// A GPU device for SPIR-V shaders on Vulkan.
inline GpuDevice create_gpu_device() {
  return GpuDevice(SDL_CreateGPUDevice(SDL_GPU_SHADERFORMAT_SPIRV, false, "vulkan"));
}

struct Rgba8 {
  std::uint8_t r, g, b, a;
  bool operator==(const Rgba8&) const = default;
};

// What a colour becomes in an 8-bit UNORM target.
inline Rgba8 to_rgba8(SDL_FColor c) {
  auto unorm = [](float v) { return static_cast<std::uint8_t>(v * 255.0f + 0.5f); };
  return {unorm(c.r), unorm(c.g), unorm(c.b), unorm(c.a)};
}

inline std::string describe(Rgba8 p) {
  return "(" + std::to_string(p.r) + "," + std::to_string(p.g) + "," + std::to_string(p.b) + "," +
         std::to_string(p.a) + ")";
}

}  // namespace ziz::smoke
