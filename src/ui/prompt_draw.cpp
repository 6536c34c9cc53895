// Controller prompt glyphs in the game's text. The text writer's string
// draw plans a string that carries private code points and arms a cursor;
// the glyph emitter, called once per drawn character, follows it, replaces
// the game's quad of each prompt character by prompt quads keyed to the
// engine vertex range the game writes, and collapses the game's own quad.
// When the engine draws that range, the state update inside the draw hands
// the queued quads to the GPU with the engine's UI transform. A census of
// every string and a probe of the menu token resolver say what reached the
// glyph loop.
#include "tarn/ui/prompt_draw.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "guest_internal.hpp"
#include "tarn/gpu/gpu.h"
#include "tarn/gpu/prompt_atlas.h"
#include "tarn/log.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/modules.h"
#include "tarn/native/overrides.h"
#include "tarn/native/prompt_glyphs.h"
#include "tarn/ui/guest_ui.h"

namespace tarn::native {

namespace {

namespace atlas = tarn::gpu::prompt_atlas;

constexpr char kExe[] = "Brum2.exe", kGfx[] = "libOZGfx.dll";
// Each address serves twice, to register an override at the end and to run the game's own body
// from inside it, so the two uses stay in step through these constants.
constexpr std::uint32_t kStringDrawVa = 0x005EE780, kEmitterVa = 0x005EE400, kTokenResolverVa = 0x004BD720;
constexpr std::uint32_t kNonIndexedDrawVa = 0x100352D0, kContextStateVa = 0x10034E60;
// The text batch's vtable, as an offset from Brum2.exe's base.
constexpr std::uint32_t kTextBatchVtable = 0x29C904;
// The writer's vertex cursor: the index of its current array at +16, the
// arrays' ids from +4, the start vertex the sum of the words at +20 and +32.
constexpr std::uint32_t kWriterIndex = 16, kWriterArrays = 4, kWriterBase = 20, kWriterOffset = 32;
constexpr std::uint32_t kSinkColour = 8;
constexpr std::uint32_t kContextVertexArray = 0x1F0;
constexpr float kCapUnits = 18.0f;  // a cap's height in units of its frame
// Sizes of the fixed report tables. What comes after a table is full is counted or flagged, but
// gets no row.
constexpr unsigned kCensusHashes = 96, kTokenSites = 8, kTokens = 24;
constexpr std::uint32_t kLongestName = 31;

// The key-cap frame pieces' texture rectangles: between the centres of
// their outer pixels across, the whole bottom row of cells down.
constexpr float frame_u(float x) { return x / static_cast<float>(atlas::kWidth); }
// The rows are turned over: the atlas's bottom edge gives the first V, which keycap_quads pairs
// with the top of the cap.
constexpr float kFrameV0 = 1.0f - static_cast<float>(atlas::kKeycapBottom) / atlas::kHeight;
constexpr float kFrameV1 = 1.0f - static_cast<float>(atlas::kKeycapTop) / atlas::kHeight;
struct FrameRect {
  float u0, u1;
};
constexpr FrameRect frame_rect(const atlas::FramePiece& p) {
  return {frame_u(static_cast<float>(p.x0) + 0.5f), frame_u(static_cast<float>(p.x1) - 0.5f)};
}
constexpr FrameRect kFrame[3] = {frame_rect(atlas::kKeycapLeft), frame_rect(atlas::kKeycapMiddle),
                                 frame_rect(atlas::kKeycapRight)};

// Up to max units of a guest UTF-16 string before its 0; an unreadable
// unit ends it. Checks readability a page at a time.
std::uint32_t read_units(std::uint32_t string, std::uint16_t* out, std::uint32_t max) {
  std::uint32_t n = 0;
  while (n < max) {
    const std::uint32_t at = string + 2 * n;
    // Whole units left on this page: an address 6 bytes before its end gives 3. An odd address on
    // the last byte gives 0 and ends the string, as no unit fits.
    const std::uint32_t page_left = (kGuestPageSize - (at & (kGuestPageSize - 1))) / 2;
    if (page_left == 0 || !guest_memory_is_readable(at, 2)) return n;
    // The span never leaves the page just checked, so one check covers all its units.
    const std::uint32_t span = std::min(page_left, max - n);
    const auto* src = static_cast<const std::uint16_t*>(guest_host_ptr(at));
    for (std::uint32_t i = 0; i < span; ++i) {
      std::uint16_t u;
      std::memcpy(&u, src + i, 2);
      // The terminator is neither stored nor counted, so callers must go by the returned length.
      if (u == 0) return n;
      out[n++] = u;
    }
  }
  return n;
}

std::uint32_t fnv1a(const std::uint16_t* units, std::uint32_t n) {
  std::uint32_t h = 0x811C9DC5u;
  // Mixes in whole 16-bit units, not bytes, so the values differ from a bytewise FNV-1a of the
  // same text.
  for (std::uint32_t i = 0; i < n; ++i) h = (h ^ units[i]) * 16777619u;
  // Never returns 0; a sum of 0 becomes 1.
  return h ? h : 1;
}

// --- census ---------------------------------------------------------------------

struct Census {
  // codepoints counts units, while the other three count strings.
  unsigned long strings, with_codepoints, codepoints, other_non_ascii;
  // Only the first known entries are in use.
  std::uint32_t hashes[kCensusHashes];
  unsigned known;
  bool slots_full;
};
Census g_census;

void dump_string(std::uint32_t string, const std::uint16_t* units, std::uint32_t n) {
  std::string hex, text;
  hex.reserve(5 * n);
  text.reserve(n);
  char word[8];
  for (std::uint32_t i = 0; i < n; ++i) {
    std::snprintf(word, sizeof word, " %04x", units[i]);
    hex += word;
    const std::uint16_t u = units[i];
    // Printable ASCII stays itself, a prompt code point shows as '#' and the rest as '?'; the hex
    // beside it keeps the exact units.
    text += u >= 0x20 && u < 0x7F ? static_cast<char>(u) : prompt_codepoint(u) ? '#' : '?';
  }
  tarn_log_info("PROMPT DRAW: string at guest 0x%08x wchars:%s  = \"%s\"", string, hex.c_str(), text.c_str());
}

// Counts each string, repeats and empty ones included, but dumps a text only the first time it is
// seen.
void census(std::uint32_t string, const std::uint16_t* units, std::uint32_t n) {
  ++g_census.strings;
  unsigned long codepoints = 0;
  bool other = false;
  for (std::uint32_t i = 0; i < n; ++i) {
    codepoints += prompt_codepoint(units[i]);
    other |= units[i] >= 0x80 && !prompt_codepoint(units[i]);
  }
  if (codepoints) {
    ++g_census.with_codepoints;
    g_census.codepoints += codepoints;
  }
  g_census.other_non_ascii += other;
  const std::uint32_t h = fnv1a(units, n);
  std::uint32_t* end = g_census.hashes + g_census.known;
  // Strings are told apart by hash alone, so two texts that share one are dumped once.
  if (std::find(g_census.hashes, end, h) != end) return;
  if (g_census.known == kCensusHashes) {
    // Totals go on counting after this; only the dumps stop, and the report says so.
    g_census.slots_full = true;
    return;
  }
  g_census.hashes[g_census.known++] = h;
  dump_string(string, units, n);
}

// --- the glyph loop ------------------------------------------------------------

enum Refusal { kNotPrivate, kColourUnreadable, kQueueShort, kNotTextBatch, kRefusals };

// Links the string draw to the emitter calls made inside it. The string draw fills it and arms it,
// and each emitter call moves it on by one drawn unit.
struct Cursor {
  bool armed;
  std::uint16_t units[kPromptStringUnits];
  std::uint32_t length;  // planned units
  std::uint32_t next;    // the next unit to look at
  std::uint32_t colour;
  // Set between a key cap's opening and closing markers, when the units are its label and not text
  // of their own.
  bool cap_open;
  // The opening marker's corners, kept because the cap can be built only once the closing marker's
  // corners are known.
  float cap_first[4];
  std::uint32_t cap_start;
  // The opening marker's vertex range, under which the whole cap is queued.
  PromptVertexKey cap_key;
  unsigned long calls;  // emitter calls while armed
};
Cursor g_cursor;

struct Loop {
  // produced and predicted cover only the strings that were taken over; super_calls counts them
  // all.
  unsigned long super_calls, intercepted, produced, predicted, desyncs, keycaps;
  unsigned long refused[kRefusals];
  // Limits the desync message to one until the next reset; the counter goes on.
  bool desync_said;
};
Loop g_loop;

struct Plan {
  // emitter_calls covers each drawn unit, the game's own characters too, while quads holds only
  // those the port must queue.
  std::uint32_t emitter_calls, quads;
};

// What the game's emitter will be called for and the quads that replace
// the prompt characters; false when a code point cannot be drawn by us.
bool plan(const std::uint16_t* units, std::uint32_t n, Plan* out) {
  Plan p{};
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint16_t u = units[i];
    // The walk must skip just what advance skips, or the cursor and the emitter drift apart.
    if (!glyph_loop_emits_quad(u)) continue;
    ++p.emitter_calls;
    if (u == atlas::kKeycapOpen) {
      // The run counts both markers, so a cap labelled Esc is 5 units with a label of 5 - 2 = 3.
      // Zero means no usable run and refuses the whole string.
      const std::uint32_t run = keycap_run_length(units, n, i);
      if (!run || !prompt_glyph_cell(atlas::kKeycapOpen) || !prompt_glyph_cell(atlas::kKeycapClose) ||
          !keycap_label_art(units + i + 1, run - 2)) {
        return false;
      }
      // Three frame pieces and the label.
      p.quads += 4;
      // For "A" followed by an Esc cap the calls are 1 for the letter, 1 for the opening marker
      // and 4 for the rest, so 6, with 4 quads.
      p.emitter_calls += run - 1;  // the name and the closing marker are printable
      // Leaves i on the closing marker, and the loop's own step passes it.
      i += run - 1;
    } else if (u == atlas::kKeycapClose) {
      // The case above uses up each matched closing marker, so one met here has no opening.
      return false;
    } else if (prompt_codepoint(u)) {
      if (!prompt_glyph_cell(u)) return false;
      ++p.quads;
    }
  }
  *out = p;
  return p.quads != 0;
}

bool read_word(std::uint32_t addr, std::uint32_t* out) { return guest_memory_try_read(addr, out, 4) != 0; }

// The vertex range the writer at ecx is about to write; aborts when the
// writer cannot say.
PromptVertexKey vertex_key(std::uint32_t ecx) {
  // Must be read before the emitter's body runs, while the cursor still stands at the quad about
  // to be written.
  std::uint32_t writer = 0, index = 0, array = 0, base = 0, offset = 0;
  // Each read needs the one before it: the writer's address, then its index, then the array id
  // that the index selects.
  if (!read_word(ecx, &writer) || !read_word(writer + kWriterIndex, &index) ||
      !read_word(writer + kWriterArrays + 4 * index, &array) || !read_word(writer + kWriterBase, &base) ||
      !read_word(writer + kWriterOffset, &offset)) {
    tarn_log_fatal(
        "PROMPT DRAW: the text writer at ECX %08x has no readable vertex cursor; the batch model is wrong, so no "
        "quad can be placed by the draw that submits it.",
        ecx);
  }
  return {array, base + offset};
}

// The string draw has checked that the queue has room for the whole plan, so running short here
// breaks that rule. Part of the string may be replaced already, which leaves no way back to the
// game's own drawing.
void put(PromptVertexKey key, const PromptQuad* quads, std::uint32_t n) {
  if (!prompt_quads_put(key, quads, n)) {
    tarn_log_fatal(
        "PROMPT DRAW: reserved queue capacity was lost inside one synchronous retail string; atomic interception "
        "cannot continue.");
  }
}

// The next unit the game's emitter is called for, or false past the plan.
bool advance(std::uint32_t* index) {
  while (g_cursor.next < g_cursor.length && !glyph_loop_emits_quad(g_cursor.units[g_cursor.next])) ++g_cursor.next;
  // The emitter was called more often than there are drawn units. The game's quad is then left
  // alone, and the extra call shows up as a desync.
  if (g_cursor.next == g_cursor.length) return false;
  *index = g_cursor.next++;
  return true;
}

// Our quads for the unit at index with the game's corners; false when the
// unit is the game's to draw.
bool intercept(std::uint32_t ecx, std::uint32_t index, const float corners[4]) {
  const std::uint16_t u = g_cursor.units[index];
  if (g_cursor.cap_open) {
    // Label characters inside a cap queue nothing, yet count as taken, so the game's quads for
    // them are collapsed.
    if (u != atlas::kKeycapClose) return true;
    const std::uint32_t start = g_cursor.cap_start + 1;
    // start is the first unit after the opening marker and index is the closing one, so the
    // difference is the label's length.
    const std::uint32_t length = std::min(index - start, kLongestName);
    const tarn_keycap_art* art = keycap_label_art(g_cursor.units + start, length);
    if (!art) tarn_log_fatal("PROMPT DRAW: a keycap run the plan accepted has no label art at draw time; the cursor model is wrong.");
    PromptQuad quads[4];
    keycap_quads(g_cursor.cap_first, corners, art, g_cursor.colour, quads);
    // Uses the opening marker's key, so the four quads go out together with the draw that covers
    // that first range, even if the label's own quads lie in later ones.
    put(g_cursor.cap_key, quads, 4);
    g_cursor.cap_open = false;
    ++g_loop.keycaps;
    return true;
  }
  if (u == atlas::kKeycapOpen) {
    // Taken now, because the writer will have moved on by the time the closing marker arrives.
    g_cursor.cap_key = vertex_key(ecx);
    std::memcpy(g_cursor.cap_first, corners, sizeof g_cursor.cap_first);
    g_cursor.cap_start = index;
    g_cursor.cap_open = true;
    return true;
  }
  // Ordinary text keeps the game's quad.
  if (!prompt_codepoint(u)) return false;
  const TarnPromptCell* cell = prompt_glyph_cell(u);
  if (!cell) return false;
  const PromptQuad quad{corners[0], corners[1], corners[2], corners[3], cell->u0, cell->v0, cell->u1, cell->v1,
                        g_cursor.colour, u, 0, 0};
  put(vertex_key(ecx), &quad, 1);
  return true;
}

// --- the draw boundary ----------------------------------------------------------

struct Draw {
  // readable says whether primitives and start hold this draw's values; they mean nothing without
  // it.
  bool inside, readable;
  std::uint32_t primitives, start;
};
// The state update has no arguments of its own about the draw, so the draw override leaves them
// here.
Draw g_draw;

struct Batch {
  // draws and finalizers count calls, while submitted, no_transform and gpu_refused count quads.
  unsigned long draws, finalizers, nested, carried, submitted, no_transform, gpu_refused, unreadable_args,
      no_vertex_array;
};
Batch g_batch;
// Null means the real GPU path.
int (*g_render)(const PromptQuad*, unsigned, const float[16]) = nullptr;
PromptQuad g_taken[kPromptQuadCapacity];

// --- the token probe -------------------------------------------------------------

struct Count {
  // A token id in one table and a guest return address in the other.
  std::uint32_t key;
  unsigned long calls, composed;
};
struct Tokens {
  // The two past counters hold calls that found their table full.
  unsigned long calls, composed, tokens_past, consumers_past;
  Count tokens[kTokens], sites[kTokenSites];
  unsigned ntokens, nsites;
};
Tokens g_tokens;

// The row of key in the table, a new one while there is room, else null.
Count* row_of(Count* table, unsigned* n, unsigned capacity, std::uint32_t key) {
  for (unsigned i = 0; i < *n; ++i) {
    if (table[i].key == key) return &table[i];
  }
  // Callers must handle null and count the call elsewhere; rows are never replaced, so the
  // earliest keys keep their places.
  if (*n == capacity) return nullptr;
  table[*n] = {key, 0, 0};
  return &table[(*n)++];
}

}  // namespace

