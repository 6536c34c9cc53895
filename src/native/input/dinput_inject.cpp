// Keys nobody pressed: presses injected by name (the input FIFO, the
// control server's key command, the LAN director) into eight slots, and
// presses scheduled by TARN_INPUT_SCRIPT; both on the input clock, applied
// inside the keyboard read so the game sees them as real keys.
#include <SDL3/SDL.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "tarn/config.h"
#include "tarn/control/control.h"
#include "tarn/gpu/gpu.h"
#include "tarn/log.h"
#include "tarn/native/dinput.h"
#include "tarn/native/guest_clock.h"
#include "tarn/native/guest_memory.h"

namespace tarn::native {

namespace {

constexpr int kSlots = 8;
constexpr int kEvents = 128;
constexpr double kDefaultHold = 0.3;
constexpr std::size_t kToken = 63;
constexpr std::size_t kFifoChunk = 256;
constexpr std::size_t kFifoPerRead = 4096;

struct Slot {
  std::uint8_t dik;
  double release;
  bool held;
  char name[24];
  const char* source;
};

struct Event {
  double start, end;
  bool frames;
  std::uint8_t dik;
  bool active;
  int release_logged;
  char name[24];
};

Slot g_slots[kSlots];
Event g_events[kEvents];
int g_nevents = 0;
bool g_parsed = false;
double g_clock_start = 0;  // guest seconds; 0 = not started
long g_frames_override = -1;

struct Fifo {
  int fd = -2;
  double next_attempt = 0;
  char token[kToken + 1] = {};
  std::size_t length = 0;
};
Fifo g_fifo;

void copy_name(char (&out)[24], const char* name) { std::snprintf(out, sizeof out, "%s", name ? name : ""); }

// The DIK of an SDL key name; 0 when SDL does not know it (*known false) or
// the table has no row for it.
int dik_of(const char* key, bool* known) {
  SDL_Scancode sc = SDL_GetScancodeFromName(key);
  *known = sc != SDL_SCANCODE_UNKNOWN;
  return *known ? dinput_system_dik(sc) : 0;
}

void press(std::uint32_t state, std::uint32_t size, std::uint8_t dik) {
  if (dik < size) *static_cast<std::uint8_t*>(guest_host_ptr(state + dik)) = 0x80;
}

// --- the script ---------------------------------------------------------------

bool is_separator(char c) { return c == ' ' || c == '\t' || c == ','; }

struct Entry {
  double from, to, every, hold;
  bool repeat, has_hold;
  char key[24];
  int used;
};

// The four forms in order; false when none matches.
bool match_entry(const char* p, Entry* e) {
  *e = {};
  int n = -1;
  if (std::sscanf(p, "%lf-%lf/%lf+%lf:%23[^ ,\t]%n", &e->from, &e->to, &e->every, &e->hold, e->key, &n) == 5 && n > 0) {
    e->repeat = e->has_hold = true;
  } else if (n = -1, std::sscanf(p, "%lf-%lf/%lf:%23[^ ,\t]%n", &e->from, &e->to, &e->every, e->key, &n) == 4 &&
                         n > 0) {
    e->repeat = true;
  } else if (n = -1, std::sscanf(p, "%lf+%lf:%23[^ ,\t]%n", &e->from, &e->hold, e->key, &n) == 3 && n > 0) {
    e->has_hold = true;
  } else if (n = -1, std::sscanf(p, "%lf:%23[^ ,\t]%n", &e->from, e->key, &n) == 2 && n > 0) {
  } else {
    return false;
  }
  e->used = n;
  return true;
}

bool finite_entry(const Entry& e) {
  return std::isfinite(e.from) && (!e.repeat || (std::isfinite(e.to) && std::isfinite(e.every))) &&
         (!e.has_hold || std::isfinite(e.hold));
}

void unreadable(const char* at) {
  tarn_log_error("DINPUT8: TARN_INPUT_SCRIPT could not be read at \"%s\" -- expected <time>[+<hold>]:<key> or a "
                 "repeat window. NOTHING after it was scheduled.\n",
                 at);
}

// Schedules one entry; false ends the parse (its reason logged).
bool schedule(const char* text, const Entry& e, bool frames) {
  double n = 1;
  if (e.repeat) {
    if (!(e.every > 0) || e.from > e.to) {
      char shown[160];
      std::snprintf(shown, sizeof shown, "%.*s", e.used, text);
      tarn_log_error("DINPUT8: TARN_INPUT_SCRIPT has the repeat \"%s\", whose window is empty (from %g to %g every "
                     "%g). Refusing rather than scheduling a press that never happens.\n",
                     shown, e.from, e.to, e.every);
      return false;
    }
    n = std::floor((e.to - e.from) / e.every) + 1;
  }
  int free_events = kEvents - g_nevents;
  if (!(n <= free_events)) {
    int shown_n = n < static_cast<double>(INT_MAX) ? static_cast<int>(n) : INT_MAX;
    tarn_log_error("DINPUT8: TARN_INPUT_SCRIPT needs %d more event(s) for \"%s\" and only %d of %d slot(s) are left. "
                   "Refusing rather than cutting off the tail.\n",
                   shown_n, e.key, free_events, kEvents);
    return false;
  }
  bool known = false;
  int dik = dik_of(e.key, &known);
  if (!known) {
    tarn_log_error("DINPUT8: TARN_INPUT_SCRIPT names the key \"%s\", which SDL does not know. Refusing.\n", e.key);
    return false;
  }
  if (!dik) {
    tarn_log_error("DINPUT8: \"%s\" has no DirectInput DIK mapping, so the game could never see it. Refusing.\n",
                   e.key);
    return false;
  }
  int count = static_cast<int>(n);
  double hold = e.has_hold ? e.hold : frames ? 10 : 100;
  double every = e.repeat ? e.every : 0;
  for (int k = 0; k < count; ++k) {
    Event& ev = g_events[g_nevents++];
    ev = {};
    ev.start = e.from + k * every;
    ev.end = ev.start + (frames ? hold : hold / 1000);
    ev.frames = frames;
    ev.dik = static_cast<std::uint8_t>(dik);
    copy_name(ev.name, e.key);
  }
  if (count > 1) {
    tarn_log_error("DINPUT8: TARN_INPUT_SCRIPT -- \"%s\" repeats %d time(s), every %g %s from %g to %g.\n", e.key,
                   count, every, frames ? "frame(s)" : "second(s)", e.from, e.from + (count - 1) * every);
  }
  return true;
}

void script_parse() {
  if (g_parsed) return;
  g_parsed = true;
  const char* text = tarn::config::config_override_get(tarn::config::TARN_INPUT_SCRIPT);
  if (!text || !*text) return;
  const char* p = text;
  for (;;) {
    while (is_separator(*p)) ++p;
    if (!*p) break;
    const char* entry = p;
    bool frames = *p == 'f' || *p == 'F';
    if (frames) ++p;
    Entry e;
    if (!match_entry(p, &e) || !finite_entry(e)) {
      unreadable(entry);
      return;
    }
    if (!schedule(p, e, frames)) return;
    p += e.used;
  }
  if (g_nevents > 0) {
    tarn_log_error("DINPUT8: TARN_INPUT_SCRIPT -- %d scripted key press(es) will be INJECTED; each is reported as it "
                   "fires.\n",
                   g_nevents);
  }
}

// --- the FIFO -----------------------------------------------------------------

void fifo_token_end(double now) {
  if (g_fifo.length == 0) return;
  g_fifo.token[g_fifo.length] = 0;
  g_fifo.length = 0;
  char reason[192];
  if (!dinput_inject_press(g_fifo.token, now, 0, "fifo", reason, sizeof reason)) {
    tarn_log_error("DINPUT8: TARN_INPUT_FIFO: %s\n", reason);
  }
}

void fifo_read(double now) {
  if (g_fifo.fd == -2 && now >= g_fifo.next_attempt) {
    g_fifo.next_attempt = now + 1;
    const char* path = tarn::config::config_override_get(tarn::config::TARN_INPUT_FIFO);
    if (!path || !*path) {
      g_fifo.fd = -1;
    } else {
      int fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        g_fifo.fd = fd;
        tarn_log_error("DINPUT8: TARN_INPUT_FIFO=%s is OPEN -- write a key name per line to press it.\n", path);
      }
    }
  }
  if (g_fifo.fd < 0) return;
  char buf[kFifoChunk];
  std::size_t total = 0;
  while (total < kFifoPerRead) {
    ssize_t got = read(g_fifo.fd, buf, sizeof buf);
    if (got <= 0) break;
    total += static_cast<std::size_t>(got);
    for (ssize_t i = 0; i < got; ++i) {
      char c = buf[i];
      if (c == '\n' || c == '\r' || c == ' ' || c == ',') {
        fifo_token_end(now);
      } else if (g_fifo.length == kToken) {
        fifo_token_end(now);
      } else {
        g_fifo.token[g_fifo.length++] = c;
      }
    }
  }
}

void apply_slots(std::uint32_t state, std::uint32_t size, double now) {
  unsigned long frames = dinput_presented_frames();
  for (Slot& s : g_slots) {
    if (now < s.release) {
      press(state, size, s.dik);
      if (!s.held) {
        tarn_log_error("DINPUT8: INJECTING \"%s\" (DIK 0x%02x) at t=%.2fs, frame %lu  [%s]\n", s.name, s.dik, now,
                       frames, s.source ? s.source : "fifo");
        s.held = true;
      }
    } else if (s.held) {
      tarn_log_error("DINPUT8: released \"%s\" at t=%.2fs, frame %lu  [%s]\n", s.name, now, frames,
                     s.source ? s.source : "fifo");
      s.held = false;
    }
  }
}

double input_clock() {
  double t = guest_clock_now_s();
  if (g_clock_start == 0) g_clock_start = t;
  return t - g_clock_start;
}

}  // namespace

