// The selector probe's draw half: before translation the evidence of every
// draw, a candidate line for each draw of the chosen class; after it the
// result line. The file is line-buffered and written in place, to be read
// while the run goes on.
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "d3d8_selector_probe_internal.hpp"
#include "tarn/config.h"
#include "tarn/d3d8/d3d8_selector_probe.h"
#include "tarn/log.h"
#include "tarn/native/guest_memory.h"

namespace tarn::d3d8 {

namespace {

// Writes the draws of one chosen class to a file as one JSON object per line. The first request
// opens the file, reads the target class from the configuration and writes a meta line. From then
// on each request numbers its draw within the frame, and a matching draw gets a candidate line and
// a filled ticket. The caller hands that ticket to d3d8_selector_probe_result after the draw, and
// its frame and order tie the result line to the candidate. All of it shares g_probe, which has no
// lock, so calls must come from one thread.
constexpr std::uint32_t kSamples = 12;

// opened is kept apart from file so that a failed attempt is remembered too. Either width and
// height or primitives describe the target; in the meta line the pair or count not chosen reads 0.
struct ProbeFile {
  bool opened = false;
  std::FILE* file = nullptr;
  bool untextured = false;
  std::uint32_t width = 0, height = 0, primitives = 0;
  std::uint64_t last_frame = 0, order = 0;
  bool any_frame = false;
};

ProbeFile g_probe;

// The render and stage-0 states of a candidate, with the value each takes
// when the guest never set it.
#define TARN_SELECTOR_RENDER_STATES(X) \
  X(zenable, 7, 1) X(zwrite, 14, 1) X(zfunc, 23, 4) X(zbias, 47, 0) X(blend_enable, 27, 0) X(src_blend, 19, 2) \
  X(dst_blend, 20, 1) X(alpha_test, 15, 0) X(alpha_ref, 24, 0) X(alpha_func, 25, 8) X(cull, 22, 3)
// MINFILTER never set reads 1, the filter the draw then used.
#define TARN_SELECTOR_STAGE_STATES(X) \
  X(color_op, 1, 4) X(color_arg1, 2, 2) X(color_arg2, 3, 1) X(alpha_op, 4, 4) X(alpha_arg1, 5, 2) \
  X(alpha_arg2, 6, 1) X(texcoord_index, 11, 0) X(texture_transform, 24, 0) X(address_u, 13, 1) \
  X(address_v, 14, 1) X(mag_filter, 16, 2) X(min_filter, 17, 1) X(mip_filter, 18, 0)

// index is the slot in the state's render or stage array, and fallback is printed when that slot
// was never set.
struct StateKey {
  const char* name;
  std::uint32_t index, fallback;
};
// The name is both stringised for the JSON key and listed with its numbers, so adding an X entry
// is enough to print one more state.
#define TARN_SELECTOR_KEY(name, index, fallback) {#name, index, fallback},
constexpr StateKey kRenderKeys[] = {TARN_SELECTOR_RENDER_STATES(TARN_SELECTOR_KEY)};
constexpr StateKey kStageKeys[] = {TARN_SELECTOR_STAGE_STATES(TARN_SELECTOR_KEY)};
#undef TARN_SELECTOR_KEY

const char* tf(std::uint32_t v) { return v ? "true" : "false"; }

// "%.9g", or null where JSON has no number for the value.
void number(std::FILE* f, double v) {
  // JSON has no NaN or infinity, and printing one would make the whole line unparsable. Nine
  // significant digits are enough to bring back the same float.
  if (std::isfinite(v)) {
    std::fprintf(f, "%.9g", v);
  } else {
    std::fputs("null", f);
  }
}

// Writes its own leading comma, so it may only follow an earlier member of the same object.
// Addresses go out as eight-digit hex strings.
void address(std::FILE* f, const char* key, std::uint32_t v) { std::fprintf(f, ",\"%s\":\"%08x\"", key, v); }

// 1 when the text from p is a positive decimal number that fits 32 bits,
// ending at end (or at the string's end when end is null).
int positive_u32(const char* p, const char* end, std::uint32_t* out) {
  if (!end) end = p + std::strlen(p);
  // Empty text is refused here, which covers a missing side such as "128x" or "x32".
  if (p == end) return 0;
  std::uint64_t v = 0;
  for (; p < end; ++p) {
    if (*p < '0' || *p > '9') return 0;
    v = v * 10 + static_cast<std::uint32_t>(*p - '0');
    // Tested after every digit, so v is below 2^32 before each multiplication and the 64-bit sum
    // cannot wrap, however long the text is.
    if (v > 0xFFFFFFFFu) return 0;
  }
  *out = static_cast<std::uint32_t>(v);
  // Zero is stored in *out but still answers 0, so callers must go by the return value.
  return v > 0;
}

// Does the opening work on the first call only; later calls just report whether a file is there.
// False means that nothing is to be recorded.
bool open_once() {
  ProbeFile& p = g_probe;
  if (p.opened) return p.file != nullptr;
  // Set before anything can fail, so a bad target or path logs its error once and not at every
  // draw.
  p.opened = true;
  const char* path = tarn::config::config_override_get(tarn::config::TARN_SELECTOR_PROBE);
  if (!path || !*path) return false;
  const char* target = tarn::config::config_override_get(tarn::config::TARN_SELECTOR_TEXTURE);
  constexpr char kUntextured[] = "untextured:";
  bool valid = false;
  // sizeof counts the terminating zero, hence the - 1: the prefix is 11 characters, and
  // "untextured:24" leaves "24" to be parsed as the primitive count.
  if (target && std::strncmp(target, kUntextured, sizeof kUntextured - 1) == 0) {
    p.untextured = true;
    valid = positive_u32(target + sizeof kUntextured - 1, nullptr, &p.primitives);
  } else if (target) {
    valid = d3d8_selector_texture_target_parse(target, &p.width, &p.height);
  }
  // The target is checked before fopen, so a bad one does not truncate an existing file at that
  // path.
  if (!valid) {
    tarn_log_error("selector probe: TARN_SELECTOR_PROBE is armed, but TARN_SELECTOR_TEXTURE must be an exact positive "
                   "WxH dimension such as 128x32 or untextured:N, where N is an exact primitive count; refusing to "
                   "guess a draw class.\n");
    return false;
  }
  p.file = std::fopen(path, "w");
  if (!p.file) {
    tarn_log_error("selector probe: cannot open TARN_SELECTOR_PROBE '%s'; no evidence will be recorded.\n", path);
    return false;
  }
  // setvbuf has to come before any other operation on the stream, so it stands ahead of the meta
  // line.
  std::setvbuf(p.file, nullptr, _IOLBF, 0);
  std::fprintf(p.file,
               "{\"event\":\"meta\",\"version\":13,\"target\":\"%s\",\"texture_width\":%u,\"texture_height\":%u,"
               "\"target_primitive_count\":%u,\"identity_claim\":false,\"fingerprint_algorithm\":\"fnv1a64-v1\","
               "\"fingerprint_scope\":\"2d-level0-after-successful-upload\"}\n",
               p.untextured ? "untextured-primitive-count" : "texture-dimensions", p.width, p.height, p.primitives);
  return true;
}

// An untextured target needs both no stage-0 texture and the exact primitive count. A texture
// target looks at the dimensions alone, so different textures of equal size all match.
bool matches(const D3D8SelectorDrawEvidence* ev) {
  const ProbeFile& p = g_probe;
  if (p.untextured) return d3d8_selector_request_is_untextured(ev) && ev->request.primitive_count == p.primitives;
  return d3d8_selector_request_matches(ev, p.width, p.height) != 0;
}

// Prints one link as a complete object. The first member is written without a comma, and address
// and print_matrix bring theirs. Parts that were not found are still printed, with their found
// flag false, so every link has the same keys.
void print_chain_link(std::FILE* f, const D3D8SelectorChainLink& l) {
  std::fprintf(f, "{\"output\":\"%08x\"", l.output);
  address(f, "caller", l.caller);
  address(f, "left", l.left);
  address(f, "right", l.right);
  std::fprintf(f, ",\"inputs_readable\":%s,\"left_copy_found\":%s", tf(l.inputs_readable), tf(l.left_copy_found));
  address(f, "left_copy_caller", l.left_copy_caller);
  address(f, "left_copy_source", l.left_copy_source);
  std::fprintf(f, ",\"left_copy_source_readable\":%s,\"left_transform_set_found\":%s",
               tf(l.left_copy_source_readable), tf(l.left_transform_set_found));
  address(f, "left_transform_set_caller", l.left_transform_set_caller);
  address(f, "left_transform_set_source", l.left_transform_set_source);
  std::fprintf(f, ",\"title_builder_found\":%s", tf(l.title_builder_found));
  address(f, "title_builder_caller", l.title_builder.caller);
  address(f, "title_builder_this", l.title_builder.self);
  address(f, "title_builder_translation", l.title_builder.translation);
  address(f, "title_builder_rotation", l.title_builder.rotation);
  // The scale goes through number rather than a plain format, because the floats come from guest
  // arguments and may not be finite.
  std::fputs(",\"title_builder_scale\":[", f);
  for (int i = 0; i < 3; ++i) {
    if (i) std::fputc(',', f);
    number(f, l.title_builder.scale[i]);
  }
  std::fputc(']', f);
  print_matrix(f, "left_value", l.left_value);
  print_matrix(f, "right_value", l.right_value);
  print_matrix(f, "left_copy_source_value", l.left_copy_source_value);
  std::fputc('}', f);
}

// Needs a non-null state; write_candidate checks that before calling.
void print_states(std::FILE* f, const D3D8State* s) {
  auto matrix_of = [&](const char* name, std::uint32_t which) {
    static constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // A transform that was never set prints as the identity instead of whatever the state holds
    // for it.
    print_matrix(f, name, s->transform_set[which] ? s->transform[which].m : kIdentity);
  };
  matrix_of("world", kD3D8TransformWorld);
  matrix_of("view", kD3D8TransformView);
  matrix_of("projection", kD3D8TransformProjection);
  for (const StateKey& k : kRenderKeys) {
    // Only the set flag decides: a state explicitly set to 0 prints 0, not its fallback.
    const D3D8StateEntry& e = s->render[k.index];
    std::fprintf(f, ",\"%s\":%u", k.name, e.set ? e.value : k.fallback);
  }
  for (const StateKey& k : kStageKeys) {
    const D3D8StateEntry& e = s->stage[0][k.index];
    std::fprintf(f, ",\"%s\":%u", k.name, e.set ? e.value : k.fallback);
  }
}

// Prints the leading positions as the vertex buffer holds them, before any transform, so they can
// be compared between draws.
void print_samples(std::FILE* f, const D3D8SelectorDrawEvidence* ev) {
  std::fputs(",\"position_samples\":[", f);
  // A draw of 36 elements prints 12 samples and reports positions_truncated true; one of exactly
  // 12 reports false.
  std::uint64_t n = ev->elements < kSamples ? ev->elements : kSamples;
  std::uint32_t floats = ev->draw.pretransformed ? 4 : 3;
  for (std::uint64_t e = 0; e < n; ++e) {
    if (e) std::fputc(',', f);
    const std::uint8_t* at = detail::selector_element_position(ev, e);
    // An unreachable element keeps its place as null, so a sample's position in the array is still
    // its element number.
    if (!at) {
      std::fputs("null", f);
      continue;
    }
    std::fputc('[', f);
    for (std::uint32_t i = 0; i < floats; ++i) {
      std::uint32_t bits;
      // The raw bits are printed, which keeps NaNs, signed zeros and the last digit exact. memcpy
      // is used because the guest address need not be aligned.
      std::memcpy(&bits, at + 4 * i, 4);
      std::fprintf(f, "%s\"%08x\"", i ? "," : "", bits);
    }
    std::fputc(']', f);
  }
  std::fprintf(f, "],\"positions_truncated\":%s", tf(ev->elements > kSamples));
}

// Writes the whole candidate as one line. The opening printf supplies the brace and the first
// members, and every later piece begins with a comma, so pieces can be reordered only behind it.
void write_candidate(const D3D8SelectorDrawEvidence* ev, const D3D8SelectorProbeTicket* t) {
  std::FILE* f = g_probe.file;
  const D3D8DrawRequest& r = ev->request;
  const D3D8TextureProvenance& tp = r.texture0_provenance;
  const D3D8SelectorWorldEvidence& w = ev->world;
  D3D8SelectorBounds b;
  // The return value is not needed, as b.valid carries the same answer and the counters are
  // printed in either case.
  d3d8_selector_transformed_bounds(ev, &b);
  std::fprintf(f, "{\"event\":\"candidate\",\"frame\":%" PRIu64 ",\"order\":%" PRIu64, t->frame, t->order);
  address(f, "texture_guest", r.texture0_guest);
  std::fprintf(f,
               ",\"texture_resolved\":%s,\"texture_width\":%u,\"texture_height\":%u,\"texture_format\":%u,"
               "\"texture_levels\":%u,\"texture_faces\":%u,\"fingerprint_available\":%s",
               tf(r.texture0), tp.width, tp.height, tp.format, tp.levels, tp.faces, tf(tp.hashed));
  // The hash is a string because many JSON readers hold numbers as doubles, which are exact only
  // up to 2^53.
  if (tp.hashed) {
    std::fprintf(f, ",\"fingerprint\":\"%016" PRIx64 "\"", tp.hash);
  } else {
    std::fputs(",\"fingerprint\":null", f);
  }
  std::fprintf(f,
               ",\"fingerprint_revision\":%" PRIu64 ",\"primitive\":%u,\"primitive_count\":%u,\"elements\":%" PRIu64
               ",\"indexed\":%s",
               tp.level0_uploads, r.primitive_type, r.primitive_count, ev->elements, tf(r.index_buffer));
  address(f, "fvf", ev->state ? ev->state->vertex_shader : 0);
  std::fprintf(f, ",\"layout_valid\":%s,\"vertex_stride\":%u,\"position_offset\":%u,\"pretransformed\":%s",
               tf(ev->layout_valid), ev->draw.stride, ev->position_offset, tf(ev->draw.pretransformed));
  address(f, "world_matrix_source", w.source);
  address(f, "world_matrix_guest", w.matrix);
  std::fprintf(f, ",\"world_matrix_set_found\":%s", tf(w.set_found));
  address(f, "world_matrix_set_caller", w.set_caller);
  address(f, "world_matrix_set_source", w.set_source);
  std::fprintf(f, ",\"world_matrix_multiply_found\":%s", tf(w.multiply_found));
  address(f, "world_matrix_multiply_caller", w.multiply_caller);
  address(f, "world_matrix_multiply_left", w.multiply_left);
  address(f, "world_matrix_multiply_right", w.multiply_right);
  std::fprintf(f, ",\"world_matrix_multiply_inputs_readable\":%s,\"vertex_bytes\":%u,\"index_bytes\":%u",
               tf(w.inputs_readable), r.vertex_bytes, r.index_bytes);
  std::fprintf(f, ",\"bounds_valid\":%s", tf(b.valid));
  const char* names[6] = {"min_x", "min_y", "min_z", "max_x", "max_y", "max_z"};
  const float values[6] = {b.min_x, b.min_y, b.min_z, b.max_x, b.max_y, b.max_z};
  for (int i = 0; i < 6; ++i) {
    std::fprintf(f, ",\"%s\":", names[i]);
    // Without a usable vertex all six print as 0, so a reader must look at bounds_valid first.
    number(f, b.valid ? values[i] : 0.0);
  }
  std::fprintf(f,
               ",\"elements_requested\":%u,\"elements_used\":%u,\"behind\":%u,\"out_of_range\":%u,"
               "\"unavailable\":%u",
               b.elements_requested, b.elements_used, b.behind, b.out_of_range, b.unavailable);
  print_samples(f, ev);
  print_matrix(f, "mvp", ev->draw.mvp);
  print_matrix(f, "world_matrix_multiply_left_value", w.left_value);
  print_matrix(f, "world_matrix_multiply_right_value", w.right_value);
  d3d8_selector_probe_print_multiply_chain(f, ev);
  // Without a state the transform and state keys are absent from the line altogether.
  if (ev->state) print_states(f, ev->state);
  std::fputs("}\n", f);
}

}  // namespace

// Sixteen floats in memory order as one member with a leading comma; it cannot be the first member
// of an object.
void print_matrix(std::FILE* f, const char* name, const float m[16]) {
  std::fprintf(f, ",\"%s\":[", name);
  for (int i = 0; i < 16; ++i) {
    if (i) std::fputc(',', f);
    number(f, m[i]);
  }
  std::fputc(']', f);
}

void d3d8_selector_probe_print_multiply_chain(std::FILE* f, const D3D8SelectorDrawEvidence* ev) {
  std::fputs(",\"world_matrix_multiply_chain\":[", f);
  // The second test keeps the index inside the chain array even if links held a larger number.
  for (std::uint32_t i = 0; i < ev->world.links && i < kSelectorChainLinks; ++i) {
    if (i) std::fputc(',', f);
    print_chain_link(f, ev->world.chain[i]);
  }
  std::fprintf(f, "],\"world_matrix_multiply_chain_truncated\":%s", tf(ev->world.truncated));
}

int d3d8_selector_texture_target_parse(const char* text, std::uint32_t* width, std::uint32_t* height) {
  if (!text) return 0;
  // Splits at the first x, so "128x32x1" fails: the rest, "32x1", is not all digits.
  const char* x = std::strchr(text, 'x');
  // Width is written before height is parsed, so a failed parse can leave *width changed.
  return x && positive_u32(text, x, width) && positive_u32(x + 1, nullptr, height);
}

int d3d8_selector_request_matches(const D3D8SelectorDrawEvidence* ev, std::uint32_t width, std::uint32_t height) {
  const D3D8DrawRequest& r = ev->request;
  // The provenance must be valid as well: a bound address without it has no dimensions to compare.
  return r.texture0_guest && r.texture0_provenance.valid && r.texture0_provenance.width == width &&
         r.texture0_provenance.height == height;
}

int d3d8_selector_request_is_untextured(const D3D8SelectorDrawEvidence* ev) {
  return ev->request.texture0_guest == 0;
}

// Leaves the ticket zeroed unless the draw matches, which is what makes the later result call skip
// it. A null ev is accepted, a null ticket is not.
void d3d8_selector_probe_request(const D3D8SelectorDrawEvidence* ev, D3D8SelectorProbeTicket* ticket) {
  *ticket = {};
  if (!ev || !open_once()) return;
  ProbeFile& p = g_probe;
  if (!p.any_frame || ev->frame != p.last_frame) {
    p.any_frame = true;
    p.last_frame = ev->frame;
    p.order = 0;
  }
  // Counted before the match test, so order is the draw's place among all draws of the frame, from
  // 1. If only the third draw matches, its order is 3.
  ++p.order;
  if (!matches(ev)) return;
  *ticket = {1, ev->frame, p.order};
  write_candidate(ev, ticket);
}

// Pairs with the request that filled the ticket; for an unmatched draw it writes nothing, so it
// can be called after every draw.
void d3d8_selector_probe_result(const D3D8SelectorProbeTicket* ticket, int result) {
  // The file is tested too, since a reset between request and result closes it.
  if (!ticket->matched || !g_probe.file) return;
  std::fprintf(g_probe.file, "{\"event\":\"result\",\"frame\":%" PRIu64 ",\"order\":%" PRIu64 ",\"accepted\":%s}\n",
               ticket->frame, ticket->order, tf(static_cast<std::uint32_t>(result)));
}

void d3d8_selector_probe_build_request(const D3D8State* state, const D3D8DrawRequest* request, std::uint64_t frame,
                                       D3D8SelectorProbeTicket* ticket) {
  *ticket = {};
  // Leaves before gathering any evidence, so a run without the probe pays only for this test.
  if (!d3d8_selector_probe_enabled() || !request) return;
  // Static: a GpuDraw is large and the probe runs on the guest thread only.
  static D3D8SelectorDrawEvidence ev;
  // The build clears the static record first, so nothing from the previous draw carries over.
  detail::selector_evidence_build(state, request, frame, &ev);
  d3d8_selector_probe_request(&ev, ticket);
}

}  // namespace tarn::d3d8

namespace tarn::d3d8::detail {

// Closes the file and forgets the target and the frame count. The next request goes through
// open_once again, and its "w" mode empties whatever is at the path.
void selector_probe_reset() {
  if (g_probe.file) std::fclose(g_probe.file);
  g_probe = ProbeFile{};
}

}  // namespace tarn::d3d8::detail