std::uint32_t prompt_draw_glyphs(std::uint32_t vertices) {
  // Four vertices make one glyph and each further one adds six, so 4 gives 1, 10 gives 2, and a
  // count that fits no whole number gives 0. The sum is 64-bit so that adding 2 cannot wrap.
  const std::uint64_t v = std::uint64_t{vertices} + 2;
  return v % 6 == 0 ? static_cast<std::uint32_t>(v / 6) : 0;
}

// A null string hashes like an empty one. Only the first kPromptStringUnits units are read, so
// longer texts with the same beginning share a hash.
std::uint32_t prompt_string_hash(std::uint32_t string, std::uint32_t* units) {
  std::uint16_t text[kPromptStringUnits];
  const std::uint32_t n = string ? read_units(string, text, kPromptStringUnits) : 0;
  if (units) *units = n;
  return fnv1a(text, n);
}

int string_has_prompt_glyph(std::uint32_t string, std::uint32_t max_units) {
  std::uint16_t text[kPromptStringUnits];
  // The caller's limit is cut to the buffer's size, so a prompt beyond either one is not seen.
  const std::uint32_t n = string ? read_units(string, text, std::min(max_units, kPromptStringUnits)) : 0;
  return std::any_of(text, text + n, [](std::uint16_t u) { return prompt_codepoint(u); });
}

