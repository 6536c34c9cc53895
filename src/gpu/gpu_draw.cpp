// The draw path's share of the device: blend codes, its counters and the
// teardown of everything it holds.
#include "gpu_internal.hpp"

int gpu_blend_supported(std::uint32_t blend) { return blend >= GPU_BLEND_ZERO && blend <= GPU_BLEND_INV_DST_COLOR; }

void gpu_draw_perf(std::uint64_t* draw_ns, std::uint64_t* upload_ns, std::uint64_t* upload_alloc_ns,
                   std::uint64_t* upload_record_ns, std::uint64_t* staging_pages_created, std::uint64_t* uploads,
                   std::uint64_t* upload_batches) {
  tarn::gpu::GpuHostTimes t = tarn::gpu::gpu_host_timer_totals();
  if (draw_ns) *draw_ns = t.draw_ns;
  if (upload_ns) *upload_ns = t.upload_ns;
  if (upload_alloc_ns) *upload_alloc_ns = t.upload_alloc_ns;
  if (upload_record_ns) *upload_record_ns = t.upload_record_ns;
  gpu_staging_ring_stats(nullptr, staging_pages_created, nullptr);
  if (uploads) *uploads = tarn::gpu::detail::resource_uploads();
  if (upload_batches) *upload_batches = gpu_upload_batch_submits();
}

void gpu_draw_shutdown() {
  SDL_GPUDevice* device = tarn::gpu::detail::device();
  if (!device) return;
  gpu_shadow_shutdown();
  gpu_offscreen_end();
  tarn::gpu::detail::upload_batch_shutdown(device);
  gpu_staging_ring_destroy(device);
  tarn::gpu::detail::resource_release_all();
  gpu_index_storage_shutdown(device);
}
