// Key-cap runs in guest prompt text and the lettering of key names into the
// label sheet: each name is set once in the overlay's key typeface, at the
// next free place of the sheet, and kept for the run.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstring>

#include "tarn/log.h"
#include "tarn/ui/prompt_quads.h"
#include "tarn/ui/ui.h"

namespace tarn::native {

namespace {

// Recognises key-cap runs in text and gives each key name a lettered label in one RGBA sheet. A
// request looks in the cache first; a new name is measured, placed at the pen, drawn and then
// cached with its texture rectangle. Cache, pen, typeface handles and counters share one global
// without a lock, so calls must stay on one thread.
constexpr std::uint16_t kOpen = 0x9A, kClose = 0x9B;
constexpr std::uint32_t kLongestName = 31;
constexpr std::uint32_t kLabels = 64;
constexpr FT_UInt kPixelSize = 38;
// A label is its glyphs between 2-pixel margins; labels sit 2 pixels apart
// in rows 74 pixels high, the glyphs on a baseline 50 pixels below the top.
constexpr std::uint32_t kMargin = 2, kGap = 2, kRowPitch = 74, kLabelHeight = 72, kBaseline = 50;
// 512 - 72 = 440. Rows start at 0, 74 and so on up to 370; the next would start at 444, so the
// sheet holds six.
constexpr std::uint32_t kLastRowTop = kKeycapSheetHeight - kLabelHeight;
constexpr std::uint8_t kInk[3] = {16, 16, 20};
constexpr char kTypeface[] = "NotoSans-Bold-keys.ttf";

// The name has no terminator; only length tells how many units are valid.
struct Label {
  std::uint16_t name[kLongestName];
  std::uint32_t length;
  tarn_keycap_art art;
};

struct Labels {
  bool opened;  // the typeface was tried
  FT_Library library;
  FT_Face face;
  // A fixed array, so the art pointers handed out stay valid while later labels are added.
  Label cache[kLabels];
  std::uint32_t count;
  std::uint32_t pen_x, pen_y;
  std::uint64_t generation;
  bool full_said;
  unsigned long lettered, no_typeface, sheet_full;
};
Labels g_labels;
std::uint8_t g_sheet[kKeycapSheetBytes];
const tarn_keycap_art* (*g_art_for_test)(const std::uint16_t*, std::uint32_t) = nullptr;

bool open_typeface() {
  if (g_labels.opened) return g_labels.face != nullptr;
  // Set before the attempt, so a failure is logged once and later calls answer from face alone.
  g_labels.opened = true;
  if (FT_Init_FreeType(&g_labels.library) != 0) {
    g_labels.library = nullptr;
    tarn_log_error("KEY LABELS: FreeType could not start; keyboard prompts stay the game's [NAME] text.");
    return false;
  }
  const char* path = tarn::ui::ui_resource_path(kTypeface);
  if (FT_New_Face(g_labels.library, path, 0, &g_labels.face) != 0 ||
      FT_Set_Pixel_Sizes(g_labels.face, 0, kPixelSize) != 0) {
    // The face may be open with only the size refused. It is closed and nulled because a null face
    // is what later calls read as failure.
    if (g_labels.face) FT_Done_Face(g_labels.face);
    g_labels.face = nullptr;
    tarn_log_error("KEY LABELS: the shared key typeface %s could not be opened; keyboard prompts stay the game's "
                   "[NAME] text.",
                   path);
    return false;
  }
  return true;
}

void close_typeface() {
  // The face goes first, since closing the library also destroys the faces it still owns.
  if (g_labels.face) FT_Done_Face(g_labels.face);
  if (g_labels.library) FT_Done_FreeType(g_labels.library);
}

const tarn_keycap_art* cached(const std::uint16_t* name, std::uint32_t length) {
  for (std::uint32_t i = 0; i < g_labels.count; ++i) {
    const Label& l = g_labels.cache[i];
    if (l.length == length && std::memcmp(l.name, name, length * sizeof *name) == 0) return &l.art;
  }
  return nullptr;
}

// The pen's advance over the name in whole pixels, kerning included; -1
// when a glyph cannot be loaded.
long measure(const std::uint16_t* name, std::uint32_t length) {
  FT_Face face = g_labels.face;
  long width = 0;
  FT_UInt previous = 0;
  for (std::uint32_t i = 0; i < length; ++i) {
    // A character the typeface lacks gives index 0, whose placeholder glyph is measured and drawn
    // like others and gets no kerning with the next one.
    FT_UInt glyph = FT_Get_Char_Index(face, name[i]);
    if (FT_Load_Glyph(face, glyph, FT_LOAD_DEFAULT) != 0) return -1;
    FT_Vector kern{};
    if (previous && FT_HAS_KERNING(face) && FT_Get_Kerning(face, previous, glyph, FT_KERNING_DEFAULT, &kern) == 0) {
      // FreeType's 26.6 units are rounded to whole pixels: 100 gives 132 >> 6 = 2. The drawing
      // loop must round the same way, or the text would not match the measured width.
      width += (kern.x + 32) >> 6;
    }
    width += (face->glyph->advance.x + 32) >> 6;
    previous = glyph;
  }
  return width;
}

// Coverage of one rendered glyph into the sheet inside [x0, x1) x [y0, y1).
void blend(const FT_Bitmap& bitmap, long left, long top, std::uint32_t x0, std::uint32_t x1, std::uint32_t y0,
           std::uint32_t y1) {
  for (unsigned row = 0; row < bitmap.rows; ++row) {
    long y = top + static_cast<long>(row);
    if (y < static_cast<long>(y0) || y >= static_cast<long>(y1)) continue;
    const unsigned char* src = bitmap.buffer + static_cast<long>(row) * bitmap.pitch;
    for (unsigned col = 0; col < bitmap.width; ++col) {
      long x = left + static_cast<long>(col);
      // Clipping keeps an overhanging glyph out of neighbouring labels, and skipping zero coverage
      // leaves untouched pixels transparent.
      if (x < static_cast<long>(x0) || x >= static_cast<long>(x1) || src[col] == 0) continue;
      std::uint8_t* px = g_sheet + (static_cast<std::size_t>(y) * kKeycapSheetWidth + static_cast<std::size_t>(x)) * 4;
      px[0] = kInk[0], px[1] = kInk[1], px[2] = kInk[2];
      // Where neighbouring glyphs overlap, the stronger coverage stays, so a faint edge cannot
      // erase a solid stroke.
      px[3] = std::max(px[3], src[col]);
    }
  }
}

// Draws the name into the label's rectangle at (x, y), width + 4 wide.
void letter(const std::uint16_t* name, std::uint32_t length, std::uint32_t x, std::uint32_t y, std::uint32_t width) {
  FT_Face face = g_labels.face;
  long pen = x + kMargin;
  FT_UInt previous = 0;
  for (std::uint32_t i = 0; i < length; ++i) {
    FT_UInt glyph = FT_Get_Char_Index(face, name[i]);
    if (FT_Load_Glyph(face, glyph, FT_LOAD_RENDER) != 0) return;
    FT_Vector kern{};
    if (previous && FT_HAS_KERNING(face) && FT_Get_Kerning(face, previous, glyph, FT_KERNING_DEFAULT, &kern) == 0) {
      pen += (kern.x + 32) >> 6;
    }
    const FT_GlyphSlot slot = face->glyph;
    // bitmap_top counts upwards from the baseline, so it is subtracted: in a label at y 0, a glyph
    // with top 28 starts at row 22.
    blend(slot->bitmap, pen + slot->bitmap_left, static_cast<long>(y + kBaseline) - slot->bitmap_top, x,
          x + width + 2 * kMargin, y, y + kLabelHeight);
    pen += (slot->advance.x + 32) >> 6;
    previous = glyph;
  }
}

void refuse_full() {
  ++g_labels.sheet_full;
  if (g_labels.full_said) return;
  g_labels.full_said = true;
  tarn_log_error("KEY LABELS: the label sheet is full (%u labels); later binding names stay the game's [NAME] text.",
                 g_labels.count);
}

const tarn_keycap_art* letter_new(const std::uint16_t* name, std::uint32_t length) {
  if (!open_typeface()) {
    ++g_labels.no_typeface;
    return nullptr;
  }
  long measured = measure(name, length);
  // Covers both the -1 of a failed glyph and a name without any advance.
  if (measured <= 0) return nullptr;
  const auto width = static_cast<std::uint32_t>(std::min<long>(measured, kKeycapSheetWidth));
  const std::uint32_t span = width + 2 * kMargin;
  // Tests the unclamped measure: 1020 pixels plus margins just fit the 1024 sheet, 1021 are
  // refused.
  if (g_labels.count == kLabels || measured + 2 * kMargin > kKeycapSheetWidth) {
    refuse_full();
    return nullptr;
  }
  // Works on copies, so a refused name leaves the pen in place and a narrower one may still fit
  // the last row.
  std::uint32_t x = g_labels.pen_x, y = g_labels.pen_y;
  // With the pen at 900, a 130-pixel name spans 134 and would end at 1034, so it moves to the next
  // row.
  if (x + span > kKeycapSheetWidth) {
    x = 0;
    y += kRowPitch;
  }
  if (y > kLastRowTop) {
    refuse_full();
    return nullptr;
  }
  letter(name, length, x, y, width);
  Label& l = g_labels.cache[g_labels.count++];
  std::memcpy(l.name, name, length * sizeof *name);
  l.length = length;
  // Rows count from the top but v from the bottom: a label at y 0 gets v0 = 1 - 72/512 = 0.859375
  // and v1 = 1.
  l.art = {static_cast<float>(x) / kKeycapSheetWidth,
           1.0f - static_cast<float>(y + kLabelHeight) / kKeycapSheetHeight,
           static_cast<float>(x + span) / kKeycapSheetWidth,
           1.0f - static_cast<float>(y) / kKeycapSheetHeight,
           static_cast<float>(span) / 4.0f,
           1};
  g_labels.pen_x = x + width + 2 * kMargin + kGap;
  g_labels.pen_y = y;
  // Raised after the pixels are written, so a changed number tells a reader to fetch the sheet
  // again.
  ++g_labels.generation;
  return &l.art;
}

}  // namespace

std::uint32_t keycap_run_length(const std::uint16_t* text, std::uint32_t end, std::uint32_t i) {
  if (!text || i >= end || text[i] != kOpen) return 0;
  std::uint32_t j = i + 1;
  while (j < end && j - i - 1 < kLongestName && text[j] >= 0x21 && text[j] <= 0x7E) ++j;
  std::uint32_t name = j - i - 1;
  // 0x9A, E, S, C, 0x9B gives name 3 and returns 5. With 32 printable units the scan stops at the
  // last of them, which is not the closing marker, so the answer is 0.
  if (name == 0 || j >= end || text[j] != kClose) return 0;
  return name + 2;
}

const tarn_keycap_art* keycap_label_art(const std::uint16_t* name, std::uint32_t length) {
  // The length limit also protects the fixed name array that a new label is copied into.
  if (!name || length == 0 || length > kLongestName) return nullptr;
  if (g_art_for_test) return g_art_for_test(name, length);
  const tarn_keycap_art* art = cached(name, length);
  if (!art) art = letter_new(name, length);
  // Counts each answered request, cached ones included, so it can exceed the number of labels.
  if (art) ++g_labels.lettered;
  return art;
}

const std::uint8_t* keycap_label_sheet(std::uint64_t* generation) {
  if (generation) *generation = g_labels.generation;
  return g_sheet;
}

void keycap_labels_report() {
  tarn_log_info(
      "  Key labels: %lu binding name(s) lettered in the shared key typeface (%u cached); %lu refused because the "
      "typeface was unavailable, %lu because the sheet was full",
      g_labels.lettered, g_labels.count, g_labels.no_typeface, g_labels.sheet_full);
}

void keycap_label_art_set_for_test(const tarn_keycap_art* (*art)(const std::uint16_t*, std::uint32_t)) {
  g_art_for_test = art;
}

void keycap_labels_reset_for_test() {
  // The handles must be released before the assignment below overwrites them.
  close_typeface();
  g_labels = Labels{};
  // Drawing keeps the larger alpha, so old pixels would show through new labels if they were not
  // cleared.
  std::memset(g_sheet, 0, sizeof g_sheet);
}

}  // namespace tarn::native