void prompt_string_census(std::uint32_t string) {
  if (!string) return;
  std::uint16_t text[kPromptStringUnits];
  census(string, text, read_units(string, text, kPromptStringUnits));
}

void keycap_quads(const float first[4], const float last[4], const tarn_keycap_art* art, std::uint32_t colour,
                  PromptQuad out[4]) {
  // The cap runs from the opening marker's left edge to the closing marker's right edge; its
  // height comes from the opening marker alone.
  const float left = first[0], right = last[2], top = first[1], bottom = first[3];
  // Keeps a mirrored layout mirrored: widths below are worked out as positive and take the sign at
  // the end.
  const float sign = right >= left ? 1.0f : -1.0f;
  const float width = std::fabs(right - left), unit = std::fabs(bottom - top) / kCapUnits;
  // Each end is 4 units wide, or half the cap when it is narrower than 8 units, so the ends never
  // overlap. A cap 36 high and 100 wide has a unit of 2 and edges at 0, 8, 92 and 100.
  const float cap = (width < 8 * unit ? width / 2 : 4 * unit) * sign;
  const float edges[4] = {left, left + cap, right - cap, right};
  for (int i = 0; i < 3; ++i) {
    out[i] = {edges[i], top, edges[i + 1], bottom, kFrame[i].u0, kFrameV0, kFrame[i].u1, kFrameV1, colour, 0, 0, 0};
  }
  const float centre = (left + right) / 2;
  // The label keeps at least 3 units free on each side and is squeezed if too wide. In the same
  // cap, art 20 units wide takes 40 and runs from 30 to 70; a very narrow cap gives it no width
  // instead of a negative one.
  const float half = sign * 0.5f * std::min(art->width * unit, std::max(width - 6 * unit, 0.0f));
  out[3] = {centre - half, top, centre + half, bottom, art->u0, art->v0, art->u1, art->v1, colour, 0, 1, 0};
}

