// The texture brightness collector: the mean luma of every level 0 the
// guest uploads, kept per texture, and a report of the darkest.
#include <cstring>

#include "d3d8_internal.hpp"
#include "tarn/config.h"
#include "tarn/d3d8/d3d8_texture_diag.h"
#include "tarn/log.h"

namespace tarn::d3d8 {

namespace {

// Measures how bright uploaded textures are and reports on them. A note turns the format into a
// unit layout, averages the luma over the bytes and stores the result in a fixed table keyed by
// GPU handle; the report and the statistics read that table. Noting and reporting both test the
// TARN_TEXTURE_LUMA switch on each call, so nothing is measured before it is set. The table and
// counters are shared globals without a lock, so calls must not overlap.
constexpr int kMaxTextures = 512;
constexpr int kDarkestListed = 10;
// A mean strictly below this counts as black. The report text spells out the same 8, so the two
// must change together.
constexpr double kBlack = 8.0;

struct Entry {
  std::uint32_t handle, format, width, height;
  double mean;
  bool listed;  // the darkest-ten list names each entry once
};

Entry g_entries[kMaxTextures];
int g_count = 0;
// Both counters count uploads, not textures: one untracked texture uploaded three times after the
// table fills adds three to g_dropped.
std::uint64_t g_unreadable = 0;
std::uint64_t g_dropped = 0;

// Any non-empty value switches the option on, "0" included.
bool switched(tarn::config::ConfigOverride which) {
  const char* v = tarn::config::config_override_get(which);
  return v && *v;
}

double luma(double r, double g, double b) { return 0.299 * r + 0.587 * g + 0.114 * b; }

// An RGB565 end-point, channels scaled to 0..255.
double luma565(std::uint32_t c) {
  // Shifts bind tighter than &, so the first term is the top five bits. Pure red, 0xF800, gives
  // 255 * 0.299, about 76.2.
  return luma((c >> 11 & 31) / 31.0 * 255.0, (c >> 5 & 63) / 63.0 * 255.0, (c & 31) / 31.0 * 255.0);
}

struct Layout {
  std::uint32_t unit;    // bytes per pixel or block
  std::uint32_t colour;  // offset of the colour end-points in a block; ~0 for pixels
};

// The formats textures are made in; DXT2 to DXT5 keep their colour in the
// second half of a block.
bool layout_of(std::uint32_t format, Layout* out) {
  // A 16-byte block puts its colour at 16 - 8 = 8, an 8-byte block at 0. A format with no entry
  // returns false and is counted as unreadable by the caller.
  const detail::FormatInfo* f = detail::texture_format(format);
  if (!f) return false;
  *out = f->bytes_per_pixel ? Layout{f->bytes_per_pixel, ~0u} : Layout{f->block_bytes, f->block_bytes - 8};
  return true;
}

// The mean over whole units; false when the data holds none.
bool mean_luma(const Layout& l, const unsigned char* p, std::uint32_t length, double* mean) {
  std::uint32_t units = length / l.unit;
  if (units == 0) return false;
  double sum = 0;
  for (std::uint32_t i = 0; i < units; ++i, p += l.unit) {
    if (l.colour == ~0u) {
      sum += luma(p[2], p[1], p[0]);
    } else {
      const unsigned char* c = p + l.colour;
      // A block counts as the average of its two end-points; the texel indices are not read.
      // End-points 0xFFFF and 0x0000 give (255 + 0) / 2 = 127.5.
      sum += (luma565(c[0] | c[1] << 8) + luma565(c[2] | c[3] << 8)) / 2;
    }
  }
  *mean = sum / units;
  return true;
}

// Each texture weighs the same whatever its size, and an empty table gives 0 instead of dividing
// by zero.
double mean_of_means() {
  double sum = 0;
  for (int i = 0; i < g_count; ++i) sum += g_entries[i].mean;
  return g_count ? sum / g_count : 0;
}

void list_entry(const Entry& e, bool mark_black) {
  tarn_log_info("          handle %-4u %4ux%-4u fmt %-3u  mean luma %6.2f%s\n", e.handle, e.width, e.height, e.format,
                e.mean, mark_black && e.mean < kBlack ? "   <- BLACK" : "");
}

void list_darkest() {
  for (int n = 0; n < kDarkestListed; ++n) {
    Entry* darkest = nullptr;
    for (int i = 0; i < g_count; ++i) {
      Entry& e = g_entries[i];
      // Each pass picks the lowest mean not yet listed; on a tie the strict comparison keeps the
      // earlier entry.
      if (!e.listed && (!darkest || e.mean < darkest->mean)) darkest = &e;
    }
    if (!darkest) return;
    darkest->listed = true;
    list_entry(*darkest, true);
  }
}

}  // namespace

void d3d8_texture_luma_note(std::uint32_t handle, std::uint32_t format, std::uint32_t width, std::uint32_t height,
                            const void* bytes, std::uint32_t length) {
  if (!switched(tarn::config::TARN_TEXTURE_LUMA) || !bytes || length == 0 || width == 0 || height == 0) return;
  Layout layout;
  if (!layout_of(format, &layout)) {
    ++g_unreadable;
    return;
  }
  double mean = 0;
  if (!mean_luma(layout, static_cast<const unsigned char*>(bytes), length, &mean)) return;
  // A new upload replaces the mean of a known handle, so the table holds the latest level 0 and
  // not an average over time.
  for (int i = 0; i < g_count; ++i) {
    if (g_entries[i].handle == handle) {
      g_entries[i].mean = mean;
      return;
    }
  }
  if (g_count == kMaxTextures) {
    ++g_dropped;
    return;
  }
  g_entries[g_count++] = {handle, format, width, height, mean, false};
}

void d3d8_texture_luma_report() {
  if (!switched(tarn::config::TARN_TEXTURE_LUMA)) {
    tarn_log_info(
        "        texture brightness: NOT MEASURED -- the collector is off. It scans every level-0 upload, so "
        "it is armed with TARN_TEXTURE_LUMA=1. This says NOTHING about the textures.\n");
    return;
  }
  int black = 0;
  for (int i = 0; i < g_count; ++i) black += g_entries[i].mean < kBlack;
  tarn_log_info(
      "        texture brightness: %d texture(s) measured%s, %lu upload(s) in a format this cannot read, mean "
      "luma %.1f; %d of them are effectively BLACK (mean luma < 8 of 255)\n",
      g_count, g_dropped ? " (TABLE FULL -- more exist)" : "", static_cast<unsigned long>(g_unreadable),
      mean_of_means(), black);
  if (g_count == 0) {
    tarn_log_info(
        "          none measured -- either no texture was uploaded, or every one used a format this check "
        "cannot read. It says NOTHING about the textures.\n");
    return;
  }
  if (switched(tarn::config::TARN_TEXTURE_LUMA_ALL)) {
    for (int i = 0; i < g_count; ++i) list_entry(g_entries[i], false);
  } else {
    list_darkest();
  }
}

double d3d8_texture_luma_get_stats(D3D8TextureLumaStats* out) {
  double mean = mean_of_means();
  if (out) *out = {g_count, g_unreadable, g_dropped, mean};
  return mean;
}

}  // namespace tarn::d3d8
