// /menu, /party and /entities: the guest thread reads the game's state at
// its keyboard poll through the mailbox and writes the JSON text; the
// server thread adds the touch menu to /menu and answers.
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "control_internal.h"
#include "game_json.h"
#include "json_text.h"
#include "tarn/control/control.h"
#include "tarn/native/modules.h"
#include "tarn/native/touch_runtime.h"

namespace tarn::control {
namespace {

using menu::MenuItem;
using menu::MenuSnapshot;
using native::GuestMemoryView;

// Item flags.
constexpr std::uint8_t kHidden = 0x04, kEnabled = 0x08, kNeverFocus = 0x20;

// Party and conversation facts, offsets from the image base.
constexpr std::uint32_t kMoneyObject = 0x32A514, kMoneyValue = 0x2590;
// The handles are 4 bytes apart, and five of them fill 0x3298C8 up to 0x3298DC, where the count
// begins. Reading a sixth slot would take the count for a handle.
constexpr std::uint32_t kPartyHandles = 0x3298C8, kPartyCount = 0x3298DC, kPartySlots = 5;
// These four are offsets from an entity's own address, not from the image base, and each holds a
// float.
constexpr std::uint32_t kHealth = 0x27C, kMaxHealth = 0x284, kEnergy = 0x288, kMaxEnergy = 0x314;
// The first is an image offset holding a pointer; the second is the offset of the flag byte within
// the object it points to.
constexpr std::uint32_t kConversation = 0x317AAC, kConversationFlags = 0x21B24;

// Null means the live guest. The pointer is borrowed, so a source set here must outlive the reads
// that use it. Atomic because the setter and the guest thread's readers may be on different
// threads.
std::atomic<const GameSource*> g_source{nullptr};

void rect(JsonText& j, const menu::SceneRect& r) {
  j.key("rect").open('{');
  j.key("left").integer(r.left).key("top").integer(r.top).key("right").integer(r.right);
  j.key("bottom").integer(r.bottom).close('}');
}

// The key is written in both cases, so a reader can tell "no fill" (null) from an empty bar
// (0.000).
void fill(JsonText& j, const std::optional<float>& value) {
  j.key("fill");
  if (value) {
    j.number("%.3f", *value);
  } else {
    j.null();
  }
}

void strings(JsonText& j, const char* name, const auto& list) {
  j.key(name).open('[');
  for (const std::string& s : list) j.str(s);
  j.close(']');
}

void hero(JsonText& j, const native::HeroRecord& h) {
  j.open('{');
  j.key("name").str(h.name).key("display_name").str(h.display_name).key("level").integer(h.level);
  j.key("fallen").boolean(h.fallen).key("unlocked").boolean(h.unlocked);
  strings(j, "power_slots", h.power_slots);
  j.close('}');
}

// slot, name, class and label: the head of every item object.
void item_head(JsonText& j, const MenuItem& item) {
  j.key("slot").integer(item.slot).key("name").str(item.name);
  j.key("class").str(menu::item_class_name(item.item_class)).key("label").str(item.label);
}

// Bounds check for indexes taken from the snapshot: a negative one or one past the end gives null.
// The sign is tested first, since -1 cast to size_t would be a huge number.
const MenuItem* item_at(const MenuSnapshot& s, std::int32_t index) {
  return index >= 0 && static_cast<std::size_t>(index) < s.items.size() ? &s.items[index] : nullptr;
}

// Describes one selectable row. Its value may be shown by a separate item, which value_item names;
// then the label and fill come from that item.
void row(JsonText& j, const MenuSnapshot& s, const MenuItem& r) {
  j.open('{');
  item_head(j, r);
  const MenuItem* v = item_at(s, r.value_item);
  if (v) {
    j.key("value").str(v->label).key("value_item").str(v->name);
  } else {
    // A null value says that no value item exists, which differs from an item whose label is
    // empty.
    j.key("value").null().key("value_item").str("");
  }
  // With a value item its fill is final: if it has none the result is null, and the row's own fill
  // is not used instead.
  fill(j, v ? v->fill : r.fill);
  rect(j, r.rect);
  // Flags are single bits: 0x28 gives enabled true, hidden false and never_focus true.
  j.key("enabled").boolean(r.flags & kEnabled).key("hidden").boolean(r.flags & kHidden);
  j.key("never_focus").boolean(r.flags & kNeverFocus).key("focused").boolean(r.focused);
  j.key("has_use").boolean(!r.use.empty()).key("has_left_right").boolean(!r.left.empty() || !r.right.empty());
  j.key("use").str(r.use).key("left").str(r.left).key("right").str(r.right);
  j.close('}');
}

void list_box(JsonText& j, const menu::ListBoxState& box) {
  j.key("list_box").open('{');
  j.key("top").integer(box.top).key("selected").integer(box.selected);
  j.key("visible_rows").integer(box.visible_rows).key("row_height").integer(box.row_height);
  strings(j, "entries", box.entries);
  // Parallel to entries: values[i] belongs to entries[i], and the loop over entries keeps both
  // arrays the same length.
  j.key("values").open('[');
  for (std::size_t i = 0; i < box.entries.size(); ++i) j.str(box.value(i));
  j.close(']');
  j.close('}');
}

// The raw form of an item for the "all" listing: flags stay one integer and links stay item
// indexes. The keys from list_box on appear only when the item has that data, so clients must
// accept their absence.
void full_item(JsonText& j, const MenuItem& item) {
  j.open('{');
  item_head(j, item);
  rect(j, item.rect);
  j.key("flags").integer(item.flags).key("focused").boolean(item.focused).key("navigable").boolean(item.navigable);
  fill(j, item.fill);
  j.key("use").str(item.use).key("left").str(item.left).key("right").str(item.right);
  j.key("link_up").integer(item.link_up).key("link_down").integer(item.link_down);
  j.key("link_left").integer(item.link_left).key("link_right").integer(item.link_right);
  if (item.list_box) list_box(j, *item.list_box);
  if (item.item_class == menu::ItemClass::CMenuItemCharSummary) j.key("masks_locked").boolean(item.masks_locked);
  if (item.hero) {
    j.key("hero");
    hero(j, *item.hero);
  }
  if (!item.heroes.empty()) {
    j.key("heroes").open('[');
    // An empty place is written as null, not skipped, so that a hero's position in the array still
    // matches its place in the item.
    for (const std::optional<native::HeroRecord>& h : item.heroes) {
      if (h) {
        hero(j, *h);
      } else {
        j.null();
      }
    }
    j.close(']');
  }
  j.close('}');
}

bool read_u32(const GuestMemoryView& view, std::uint32_t address, std::uint32_t* out) {
  return view.read(address, out, sizeof *out);
}

// A null pointer or a failed read counts as no conversation, so /party can still answer.
bool conversation_runs(const GuestMemoryView& view, std::uint32_t image) {
  std::uint32_t at = 0;
  std::uint8_t b = 0;
  if (!read_u32(view, image + kConversation, &at) || at == 0 || !view.read(at + kConversationFlags, &b, 1)) {
    return false;
  }
  // True when bit 0x02 is set, or when 0x10 is set with 0x08 clear. So 0x10 and 0x02 are true,
  // 0x08 and 0x18 are false, and 0x1A is true through 0x02.
  return (b & 0x02) || (b & 0x18) == 0x10;
}

// The party hero of one slot, or nothing when any part cannot be read.
bool party_hero(JsonText& j, const GuestMemoryView& view, std::uint32_t image, const native::EntityTables& tables,
                std::uint32_t slot) {
  // Everything is read before the first write to j. A failure at any step leaves the JSON
  // untouched, where a return after open would leave a half-written object in the array.
  std::uint32_t handle = 0;
  // Slot 2 is read at image + 0x3298C8 + 8.
  if (!read_u32(view, image + kPartyHandles + 4 * slot, &handle)) return false;
  std::optional<native::EntityView> e = native::entity_by_handle(view, tables, handle);
  if (!e) return false;
  float v[4];
  const std::uint32_t offsets[4] = {kHealth, kMaxHealth, kEnergy, kMaxEnergy};
  for (int i = 0; i < 4; ++i) {
    if (!view.read(e->address + offsets[i], &v[i], sizeof v[i])) return false;
  }
  j.open('{').key("definition").str(e->definition).key("handle").integer(handle);
  j.key("health").number("%.1f", v[0]).key("max_health").number("%.1f", v[1]);
  j.key("energy").number("%.1f", v[2]).key("max_energy").number("%.1f", v[3]);
  j.key("x").number("%.1f", e->x).key("y").number("%.1f", e->y).close('}');
  return true;
}

std::string lower(std::string text) {
  // The cast to unsigned char is required: tolower is undefined for negative values other than
  // EOF, which bytes from 0x80 up become where char is signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The live guest, or what a test put in its place.
template <typename Fn>
std::string with_source(Fn write) {
  // The source is loaded once, so view, image and tables come from the same place even if a test
  // swaps it meanwhile. In the live case the view is a local that ends with this call, so the
  // writer must return finished text and keep no reference to it.
  if (const GameSource* s = g_source.load()) return write(*s->view, s->image, s->tables);
  native::LiveGuestMemory live;
  return write(live, x86_module_base("Brum2.exe"), native::live_entity_tables());
}

// Passed to the guest thread through the mailbox's void pointer: the route sets all_items, and
// read_menu_body fills in the rest.
struct MenuRequest {
  bool all_items = false;
  menu::ReadStatus status = menu::ReadStatus::ok;
  std::uint32_t failed_address = 0;
  std::string reply;
};

struct EntitiesRequest {
  std::string match;
  std::string reply;
};

// Runs on the guest thread. The snapshot is turned into text here and dropped, so only strings and
// the status cross back. It reads the live menu directly, so a source set for tests does not
// affect it.
void read_menu_body(void* context) {
  auto* request = static_cast<MenuRequest*>(context);
  MenuSnapshot snapshot;
  request->status = menu::read_live_menu(&snapshot, &request->failed_address);
  request->reply = menu_reply(request->status, snapshot, request->all_items);
}

// The context must be a std::string. The pads are found through the same view and tables as the
// rest, so with a test source they come from that source too, while the revive prompt is the
// host's own state in both cases.
void read_party(void* context) {
  *static_cast<std::string*>(context) =
      with_source([](const GuestMemoryView& view, std::uint32_t image, const native::EntityTables& tables) {
        return party_json(view, image, tables, native::extraction_pad_positions(view, tables),
                          input::revive_prompt().view());
      });
}

// The match must already be lower-case when this runs; entities_route sees to that before posting
// the read.
void read_entities(void* context) {
  auto* request = static_cast<EntitiesRequest*>(context);
  request->reply = with_source([&](const GuestMemoryView& view, std::uint32_t, const native::EntityTables& tables) {
    return entities_json(view, tables, request->match);
  });
}

}  // namespace

std::string menu_json(const MenuSnapshot& s, bool all_items) {
  JsonText j;
  j.open('{').key("active").boolean(true);
  char address[16];
  // The text takes at most 11 bytes: "0x", eight digits and the terminator.
  std::snprintf(address, sizeof address, "0x%08x", s.address);
  j.key("menu").str(s.name).key("class").str(s.class_name).key("address").str(address);
  j.key("popup").boolean(s.popup);
  if (s.mode) j.key("mode").integer(*s.mode);
  if (s.assigning_skill) j.key("assigning_skill").integer(*s.assigning_skill);
  j.key("item_count").integer(static_cast<std::int64_t>(s.items.size()));
  // A position in s.rows, not an item index: with rows {4, 7, 9} and focus_index 7 it is 1. It
  // stays -1 when the focus is on no row, and a repeated index gives the last position.
  std::int64_t focused_row = -1;
  for (std::size_t i = 0; i < s.rows.size(); ++i) {
    if (s.rows[i] == s.focus_index) focused_row = static_cast<std::int64_t>(i);
  }
  j.key("focused_row").integer(focused_row);
  strings(j, "desctext", s.desctext);
  // Marks the items written as rows, so that the texts below do not repeat them.
  std::vector<bool> in_rows(s.items.size());
  j.key("rows").open('[');
  for (std::int32_t index : s.rows) {
    // A row naming no item has nothing to describe.
    const MenuItem* r = item_at(s, index);
    if (!r) continue;
    // The index is in range here because item_at has just accepted it.
    in_rows[static_cast<std::size_t>(index)] = true;
    row(j, s, *r);
  }
  j.close(']');
  j.key("texts").open('[');
  for (std::size_t i = 0; i < s.items.size(); ++i) {
    const MenuItem& item = s.items[i];
    // Texts are the labels left over: visible, non-empty and not a row. Disabled ones stay and say
    // so in their enabled key.
    if (in_rows[i] || (item.flags & kHidden) || item.label.empty()) continue;
    j.open('{');
    item_head(j, item);
    rect(j, item.rect);
    j.key("enabled").boolean(item.flags & kEnabled).close('}');
  }
  j.close(']');
  // Unlike rows and texts, this listing filters nothing: hidden items, empty labels and items
  // already given as rows all appear, in index order, so links and slots can be followed.
  if (all_items) {
    j.key("items").open('[');
    for (const MenuItem& item : s.items) full_item(j, item);
    j.close(']');
  }
  // The text must end in exactly "}\n", as menu_route cuts those two characters to add a key.
  return j.close('}').finish("\n");
}

// Ends without a line break because menu_route places it as a value inside the /menu object. A
// hidden menu gives the visible key alone.
std::string touch_menu_json(const input::TouchMenuState& state) {
  if (!state.visible) return "{\"visible\":false}";
  const input::TouchMenuView& view = state.view;
  const input::TouchMenuLayout& layout = state.layout;
  JsonText j;
  j.open('{').key("visible").boolean(true).key("menu").str(view.name).key("title").str(view.title);
  j.key("focused_row").integer(view.focused_row);
  j.key("viewport_width").number("%.1f", state.viewport.width);
  j.key("viewport_height").number("%.1f", state.viewport.height);
  j.key("scroll").number("%.1f", layout.scroll);
  j.key("list").open('{').key("top").number("%.1f", layout.list.top);
  j.key("bottom").number("%.1f", layout.list.bottom).close('}');
  j.key("rows").open('[');
  for (const input::TouchMenuRow& r : view.rows) {
    j.open('{').key("label").str(r.label).key("value").str(r.value);
    fill(j, r.fill);
    j.key("focused").boolean(r.focused).key("clicks").boolean(r.clicks).key("steps").boolean(r.steps).close('}');
  }
  j.close(']');
  j.key("tabs").open('[');
  for (const input::TouchMenuTab& t : view.tabs) {
    j.open('{').key("label").str(t.label).key("lit").boolean(t.lit).close('}');
  }
  j.close(']');
  j.key("facts").open('[');
  for (const input::TouchMenuFact& f : view.facts) {
    j.open('{').key("label").str(f.label).key("value").str(f.value).key("warn").boolean(f.warn).close('}');
  }
  j.close(']');
  strings(j, "detail", view.detail);
  j.key("buttons").open('[');
  // Buttons come from the layout and their labels from the view, joined by index. Which list the
  // index refers to depends on the part: footers, tabs, or rows for the remaining parts.
  for (const input::TouchMenuButton& b : layout.buttons) {
    j.open('{').key("part").str(input::touch_menu_part_name(b.part)).key("index").integer(b.index);
    // An index the view does not have gets an empty label rather than a read
    // past its lists.
    auto at = [&](const auto& list) { return b.index >= 0 && static_cast<std::size_t>(b.index) < list.size(); };
    if (b.part == input::TouchMenuPart::footer) {
      bool ok = at(view.footers);
      j.key("label").str(ok ? view.footers[b.index].label : "");
      j.key("token").str(ok ? view.footers[b.index].token : "");
    } else if (b.part == input::TouchMenuPart::tab) {
      j.key("label").str(at(view.tabs) ? view.tabs[b.index].label : "");
    } else {
      j.key("label").str(at(view.rows) ? view.rows[b.index].label : "");
    }
    j.key("left").number("%.1f", b.rect.left).key("top").number("%.1f", b.rect.top);
    // Sizes are derived from the edges: left 10 and right 110 give a width of 100.0.
    j.key("width").number("%.1f", b.rect.right - b.rect.left);
    j.key("height").number("%.1f", b.rect.bottom - b.rect.top).close('}');
  }
  j.close(']');
  return j.close('}').finish("");
}

// The first two outcomes give an object ending in "}\n", here through finish instead of close, so
// the caller can extend either in the same way. The default gives an empty string, which must not
// be extended.
std::string menu_reply(menu::ReadStatus status, const MenuSnapshot& snapshot, bool all_items) {
  switch (status) {
    case menu::ReadStatus::ok:
      return menu_json(snapshot, all_items);
    case menu::ReadStatus::no_manager:
    case menu::ReadStatus::no_menu:
      return JsonText()
          .open('{')
          .key("active")
          .boolean(false)
          .key("popup")
          .boolean(snapshot.popup)
          .key("reason")
          .str(menu::read_status_name(status))
          .finish("}\n");
    default:
      return {};
  }
}

bool menu_all_items(const char* query) {
  char items[8] = {};
  return native::control_query_arg(query, "items", items, sizeof items) && std::strcmp(items, "all") == 0;
}

// Parts that cannot be read degrade one by one instead of failing the whole answer: money becomes
// null, a hero is left out, and the conversation is reported as false.
std::string party_json(const GuestMemoryView& view, std::uint32_t image, const native::EntityTables& tables,
                       const std::vector<native::ExtractionPad>& pads, const input::RevivePromptView& prompt) {
  JsonText j;
  j.open('{').key("money");
  std::uint32_t money_object = 0;
  std::int32_t money = 0;
  // Two steps: the image holds a pointer to an object, and the amount lies at an offset within it.
  // The zero test keeps a null pointer from being read as address 0x2590.
  if (read_u32(view, image + kMoneyObject, &money_object) && money_object != 0 &&
      view.read(money_object + kMoneyValue, &money, sizeof money)) {
    j.integer(money);
  } else {
    j.null();
  }
  std::uint32_t count = 0;
  // An unreadable count is treated as zero, which gives an empty heroes array.
  if (!read_u32(view, image + kPartyCount, &count)) count = 0;
  j.key("heroes").open('[');
  // The count comes from guest memory, so the slot limit bounds it: 3 reads slots 0 to 2, and a
  // wild 4000 reads just five. The result is ignored because a failed hero has written nothing;
  // the array may thus be shorter than the count.
  for (std::uint32_t i = 0; i < count && i < kPartySlots; ++i) party_hero(j, view, image, tables, i);
  j.close(']');
  j.key("pads").open('[');
  for (const native::ExtractionPad& p : pads) {
    j.open('{').key("x").number("%.1f", p.x).key("y").number("%.1f", p.y).key("z").number("%.1f", p.z).close('}');
  }
  j.close(']');
  j.key("offered").boolean(prompt.offered).key("offer").str(prompt.offer_text).key("notice").str(prompt.announcement);
  j.key("conversation").boolean(conversation_runs(view, image));
  return j.close('}').finish("\n");
}

std::string entities_json(const GuestMemoryView& view, const native::EntityTables& tables, const std::string& match) {
  JsonText j;
  j.open('{').key("entities").open('[');
  for (const native::EntityView& e : native::all_entities(view, tables)) {
    // The definition is lowered for the comparison alone and printed in its original case. An
    // empty match is found at position 0 in any text, so it lets all entities through.
    if (lower(e.definition).find(match) == std::string::npos) continue;
    j.open('{').key("definition").str(e.definition).key("handle").integer(e.handle);
    j.key("x").number("%.1f", e.x).key("y").number("%.1f", e.y).key("z").number("%.1f", e.z).close('}');
  }
  j.close(']');
  return j.close('}').finish("\n");
}

void game_source_for_test(const GameSource* source) { g_source.store(source); }

// The guest's menu is read first, on the guest thread, and the touch menu afterwards on this one.
// The two halves of the answer are thus taken at different moments and may briefly disagree.
void menu_route(ControlReply* reply, const char* query) {
  MenuRequest request;
  request.all_items = menu_all_items(query);
  int r = native::control_command_guest_read(read_menu_body, &request);
  if (native::control_answer_command(
          reply, r, "the guest did not reach an input poll within 10s, so the menu was not read\n", ""))
    return;
  // Must come before the cut below: in this case the reply is empty, size() - 2 would wrap to a
  // huge number, and the answer would begin with a comma.
  if (request.status == menu::ReadStatus::unreadable) {
    native::control_reply_text(reply, 500, "Internal Server Error",
                               "the menu model could not be read: guest address 0x%08x is unreadable\n",
                               request.failed_address);
    return;
  }
  // Reopens the finished object: for {"active":false} and a line end, the cut leaves
  // {"active":false, then the touch_menu key is added and the brace and line end are put back.
  std::string text = request.reply.substr(0, request.reply.size() - 2);
  text += ",\"touch_menu\":";
  text += touch_menu_json(input::touch_menu_state());
  text += "}\n";
  native::control_reply_json(reply, 200, "OK", text.data(), text.size());
}

// The JSON is complete when the guest read returns, so this thread touches no guest memory and
// simply sends the string.
void party_route(ControlReply* reply) {
  std::string json;
  int r = native::control_command_guest_read(read_party, &json);
  if (native::control_answer_command(
          reply, r, "the guest did not reach an input poll within 10s, so the party was not read\n", ""))
    return;
  native::control_reply_json(reply, 200, "OK", json.data(), json.size());
}

void entities_route(ControlReply* reply, const char* query) {
  EntitiesRequest request;
  char match[128] = {};
  // Lowered once here, since entities_json lowers just the definitions: "Wolf" left as it is would
  // match nothing. Without the argument match stays empty and all entities are listed.
  if (native::control_query_arg(query, "match", match, sizeof match)) request.match = lower(match);
  int r = native::control_command_guest_read(read_entities, &request);
  if (native::control_answer_command(
          reply, r, "the guest did not reach an input poll within 10s, so no entity was read\n", ""))
    return;
  native::control_reply_json(reply, 200, "OK", request.reply.data(), request.reply.size());
}

}  // namespace tarn::control
