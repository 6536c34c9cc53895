/*
 * Gives a test a cutscene world in a known state, runs guest code in it and turns the calls that
 * the guest logged into one comparable string. A test calls reset first, builds its scripts in
 * guest memory with Scripts, makes guest calls, and compares what calls or calls_of returns. The
 * parts share guest memory: the harness holds the log count, the script area holds the nodes, and
 * reset zeroes both. Guest addresses and log positions kept from before a reset are therefore
 * stale after it.
 */
#include "cutscene_world.hpp"

#include <cstdio>
#include <cstdlib>

#include "guest_world.hpp"
#include "tarn/native/conversation.h"
#include "tarn/native/cutscene.h"
#include "tarn/native/dispatch.h"
#include "tarn/native/touch_layout.h"

namespace ziz::cutscene {

void reset(std::uint64_t step_budget) {
  ziz::host::bring_up_with_exe(ZIZ_CUTSCENE_IMAGE);
  std::memset(&harness(), 0, sizeof(CsHarness));
  // Set after the harness is zeroed, which would otherwise wipe it. The same zeroing sets
  // log_count to 0, so the log starts empty.
  harness().manager = CS_MANAGER;
  std::memset(&player(), 0, sizeof(CsEventPlayer));
  std::memset(&manager(), 0, sizeof(CsManager));
  std::memset(&control_clock(), 0, sizeof(CsClock));
  // Clears by the distance between two addresses, so CS_CONVERSATION must lie below CS_PLAYER;
  // whatever lies between them is cleared too.
  std::memset(guest_host_ptr(CS_CONVERSATION), 0, CS_PLAYER - CS_CONVERSATION);
  std::memset(guest_host_ptr(CS_SCRIPTS), 0, CS_SCRIPTS_END - CS_SCRIPTS);
  at<std::uint32_t>(CS_CONVERSATION_GLOBAL) = CS_CONVERSATION;
  current_context() = 0;
  // Clearing guest memory does not reach the state kept on the host's side, so these resets must
  // go with the clears or one test's state would show in the next.
  tarn::native::cutscene_reset_for_test(step_budget);
  tarn::native::conversation_reset_for_test();
  tarn::native::script_trace_reset_for_test();
  tarn_cutscene_skip_reset();
}

void conversation_world() { call(directory(CS_DIR_CONVERSATION_SETUP), 0, {}, 0); }

namespace {

// One word of the log, for the conversation's callees and the script layer.
struct Spelling {
  std::uint32_t function;
  const char* name;
  const char* args;  // a printf format per word: x hex, d signed, * a stack address
};
// Searched from the top, first match wins. The length of args is also the number of log words
// printed, so it must not exceed what an entry holds.
constexpr Spelling kSpellings[] = {
    {CS_LOG_CONVERSATION_CREATE, "Make", ""}, {CS_LOG_SOUND, "Snd", ""}, {CS_LOG_VOICE_PLAYING, "Plays", "x"},
    {CS_LOG_VOICE_STOP, "Stop", "x"}, {CS_LOG_LINE_LOOKUP, "Line", "x"}, {CS_LOG_APPLY, "Apply", "x"},
    {CS_LOG_REFRESH, "Refresh", ""}, {CS_LOG_PRESENT, "Present", "x"}, {CS_LOG_START_LINE, "Start", "x"},
    {CS_LOG_SOUND_COMMAND, "Cmd", ""}, {CS_LOG_ADVANCE, "Advance", "d"}, {CS_LOG_VISIBLE, "Vis", ""},
    {CS_LOG_TEXT_CLEAR, "Clear", ""}, {CS_LOG_FRAME_BEGIN, "Begin", "x"}, {CS_LOG_END, "End", ""},
    {CS_LOG_NO_LINE, "NoLine", "x"}, {CS_LOG_PRESENT_LINE, "Show", "d"}, {CS_LOG_PORTRAIT, "Portrait", ""},
    {CS_LOG_NAME_ENTRY, "Entry", "*x"}, {CS_LOG_PORTRAIT_SHOW, "Face", ""}, {CS_LOG_ACCEPT, "Accept", "x"},
    {CS_LOG_FEEDBACK, "Buzz", "x"}, {CS_LOG_NAVIGATE, "Nav", "*x"}, {CS_LOG_TIMER, "Timer", ""},
    {CS_LOG_TIMER_NOW, "Now", ""}, {CS_LOG_CONTROLLER, "Ctl", ""}, {CS_LOG_CONTROLLER_GET, "Get", ""},
    {CS_LOG_CONTROLLER_SET, "Set", "d"}, {CS_LOG_CHANNEL, "Chan", ""}, {CS_LOG_CHANNEL_SET, "Ch", "xx"},
    {CS_LOG_INDICATOR, "Ind", ""}, {CS_LOG_ANCHOR, "Anchor", "x"}, {CS_LOG_COLOUR, "Colour", "*xxxx"},
    {CS_LOG_PACK, "Pack", "*"}, {CS_LOG_DRAW, "Draw", "xddxxxxxx"}, {CS_LOG_MANAGER, "Mgr", ""},
    {CS_LOG_LISTENER, "Listen", ""}, {CS_LOG_LAUNCH, "Launch", ""}, {CS_LOG_START_CONVERSATION, "StartConv", ""},
    {CS_LOG_LOCK_CONTROLS, "Lock", ""}, {CS_LOG_SPAWNER, "Spawner", ""}, {CS_LOG_RESET, "Reset", ""},
    {CS_LOG_CONVERSATION_START, "ConvStart", ""}, {CS_LOG_SPAWN, "Spawn", ""}, {CS_LOG_ENTITY, "Entity", ""},
};

// The word of a spelled entry: its name, then one argument bare or several
// in parentheses.
bool spell(const CsLogEntry& e, char* line, std::size_t size) {
  // Returns false, with line untouched, for a function the table lacks. A manager slot carries its
  // own argument count in the second word: 5, 2, 0x10, 0x2a prints as M5(10,2a), a count of 0 as
  // plain M5, and a count above 2 still prints two arguments.
  if (e.function == CS_LOG_MANAGER_SLOT) {
    int n = std::snprintf(line, size, "M%u", e.words[0]);
    for (std::uint32_t k = 0; k < e.words[1] && k < 2; ++k) {
      n += std::snprintf(line + n, size - n, k ? ",%x" : "(%x", e.words[2 + k]);
    }
    if (e.words[1]) std::snprintf(line + n, size - n, ")");
    return true;
  }
  for (const Spelling& s : kSpellings) {
    if (s.function != e.function) continue;
    int n = std::snprintf(line, size, "%s", s.name);
    // The count picks the form: "x" with 0x2a gives Plays2a, "xx" with 1 and 0x3f gives Ch(1,3f).
    std::size_t count = std::strlen(s.args);
    if (count > 1) n += std::snprintf(line + n, size - n, "(");
    for (std::size_t k = 0; k < count; ++k) {
      const char* sep = count > 1 && k ? "," : "";
      switch (s.args[k]) {
        // The word 1 stands for a stack address; another value prints as ? and so shows up in a
        // comparison.
        case '*': n += std::snprintf(line + n, size - n, "%s%s", sep, e.words[k] == 1 ? "*" : "?"); break;
        case 'd': n += std::snprintf(line + n, size - n, "%s%d", sep, static_cast<std::int32_t>(e.words[k])); break;
        default: n += std::snprintf(line + n, size - n, "%s%x", sep, e.words[k]); break;
      }
    }
    if (count > 1) std::snprintf(line + n, size - n, ")");
    return true;
  }
  return false;
}

}  // namespace

std::uint32_t directory(int index) { return guest_read32(CS_DIRECTORY + 4 * static_cast<std::uint32_t>(index)); }

// popped is the number of argument bytes that the callee takes off the stack, 4 for each argument
// in the header's wrappers. The new CPU keeps registers and x87 state from leaking between calls.
std::uint32_t call(std::uint32_t target, std::uint32_t self, std::initializer_list<std::uint32_t> args,
                   std::uint32_t popped) {
  return x86_guest_thiscall_copy(ziz::host::fresh_cpu(), target, self, args, popped).gpr[VEXM_EAX];
}

std::string calls(std::uint32_t from) { return calls_of(from, [](std::uint32_t) { return true; }); }

// A test can note log_count before an action and pass it as from to see that action's calls alone.
// Dropped entries leave no gap, and a from at or past the count gives an empty string.
std::string calls_of(std::uint32_t from, bool (*keep)(std::uint32_t function)) {
  std::string out;
  for (std::uint32_t i = from; i < harness().log_count; ++i) {
    const CsLogEntry& e = log_entry(i);
    if (!keep(e.function)) continue;
    const std::uint32_t* w = e.words;
    // Draw is the longest word, at most 92 characters with its nine arguments, so the line holds
    // it. A longer new word must fit as well.
    char line[128];
    switch (e.function) {
      case CS_LOG_EXECUTE: std::snprintf(line, sizeof line, "E%x", w[0]); break;
      case CS_LOG_RELEASE: std::snprintf(line, sizeof line, "R%u", w[0]); break;
      case CS_LOG_SEARCH: std::snprintf(line, sizeof line, "S%s%u@%u", w[0] == 1 ? "*" : "", w[1], w[2]); break;
      case CS_LOG_LOOKUP: std::snprintf(line, sizeof line, "L"); break;
      case CS_LOG_HANDLER: {
        int n = std::snprintf(line, sizeof line, "H%u(", w[0]);
        // Words 0 and 1 are the kind and the argument count, so arguments start at word 2: 4, 2,
        // 10, 20 prints as H4(10,20).
        for (std::uint32_t k = 0; k < w[1] && k < 7; ++k) {
          n += std::snprintf(line + n, sizeof line - n, k ? ",%u" : "%u", w[2 + k]);
        }
        std::snprintf(line + n, sizeof line - n, ")");
        break;
      }
      case CS_LOG_TRUTH: std::snprintf(line, sizeof line, "T"); break;
      case CS_LOG_STORE: std::snprintf(line, sizeof line, "W%u", w[0]); break;
      case CS_LOG_POOL_RELEASE: std::snprintf(line, sizeof line, "P%u", w[0]); break;
      case CS_LOG_FINISH: std::snprintf(line, sizeof line, "F"); break;
      case CS_LOG_CONTEXT_RELEASE: std::snprintf(line, sizeof line, "C%u", w[0]); break;
      case CS_LOG_QUEUE_RELEASE: std::snprintf(line, sizeof line, "Q%u", w[0]); break;
      case CS_LOG_CLOCK_SET: std::snprintf(line, sizeof line, "K"); break;
      case CS_LOG_CREATE: std::snprintf(line, sizeof line, "N"); break;
      default:
        // An unknown function prints as ? and its number rather than vanishing from the string.
        if (!spell(e, line, sizeof line)) std::snprintf(line, sizeof line, "?%u", e.function);
        break;
    }
    if (!out.empty()) out += ' ';
    out += line;
  }
  return out;
}

// Rounds up to 16 bytes, so 20 takes 32, and aborts before touching memory past the area. Two
// Scripts objects hand out the same addresses, as each starts at CS_SCRIPTS.
std::uint32_t Scripts::alloc(std::uint32_t bytes) {
  std::uint32_t a = top_;
  top_ += (bytes + 15) & ~15u;
  if (top_ > CS_SCRIPTS_END) {
    std::fprintf(stderr, "cutscene world: the script area is full\n");
    std::abort();
  }
  std::memset(guest_host_ptr(a), 0, bytes);
  return a;
}

std::uint32_t Scripts::script() {
  std::uint32_t s = alloc(sizeof(CsScript));
  // The zero from alloc would not do here: the empty template is marked by CS_NOT_FOUND.
  at<CsScript>(s).template_root = CS_NOT_FOUND;
  return s;
}

// Stores the new node in the word link names, then moves link on to the node's own next word. That
// word is 0 from alloc, so the chain ends properly at any length.
std::uint32_t Scripts::empty_node(std::uint32_t& link) {
  std::uint32_t n = alloc(sizeof(CsNode));
  at<std::uint32_t>(link) = n;
  link = n + offsetof(CsNode, next);
  return n;
}

std::uint32_t Scripts::node(std::uint32_t& link, CsHandler h, std::initializer_list<std::uint32_t> args) {
  std::uint32_t n = empty_node(link);
  CsNode& node = at<CsNode>(n);
  node.handler = handler(h);
  // count starts at 0 from alloc and ends as the number of arguments; the caller must keep within
  // the node's args array.
  for (std::uint32_t a : args) node.args[node.count++] = a;
  return n;
}

std::uint32_t Scripts::record(std::uint32_t target, std::uint32_t descriptor, std::uint32_t action, std::uint32_t a,
                              std::uint32_t b) {
  std::uint32_t r = alloc(sizeof(CsEventRecord));
  at<CsEventRecord>(r) = {target, descriptor, action, a, b, 0};
  return r;
}

std::uint32_t Scripts::variable(std::uint32_t value, std::uint32_t truth) {
  std::uint32_t v = alloc(sizeof(CsResult));
  at<CsResult>(v) = {directory(CS_DIR_RESULT_VTABLE), value, truth};
  return v;
}

std::uint32_t Scripts::text(const char* s) {
  std::uint32_t t = alloc(static_cast<std::uint32_t>(std::strlen(s) + 1));
  std::memcpy(guest_host_ptr(t), s, std::strlen(s) + 1);
  return t;
}

}  // namespace ziz::cutscene
