// What the device's files share: the one record and its module state.
#pragma once

#include "tarn/d3d8/d3d8_device.h"
#include "tarn/d3d8/d3d8_resource.h"

namespace tarn::d3d8::detail {

struct DeviceRecord {
  std::uint32_t adapter, device_type, focus_window, behaviour_flags;
  D3D8PresentParameters params;
  D3D8CapsLimits limits;
  D3D8State state;
  std::uint16_t gamma[3][256];
  std::uint32_t ramp_set, curved, curved_count;
  std::uint64_t scenes, presents, clears, draws;
};

DeviceRecord& device_record();
// What live resolution asks of the GPU backend; tests put their own in to
// reach sizes no test machine should allocate.
struct ResizeGpu {
  int (*frame_in_progress)();
  int (*set_backbuffer_size)(std::uint32_t width, std::uint32_t height);
};
ResizeGpu& resize_gpu();

}  // namespace tarn::d3d8::detail
