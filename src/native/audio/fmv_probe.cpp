// The movie probe: follows each decoded picture into the game's padded
// image and on to the texture the game uploads from it, counting the rows
// that arrive unchanged. Observes only; on while TARN_FMV_PROBE names a
// part of the movie's path.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tarn/config.h"
#include "tarn/log.h"
#include "tarn/native/fmv_player.h"

namespace tarn::media {
namespace {

// Compares a movie picture's bytes at two later stages against a tightly packed copy taken when it
// was decoded. All functions share one global state, and no lock guards it. Beginning a movie
// resets that state and enables the probe only if the path matches. Each decoded picture replaces
// the copy and gets a new sequence number. A padded image with no differing row marks that number
// as passed, and only then are uploads compared. Ending reports the counts and resets again.
struct Probe {
  FmvProbeStats stats;
  std::vector<std::uint8_t> picture;  // rows of width x 4 bytes
  int width, height;
  // Sequence numbers start at 1, so 0 in the other two means that no picture has passed or
  // completed yet.
  std::uint64_t sequence, padded_passed, chained;
  std::string name;
};

Probe g_probe;

// Rows of the kept picture that differ from the rows at `pitch` in pixels.
std::uint64_t mismatched_rows(const std::uint8_t* pixels, std::size_t pitch) {
  std::size_t row = static_cast<std::size_t>(g_probe.width) * 4;
  std::uint64_t differ = 0;
  for (int y = 0; y < g_probe.height; ++y) {
    // Only the first width x 4 bytes of a row count. With width 320 and a pitch of 2048, bytes
    // 1280 to 2047 are ignored.
    if (std::memcmp(g_probe.picture.data() + y * row, pixels + y * pitch, row) != 0) ++differ;
  }
  return differ;
}

// Dividing bytes by rows avoids overflow in pitch x rows: 524288 bytes over 256 rows allow a pitch
// up to 2048. The rows > 0 test must come before the division.
bool fits(const std::uint8_t* pixels, std::size_t bytes, std::size_t pitch, std::uint32_t rows) {
  return pixels && !g_probe.picture.empty() && pitch >= static_cast<std::size_t>(g_probe.width) * 4 && rows > 0 &&
         pitch <= bytes / rows;
}

}  // namespace

void fmv_probe_begin(const char* path) {
  // Resetting before the filter leaves the probe off, with no old counts, for a movie that does
  // not match.
  g_probe = Probe{};
  const char* want = tarn::config::config_override_get(tarn::config::TARN_FMV_PROBE);
  if (!want || !*want || !path || !std::strstr(path, want)) return;
  g_probe.stats.enabled = 1;
  g_probe.name.assign(path, std::min<std::size_t>(std::strlen(path), 95));
  tarn_log_info("movie probe: tracing decoded -> padded ozImage -> D3D8 upload rows for '%s'\n", g_probe.name.c_str());
}

void fmv_probe_decoded(const std::uint8_t* pixels, int width, int height, std::size_t pitch) {
  if (!g_probe.stats.enabled || !pixels || width < 1 || height < 1) return;
  std::size_t row = static_cast<std::size_t>(width) * 4;
  g_probe.picture.resize(row * height);
  // Drops source padding. No byte count arrives here, so the caller must guarantee height rows at
  // this pitch.
  for (int y = 0; y < height; ++y) std::memcpy(g_probe.picture.data() + y * row, pixels + y * pitch, row);
  g_probe.width = width;
  g_probe.height = height;
  ++g_probe.sequence;
  g_probe.padded_passed = 0;
  ++g_probe.stats.decoded;
}

void fmv_probe_padded(const std::uint8_t* pixels, std::size_t bytes, std::size_t pitch) {
  if (!g_probe.stats.enabled || !fits(pixels, bytes, pitch, static_cast<std::uint32_t>(g_probe.height))) return;
  std::uint64_t differ = mismatched_rows(pixels, pitch);
  ++g_probe.stats.padded_checks;
  g_probe.stats.padded_mismatched_rows += differ;
  // A later failing check of the same picture adds mismatches but does not withdraw this pass.
  if (!differ) g_probe.padded_passed = g_probe.sequence;
}

void fmv_probe_upload(const std::uint8_t* pixels, std::size_t bytes, int width, int height, std::size_t pitch) {
  if (!g_probe.stats.enabled || !g_probe.padded_passed || g_probe.padded_passed != g_probe.sequence) return;
  std::uint32_t w = fmv_pow2_at_least(static_cast<std::uint32_t>(g_probe.width)),
                h = fmv_pow2_at_least(static_cast<std::uint32_t>(g_probe.height));
  // Only a texture of the rounded-up size is a candidate: a 320x240 picture needs 512x256 with a
  // pitch of 2048.
  if (width < 0 || height < 0 || static_cast<std::uint32_t>(width) != w || static_cast<std::uint32_t>(height) != h ||
      pitch != static_cast<std::size_t>(w) * 4 || !fits(pixels, bytes, pitch, h)) {
    return;
  }
  std::uint64_t differ = mismatched_rows(pixels, pitch);
  ++g_probe.stats.upload_candidates;
  g_probe.stats.upload_mismatched_rows += differ;
  if (differ) return;
  ++g_probe.stats.exact_uploads;
  // Uploading one picture twice unchanged gives two exact uploads but one complete chain.
  if (g_probe.chained != g_probe.sequence) {
    g_probe.chained = g_probe.sequence;
    ++g_probe.stats.complete_chains;
  }
}

void fmv_probe_get_stats(FmvProbeStats* out) {
  if (out) *out = g_probe.stats;
}

void fmv_probe_report() {
  if (!g_probe.stats.enabled) return;
  const FmvProbeStats& s = g_probe.stats;
  tarn_log_info(
      "movie probe: '%s': %lu decoded, %lu padded check(s) / %lu mismatched row(s), %lu upload candidate(s) "
      "/ %lu exact / %lu mismatched row(s), %lu complete frame chain(s)\n",
      g_probe.name.c_str(), static_cast<unsigned long>(s.decoded), static_cast<unsigned long>(s.padded_checks),
      static_cast<unsigned long>(s.padded_mismatched_rows), static_cast<unsigned long>(s.upload_candidates),
      static_cast<unsigned long>(s.exact_uploads), static_cast<unsigned long>(s.upload_mismatched_rows),
      static_cast<unsigned long>(s.complete_chains));
}

void fmv_probe_end() {
  fmv_probe_report();
  // Clears the counts too, so statistics must be fetched before this call.
  g_probe = Probe{};
}

}  // namespace tarn::media
