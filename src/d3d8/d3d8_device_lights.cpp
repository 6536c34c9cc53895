// SetMaterial, SetLight and LightEnable: the material and the 256 light
// slots of the mirror, with a census of SetLight calls (per slot and per
// call site, black lights, what follows the guest's record) for the exit
// report, and the traces the environment switches on.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "d3d8_device_internal.hpp"
#include "d3d8_internal.hpp"
#include "tarn/config.h"
#include "tarn/log.h"
#include "tarn/native/boundary_diag.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/modules.h"

namespace tarn::d3d8 {

namespace {

using detail::device_record;

// Distinct call sites the census can hold; calls from further sites only raise over_sites.
constexpr int kSites = 16;
// Shared by SetLight and LightEnable, so a guest that keeps asking for bad indices cannot flood
// the log; the refusals are still counted after that.
constexpr int kRefusalLines = 8;
constexpr int kAddressLines = 24;

// last holds the red, green and blue of the latest accepted diffuse. It means something only when
// calls is not 0.
struct SlotCensus {
  std::uint64_t calls, black;
  float last[3];
  std::uint32_t type;
};
// ret is the guest return address of the SetLight call and serves as the key in the site table.
struct Site {
  std::uint32_t ret;
  std::uint64_t calls, black;
};
// Static storage starts all of this at zero, and nothing here clears it, so the counts cover the
// whole run. calls takes in only SetLight calls that passed the pointer and index checks, while
// enables also includes refused LightEnable calls.
struct Census {
  SlotCensus slot[kD3D8Lights];
  Site sites[kSites];
  int site_count;
  std::uint64_t over_sites;
  std::uint64_t calls, black, enables, refused, highest_refused;
  std::uint64_t transformed, untransformed, no_tail;
  int refusal_lines, address_lines;
  long material_dumps, raw_dumps;
} g;

// Makes a 64-bit count match %lu on platforms where unsigned long has another width.
unsigned long ul(std::uint64_t v) { return static_cast<unsigned long>(v); }
// This is the live state that the draw methods hand to d3d8_build_draw, so a write through it
// affects the next draw.
D3D8State& mirror() { return device_record().state; }

// Each switch is read once, at its first use.
long count_switch(tarn::config::ConfigOverride which) { return detail::override_number(which, 0); }
// The limit is compared with a running count, so 0 or less prints nothing.
long material_dump_limit() {
  static long n = count_switch(tarn::config::TARN_MATERIAL_DUMP);
  return n;
}
long light_raw_limit() {
  static long n = count_switch(tarn::config::TARN_LIGHT_RAW);
  return n;
}
bool light_addr_on() {
  static bool on = count_switch(tarn::config::TARN_LIGHT_ADDR) != 0;
  return on;
}

// Alpha is ignored, and the test is exact: a red of 0.0001 is not black.
bool black(const D3D8Color& c) { return c.r == 0 && c.g == 0 && c.b == 0; }

// Sets the guest's return value itself, so the caller must return at once and touch neither the
// census slot nor the mirror. The highest index is kept even after the log lines run out.
std::uint32_t refuse_index(VexmCpu* cpu, const char* method, std::uint32_t index) {
  ++g.refused;
  if (index > g.highest_refused) g.highest_refused = index;
  if (g.refusal_lines < kRefusalLines) {
    ++g.refusal_lines;
    tarn_log_error("d3d8: %s(%u) -- this device holds %d light(s) and the engine asked for index %u. REFUSED; that "
                   "light will not reach any draw.\n",
                   method, index, static_cast<int>(kD3D8Lights), index);
  }
  d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  return 0;
}

void raw_dump(std::uint32_t index, const D3D8Light& l) {
  if (g.raw_dumps >= light_raw_limit()) return;
  ++g.raw_dumps;
  char text[1024];
  int n = std::snprintf(text, sizeof text, "d3d8 SetLight[%u] raw %ld/%ld: type=%u then floats:", index, g.raw_dumps,
                        light_raw_limit(), l.type);
  // The light is a 4-byte type followed by 25 floats, 104 bytes in all; the copy skips the type,
  // which the heading already prints.
  float words[25];
  std::memcpy(words, reinterpret_cast<const char*>(&l) + 4, sizeof words);
  // snprintf returns the length it wanted, not what it wrote, so n can pass the end of text. The
  // test stops the loop before the remaining size would wrap to a huge value.
  for (int i = 0; i < 25 && n > 0 && static_cast<std::size_t>(n) < sizeof text; ++i) {
    bool wrap = i == 1 || i == 9 || i == 17 || i == 25;
    n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "%s[%d]%.4g", wrap ? "\n    " : " ", i,
                       static_cast<double>(words[i]));
  }
  tarn_log_error("%s\n", text);
}

void note_site(std::uint32_t ret, bool is_black) {
  for (int i = 0; i < g.site_count; ++i) {
    if (g.sites[i].ret == ret) {
      ++g.sites[i].calls;
      g.sites[i].black += is_black;
      return;
    }
  }
  // Reached only for a new address, so sites already in the table go on counting when it is full.
  // over_sites counts calls, not sites.
  if (g.site_count == kSites) {
    ++g.over_sites;
    return;
  }
  g.sites[g.site_count++] = {ret, 1, is_black ? 1u : 0u};
}

// The three floats after the guest's record: the engine keeps the
// untransformed position there.
void note_tail(std::uint32_t at, const D3D8Light& l) {
  // The tail lies outside the record that SetLight checked, so it needs its own test before it is
  // read.
  if (!guest_memory_is_readable(at + sizeof(D3D8Light), 12)) {
    ++g.no_tail;
    return;
  }
  float tail[3];
  std::memcpy(tail, guest_host_ptr(at + sizeof(D3D8Light)), sizeof tail);
  // Exact comparison: any difference in one coordinate, however small, counts as transformed.
  bool same = tail[0] == l.position.x && tail[1] == l.position.y && tail[2] == l.position.z;
  ++(same ? g.untransformed : g.transformed);
}

// Writes text into out and logs nothing itself; snprintf cuts it to size and keeps the terminator.
void log_color(const char* name, const D3D8Color& c, char* out, std::size_t size) {
  std::snprintf(out, size, "%s=%.4f,%.4f,%.4f,%.4f", name, static_cast<double>(c.r), static_cast<double>(c.g),
                static_cast<double>(c.b), static_cast<double>(c.a));
}

}  // namespace