// Replaces prompts in a whole string or not at all. Each path runs the game's body exactly once,
// so the text is drawn in any case; what varies is whether the cursor is armed while it runs.
void tarn_override_005ee780(VexmCpu* cpu) {
  const std::uint32_t esp = cpu->gpr[VEXM_ESP];
  // The return address is at ESP, so the arguments start 4 bytes above it.
  const std::uint32_t string = guest_read32(esp + 4), sink = guest_read32(esp + 8);
  ++g_loop.super_calls;
  std::uint16_t units[kPromptStringUnits];
  std::uint32_t n = 0;
  if (string) {
    n = read_units(string, units, kPromptStringUnits);
    // Before the enabled test, so the census covers strings even when the glyphs are switched off.
    census(string, units, n);
  }
  if (!prompt_glyphs_enabled() || !std::any_of(units, units + n, [](std::uint16_t u) { return prompt_codepoint(u); })) {
    x86_guest_body(cpu, kExe, kStringDrawVa);
    return;
  }
  Plan p{};
  std::uint32_t batch = 0, vtable = 0, colour = 0;
  // kRefusals, the number of reasons, doubles as "not refused".
  Refusal refused = kRefusals;
  // The first failing test names the reason. They all run before arming, because a string cannot
  // be given back to the game once some of its quads are collapsed.
  if (!plan(units, n, &p)) {
    refused = kNotPrivate;
  } else if (!read_word(sink, &batch) || !read_word(batch, &vtable) ||
             vtable != x86_module_base(kExe) + kTextBatchVtable) {
    refused = kNotTextBatch;
  } else if (!read_word(sink + kSinkColour, &colour)) {
    // The colour is read once here and used for each quad of the string.
    refused = kColourUnreadable;
  } else if (prompt_quads_available() < p.quads) {
    refused = kQueueShort;
  }
  if (refused != kRefusals) {
    ++g_loop.refused[refused];
    x86_guest_body(cpu, kExe, kStringDrawVa);
    return;
  }
  // Armed only around the body, since the emitter's calls happen inside it.
  g_cursor.armed = true;
  // Copied so that the emitter follows the same units the plan was made from.
  std::memcpy(g_cursor.units, units, n * sizeof *units);
  g_cursor.length = n;
  g_cursor.next = 0;
  g_cursor.colour = colour;
  g_cursor.cap_open = false;
  g_cursor.calls = 0;
  x86_guest_body(cpu, kExe, kStringDrawVa);
  // Disarmed at once, so emitter calls from elsewhere pass through untouched.
  g_cursor.armed = false;
  g_cursor.cap_open = false;
  g_loop.predicted += p.emitter_calls;
  g_loop.produced += g_cursor.calls;
  // Both counts cover the same string, so a difference means the cursor pointed at the wrong
  // character for some call.
  if (g_cursor.calls != p.emitter_calls) {
    ++g_loop.desyncs;
    if (!g_loop.desync_said) {
      g_loop.desync_said = true;
      tarn_log_error(
          "PROMPT DRAW: quad/wchar DESYNC -- predicted %u quad(s) for this string, the emitter produced %lu. The "
          "cursor model is wrong, so an interception may have hit the wrong glyph.",
          p.emitter_calls, g_cursor.calls);
    }
  }
}

