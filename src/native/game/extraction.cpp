// The extraction pads among the live entities, the revive's prices, and the
// revive itself: every keyboard read polls it; at most every 0.25 s it reads
// the party through the game's own calls, finds the hero on a pad and, as
// the setting says, arms an autosave, revives for free or offers a paid
// revive. The game's get-up end finishes a free revive at full health.
#include "tarn/native/extraction.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "guest_calls.hpp"
#include "pellum/log.h"
#include "tarn/config/settings.h"
#include "tarn/config/settings_store.h"
#include "tarn/native/autosave.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/guest_clock.h"
#include "tarn/native/guest_heap.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/modules.h"
#include "tarn/native/overrides.h"
#include "tarn/native/revive_prompt.h"
#include "tarn/native/touch_layout.h"

namespace tarn::extraction {

namespace {
constexpr std::uint64_t kIntMax = std::numeric_limits<std::int32_t>::max();
// The floor holds through level 10, where 2 x 10 x 10 is 200; level 11 costs 242.
constexpr std::uint64_t kMinimumCost = 200;

// Exact in 64 bits: |level| is at most 2^31, so 2 x level^2 is at most 2^63.
std::uint64_t exact_cost(int level) {
  // The negation is done in unsigned arithmetic because negating the lowest int would overflow.
  // Level -5 becomes 5.
  std::uint64_t l = level < 0 ? 0 - static_cast<std::uint64_t>(level) : static_cast<std::uint64_t>(level);
  return std::max(2 * l * l, kMinimumCost);
}
}  // namespace

// Level 32767 still fits at 2147352578; from 32768 on the cost is clamped to the largest int.
int revive_cost(int level) { return static_cast<int>(std::min(exact_cost(level), kIntMax)); }

// Status 0 means nobody has fallen, 1 that the money does not suffice and 2 that it does. Levels
// 10 and 20 cost 200 + 800 = 1000, so 1000 in money gives 2 and 999 gives 1.
RevivePlan plan_revive(std::span<const int> levels, int money) {
  RevivePlan plan{0, static_cast<std::uint32_t>(levels.size()), 0, money};
  std::uint64_t total = 0;
  // The cap sits one above INT32_MAX and is applied at every step, so the sum cannot wrap and a
  // total that went over stays recognizable.
  for (int level : levels) total = std::min(total + exact_cost(level), kIntMax + 1);
  plan.total = static_cast<std::uint32_t>(std::min(total, kIntMax));
  if (levels.empty()) return plan;
  // A total past INT32_MAX is clamped and never affordable.
  plan.status = total <= kIntMax && money >= 0 && static_cast<std::uint64_t>(money) >= total ? 2 : 1;
  return plan;
}

// Two heroes costing 1000 with 999 in hand read "Revive 2 fallen heroes: 1000 (not enough money,
// you have 999)". Status 0 gives an empty text.
std::string offer_text(const RevivePlan& plan) {
  if (plan.status == 0) return {};
  std::string text = "Revive " + std::to_string(plan.fallen) +
                     (plan.fallen == 1 ? " fallen hero: " : " fallen heroes: ") + std::to_string(plan.total);
  if (plan.status == 1) text += " (not enough money, you have " + std::to_string(plan.money) + ")";
  return text;
}

}  // namespace tarn::extraction