void d3d8_dev_SetMaterial(D3D8Object*, VexmCpu* cpu) {
  const auto* m = static_cast<const D3D8Material*>(
      d3d8_guest_ptr(d3d8_arg(cpu, 0), sizeof(D3D8Material), "material", D3D8Use::reads));
  // A refused pointer leaves the earlier material in place.
  if (!m) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  auto f = [](float v) { return static_cast<double>(v); };
  if (g.material_dumps < material_dump_limit()) {
    ++g.material_dumps;
    tarn_log_error("d3d8 SetMaterial %ld/%ld: diffuse %.3f %.3f %.3f %.3f  ambient %.3f %.3f %.3f  emissive %.3f %.3f "
                   "%.3f  power %.2f\n",
                   g.material_dumps, material_dump_limit(), f(m->diffuse.r), f(m->diffuse.g), f(m->diffuse.b),
                   f(m->diffuse.a), f(m->ambient.r), f(m->ambient.g), f(m->ambient.b), f(m->emissive.r),
                   f(m->emissive.g), f(m->emissive.b), f(m->power));
  }
  if (d3d8_lightlog_on()) {
    char d[64], a[64], e[64], s[64];
    log_color("diffuse", m->diffuse, d, sizeof d);
    log_color("ambient", m->ambient, a, sizeof a);
    log_color("emissive", m->emissive, e, sizeof e);
    log_color("specular", m->specular, s, sizeof s);
    d3d8_lightlog("SETMATERIAL", "%s %s %s %s power=%.2f", d, a, e, s, f(m->power));
  }
  // The mirror takes a copy, so the guest may reuse its memory after the call.
  std::memcpy(&mirror().material, m, sizeof(D3D8Material));
  mirror().material_set = 1;
  d3d8_ret(cpu, D3D8_OK);
}

