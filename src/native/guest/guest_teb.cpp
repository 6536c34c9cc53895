// TEBs and static TLS: the templates of the images that declare thread-local
// data, registered while the images are bound, copied into each thread's
// blocks when its TEB gets TLS.
#include "tarn/native/guest_teb.h"

#include "tarn/log.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/pe_image.h"

namespace tarn::native {

thread_local std::uint32_t g_fsbase = 0;
thread_local std::uint32_t g_gsbase = 0;

namespace {

// Stored in the TEB's first dword, where 32-bit Windows code looks for the head of its exception
// handler chain; this value means that there is no handler.
constexpr std::uint32_t kEndOfExceptionChain = 0xFFFFFFFF;

// start is a guest address inside the image. The bytes are read from there at each attach, not at
// registration, so the image has to stay mapped while threads are still being set up.
struct Template {
  std::uint32_t start;
  std::uint32_t length;
  std::uint32_t zero_fill;
};
Template g_templates[kTlsImageMax];
std::uint32_t g_count = 0;

// max(1, template + zero fill); a sum past 4 GiB asks for what no arena holds.
std::uint32_t block_bytes(const Template& t) {
  // Added in 64 bits, because in 32 bits 0xFFFFFFFF + 1 would wrap to 0 and yield a one-byte
  // block.
  std::uint64_t n = static_cast<std::uint64_t>(t.length) + t.zero_fill;
  return n == 0 ? 1 : n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n);
}

// Walks g_count entries, so the array must have been made with the same count: register every
// image before the first attach. Zero entries are skipped, which lets a half-filled array be
// freed.
void free_array(std::uint32_t teb, std::uint32_t array) {
  for (std::uint32_t i = 0; i < g_count; ++i) {
    if (std::uint32_t block = guest_read32(array + 4 * i)) guest_free(block);
  }
  guest_free(array);
  guest_write32(teb + kTebTlsArray, 0);
}

}  // namespace

// Answers 1 also when pe_tls_directory finds nothing to register; 0 means the image was refused,
// with the reason logged and no index used up.
int guest_teb_register_image(std::uint32_t base) {
  PeTlsDirectory tls{};
  if (!pe_tls_directory(base, &tls)) return 1;
  if (tls.end < tls.start) {
    tarn_log_error("static tls: image at 0x%08x has a TLS template that ends (0x%08x) before it starts (0x%08x)\n",
                   base, tls.end, tls.start);
    return 0;
  }
  // May be 0 for an image with zero-filled data only. guest_memory_is_readable refuses empty
  // ranges, so the template is tested only when it has bytes.
  std::uint32_t length = tls.end - tls.start;
  // Every address the directory names is read or written later, so one that
  // is not guest memory refuses the image now rather than faulting then.
  if ((length && !guest_memory_is_readable(tls.start, length)) || !guest_memory_is_readable(tls.index_address, 4) ||
      (tls.callbacks && !guest_memory_is_readable(tls.callbacks, 4))) {
    tarn_log_error("static tls: image at 0x%08x has a TLS directory naming memory that is not mapped (template "
                   "0x%08x+%u, index 0x%08x, callbacks 0x%08x)\n",
                   base, tls.start, length, tls.index_address, tls.callbacks);
    return 0;
  }
  std::uint32_t first_callback = tls.callbacks ? guest_read32(tls.callbacks) : 0;
  if (first_callback) {
    tarn_log_error("static tls: image at 0x%08x declares TLS callback 0x%08x; this host does not run TLS callbacks, "
                   "so its threads would start with state the image never initialised\n",
                   base, first_callback);
    return 0;
  }
  if (g_count == kTlsImageMax) {
    tarn_log_error("static tls: more than %u images declare TLS\n", kTlsImageMax);
    return 0;
  }
  // The index is the image's position in g_templates, and attach puts its block at array + 4 *
  // index: the second image gets index 1 and its block pointer at offset 4.
  guest_write32(tls.index_address, g_count);
  g_templates[g_count] = {tls.start, length, tls.zero_fill};
  tarn_log_info("static tls: image at 0x%08x is TLS index %u (%u template byte(s) + %u zero-filled)\n", base, g_count,
                length, tls.zero_fill);
  ++g_count;
  return 1;
}

// Writes zero to the TEB's slot first, so a detach after a failed or empty attach finds nothing to
// free. On failure all blocks made so far are released.
int guest_teb_tls_attach(std::uint32_t teb) {
  guest_write32(teb + kTebTlsArray, 0);
  if (g_count == 0) return 1;
  std::uint32_t array = guest_malloc(4 * g_count);
  if (array == 0) {
    tarn_log_error("static tls: no guest memory for a TLS array\n");
    return 0;
  }
  // Cleared before any block is allocated, since free_array would otherwise take leftover heap
  // bytes for block addresses when a later allocation fails.
  for (std::uint32_t i = 0; i < g_count; ++i) guest_write32(array + 4 * i, 0);
  guest_write32(teb + kTebTlsArray, array);
  for (std::uint32_t i = 0; i < g_count; ++i) {
    const Template& t = g_templates[i];
    std::uint32_t block = guest_malloc(block_bytes(t));
    guest_write32(array + 4 * i, block);
    if (block == 0) {
      tarn_log_error("static tls: no guest memory for TLS index %u's %u byte(s)\n", i, t.length + t.zero_fill);
      free_array(teb, array);
      return 0;
    }
    guest_write_bytes(block, guest_host_ptr(t.start), t.length);
    guest_fill_bytes(block + t.length, 0, t.zero_fill);
  }
  return 1;
}

// Does nothing when the slot is zero, so a second detach of the same TEB is harmless; free_array
// clears the slot.
void guest_teb_tls_detach(std::uint32_t teb) {
  std::uint32_t array = guest_read32(teb + kTebTlsArray);
  if (array) free_array(teb, array);
}

// The page must be mapped before the writes, which do not check their address. Returns the TEB's
// address, or 0 when the page or its TLS could not be set up.
std::uint32_t guest_teb_main_init() {
  if (pe_map_anon_low(kMainTebPage, kGuestPageSize) != 0) {
    tarn_log_error("guest teb: could not map the main thread's TEB at 0x%08x\n", kMainTebPage);
    return 0;
  }
  guest_write32(kMainTebPage, kEndOfExceptionChain);
  return guest_teb_tls_attach(kMainTebPage) ? kMainTebPage : 0;
}

}  // namespace tarn::native
