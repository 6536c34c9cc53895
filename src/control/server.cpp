// The loopback listener, the guarded reading of one request, the route table
// and the server's exit report.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "control_internal.h"
#include "pellum/cvar.h"
#include "tarn/control/control.h"
#include "tarn/gpu/gpu.h"
#include "tarn/log.h"

namespace tarn::native {
namespace {

constexpr std::size_t kLineMax = 1023;       // request line, and what routing reads
constexpr std::size_t kHeadMax = 8192;       // head up to its blank line
constexpr long kBodyMax = 64 * 1024;         // read and ignored
constexpr int kHeadMs = 2000;                // for the whole head
constexpr int kDrainIdleMs = 100;            // after our reply: quiet this long ends the drain
constexpr int kDrainMs = 1000;               // and it never takes longer
constexpr std::size_t kDrainMax = 256 * 1024;

int g_port = 0;
int g_listen_port = 0;
void (*g_handler)(int) = nullptr;
char g_token[65] = {};

ControlCounterCells g_counters;

using Clock = ControlClock;

// 1 when the socket became readable before the deadline.
bool wait_readable(int sock, Clock::time_point deadline) {
  for (;;) {
    pollfd p{sock, POLLIN, 0};
    int r = poll(&p, 1, control_ms_left(deadline));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

struct Request {
  char head[kHeadMax + 1];
  std::size_t length = 0;  // bytes received, head and any body start
  std::size_t head_end = 0;  // past the blank line; 0 when it never came
};

enum class Read { kNothing, kComplete, kTimeout, kLineTooLong, kHeadTooLarge };

// Reads up to the blank line that ends the head within kHeadMs; a client that
// closes early is served what it sent.
Read read_head(int sock, Request* r) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kHeadMs);
  for (;;) {
    if (!wait_readable(sock, deadline)) return r->length ? Read::kTimeout : Read::kNothing;
    ssize_t n = recv(sock, r->head + r->length, kHeadMax - r->length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 1) return r->length ? Read::kComplete : Read::kNothing;
    std::size_t from = r->length > 3 ? r->length - 3 : 0;
    r->length += static_cast<std::size_t>(n);
    r->head[r->length] = 0;
    const char* line_end = static_cast<const char*>(std::memchr(r->head, '\n', r->length));
    std::size_t line = line_end ? static_cast<std::size_t>(line_end - r->head) : r->length;
    if (line > 0 && r->head[line - 1] == '\r' && line_end) --line;
    if (line > kLineMax) return Read::kLineTooLong;
    const void* blank = memmem(r->head + from, r->length - from, "\r\n\r\n", 4);
    if (blank) {
      r->head_end = static_cast<std::size_t>(static_cast<const char*>(blank) - r->head) + 4;
      return Read::kComplete;
    }
    if (r->length >= kHeadMax) return Read::kHeadTooLarge;
  }
}

// The value of header name in the head (case-insensitive name), trimmed, in
// out; false when it is absent.
bool header(const Request& r, const char* name, char* out, std::size_t cap) {
  std::size_t end = r.head_end ? r.head_end : r.length;
  const char* p = static_cast<const char*>(std::memchr(r.head, '\n', end));
  std::size_t name_len = std::strlen(name);
  while (p && static_cast<std::size_t>(p + 1 - r.head) < end) {
    const char* line = p + 1;
    const char* next = static_cast<const char*>(std::memchr(line, '\n', end - static_cast<std::size_t>(line - r.head)));
    const char* stop = next ? next : r.head + end;
    if (static_cast<std::size_t>(stop - line) > name_len && strncasecmp(line, name, name_len) == 0 &&
        line[name_len] == ':') {
      const char* v = line + name_len + 1;
      while (v < stop && (*v == ' ' || *v == '\t')) ++v;
      const char* e = stop;
      while (e > v && (e[-1] == '\r' || e[-1] == ' ' || e[-1] == '\t')) --e;
      std::size_t n = static_cast<std::size_t>(e - v);
      if (n >= cap) n = cap - 1;
      std::memcpy(out, v, n);
      out[n] = 0;
      return true;
    }
    p = next;
  }
  return false;
}

// Host names this server: 127.0.0.1:PORT or localhost:PORT.
bool names_this_server(const char* authority) {
  char want[32];
  for (const char* host : {"127.0.0.1", "localhost"}) {
    std::snprintf(want, sizeof want, "%s:%d", host, g_listen_port);
    if (strcasecmp(authority, want) == 0) return true;
  }
  return false;
}

bool from_this_server(const char* origin) {
  for (const char* scheme : {"http://"}) {
    std::size_t n = std::strlen(scheme);
    if (strncasecmp(origin, scheme, n) == 0) return names_this_server(origin + n);
  }
  return false;
}

// Refusals that end a request before routing, with their one text each.
void refuse(int sock, int status, const char* reason, const char* text) {
  control_reply_text(sock, status, reason, "%s", text);
}

// Reads and drops a body the client announced, within the limits.
bool skip_body(int sock, const Request& r, int* status) {
  char value[64];
  if (header(r, "Transfer-Encoding", value, sizeof value)) {
    *status = 413;
    return false;
  }
  if (!header(r, "Content-Length", value, sizeof value)) return true;
  char* end = nullptr;
  errno = 0;
  long long want = std::strtoll(value, &end, 10);
  if (end == value || *end || errno == ERANGE || want < 0) {
    *status = 400;
    return false;
  }
  if (want > kBodyMax) {
    *status = 413;
    return false;
  }
  long long have = static_cast<long long>(r.length - r.head_end);
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kHeadMs);
  char sink[4096];
  while (have < want && wait_readable(sock, deadline)) {
    ssize_t n = recv(sock, sink, sizeof sink, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 1) break;
    have += n;
  }
  return true;
}

struct Route {
  const char* path;
  bool needs_token;
  void (*serve)(int sock, const char* query);
};

void status_route(int sock, const char*) { control_status_route(sock); }
void shot_route(int sock, const char*) { route_shot(sock); }
void save_route(int sock, const char*) { control_save_route(sock); }
void party_route(int sock, const char*) { tarn::control::party_route(sock); }

// Exact, case-sensitive, in this order.
constexpr Route kRoutes[] = {
    {"/status", false, status_route},
    {"/performance/reset", true, control_performance_reset_route},
    {"/performance/probe", true, control_performance_probe_route},
    {"/key", true, control_route_key},
    {"/pad", true, control_route_pad},
    {"/touch", true, control_route_touch},
    {"/assignment", true, control_route_assignment},
    {"/controls", false, control_route_controls},
    {"/screenshot", false, shot_route},
    {"/input", true, route_input},
    {"/ui/key", true, control_ui_key_route},
    {"/ui/click", true, control_ui_click_route},
    {"/console", true, control_console_route},
    {"/script", true, tarn::control::script_route},
    {"/save", false, save_route},
    {"/menu", false, tarn::control::menu_route},
    {"/party", false, party_route},
    {"/entities", false, tarn::control::entities_route},
};

constexpr const char* kHelp =
    "no such endpoint: %s\n  GET /status       frames, guest time, frame timing\n  GET /key?name=X   press a key "
    "(&hold=<seconds>)\n  GET /ui/key?name=F2  press a key at the PORT's own UI\n  GET /ui/click?x=X&y=Y  click at "
    "the PORT's own UI\n  GET /controls     where the overlay's controls are, and the stick's deflection\n  GET "
    "/pad?button=a press a SYNTHETIC pad button (&hold=)\n  GET /pad?axis=leftx&value=-1   move an axis\n  GET "
    "/touch?x=0.5&y=0.9  press the screen where a finger would (&phase=down|motion|up|cancel)\n  GET "
    "/assignment?player=P&pad=N session-only ownership\n  GET /screenshot   the current frame, as a PNG\n  GET "
    "/input[?controller=N]  the GAME's binding table and which actions read down\n  GET "
    "/console?command=openmenu+online  run a game console command\n  GET /script?text=CODE  run game script code "
    "through runscript\n  GET /lan[?host=1|join=1]  LAN session status; re-form this game as a lobby, or join the "
    "LAN game this machine finds\n  GET /save         bounded retail save/load trace\n  GET /menu[?items=all]  the "
    "active retail menu's rows, as JSON\n  GET /party        money and each hero's health and energy, as JSON\n  "
    "GET /entities[?match=TEXT]  every entity's definition and position, as JSON\n  GET /performance/reset  start a "
    "fresh frame-time window\n  GET /performance/probe?n=4096  arm the hot-guest-entry-point probe (n=0 disarms)\n  "
    "GET /reached      has the game ever entered that function? (self-documents)\n";

void route(int sock, const Request& r, char* text) {
  char* blank = std::strchr(text, ' ');
  if (!blank) {
    refuse(sock, 400, "Bad Request", "unparseable request\n");
    return;
  }
  char* target = blank + 1;
  char* end = std::strchr(target, ' ');
  if (end) *end = 0;
  char* mark = std::strchr(target, '?');
  const char* query = "";
  if (mark) {
    *mark = 0;
    query = mark + 1;
  }
  for (const Route& route : kRoutes) {
    if (std::strcmp(target, route.path) != 0) continue;
    if (route.needs_token) {
      char given[80] = {};
      if (!header(r, "X-Tarn-Token", given, sizeof given) || !control_token_equal(given, g_token)) {
        control_reply_text(sock, 403, "Forbidden", "refused: this route needs the X-Tarn-Token header from %s\n",
                           live_session_token_path());
        return;
      }
    }
    route.serve(sock, query);
    return;
  }
  control_reply_text(sock, 404, "Not Found", kHelp, target);
}

// Our reply is out: stop sending, then read what the client still sends for
// a bounded time so that closing does not reset the connection and lose the
// reply. A client that was too slow to send its head gets no wait.
void finish(int sock, int idle_ms) {
  shutdown(sock, SHUT_WR);
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kDrainMs);
  char sink[4096];
  std::size_t drained = 0;
  auto idle = [&] { return std::min(deadline, Clock::now() + std::chrono::milliseconds(idle_ms)); };
  while (drained < kDrainMax && wait_readable(sock, idle())) {
    ssize_t n = recv(sock, sink, sizeof sink, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 1) break;
    drained += static_cast<std::size_t>(n);
  }
}