void tarn_override_005ee400(VexmCpu* cpu) {
  if (!g_cursor.armed) {
    x86_guest_body(cpu, kExe, kEmitterVa);
    return;
  }
  // Counted before the cursor moves, so calls beyond the planned units are counted too and show as
  // a desync.
  ++g_cursor.calls;
  std::uint32_t index = 0;
  if (advance(&index)) {
    const std::uint32_t esp = cpu->gpr[VEXM_ESP];
    std::uint32_t words[4];
    float corners[4];
    // The quad's two corners are the first four stack arguments, passed as float bits; they are
    // kept as words to be written back unchanged.
    for (int i = 0; i < 4; ++i) words[i] = guest_read32(esp + 4 + 4 * static_cast<std::uint32_t>(i));
    std::memcpy(corners, words, sizeof corners);
    if (intercept(cpu->gpr[VEXM_ECX], index, corners)) {
      ++g_loop.intercepted;
      // Puts the second corner on the first: (10, 20, 26, 36) becomes (10, 20, 10, 20), a quad
      // without area. The game still writes its vertices, so the range our quads are keyed to
      // exists and gets drawn.
      guest_write32(esp + 12, words[0]);
      guest_write32(esp + 16, words[1]);
    }
  }
  // Runs for intercepted characters too; without it the writer's cursor would stand still and
  // later keys would be wrong.
  x86_guest_body(cpu, kExe, kEmitterVa);
}