void d3d8_dev_SetLight(D3D8Object*, VexmCpu* cpu) {
  std::uint32_t index = d3d8_arg(cpu, 0), at = d3d8_arg(cpu, 1);
  if (!at) {
    d3d8_lightlog("SETLIGHT", "idx=%lu NULL-POINTER", ul(index));
    // The index is tested first here, so a null pointer with a bad index is counted as a refused
    // index.
    if (index >= kD3D8Lights) return static_cast<void>(refuse_index(cpu, "SetLight", index));
    d3d8_guest_ptr(at, sizeof(D3D8Light), "light", D3D8Use::reads);
    return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  }
  const auto* p = static_cast<const D3D8Light*>(d3d8_guest_ptr(at, sizeof(D3D8Light), "light", D3D8Use::reads));
  if (!p) return d3d8_ret(cpu, D3D8_ERR_INVALIDCALL);
  D3D8Light l;
  // The traces, the census and the mirror all work from this one copy, so they agree on the
  // values.
  std::memcpy(&l, p, sizeof l);
  auto f = [](float v) { return static_cast<double>(v); };
  if (d3d8_lightlog_on()) {
    char d[64], s[64], a[64];
    log_color("diffuse", l.diffuse, d, sizeof d);
    log_color("specular", l.specular, s, sizeof s);
    log_color("ambient", l.ambient, a, sizeof a);
    d3d8_lightlog("SETLIGHT",
                  "idx=%lu type=%u %s %s %s pos=%.2f,%.2f,%.2f dir=%.3f,%.3f,%.3f range=%.2f falloff=%.2f "
                  "atten=%.6f,%.6f,%.8f theta=%.3f phi=%.3f",
                  ul(index), l.type, d, s, a, f(l.position.x), f(l.position.y), f(l.position.z), f(l.direction.x),
                  f(l.direction.y), f(l.direction.z), f(l.range), f(l.falloff), f(l.attenuation0), f(l.attenuation1),
                  f(l.attenuation2), f(l.theta), f(l.phi));
  }
  // This comes after the trace, so refused calls still show there, and before any use of index on
  // the slot arrays, which it would overrun. With 256 slots, 255 passes and 256 is refused.
  if (index >= kD3D8Lights) return static_cast<void>(refuse_index(cpu, "SetLight", index));
  raw_dump(index, l);
  bool is_black = black(l.diffuse);
  ++g.calls;
  g.black += is_black;
  // On entry the top of the guest stack holds the return address, which identifies the caller.
  note_site(guest_read32(cpu->gpr[VEXM_ESP]), is_black);
  note_tail(at, l);
  SlotCensus& slot = g.slot[index];
  ++slot.calls;
  slot.black += is_black;
  slot.last[0] = l.diffuse.r;
  slot.last[1] = l.diffuse.g;
  slot.last[2] = l.diffuse.b;
  slot.type = l.type;
  if (light_addr_on() && g.address_lines < kAddressLines) {
    ++g.address_lines;
    tarn_log_error("[LIGHT ADDR] index %u at guest 0x%08x, type %u, diffuse %.4f %.4f %.4f\n", index, at, l.type,
                   f(l.diffuse.r), f(l.diffuse.g), f(l.diffuse.b));
  }
  mirror().light[index] = l;
  // Storing a light does not switch it on; that is LightEnable's part.
  mirror().light_set[index] = 1;
  d3d8_ret(cpu, D3D8_OK);
}

