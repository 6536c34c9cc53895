// The stand-in cutscene game (src/native/guests/brum2_cutscene.c) mapped
// as Brum2.exe in a guest world with every override resolved, for the
// cutscene, dialogue, conversation and script-layer tests and the
// benchmarks: typed views of its objects, calls into it from a fresh CPU,
// and builders of scripts, nodes and event records in its script area.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

#include "cutscene_stand_in.h"
#include "tarn/native/guest_memory.h"

namespace ziz::cutscene {

template <typename T>
T& at(std::uint32_t address) {
  return *static_cast<T*>(guest_host_ptr(address));
}
inline CsHarness& harness() { return at<CsHarness>(CS_HARNESS); }
inline CsEventPlayer& player() { return at<CsEventPlayer>(CS_PLAYER); }
inline CsManager& manager() { return at<CsManager>(CS_MANAGER); }
inline CsQueue& queue() { return manager().queue; }
inline CsClock& control_clock() { return at<CsClock>(CS_CLOCK); }
inline CsConversation& conversation() { return at<CsConversation>(CS_CONVERSATION); }
inline std::uint32_t& no_voice() { return at<std::uint32_t>(CS_NO_VOICE); }
inline std::uint32_t& current_context() { return at<std::uint32_t>(CS_CURRENT_CONTEXT); }
inline const CsLogEntry& log_entry(std::uint32_t i) { return at<CsLogEntry>(CS_LOG + sizeof(CsLogEntry) * i); }

inline constexpr std::uint32_t kQueueAddress = CS_MANAGER + offsetof(CsManager, queue);
inline std::uint32_t context_address(unsigned k) {
  return CS_MANAGER + offsetof(CsManager, contexts) + sizeof(CsContext) * k;
}

inline std::uint32_t bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// The world once; then every object of the stand-in zeroed (the getter
// answering the manager, the conversation global set), the current context
// 0 and the host's cutscene, conversation and script-trace state forgotten.
void reset(std::uint64_t step_budget = 0);
// After reset: the stand-in's conversation world (its setup function).
void conversation_world();

// A function of the stand-in from its directory.
std::uint32_t directory(int index);
inline std::uint32_t handler(CsHandler h) { return directory(CS_DIR_HANDLERS + static_cast<int>(h)); }

// A guest call from a fresh CPU, ECX = self: EAX.
std::uint32_t call(std::uint32_t target, std::uint32_t self, std::initializer_list<std::uint32_t> args,
                   std::uint32_t popped);

// The game's entry points (through the host's overrides) and the stand-in's
// own bodies behind them.
inline std::uint32_t insert(float time, std::uint32_t record) {
  return call(0x004B2B40, CS_PLAYER, {bits(time), record}, 8);
}
inline void run_due(float now) { call(0x004B2D70, CS_PLAYER, {bits(now)}, 4); }
inline std::uint32_t create(std::uint32_t script, float time) {
  return call(0x004D8700, CS_MANAGER, {script, bits(time)}, 8);
}
inline void resume(float now) { call(0x004D9640, kQueueAddress, {bits(now)}, 4); }
inline std::uint32_t run(std::uint32_t context) { return call(0x004D8B30, context, {}, 0) & 0xFF; }
inline std::uint32_t insert_reference(float time, std::uint32_t record) {
  return call(directory(CS_DIR_INSERT), CS_PLAYER, {bits(time), record}, 8);
}

// The log from entry `from` on, one word per call: E<target> an event run,
// R<slot> its release, S<key>@<start> a search (S*0@.. when the key word lies
// on the stack), L a name lookup, H<kind>(<args>) a handler, T a truth, W<v>
// a store, P<i> a pool release, F a finish, C<i> a context release, Q<id> a
// queue id release, K a clock set, N a creation; the conversation's callees
// by name with their arguments in hex (a stack address as *, a signed value
// in decimal): Make, Snd, Plays<h>, Stop<h>, Line<id>, Apply<id>, Refresh,
// Present<id>, Start<a>, Cmd, Advance<c>, Vis, Clear, Begin<a>, End,
// NoLine<a>, Show<a>, Portrait, Entry(*,<name>), Face, Accept<b>, Buzz<k>,
// Nav(*,<b>), Timer, Now, Ctl, Get, Set<v>, Chan, Ch(<i>,<f>), Ind,
// Anchor<k>, Colour(*,<r>,<g>,<b>,<a>), Pack*, Draw(<nine>), Mgr,
// M<slot>[(<args>)], Listen; and the script layer's bodies: Launch, StartConv,
// Lock, Spawner, Reset, ConvStart, Spawn, Entity.
std::string calls(std::uint32_t from = 0);
// The same of the entries whose function keep accepts.
std::string calls_of(std::uint32_t from, bool (*keep)(std::uint32_t function));
// The conversation's callees, the script layer and context creations (N).
inline bool conversation_function(std::uint32_t f) { return f >= CS_LOG_CONVERSATION_CREATE || f == CS_LOG_CREATE; }

// Bump allocation in the script area, zeroed, from its start at each reset.
class Scripts {
 public:
  std::uint32_t alloc(std::uint32_t bytes);
  // A script with an empty variable map template.
  std::uint32_t script();
  // A node calling handler h with args, linked at the word `link` names,
  // which then names the new node's next word.
  std::uint32_t node(std::uint32_t& link, CsHandler h, std::initializer_list<std::uint32_t> args);
  // A node without a handler.
  std::uint32_t empty_node(std::uint32_t& link);
  std::uint32_t record(std::uint32_t target, std::uint32_t descriptor, std::uint32_t action = 0, std::uint32_t a = 0,
                       std::uint32_t b = 0);
  // A result object outside the pool, as a variable's value.
  std::uint32_t variable(std::uint32_t value = 0, std::uint32_t truth = 1);
  std::uint32_t text(const char* s);

 private:
  std::uint32_t top_ = CS_SCRIPTS;
};

}  // namespace ziz::cutscene