void prompt_glyph_batch_draw_nonindexed(VexmCpu* cpu) {
  const std::uint32_t esp = cpu->gpr[VEXM_ESP];
  ++g_batch.draws;
  // Saved and put back around the body, so a draw nested in another does not leave its range
  // behind for the outer one.
  const Draw outer = g_draw;
  g_draw.inside = true;
  // Read before the body runs, as the state update inside it needs the range.
  g_draw.readable = read_word(esp + 8, &g_draw.primitives) && read_word(esp + 12, &g_draw.start);
  if (!g_draw.readable) ++g_batch.unreadable_args;
  x86_guest_body(cpu, kGfx, kNonIndexedDrawVa);
  g_draw = outer;
}

void prompt_glyph_batch_update_context_state(VexmCpu* cpu) {
  // Taken before the body, which may change the register.
  const std::uint32_t context = cpu->gpr[VEXM_ECX];
  ++g_batch.finalizers;
  // The engine's own update goes first, so the transform read below is the one for this draw.
  x86_guest_body(cpu, kGfx, kContextStateVa);
  // State updates outside a non-indexed draw have no range to match against.
  if (!g_draw.inside) return;
  ++g_batch.nested;
  // The cheap way out for draws with nothing waiting, before any more guest memory is read.
  if (!g_draw.readable || !prompt_quads_pending()) return;
  std::uint32_t array = 0;
  if (!read_word(context + kContextVertexArray, &array)) {
    ++g_batch.no_vertex_array;
    return;
  }
  // A triangle strip of n primitives has n + 2 vertices: 8 primitives cover 10 vertices, or two
  // glyphs. The largest counts are held at the maximum instead of wrapping to a tiny span.
  const std::uint32_t span = g_draw.primitives > UINT32_MAX - 2 ? UINT32_MAX : g_draw.primitives + 2;
  const std::uint32_t n = prompt_quads_take_range(array, g_draw.start, span, g_taken);
  if (!n) return;
  ++g_batch.carried;
  float transform[16];
  // Without the transform the quads could not be placed, so they are counted and not drawn.
  if (!ui_transform_current(context, transform)) {
    g_batch.no_transform += n;
    return;
  }
  if ((g_render ? g_render : tarn::gpu::gpu_prompt_glyphs_render)(g_taken, n, transform)) {
    g_batch.submitted += n;
  } else {
    g_batch.gpu_refused += n;
  }
}

