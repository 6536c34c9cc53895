// The three notice documents' texts, loaded hidden. Their bodies take no
// pointer: taps on the Skip button and the banner reach the touch runtime.
#include "notice_documents.hpp"

namespace tarn::ui {

namespace {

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

Rml::ElementDocument* load_hidden(Rml::Context* context, const char* source) {
  Rml::ElementDocument* d = context ? context->LoadDocumentFromMemory(source) : nullptr;
  if (d) d->Hide();
  return d;
}

}  // namespace

bool SkipDocument::load(Rml::Context* context) {
  document = load_hidden(context, kSkip);
  skip = document ? document->GetElementById("skip") : nullptr;
  shown = false;
  return document && skip;
}
bool SkipDocument::wanted() { return false; }
void SkipDocument::update() {}
void SkipDocument::shutdown() { *this = SkipDocument{}; }

bool ExtractionReviveDocument::load(Rml::Context* context) {
  document = load_hidden(context, kRevive);
  revive = document ? document->GetElementById("revive") : nullptr;
  label = document ? document->GetElementById("revive-label") : nullptr;
  hint = document ? document->GetElementById("revive-hint") : nullptr;
  shown = false;
  if (!revive || !label || !hint) return false;
  const char* const box[][2] = {{"left", "30%"}, {"top", "13%"}, {"width", "40%"}, {"height", "9%"}};
  for (const auto& [name, value] : box) revive->SetProperty(name, value);
  return true;
}
bool ExtractionReviveDocument::wanted() { return false; }
void ExtractionReviveDocument::update() {}
void ExtractionReviveDocument::shutdown() { *this = ExtractionReviveDocument{}; }

bool AutosaveNoticeDocument::load(Rml::Context* context) {
  document = load_hidden(context, kAutosave);
  autosave = document ? document->GetElementById("autosave") : nullptr;
  shown = false;
  return document && autosave;
}
bool AutosaveNoticeDocument::wanted() { return false; }
void AutosaveNoticeDocument::update() {}
void AutosaveNoticeDocument::shutdown() { *this = AutosaveNoticeDocument{}; }

}  // namespace tarn::ui