bool accept_retriable(int e) {
  switch (e) {
    case EINTR: case ECONNABORTED: case EPROTO: case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
      return true;
    default:
      return false;
  }
}

void* server_thread(void* arg) {
  int listener = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
  for (;;) {
    int sock = accept(listener, nullptr, nullptr);
    if (sock < 0) {
      int e = errno;
      if (accept_retriable(e)) {
        if (e != EINTR) usleep(100 * 1000);
        continue;
      }
      tarn_log_error("control: accept failed: %s; this run takes no more commands.\n", std::strerror(e));
      return nullptr;
    }
    g_handler(sock);
    close(sock);
  }
}

}  // namespace

ControlCounterCells& control_counter_cells() { return g_counters; }

bool control_token_equal(const char* given, const char* expected) {
  std::size_t n = std::strlen(expected);
  if (std::strlen(given) != n) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return diff == 0 && n > 0;
}

const char* control_token() { return g_token; }

int control_port() { return g_port; }

void control_serve(int sock) {
  static Request r;  // one connection at a time, on the server thread
  r.length = 0;
  r.head_end = 0;
  r.head[0] = 0;
  Read got = read_head(sock, &r);
  if (got == Read::kNothing) return;
  control_count(g_counters.requests);
  switch (got) {
    case Read::kTimeout:
      refuse(sock, 408, "Request Timeout", "the request head did not arrive within 2 s\n");
      break;
    case Read::kLineTooLong:
      refuse(sock, 414, "URI Too Long", "the request line is longer than 1023 bytes\n");
      break;
    case Read::kHeadTooLarge:
      refuse(sock, 431, "Request Header Fields Too Large", "the request head is longer than 8192 bytes\n");
      break;
    default: {
      char value[256];
      int status = 0;
      if (std::memchr(r.head, 0, r.length)) {
        refuse(sock, 400, "Bad Request", "unparseable request\n");
      } else if (header(r, "Host", value, sizeof value) && !names_this_server(value)) {
        refuse(sock, 403, "Forbidden", "refused: the Host header does not name this server\n");
      } else if (header(r, "Origin", value, sizeof value) && !from_this_server(value)) {
        refuse(sock, 403, "Forbidden", "refused: requests from another origin are not served\n");
      } else if (!skip_body(sock, r, &status)) {
        if (status == 413) {
          refuse(sock, 413, "Content Too Large", "request bodies over 65536 bytes or in chunks are not read\n");
        } else {
          refuse(sock, 400, "Bad Request", "unparseable request\n");
        }
      } else {
        char text[kLineMax + 1];
        std::size_t n = r.length < kLineMax ? r.length : kLineMax;
        std::memcpy(text, r.head, n);
        text[n] = 0;
        route(sock, r, text);
      }
    }
  }
  finish(sock, got == Read::kTimeout ? 0 : kDrainIdleMs);
}

