// Thread environment blocks as the guest reaches them through FS: the
// exception-list head at FS:[0] and the static TLS array at FS:[0x2C], with
// one copy of each TLS image's template per thread.
#pragma once

#include <cstdint>

namespace tarn::native {

inline constexpr std::uint32_t kTebTlsArray = 0x2C;
inline constexpr std::uint32_t kTlsImageMax = 8;

// Guest FS and GS bases of this host thread, copied into the CPU record at
// every guest call; FS holds the thread's TEB, GS stays 0.
extern thread_local std::uint32_t g_fsbase;
extern thread_local std::uint32_t g_gsbase;

// Records the image's TLS template and writes its TLS index into the image;
// 1 (also for an image without TLS), 0 refused after one line.
int guest_teb_register_image(std::uint32_t base);
// Builds the thread's TLS array and blocks at teb + 0x2C; 1, or 0 with
// nothing allocated.
int guest_teb_tls_attach(std::uint32_t teb);
void guest_teb_tls_detach(std::uint32_t teb);
// Maps and fills the main thread's TEB; its address, or 0.
std::uint32_t guest_teb_main_init();

}  // namespace tarn::native