void probe_004bd720(VexmCpu* cpu) {
  const std::uint32_t esp = cpu->gpr[VEXM_ESP];
  // Both are read before the body, because the stack may have changed once it returns.
  const std::uint32_t ret = guest_read32(esp), token = guest_read32(esp + 4);
  x86_guest_body(cpu, kExe, kTokenResolverVa);
  const std::uint32_t label = prompt_label_buffer();
  // The resolver returned the port's label when its result is the label buffer's own address. A
  // buffer address of 0 never counts, even against a null result.
  const bool composed = label && cpu->gpr[VEXM_EAX] == label;
  ++g_tokens.calls;
  if (Count* row = row_of(g_tokens.tokens, &g_tokens.ntokens, kTokens, token)) {
    ++row->calls;
    row->composed += composed;
  } else {
    ++g_tokens.tokens_past;
  }
  // Call sites are of interest only when they received one of the port's labels, so the site table
  // holds no others.
  if (!composed) return;
  ++g_tokens.composed;
  if (Count* site = row_of(g_tokens.sites, &g_tokens.nsites, kTokenSites, ret)) {
    ++site->calls;
  } else {
    ++g_tokens.consumers_past;
  }
}

void prompt_string_census_report() {
  tarn_log_error(
      "PROMPT DRAW: %lu string(s) reached the glyph loop, %lu carried prompt codepoint(s) (0x%02x..0x%02x), %lu "
      "codepoint(s) total, %lu carried some other non-ASCII wchar",
      g_census.strings, g_census.with_codepoints, 0x80u, 0x9Bu, g_census.codepoints, g_census.other_non_ascii);
  tarn_log_error("PROMPT DRAW: %u distinct string(s) dumped%s", g_census.known,
                 g_census.slots_full
                     ? " (SLOTS FULL -- later distinct strings went undumped, so this list is not the whole set)"
                     : "");
  // Only the first matching explanation is printed, from the broadest cause down: no text at all,
  // glyphs switched off, or text without prompts.
  if (!g_census.strings) {
    tarn_log_error(
        "PROMPT DRAW: ZERO strings seen -- either nothing drew text in this run or the override never armed.");
  } else if (!prompt_glyphs_enabled()) {
    tarn_log_error(
        "PROMPT DRAW: native prompt glyphs were DISABLED for this run (TARN_PROMPT_GLYPHS=0), so no string could "
        "have carried a prompt codepoint. This is not evidence about the draw path.");
  } else if (!g_census.with_codepoints) {
    tarn_log_error(
        "PROMPT DRAW: native prompt glyphs were enabled and text drew, yet no prompt codepoint reached the glyph "
        "loop. Compare against the composed-label count in the prompt-label report: labels composed but never "
        "arriving here means they were not drawn in this run OR they reach the screen by some other path.");
  }
}

void prompt_draw_report() {
  prompt_string_census_report();
  tarn_log_error("PROMPT DRAW: %lu super-call(s) of the glyph loop", g_loop.super_calls);
  tarn_log_error(
      "PROMPT DRAW: %lu quad(s) intercepted for the port out of %lu the emitter produced for our strings (%lu "
      "predicted); %lu desync(s); %lu whole string(s) kept stock because a codepoint was not private, %lu because the "
      "engine batch color was unreadable, %lu because the frame queue lacked capacity, %lu because the writer was not "
      "the text batch",
      g_loop.intercepted, g_loop.produced, g_loop.predicted, g_loop.desyncs, g_loop.refused[kNotPrivate],
      g_loop.refused[kColourUnreadable], g_loop.refused[kQueueShort], g_loop.refused[kNotTextBatch]);
  tarn_log_error("PROMPT DRAW: %lu keyboard key(s) drawn whole from shared art", g_loop.keycaps);
  // Repeats the warning next to the totals, since the one printed during the run may be far up the
  // log.
  if (g_loop.desyncs) {
    tarn_log_error("PROMPT DRAW: the quad/wchar cursor DESYNCED -- the harvested rectangles are not trustworthy.");
  }
}

