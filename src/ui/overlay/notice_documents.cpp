// The three notice documents. Their bodies take no pointer: taps on the
// Skip button and the banner reach the touch runtime. A text is set as
// markup only when it differs from what was set last, so a notice that
// stays up costs no parse or relayout.
#include "notice_documents.hpp"

#include "percent_box.hpp"
#include "tarn/native/autosave.h"
#include "tarn/native/revive_prompt.h"
#include "tarn/native/touch_runtime.h"
#include "tarn/ui/ui.h"

namespace tarn::ui {

namespace {

// Keeps three small RmlUi documents in step with state polled from its owners. For each one, load
// builds a hidden document from a string and caches its elements, the static wanted tells the
// overlay whether there is something to draw, and update reads the owner again, shows or hides the
// document and refreshes its contents. Until load has succeeded update returns at once, and
// shutdown puts the object back to unloaded. The set counter and the test notice are process-wide
// and outlive a load.
#define ZIZ_NOTICE_BODY \
  "body { width: 100%; height: 100%; margin: 0; overflow: hidden; pointer-events: none; font-family: LatoLatin; }"

const char* const kSkip =
    "<rml><head><title>Skip</title><style>" ZIZ_NOTICE_BODY
    " #skip { position: absolute; display: flex; align-items: center; justify-content: center; box-sizing: "
    "border-box; border: 2dp rgba(220, 238, 255, 80%); border-radius: 512dp; background-color: rgba(10, 18, 29, "
    "55%); } #skip.active { border-color: #FFFFFF; background-color: rgba(255, 255, 255, 30%); } #skip-label { "
    "color: rgba(244, 249, 255, 96%); font-size: 18dp; font-weight: bold; text-transform: uppercase; "
    "letter-spacing: 1dp; }</style></head><body><div id='skip'><span id='skip-label'>Skip "
    "&#187;</span></div></body></rml>";

const char* const kRevive =
    "<rml><head><title>Revive</title><style>" ZIZ_NOTICE_BODY
    " #revive { position: absolute; display: flex; flex-direction: column; align-items: center; justify-content: "
    "center; box-sizing: border-box; border: 2dp rgba(220, 238, 255, 80%); border-radius: 18dp; background-color: "
    "rgba(10, 18, 29, 70%); padding: 4dp 12dp; } #revive.short { border-color: rgba(255, 150, 140, 90%); } "
    "#revive.short #revive-label { color: rgba(255, 190, 180, 98%); } #revive-label { color: rgba(244, 249, 255, "
    "96%); font-size: 18dp; font-weight: bold; text-align: center; } #revive-hint { color: rgba(200, 220, 240, "
    "85%); font-size: 13dp; text-align: center; }</style></head><body><div id='revive'><div "
    "id='revive-label'></div><div id='revive-hint'></div></div></body></rml>";

const char* const kAutosave =
    "<rml><head><title>Autosave</title><style>" ZIZ_NOTICE_BODY
    " #autosave { position: absolute; left: 40%; width: 20%; top: 24%; text-align: center; border: 2dp rgba(220, "
    "238, 255, 80%); border-radius: 14dp; background-color: rgba(10, 18, 29, 70%); padding: 4dp 14dp; color: "
    "rgba(244, 249, 255, 96%); font-size: 16dp; font-weight: bold; }</style></head><body><div "
    "id='autosave'></div></body></rml>";

#undef ZIZ_NOTICE_BODY

// A null context and a failed load both give null, so callers check one pointer. Hiding here
// matches the shown = false that each load sets, which follow compares against.
Rml::ElementDocument* load_hidden(Rml::Context* context, const char* source) {
  Rml::ElementDocument* d = context ? context->LoadDocumentFromMemory(source) : nullptr;
  if (d) d->Hide();
  return d;
}

std::uint64_t g_rml_sets = 0;
const save::AutosaveNotice* g_notice = nullptr;  // tests

const save::AutosaveNotice& notice() { return g_notice ? *g_notice : save::autosave_notice(); }

// Shows or hides the document when wanted differs from shown; false when it
// is hidden now.
bool follow(Rml::ElementDocument* document, bool& shown, bool wanted) {
  // Show and Hide run on a change alone: with shown false and wanted true the first frame calls
  // Show, and the next one does nothing and still returns true.
  if (wanted != shown) {
    shown = wanted;
    if (wanted) {
      document->Show();
    } else {
      document->Hide();
    }
  }
  return shown;
}

// last must mirror what the element holds. A cleared last and an empty text return early, which is
// right because these elements start empty in their documents.
void set_rml(Rml::Element* element, std::string& last, const std::string& rml) {
  if (rml == last) return;
  element->SetInnerRML(rml);
  last = rml;
  ++g_rml_sets;
}

}  // namespace

bool SkipDocument::load(Rml::Context* context) {
  document = load_hidden(context, kSkip);
  skip = document ? document->GetElementById("skip") : nullptr;
  shown = false;
  return document && skip;
}
bool SkipDocument::wanted() { return input::touch_runtime_skip_button(nullptr, nullptr) != 0; }

void SkipDocument::update() {
  if (!document || !skip) return;
  presentation::Rect r;
  int pressed = 0;
  const bool offered = input::touch_runtime_skip_button(&r, &pressed) != 0;
  if (!follow(document, shown, offered)) return;
  const Rml::Vector2i size = document->GetContext()->GetDimensions();
  // The percentages below divide by this size, so an empty context leaves the button where it was.
  if (size.x <= 0 || size.y <= 0) return;
  // A left edge of 960 in a context 1920 wide becomes 960 * 100 / 1920, set as "50.0000%".
  place_in_percent(skip, r.left, r.top, r.right, r.bottom, size);
  skip->SetClass("active", pressed != 0);
}
// Drops the pointers without closing the document, which belongs to the context and goes with it
// in Rml::Shutdown.
void SkipDocument::shutdown() { *this = SkipDocument{}; }

bool ExtractionReviveDocument::load(Rml::Context* context) {
  document = load_hidden(context, kRevive);
  revive = document ? document->GetElementById("revive") : nullptr;
  label = document ? document->GetElementById("revive-label") : nullptr;
  hint = document ? document->GetElementById("revive-hint") : nullptr;
  shown = false;
  // The new elements are empty, so text remembered from an earlier load would make set_rml skip
  // the first set and leave the banner blank.
  label_rml.clear();
  hint_rml.clear();
  if (!revive || !label || !hint) return false;
  // 30% left plus 40% width centres the banner; 13% top plus 9% height ends it at 22%, just above
  // the autosave notice at 24%.
  const char* const box[][2] = {{"left", "30%"}, {"top", "13%"}, {"width", "40%"}, {"height", "9%"}};
  for (const auto& [name, value] : box) revive->SetProperty(name, value);
  return true;
}
bool ExtractionReviveDocument::wanted() {
  const input::RevivePromptView v = input::revive_prompt().view();
  // Keep this the same test as in update: if it were narrower, a banner could be due in a frame
  // that is not drawn.
  return v.offered || !v.announcement.empty();
}

void ExtractionReviveDocument::update() {
  if (!document || !revive || !label || !hint) return;
  const input::RevivePromptView v = input::revive_prompt().view();
  if (!follow(document, shown, v.offered || !v.announcement.empty())) return;
  // A revive's result replaces the offer while it lasts.
  set_rml(label, label_rml, escape_rml(v.announcement.empty() ? v.offer_text : v.announcement));
  set_rml(hint, hint_rml, v.offered ? "F3 / LB / tap" : "");
  // An announcement without an offer never gets the warning colours, whatever affordable says.
  revive->SetClass("short", v.offered && !v.affordable);
}

void ExtractionReviveDocument::shutdown() { *this = ExtractionReviveDocument{}; }

bool AutosaveNoticeDocument::load(Rml::Context* context) {
  document = load_hidden(context, kAutosave);
  autosave = document ? document->GetElementById("autosave") : nullptr;
  shown = false;
  text_rml.clear();
  return document && autosave;
}
bool AutosaveNoticeDocument::wanted() { return !notice().text().empty(); }

void AutosaveNoticeDocument::update() {
  if (!document || !autosave) return;
  // One read decides both visibility and markup, so the two cannot disagree within a frame.
  const std::string text = notice().text();
  if (!follow(document, shown, !text.empty())) return;
  set_rml(autosave, text_rml, escape_rml(text));
}

void AutosaveNoticeDocument::shutdown() { *this = AutosaveNoticeDocument{}; }

// No load or shutdown resets the count, so a test compares two readings.
std::uint64_t notice_documents_rml_sets() { return g_rml_sets; }

// The pointer is kept, not a copy, so the notice must live until null is set again.
void autosave_document_set_notice_for_test(const save::AutosaveNotice* notice) { g_notice = notice; }

}  // namespace tarn::ui