int dinput_inject_press(const char* key, double now, double hold, const char* source, char* msg,
                        std::uint32_t msg_size) {
  bool known = false;
  int dik = key ? dik_of(key, &known) : 0;
  if (!dik) {
    std::snprintf(msg, msg_size, "\"%s\" has no DirectInput mapping (SDL knows no such key name, or it has no DIK "
                  "code). NOT pressed.", key ? key : "");
    tarn_log_error("DINPUT8: %s [%s]\n", msg, source ? source : "fifo");
    return 0;
  }
  // A slot is free when it is neither held nor still waiting to be pressed:
  // a press already answered 1 is never overwritten.
  Slot* chosen = nullptr;
  for (Slot& s : g_slots) {
    if (s.held || now < s.release) continue;
    if (!chosen || s.release < chosen->release) chosen = &s;
  }
  if (!chosen) {
    std::snprintf(msg, msg_size, "all %d injection slots are currently held down; DIK 0x%02x was NOT pressed. Wait "
                  "for a hold to expire.", kSlots, dik);
    return 0;
  }
  if (!std::isfinite(hold) || hold <= 0) hold = kDefaultHold;
  chosen->dik = static_cast<std::uint8_t>(dik);
  chosen->release = now + hold;
  chosen->source = source;
  const char* name = dinput_system_dik_name(dik);
  copy_name(chosen->name, name && *name ? name : "unnamed key");
  if (msg && msg_size) msg[0] = 0;
  return 1;
}