void prompt_glyph_batch_report() {
  tarn_log_info(
      "  Quillon non-indexed text boundary: %lu draw call(s), %lu state finalizer call(s) total and %lu nested in "
      "this boundary; %lu nested finalizer(s) carried prompt quads; %lu glyph quad(s) submitted, %lu refused because "
      "the matching engine transform was unavailable, %lu refused by the GPU path",
      g_batch.draws, g_batch.finalizers, g_batch.nested, g_batch.carried, g_batch.submitted, g_batch.no_transform,
      g_batch.gpu_refused);
  // The lines from here on appear only when there is something to tell.
  if (g_batch.unreadable_args) {
    tarn_log_info(
        "        %lu draw(s) had an unreadable primitive count or start vertex -- no retained prompt could be "
        "attributed to them",
        g_batch.unreadable_args);
  }
  if (g_batch.no_vertex_array) {
    tarn_log_info("        %lu draw(s) had no readable vertex array at VC+0x1f0 -- their prompts stayed undrawn",
                  g_batch.no_vertex_array);
  }
  if (!g_batch.draws) {
    tarn_log_info(
        "        ZERO calls at libOZGfx.dll 0x100352d0 -- the engine's non-indexed draw boundary was not reached.");
  }
}

void prompt_tokens_report() {
  tarn_log_info(
      "  Menu token resolver FUN_004bd720: %lu call(s) for %u distinct token id(s); %lu handed back one of the "
      "port's composed labels",
      g_tokens.calls, g_tokens.ntokens, g_tokens.composed);
  if (!g_tokens.calls) {
    tarn_log_info(
        "        the resolver was never entered, so this run says NOTHING about which tokens become prompts.");
    // Leaves before the tables, which are empty when there were no calls.
    return;
  }
  // Rows are in the order the tokens were first seen, not sorted by count.
  for (unsigned i = 0; i < g_tokens.ntokens; ++i) {
    const Count& t = g_tokens.tokens[i];
    tarn_log_info("           token 0x%08x  x%lu, %lu composed by the port%s", t.key, t.calls, t.composed,
                  t.composed ? "" : "  <- FLAT TEXT, no key cap and nothing a finger can press");
  }
  if (g_tokens.tokens_past) tarn_log_info("           %lu call(s) for token ids past the table", g_tokens.tokens_past);
  for (unsigned i = 0; i < g_tokens.nsites; ++i) {
    tarn_log_info("           our label consumed at 0x%08x  x%lu", g_tokens.sites[i].key, g_tokens.sites[i].calls);
  }
  if (g_tokens.consumers_past) tarn_log_info("           %lu consumer(s) past the table", g_tokens.consumers_past);
}

// Passing null goes back to the GPU path. detail::prompt_draw_reset leaves this hook in place, so
// a test must clear it itself.
void prompt_glyph_render_set_for_test(int (*render)(const PromptQuad*, unsigned, const float[16])) {
  g_render = render;
}

// Clears counters, cursor and draw state; quads already queued are not touched here.
void detail::prompt_draw_reset() {
  g_census = Census{};
  g_cursor = Cursor{};
  g_loop = Loop{};
  g_draw = Draw{};
  g_batch = Batch{};
  g_tokens = Tokens{};
}

namespace {
// Runs the five registrations during static initialisation, so no call from elsewhere is needed.
// The sum only joins them into one initialiser, and its value is not used.
[[maybe_unused]] const int g_registered = x86_register_override(kExe, kStringDrawVa, tarn_override_005ee780) +
                                          x86_register_override(kExe, kEmitterVa, tarn_override_005ee400) +
                                          x86_register_override(kExe, kTokenResolverVa, probe_004bd720) +
                                          x86_register_override(kGfx, kNonIndexedDrawVa,
                                                                prompt_glyph_batch_draw_nonindexed) +
                                          x86_register_override(kGfx, kContextStateVa,
                                                                prompt_glyph_batch_update_context_state);
}  // namespace

}  // namespace tarn::native
