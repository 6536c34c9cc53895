// The vertex-range check: no draw may fetch past the end of its vertex
// buffer. Indexed draws find their largest index once per upload of the
// index buffer, through a cache keyed by the buffer's content serial.
#include <cstring>

#include "tarn/d3d8/d3d8_draw.h"
#include "tarn/gpu/gpu.h"
#include "tarn/log.h"
#include "tarn/native/guest_memory.h"

namespace tarn::d3d8 {

namespace {

// d3d8_draw_range_ok works out how many vertices a draw needs and how many its stream holds, and
// answers 0 when the need is greater or cannot be worked out. For indexed draws the need comes
// from d3d8_index_max, which scans the index range or reuses an earlier result for the same
// serial, start and count. The counters and the worst case seen are kept at file level for the
// report.
struct CacheEntry {
  std::uint64_t serial;
  std::uint32_t first, count, largest;
};
constexpr int kCacheBits = 12;
// Direct-mapped with 4096 entries. Unused entries have serial 0, which d3d8_index_max never looks
// up, so an empty entry cannot match.
CacheEntry g_cache[1 << kCacheBits];

D3D8RangeCounts g_counts;
struct Worst {
  bool recorded;
  std::uint64_t need, have;
} g_worst;
// Limit the error log to 3 and 4 lines; the counters go on counting after that.
int g_unverifiable_logged = 0, g_outside_logged = 0;

unsigned long ul(std::uint64_t v) { return static_cast<unsigned long>(v); }

// first counts indices, not bytes, and the typed pointer scales it. An empty range gives 0.
std::uint32_t scan(const void* indices, int index32, std::uint32_t first, std::uint32_t count) {
  std::uint32_t largest = 0;
  if (index32) {
    const auto* p = static_cast<const std::uint32_t*>(indices) + first;
    for (std::uint32_t i = 0; i < count; ++i) largest = p[i] > largest ? p[i] : largest;
  } else {
    const auto* p = static_cast<const std::uint16_t*>(indices) + first;
    for (std::uint32_t i = 0; i < count; ++i) largest = p[i] > largest ? p[i] : largest;
  }
  return largest;
}

}  // namespace

// Serial 0 bypasses the cache, as it identifies no content. The base vertex is left out of the
// result, so draws that differ only in it share an entry.
std::uint32_t d3d8_index_max(std::uint64_t serial, const void* indices, int index32, std::uint32_t first,
                             std::uint32_t count) {
  if (!serial) {
    ++g_counts.scans;
    return scan(indices, index32, first, count);
  }
  // Keeps the top 12 bits: serial 1 with count 36 gives 0x7F4A7C31, so slot 0x7F4, or 2036.
  // Different ranges can share a slot, which is why the full key is compared next.
  std::uint32_t slot = ((static_cast<std::uint32_t>(serial) * 0x7F4A7C15u) ^ count) >> (32 - kCacheBits);
  CacheEntry& e = g_cache[slot];
  if (e.serial == serial && e.first == first && e.count == count) {
    ++g_counts.hits;
    return e.largest;
  }
  ++g_counts.scans;
  e = {serial, first, count, scan(indices, index32, first, count)};
  return e.largest;
}

int d3d8_draw_range_ok(const D3D8DrawRequest* r, std::uint32_t stride) {
  std::uint64_t n = d3d8_element_count(r->primitive_type, r->primitive_count);
  if (!stride || !n) return 1;
  // Division drops a partial last vertex: 100 bytes at stride 32 hold 3 vertices.
  std::uint64_t have = r->vertex_bytes / stride, need = 0;
  if (r->index_buffer) {
    std::uint64_t size = r->index_32bit ? 4 : 2;
    // The index bytes are the buffer's own guest storage, which lives as long
    // as its address is not 0.
    if (!r->index_guest || (r->start_index + n) * size > r->index_bytes) {
      ++g_counts.unverifiable;
      if (g_unverifiable_logged < 3) {
        ++g_unverifiable_logged;
        tarn_log_error("d3d8: an indexed draw's range cannot be checked (index guest 0x%08x, %u byte(s), first index "
                       "%u, %lu indices needed) -- REFUSED rather than submitted unverified.\n",
                       r->index_guest, r->index_bytes, r->start_index, ul(n));
      }
      return 0;
    }
    // The cast loses nothing for draws from d3d8_build_draw_impl, which has already refused counts
    // above 32 bits.
    std::uint32_t largest = d3d8_index_max(gpu_buffer_serial(r->index_buffer), guest_host_ptr(r->index_guest),
                                           r->index_32bit, r->start_index, static_cast<std::uint32_t>(n));
    // One more than the highest vertex read: largest index 9 with base 100 needs 110. The sum is
    // 64-bit so it cannot wrap to a small number and pass.
    need = std::uint64_t{largest} + r->base_vertex_index + 1;
  } else {
    need = std::uint64_t{r->start_vertex} + n;
  }
  ++g_counts.checked;
  if (need <= have) return 1;
  ++g_counts.outside;
  // Worst means the largest excess over the stream, not the highest vertex number.
  if (!g_worst.recorded || need - have > g_worst.need - g_worst.have) g_worst = {true, need, have};
  if (g_outside_logged < 4) {
    ++g_outside_logged;
    tarn_log_error("d3d8: a draw would fetch vertex %lu from a stream holding %lu (%u bytes at stride %u) -- REFUSED. "
                   "primitive type %u, %u primitive(s), base vertex %u, first index %u. Submitting it reads outside "
                   "the buffer, which is how the GPU is made to page fault.\n",
                   ul(need - 1), ul(have), r->vertex_bytes, stride, r->primitive_type, r->primitive_count,
                   r->base_vertex_index, r->start_index);
  }
  return 0;
}

void d3d8_draw_range_counts(D3D8RangeCounts* out) { *out = g_counts; }

void d3d8_draw_range_report() {
  tarn_log_info("        vertex range: %lu draw(s) checked, %lu read OUTSIDE their stream and were refused, %lu could "
                "not be checked (no host-readable indices, or indices past the end of their own buffer)\n",
                ul(g_counts.checked), ul(g_counts.outside), ul(g_counts.unverifiable));
  // Without a recorded case need is 0, and need - 1 would wrap.
  if (g_counts.outside) {
    tarn_log_info("          worst: needed vertex %lu from a stream of %lu\n", ul(g_worst.need - 1), ul(g_worst.have));
  }
  tarn_log_info("          index ranges: %lu answered from an earlier scan of the same upload, %lu scanned\n",
                ul(g_counts.hits), ul(g_counts.scans));
}

}  // namespace tarn::d3d8
