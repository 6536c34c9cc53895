// What the files of the overlay's guest side share among themselves.
#pragma once

#include <cstdint>
#include <cstring>

#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_memory.h"

namespace tarn::native::detail {

// A value of guest memory the caller has checked, and a watched store of one.
template <typename T>
T guest_load(std::uint32_t addr) {
  T v;
  std::memcpy(&v, guest_host_ptr(addr), sizeof v);
  return v;
}
template <typename T>
void guest_store(std::uint32_t addr, T v) {
  guest_write_bytes(addr, &v, sizeof v);
}

// Each file's counters and tables back to their start.
void text_scale_reset();
void dialog_selection_reset();
void texture_probe_reset();
void ui_transform_reset();

}  // namespace tarn::native::detail