void dinput_fifo_apply(VexmCpu* cpu, std::uint32_t state, std::uint32_t size, double now) {
  fifo_read(now);
  tarn::native::control_pump(cpu, now);
  apply_slots(state, size, now);
}

void dinput_script_start() {
  script_parse();
  g_clock_start = guest_clock_now_s();
  if (g_nevents > 0) tarn_log_error("DINPUT8: the script's clock starts NOW; its times are seconds from here.\n");
}

void dinput_script_apply(VexmCpu* cpu, std::uint32_t state, std::uint32_t size) {
  script_parse();
  double now = input_clock();
  dinput_fifo_apply(cpu, state, size, now);
  unsigned long frames = dinput_presented_frames();
  for (int i = 0; i < g_nevents; ++i) {
    Event& e = g_events[i];
    double x = e.frames ? static_cast<double>(frames) : now;
    bool on = e.start <= x && x < e.end;
    if (on) {
      press(state, size, e.dik);
      if (!e.active) {
        tarn_log_error("DINPUT8: INJECTING \"%s\" (DIK 0x%02x) at t=%.2fs, frame %lu\n", e.name, e.dik, now, frames);
      }
    } else if (e.active && e.release_logged == 0) {
      tarn_log_error("DINPUT8: released \"%s\" at t=%.2fs, frame %lu\n", e.name, now, frames);
      ++e.release_logged;
    }
    e.active = on;
  }
}

int dinput_script_event_count() {
  script_parse();
  return g_nevents;
}

void dinput_input_reset_for_test() {
  for (Slot& s : g_slots) s = {};
  g_nevents = 0;
  g_parsed = false;
  g_clock_start = 0;
  if (g_fifo.fd >= 0) close(g_fifo.fd);
  g_fifo = Fifo{};
}

void dinput_frames_set_for_test(long frames) { g_frames_override = frames; }

unsigned long dinput_presented_frames() {
  return g_frames_override >= 0 ? static_cast<unsigned long>(g_frames_override)
                                : static_cast<unsigned long>(gpu_frames_presented());
}

}  // namespace tarn::native