void d3d8_dev_LightEnable(D3D8Object*, VexmCpu* cpu) {
  std::uint32_t index = d3d8_arg(cpu, 0), enable = d3d8_arg(cpu, 1);
  d3d8_lightlog("LIGHTENABLE", "idx=%lu on=%d", ul(index), enable ? 1 : 0);
  ++g.enables;
  if (index >= kD3D8Lights) return static_cast<void>(refuse_index(cpu, "LightEnable", index));
  // Any nonzero value from the guest is stored as 1.
  mirror().light_on[index] = enable ? 1 : 0;
  d3d8_ret(cpu, D3D8_OK);
}

int d3d8_last_setlight_diffuse(std::uint32_t index, float rgb[3]) {
  // The range test must come first to guard the slot lookup. On 0 the caller's rgb is left as it
  // was.
  if (index >= kD3D8Lights || !g.slot[index].calls) return 0;
  std::memcpy(rgb, g.slot[index].last, 3 * sizeof(float));
  return 1;
}

void d3d8_setlight_report() {
  // The note about a full table depends on over_sites, so exactly 16 sites do not trigger it.
  tarn_log_info("  d3d8 SetLight: %lu call(s), %lu of them with a BLACK diffuse, from %d distinct call site(s)%s\n",
                ul(g.calls), ul(g.black), g.site_count,
                g.over_sites ? " (the site table is FULL -- some are not listed)" : "");
  tarn_log_info("         %lu of %lu SetLight/LightEnable call(s) named an index this device cannot hold (capacity %d, "
                "highest asked for %lu)\n",
                ul(g.refused), ul(g.enables + g.calls), static_cast<int>(kD3D8Lights), ul(g.highest_refused));
  if (!g.calls) {
    tarn_log_info("         SetLight was never called, so this run says nothing about where light colour comes from.\n");
    return;
  }
  // note_tail raises exactly one of these three counters for each accepted call, so they add up to
  // g.calls.
  tarn_log_info("         the engine transforms a light POSITION by the top of its own matrix stack before handing it "
                "over (libOZGfx 0x1003d5e0) and keeps the untransformed vector beside it:\n         %lu call(s) arrived "
                "TRANSFORMED, %lu arrived with the two equal (the transform was a no-op), %lu had no readable record "
                "tail.\n",
                ul(g.transformed), ul(g.untransformed), ul(g.no_tail));
  for (std::uint32_t i = 0; i < kD3D8Lights; ++i) {
    const SlotCensus& s = g.slot[i];
    if (!s.calls) continue;
    bool last_black = s.last[0] == 0 && s.last[1] == 0 && s.last[2] == 0;
    tarn_log_info("         light[%d] %lu call(s), %lu black; LAST was type %u diffuse %.3f %.3f %.3f%s\n",
                  static_cast<int>(i), ul(s.calls), ul(s.black), s.type, static_cast<double>(s.last[0]),
                  static_cast<double>(s.last[1]), static_cast<double>(s.last[2]), last_black ? "   <- BLACK" : "");
  }
  for (int i = 0; i < g.site_count; ++i) {
    const Site& s = g.sites[i];
    char where[192];
    // Each branch ends its text with a newline, because the line logged below has none of its own.
    if (const char* name = x86_native_name_at(s.ret)) {
      std::snprintf(where, sizeof where, "  -- %s\n", name);
    } else if (X86Module* m = x86_module_for(s.ret)) {
      // Moves the address from where the module is loaded to its preferred base, so it can be
      // looked up in the module's own layout. Loaded at 0x20000000 with a preferred base of
      // 0x10000000, 0x20001234 is shown as 0x10001234.
      std::uint32_t base = m->base ? *m->base : m->preferred;
      std::snprintf(where, sizeof where, "  -- inside %s at guest 0x%08x, not at a named body\n", m->name,
                    s.ret - base + m->preferred);
    } else {
      std::snprintf(where, sizeof where, "  -- in NO module; the return address is not trustworthy\n");
    }
    tarn_log_info("         0x%08x  %lu call(s), %lu black%s", s.ret, ul(s.calls), ul(s.black), where);
  }
}

}  // namespace tarn::d3d8