namespace tarn::native {

std::vector<ExtractionPad> extraction_pad_positions(const GuestMemoryView& view, const EntityTables& tables) {
  static constexpr char kPad[] = "xtraction_point";
  std::vector<ExtractionPad> pads;
  for_each_entity(view, tables, [&pads](const EntityView& e) {
    // Compares the prefix only, without the terminator, so definitions with anything after it also
    // match.
    if (e.definition.compare(0, sizeof kPad - 1, kPad) == 0) pads.push_back({e.x, e.y, e.z});
  });
  return pads;
}

std::vector<ExtractionPad> extraction_pad_positions(const GuestMemoryView& view) {
  return extraction_pad_positions(view, live_entity_tables());
}

namespace {

using namespace game_calls;
using Rule = tarn::config::ExtractionRevive;

constexpr char kExe[] = "Brum2.exe";
constexpr std::uint32_t kGetUpEndVa = 0x004220D0;
constexpr double kCheckSeconds = 0.25;
constexpr int kControlActive = 3;
// Offsets from the image base.
constexpr std::uint32_t kSaveObject = 0x6DCE0, kEntityOfHandle = 0x1FB10, kCharacterOfEntity = 0x1D5A0;
constexpr std::uint32_t kLevelOf = 0xB87C0, kMoneyObject = 0x80A00, kGetUpKind = 0x29D058;
// Virtual slots.
constexpr std::uint32_t kPartyListSlot = 72, kFallenSlot = 10, kLifeSlot = 7, kMoneySlot = 9, kSetMoneySlot = 27;
// These three are slots of the entity. The fallen and life slots belong to the live object, the
// party list slot to the save object and the two money slots to the money object.
constexpr std::uint32_t kSetHealthSlot = 105, kSetEnergySlot = 106, kGetUpSlot = 135;
// The party list's buffer: up to five handles, then their count.
constexpr std::uint32_t kPartyBuffer = 64, kPartyCount = 20, kPartyMax = 5;
// In a character, an entity.
constexpr std::uint32_t kLiveObject = 0xC0, kPosition = 0x20, kMaxHealth = 0x284, kMaxEnergy = 0x314;
constexpr std::uint32_t kGettingUp = 0x60C;
// A hero is on a pad within these of its middle.
constexpr float kPadReach = 120, kPadHeight = 72;

// A snapshot from read_party: `actor` is the live object's address, and `fallen` keeps its value
// after a revive, so later steps can still tell who was down.
struct Hero {
  std::uint32_t entity, character, actor;
  bool fallen;
  std::int32_t level;
  float x, y, z;
};

std::uint32_t float_bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Every party member whose entity, character, live object and position
// read; the game's own calls find them.
std::vector<Hero> read_party(const VexmCpu& cpu, std::uint32_t image) {
  std::vector<Hero> party;
  // The game's method fills this buffer, so it must lie in guest memory. It is freed at the end,
  // and the loop skips members with `continue`; a return in between would leak it.
  std::uint32_t buffer = guest_malloc(kPartyBuffer);
  if (!buffer) return party;
  // If the method leaves the buffer alone, the count reads as 0 and the party is empty.
  guest_fill_bytes(buffer, 0, kPartyBuffer);
  std::uint32_t save = call_getter(cpu, image + kSaveObject);
  std::uint32_t list = method(save, kPartyListSlot);
  if (list) call_method(cpu, save, list, {buffer, 0xFFFFFFFFu, 0});
  // Handles fill bytes 0 to 19 and the count is at 20, so a sixth handle would be the count
  // itself; the clamp to five prevents that.
  std::uint32_t count = list ? std::min(guest_read32(buffer + kPartyCount), kPartyMax) : 0;
  bool calls = code_at(image + kEntityOfHandle) && code_at(image + kCharacterOfEntity) && code_at(image + kLevelOf);
  for (std::uint32_t i = 0; calls && i < count; ++i) {
    Hero h{};
    h.entity = call_function(cpu, image + kEntityOfHandle, {guest_read32(buffer + 4 * i)});
    h.character = h.entity ? call_method(cpu, h.entity, image + kCharacterOfEntity, {}) : 0;
    h.actor = h.character ? word_at(h.character + kLiveObject) : 0;
    float position[3];
    std::uint32_t fallen = method(h.actor, kFallenSlot);
    // A member that cannot be read is left out, so an index into the result need not be the
    // member's place in the game's list.
    if (!fallen || !guest_memory_try_read(h.entity + kPosition, position, sizeof position)) continue;
    h.fallen = (call_method(cpu, h.actor, fallen, {}) & 0xFF) != 0;
    // The level is the low 16 bits taken as signed: 0xFFFF is -1.
    h.level = static_cast<std::int16_t>(call_method(cpu, h.character, image + kLevelOf, {}) & 0xFFFF);
    h.x = position[0];
    h.y = position[1];
    h.z = position[2];
    party.push_back(h);
  }
  guest_free(buffer);
  return party;
}

// The reach is a box, not a circle: a hero 120 away on both x and y still counts. Any member will
// do, fallen ones included, and the first match is returned; -1 means nobody.
int hero_on_pad(const std::vector<Hero>& party, const std::vector<ExtractionPad>& pads) {
  for (std::size_t i = 0; i < party.size(); ++i) {
    const Hero& h = party[i];
    for (const ExtractionPad& p : pads) {
      if (std::fabs(h.x - p.x) <= kPadReach && std::fabs(h.y - p.y) <= kPadReach && h.z >= p.z - kPadHeight &&
          h.z <= p.z + kPadHeight) {
        return static_cast<int>(i);
      }
    }
  }
  return -1;
}

std::vector<int> fallen_levels(const std::vector<Hero>& party) {
  std::vector<int> levels;
  for (const Hero& h : party) {
    if (h.fallen) levels.push_back(h.level);
  }
  return levels;
}

// An object without a method in the slot is passed over silently.
void call_slot(const VexmCpu& cpu, std::uint32_t object, std::uint32_t slot, std::initializer_list<std::uint32_t> args) {
  if (std::uint32_t fn = method(object, slot)) call_method(cpu, object, fn, args);
}

// `maximum` is the offset of the maximum in the entity, not an amount.
void set_full(const VexmCpu& cpu, const Hero& h, std::uint32_t slot, std::uint32_t maximum) {
  call_slot(cpu, h.entity, slot, {word_at(h.entity + maximum)});
}

void revive(const VexmCpu& cpu, std::uint32_t image, const Hero& h, float fraction) {
  call_slot(cpu, h.actor, kLifeSlot, {});
  set_full(cpu, h, kSetHealthSlot, kMaxHealth);
  // The fraction is passed as its raw bits because guest arguments are 32-bit words.
  call_slot(cpu, h.entity, kGetUpSlot, {0, word_at(image + kGetUpKind), float_bits(fraction), 1, 0});
}

// The money object and its amount; no object is no money.
std::int32_t read_money(const VexmCpu& cpu, std::uint32_t image, std::uint32_t* object) {
  *object = call_getter(cpu, image + kMoneyObject);
  std::uint32_t fn = method(*object, kMoneySlot);
  return fn ? static_cast<std::int32_t>(call_method(cpu, *object, fn, {})) : 0;
}

// Works out the price and reads the money again, so what counts is the amount held now and not the
// one shown with the offer.
void pay_and_revive(const VexmCpu& cpu, std::uint32_t image, const std::vector<Hero>& party) {
  std::uint32_t wallet = 0;
  std::int32_t money = read_money(cpu, image, &wallet);
  std::vector<int> levels = fallen_levels(party);
  extraction::RevivePlan plan = extraction::plan_revive(levels, money);
  if (plan.status == 0) return;
  if (plan.status == 1) {
    input::revive_prompt().announce("Not enough money: reviving costs " + std::to_string(plan.total) + ", you have " +
                                    std::to_string(money));
    pellum_log_info("extraction", "paid: refused, cost %d money %d", static_cast<int>(plan.total), money);
    return;
  }
  // Cannot go below zero, since status 2 means the total is at most the money: 1500 less 1000
  // leaves 500.
  std::int32_t after = money - static_cast<std::int32_t>(plan.total);
  call_slot(cpu, wallet, kSetMoneySlot, {static_cast<std::uint32_t>(after)});
  for (const Hero& h : party) {
    if (h.fallen) revive(cpu, image, h, 0.5f);
  }
  input::revive_prompt().announce("Revived " + std::to_string(plan.fallen) + " for " + std::to_string(plan.total));
  pellum_log_info("extraction", "paid: revived %d for %d, money %d -> %d", static_cast<int>(plan.fallen),
                  static_cast<int>(plan.total), money, after);
}

// On stepping onto a pad: the fallen party heroes stand up, the whole party
// is at full health and energy, and the roster's other fallen characters
// come back to life.
void free_revive(ExtractionRevive& state, const VexmCpu& cpu, std::uint32_t image) {
  std::vector<Hero> party = read_party(cpu, image);
  std::vector<std::uint32_t> revived;
  for (const Hero& h : party) {
    if (h.fallen) {
      revive(cpu, image, h, 1.0f);
      revived.push_back(h.entity);
    }
    set_full(cpu, h, kSetHealthSlot, kMaxHealth);
    set_full(cpu, h, kSetEnergySlot, kMaxEnergy);
  }
  LiveGuestMemory live;
  GuestImageReader reader(live, image);
  std::vector<HeroRecord> roster;
  // A failed read is logged and the function goes on with whatever the roster holds; the party has
  // already been restored by then.
  if (!RetailHeroTable(reader).read(&roster)) {
    pellum_log_error("extraction", "free: the character table read failed at 0x%08x", reader.failed_address);
  }
  int others = 0;
  for (const HeroRecord& r : roster) {
    // Party members are recognized by their live object and skipped, as the loop above dealt with
    // them. The others get only the life call, without health, energy or getting up.
    bool in_party = std::any_of(party.begin(), party.end(), [&](const Hero& h) { return h.actor == r.actor; });
    if (in_party || !r.fallen) continue;
    call_slot(cpu, r.actor, kLifeSlot, {});
    ++others;
  }
  pellum_log_info("extraction", "free: restored %zu party heroes (%zu revived), revived %d of %zu other characters",
                  party.size(), revived.size(), others, roster.size());
  // Only free revives are noted. A hero revived for money is not in the list, so get_up_end leaves
  // the game's own argument alone.
  for (std::uint32_t entity : revived) state.set_getting_up(entity, true);
}

// The single instance behind the override, the poll and the accessor.
ExtractionRevive g_revive;

void tarn_override_004220D0(VexmCpu* cpu) { g_revive.get_up_end(cpu); }

[[maybe_unused]] const int g_registered = x86_register_override(kExe, kGetUpEndVa, tarn_override_004220D0);

}  // namespace

// While the paid rule is active, a request is looked for on every call and skips the wait between
// checks. In all other cases the offer is withdrawn first. Without settings the rule is free.
void ExtractionRevive::poll(VexmCpu* cpu, double now) {
  const config::Settings* settings = config::settings_store();
  Rule rule = settings ? settings->extraction_revive : Rule::free;
  bool active = cpu && tarn_gameplay_control_state(guest_clock_now_s()) == kControlActive;
  bool paid = rule == Rule::paid, off = rule != Rule::free && !paid;
  bool requested = false;
  if (paid && active) {
    requested = input::revive_prompt().take_request();
    if (!requested && now < next_check_) return;
  } else {
    input::revive_prompt().withdraw();
    // With the feature off, heroes still getting up go back to the game's own ending at once.
    if (off) forget_getting_up();
    if (!active || now < next_check_) return;
  }
  // Moved on before the module lookup, so a missing module is also retried only after the
  // interval. A check at 10.0 allows the next at 10.25.
  next_check_ = now + kCheckSeconds;
  std::uint32_t image = x86_module_base(kExe);
  if (!image) return;
  std::vector<Hero> party = read_party(*cpu, image);
  int on = hero_on_pad(party, extraction_pad_positions(LiveGuestMemory()));
  // Acts on the change only: standing on a pad does not repeat the autosave or the revive, and
  // neither does a second hero joining the first.
  if ((on >= 0) != on_pad_) {
    on_pad_ = on >= 0;
    // Stands in when nobody is on a pad, so leaving is logged as hero 0 at (0, 0, 0).
    const Hero none{};
    const Hero& h = on >= 0 ? party[static_cast<std::size_t>(on)] : none;
    pellum_log_info("extraction", "hero %d %s a pad at (%.0f, %.0f, %.0f)", on + 1, on_pad_ ? "steps onto" : "left",
                    static_cast<double>(h.x), static_cast<double>(h.y), static_cast<double>(h.z));
    if (on_pad_) {
      // Runs under every rule, even when reviving is off.
      autosave_runtime_extraction_pad();
      if (rule == Rule::free) free_revive(*this, *cpu, image);
    }
  }
  if (paid) {
    std::vector<int> levels = fallen_levels(party);
    // A request taken while nobody is on a pad or nobody has fallen is used up without effect.
    if (on < 0 || levels.empty()) {
      input::revive_prompt().withdraw();
    } else if (requested) {
      pay_and_revive(*cpu, image, party);
    } else {
      std::uint32_t wallet = 0;
      extraction::RevivePlan plan = extraction::plan_revive(levels, read_money(*cpu, image, &wallet));
      // An offer that cannot be paid is still shown, with the shortage in its text; the second
      // argument tells whether it can be accepted.
      input::revive_prompt().offer(extraction::offer_text(plan), plan.status == 2);
    }
  } else if (rule == Rule::free && on < 0) {
    forget_getting_up();
  }
}

// Setting or clearing twice changes nothing, so an entity is in the list at most once. The lock
// covers this list only; next_check_ and on_pad_ are used without it, so poll and reset must not
// overlap.
void ExtractionRevive::set_getting_up(std::uint32_t entity, bool getting_up) {
  std::lock_guard<std::mutex> hold(lock_);
  auto at = std::find(getting_up_.begin(), getting_up_.end(), entity);
  if (getting_up && at == getting_up_.end()) getting_up_.push_back(entity);
  if (!getting_up && at != getting_up_.end()) getting_up_.erase(at);
}

bool ExtractionRevive::is_getting_up(std::uint32_t entity) const {
  std::lock_guard<std::mutex> hold(lock_);
  return std::find(getting_up_.begin(), getting_up_.end(), entity) != getting_up_.end();
}

void ExtractionRevive::forget_getting_up() {
  std::lock_guard<std::mutex> hold(lock_);
  getting_up_.clear();
}

void ExtractionRevive::get_up_end(VexmCpu* cpu) {
  // ECX carries `this`, the entity whose get-up is ending.
  std::uint32_t entity = cpu->gpr[VEXM_ECX];
  if (!is_getting_up(entity)) {
    x86_guest_body(cpu, kExe, kGetUpEndVa);
    return;
  }
  // A revived hero stands up at full health.
  guest_write32(cpu->gpr[VEXM_ESP] + 8, float_bits(1.0f));
  x86_guest_body(cpu, kExe, kGetUpEndVa);
  // Starts at 1 so that a failed read keeps the mark. The mark goes only when the entity's field
  // reads 0; until then, each further call gets full health again.
  std::uint32_t lasting = 1;
  if (guest_memory_try_read(entity + kGettingUp, &lasting, 4) && lasting == 0) set_getting_up(entity, false);
}

// With on_pad_ cleared, a hero already standing on a pad counts as stepping onto it at the next
// check, which is due at once.
void ExtractionRevive::reset() {
  forget_getting_up();
  next_check_ = 0;
  on_pad_ = false;
}

ExtractionRevive& extraction_revive() { return g_revive; }

void extraction_revive_poll(VexmCpu* cpu, double now) { g_revive.poll(cpu, now); }

}  // namespace tarn::native
