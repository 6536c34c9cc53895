/*
 * Runs the touch router through a table of scenarios, each a list of steps on a fresh Router. A
 * step replaces the zones, routes a batch of contacts, or cancels; the events that come back must
 * match the expected ones in number, order and content. A contact is tied to a zone when it begins
 * and stays with it until it ends or is cancelled, so later steps depend on earlier ones in the
 * same scenario.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pellum/touch.hpp"

using namespace pellum::touch;

namespace {

// One step of a scenario: new zones, a batch of contacts, or cancel().
struct Step {
  enum Kind { zones, route, cancel } kind;
  // Which members matter depends on kind: zones reads zone_list, route reads contacts, and
  // expected is compared for route and cancel.
  std::vector<Zone> zone_list;
  std::vector<Contact> contacts;
  std::vector<Event> expected;
};

constexpr Phase B = Phase::began, M = Phase::moved, E = Phase::ended, C = Phase::cancelled;

// set, go and stop build the three kinds of step and leave unused members empty, which keeps the
// table short.
Step set(std::vector<Zone> z) { return {Step::zones, std::move(z), {}, {}}; }
Step go(std::vector<Contact> c, std::vector<Event> e) { return {Step::route, {}, std::move(c), std::move(e)}; }
Step stop(std::vector<Event> e) { return {Step::cancel, {}, {}, std::move(e)}; }

// Renders events for failure messages; the phase appears as its number in the enum.
std::string show(const std::vector<Event>& events) {
  std::string s;
  for (const Event& e : events) {
    s += "{c" + std::to_string(e.contact) + " z" + std::to_string(e.zone) + " (" + std::to_string(e.position.x) +
         "," + std::to_string(e.position.y) + ") from (" + std::to_string(e.start.x) + "," +
         std::to_string(e.start.y) + ") p" + std::to_string(int(e.phase)) + "}";
  }
  return s;
}

// Zones: 1 and 2 overlap on [50,100) with priorities 5 and 9; 3 is low and
// wide; 0 covers everything but takes nothing.
const std::vector<Zone> kLayout = {
    {0, 0, 0, 1000, 1000, 100}, {1, 0, 0, 100, 100, 5}, {2, 50, 0, 150, 100, 9}, {3, 0, 200, 400, 300, 1}};

// A zone reads id, left, top, right, bottom, priority, and an event reads contact, zone, position,
// start, phase. So {5, 3, {60, 10}, {10, 250}, M} is contact 5 moving to (60,10): the point lies
// in zones 1 and 2, but the event goes to zone 3, where the contact began.
struct Scenario {
  const char* name;
  std::vector<Step> steps;
} const kScenarios[] = {
    {"higher priority wins the overlap",
     {set(kLayout), go({{1, {60, 10}, B}}, {{1, 2, {60, 10}, {60, 10}, B}})}},
    {"equal priority: the zone given first",
     {set({{7, 0, 0, 10, 10, 4}, {8, 0, 0, 10, 10, 4}}), go({{1, {5, 5}, B}}, {{1, 7, {5, 5}, {5, 5}, B}})}},
    {"id 0 is never hit", {set(kLayout), go({{1, {900, 900}, B}}, {})}},
    {"left and top edges inside, right and bottom outside",
     {set({{4, 10, 10, 20, 20, 0}}),
      go({{1, {10, 10}, B}, {2, {20, 15}, B}, {3, {15, 20}, B}, {4, {19.99f, 19.99f}, B}},
         {{1, 4, {10, 10}, {10, 10}, B}, {4, 4, {19.99f, 19.99f}, {19.99f, 19.99f}, B}})}},
    {"capture follows the finger outside its zone",
     {set(kLayout), go({{5, {10, 250}, B}}, {{5, 3, {10, 250}, {10, 250}, B}}),
      go({{5, {60, 10}, M}}, {{5, 3, {60, 10}, {10, 250}, M}}),
      go({{5, {700, 700}, E}}, {{5, 3, {700, 700}, {10, 250}, E}}), go({{5, {10, 250}, M}}, {})}},
    {"a contact begun outside never reaches a zone",
     {set(kLayout), go({{6, {500, 150}, B}}, {}), go({{6, {10, 10}, M}, {6, {10, 10}, E}}, {})}},
    {"cancel ends every capture in capture order",
     {set(kLayout), go({{1, {10, 10}, B}, {2, {10, 250}, B}}, {{1, 1, {10, 10}, {10, 10}, B}, {2, 3, {10, 250}, {10, 250}, B}}),
      go({{2, {30, 260}, M}}, {{2, 3, {30, 260}, {10, 250}, M}}),
      stop({{1, 1, {10, 10}, {10, 10}, C}, {2, 3, {30, 260}, {10, 250}, C}}),
      go({{1, {11, 11}, M}, {2, {31, 261}, M}}, {}), stop({})}},
    {"a cancelled phase ends one capture",
     {set(kLayout), go({{1, {10, 10}, B}, {2, {10, 250}, B}}, {{1, 1, {10, 10}, {10, 10}, B}, {2, 3, {10, 250}, {10, 250}, B}}),
      go({{1, {12, 12}, C}}, {{1, 1, {12, 12}, {10, 10}, C}}), stop({{2, 3, {10, 250}, {10, 250}, C}})}},
    {"a repeated begin replaces the capture silently",
     {set(kLayout), go({{1, {10, 10}, B}}, {{1, 1, {10, 10}, {10, 10}, B}}), go({{1, {500, 150}, B}}, {}),
      go({{1, {10, 10}, M}}, {})}},
    {"new zones keep live captures",
     {set(kLayout), go({{1, {10, 10}, B}}, {{1, 1, {10, 10}, {10, 10}, B}}), set({}),
      go({{1, {20, 20}, M}, {2, {10, 10}, B}}, {{1, 1, {20, 20}, {10, 10}, M}})}},
    {"empty zone list", {set({}), go({{1, {0, 0}, B}}, {})}},
};

// Comparing floats exactly is intended, because the router passes positions through without
// calculating with them.
bool same(const Event& a, const Event& b) {
  return a.contact == b.contact && a.zone == b.zone && a.position.x == b.position.x &&
         a.position.y == b.position.y && a.start.x == b.start.x && a.start.y == b.start.y && a.phase == b.phase;
}

}  // namespace

TEST(PellumTouchRouter, Scenarios) {
  for (const Scenario& s : kScenarios) {
    Router router;
    int n = 0;
    for (const Step& step : s.steps) {
      // Counts zone steps too, so the number in a failure message is the step's place in the
      // scenario, starting at 1.
      ++n;
      std::vector<Event> got;
      if (step.kind == Step::zones) {
        router.set_zones(step.zone_list);
        continue;
      }
      got = step.kind == Step::route ? router.route(step.contacts) : router.cancel();
      bool ok = got.size() == step.expected.size();
      // The sizes are compared first and the loop ends at the first difference, so neither list is
      // read past its end.
      for (size_t i = 0; ok && i < got.size(); ++i) ok = same(got[i], step.expected[i]);
      EXPECT_TRUE(ok) << s.name << ", step " << n << ": got " << show(got) << " expected " << show(step.expected);
    }
  }
}