int control_http_listen(int port, void (*handler)(int)) {
  g_handler = handler;
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    tarn_log_error("control: socket() failed: %s. REFUSING to run without the control channel that was asked for.\n",
                   std::strerror(errno));
    return 0;
  }
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (port < 1 || port > 65535 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 8) != 0) {
    int e = port < 1 || port > 65535 ? EINVAL : errno;
    tarn_log_error("control: cannot listen on 127.0.0.1:%d: %s.\nREFUSING rather than running deaf -- a run that "
                   "silently failed to bind ignores every command while looking healthy.\n",
                   port, std::strerror(e));
    close(s);
    return 0;
  }
  g_listen_port = port;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, server_thread, reinterpret_cast<void*>(static_cast<std::intptr_t>(s))) != 0) {
    tarn_log_error("control: cannot listen on 127.0.0.1:%d: the server thread could not start.\n", port);
    close(s);
    return 0;
  }
  pthread_detach(thread);
  return 1;
}

int control_start(int port) {
  if (port == 0) port = static_cast<int>(pellum_cvar_number("control.port", 0));
  if (port == 0) return 0;
  unsigned char raw[32];
  std::size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      tarn_log_error("control: no random bytes for the control token: %s.\n", std::strerror(errno));
      std::exit(2);
    }
    got += static_cast<std::size_t>(n);
  }
  for (std::size_t i = 0; i < sizeof raw; ++i) std::snprintf(g_token + 2 * i, 3, "%02x", raw[i]);
  if (!control_http_listen(port, control_serve)) std::exit(2);
  g_port = port;
  gpu_capture_set_frame_observer(control_frame_pump);
  tarn_log_info("control: http://127.0.0.1:%d\n  -- /status /key?name=X /pad /screenshot /input /save "
                "/performance/reset\n",
                port);
  tarn_log_info("control: loopback only; guest commands use its input poll and screenshots use the render boundary, "
                "never the server thread.\n");
  return port;
}

void control_report() {
  if (g_port == 0) {
    tarn_log_error("  control: not started (no --control / control.port), so this run took no live commands.\n");
    return;
  }
  ControlCounters c = control_counters();
  tarn_log_error("  control: port %d served %lu request(s) -- %lu key(s) pressed, %lu refused by name or slot, %lu "
                 "screenshot(s),\n           %lu synthetic pad input(s) set and %lu refused, %lu input probe(s), %lu "
                 "save probe(s).\n",
                 g_port, static_cast<unsigned long>(c.requests), static_cast<unsigned long>(c.keys_pressed),
                 static_cast<unsigned long>(c.keys_refused), static_cast<unsigned long>(c.shots),
                 static_cast<unsigned long>(c.pad_ok), static_cast<unsigned long>(c.pad_refused),
                 static_cast<unsigned long>(c.probes), static_cast<unsigned long>(c.save_probes));
}

}  // namespace tarn::native
