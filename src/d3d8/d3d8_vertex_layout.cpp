// FVF codes decoded into the offsets a fixed-function draw reads, and the
// census of the FVFs the guest drew with.
#include "tarn/d3d8/d3d8_draw.h"
#include "tarn/log.h"

namespace {

// Position kinds by the FVF's bits 1..3: bytes, pretransformed, report name.
struct PositionKind {
  std::uint32_t bytes;
  std::uint32_t pretransformed;
  const char* name;
};
// Indexed by FVF bits 1..3, so 0x06 selects entry 3. Each blend weight adds four bytes to the 12
// of XYZ, which makes XYZB1 as large as XYZRHW; the pretransformed flag tells the two apart.
constexpr PositionKind kPositions[8] = {
    {0, 0, "NO POSITION"},
    {12, 0, "XYZ"},
    {16, 1, "XYZRHW (pre-transformed)"},
    {16, 0, "XYZB1 (1 blend weight)"},
    {20, 0, "XYZB2 (2 blend weights)"},
    {24, 0, "XYZB3 (3 blend weights)"},
    {28, 0, "XYZB4 (4 blend weights)"},
    {32, 0, "XYZB5 (5 blend weights)"},
};
constexpr std::uint32_t kNormal = 0x10, kPsize = 0x20, kDiffuse = 0x40, kSpecular = 0x80;

constexpr int kCensus = 16;
struct FvfEntry {
  std::uint32_t fvf;
  std::uint64_t draws;
};
FvfEntry g_census[kCensus];
int g_census_count = 0;
// Counts draws, not distinct FVFs: a new code that arrives once all 16 entries are taken is added
// here and its value is not kept.
std::uint64_t g_census_dropped = 0;

const PositionKind& position_of(std::uint32_t fvf) { return kPositions[(fvf & 0x0E) >> 1]; }

}  // namespace

// Walks the vertex in FVF order, so each offset is the size summed so far. For 0x142, XYZ takes 12
// bytes, diffuse lands at 12, one coordinate set at 16, and the stride is 24. A code without a
// position returns 0; absent elements keep offset -1.
int d3d8_fvf_layout(std::uint32_t fvf, D3D8VertexLayout* out) {
  const PositionKind& p = position_of(fvf);
  *out = {0, p.pretransformed, -1, -1, -1, -1, 0};
  if (!p.bytes) return 0;
  std::uint32_t size = p.bytes;
  auto take = [&size](std::int32_t& offset, std::uint32_t bytes) {
    offset = static_cast<std::int32_t>(size);
    size += bytes;
  };
  if (fvf & kNormal) take(out->normal_offset, 12);
  // Point size gets no offset, yet its four bytes must be counted or the colours and coordinates
  // behind it would be placed too early.
  if (fvf & kPsize) size += 4;
  if (fvf & kDiffuse) take(out->diffuse_offset, 4);
  if (fvf & kSpecular) take(out->specular_offset, 4);
  // Every coordinate set is taken as two floats; the per-set size bits in
  // the upper half are not consulted.
  if (std::uint32_t sets = (fvf >> 8) & 0xF) take(out->uv_offset, 8 * sets);
  out->stride = size;
  return 1;
}

void d3d8_fvf_note(std::uint32_t fvf) {
  for (int i = 0; i < g_census_count; ++i) {
    if (g_census[i].fvf == fvf) {
      ++g_census[i].draws;
      return;
    }
  }
  if (g_census_count == kCensus) {
    ++g_census_dropped;
    return;
  }
  g_census[g_census_count++] = {fvf, 1};
}

namespace tarn::d3d8::detail {

void fvf_report() {
  // Draws that found the table full are part of the total, but their FVFs were not kept, so
  // blended covers tabled entries only.
  std::uint64_t draws = g_census_dropped, blended = 0;
  for (int i = 0; i < g_census_count; ++i) {
    draws += g_census[i].draws;
    std::uint32_t kind = (g_census[i].fvf & 0x0E) >> 1;
    if (kind >= 3) blended += g_census[i].draws;
  }
  tarn_log_info("        vertex formats: %lu fixed-function draw(s), %d distinct FVF(s)%s; %lu of them carry BLEND "
                "WEIGHTS\n",
                static_cast<unsigned long>(draws), g_census_count,
                g_census_dropped ? " (TABLE FULL -- more exist)" : "", static_cast<unsigned long>(blended));
  if (!g_census_count) {
    tarn_log_info("          none -- no fixed-function draw reached this backend, so this says NOTHING about the "
                  "vertex formats.\n");
  }
  for (int i = 0; i < g_census_count; ++i) {
    tarn_log_info("          0x%08x  %-26s x%lu\n", g_census[i].fvf, position_of(g_census[i].fvf).name,
                  static_cast<unsigned long>(g_census[i].draws));
  }
}

}  // namespace tarn::d3d8::detail
