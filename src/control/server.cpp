// The loopback listener and its one poll loop over every open connection:
// reading each request within its deadlines, the route table, replies sent
// without blocking one another, and the server's exit report. Routes that
// wait for the guest run one at a time on the route thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "control_internal.h"
#include "pellum/cvar.h"
#include "request.h"
#include "tarn/control/control.h"
#include "tarn/gpu/gpu.h"
#include "tarn/lan/lan.h"
#include "tarn/log.h"

namespace tarn::native {
namespace {

constexpr int kConnectionsMax = 64;  // a 65th closes the one idle longest
constexpr int kBacklog = 128;
constexpr int kSilentMs = 500;       // for a connection that has sent nothing
constexpr int kHeadMs = 2000;        // for the whole head, from the connect
constexpr int kBodyMs = 2000;        // for an announced body, after the head
constexpr int kSendMs = 10000;       // for the whole reply: a client that does not read is dropped
constexpr int kDrainIdleMs = 100;    // after our reply: quiet this long ends the drain
constexpr int kDrainMs = 1000;       // and it never takes longer
constexpr std::size_t kDrainMax = 256 * 1024;
constexpr int kAcceptPauseMs = 100;  // out of descriptors or memory: try again after
constexpr int kAcceptBatch = 16;

int g_port = 0;
int g_listen_port = 0;
char g_token[65] = {};

ControlCounterCells g_counters;

using Clock = ControlClock;

void status_route(ControlReply* reply, const char*) { control_status_route(reply); }
void shot_route(ControlReply* reply, const char*) { route_shot(reply); }
void save_route(ControlReply* reply, const char*) { control_save_route(reply); }
void party_route(ControlReply* reply, const char*) { tarn::control::party_route(reply); }

using Serve = void (*)(ControlReply* reply, const char* query);
#define CONTROL_ROUTE_SERVE(path, access, thread, serve) serve,
constexpr Serve kServe[] = {CONTROL_ROUTES(CONTROL_ROUTE_SERVE)};
#undef CONTROL_ROUTE_SERVE

enum class Stage { kFree, kHead, kBody, kRouting, kSending, kDraining };

struct Connection {
  int sock = -1;
  Stage stage = Stage::kFree;
  char head[kRequestHeadMax + 1];
  std::size_t length = 0;    // bytes received, head and any body start
  std::size_t head_end = 0;  // past the blank line; 0 when it never came
  long body_left = 0;
  int route = -1;
  char query[kRequestLineMax + 1];
  ControlReply reply;  // written by the route thread while kRouting
  std::size_t sent = 0;
  int drain_idle_ms = kDrainIdleMs;
  std::size_t drained = 0;
  Clock::time_point accepted, active, deadline, drain_end;
};

// Made when the server starts and never destroyed: the detached threads
// use them until the process ends, and a condition variable destroyed
// under a waiting thread would hang the exit.
Connection* g_connections = nullptr;

// Connections handed to the route thread, and those it has answered; the
// poll loop leaves a connection alone while the route thread has it.
struct RouteQueue {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<int> waiting;
  std::vector<int> answered;
  int wake = -1;  // eventfd the poll loop watches
};
RouteQueue* g_route_queue = nullptr;

Clock::time_point after_ms(Clock::time_point t, int ms) { return t + std::chrono::milliseconds(ms); }

void close_connection(Connection& c) {
  close(c.sock);
  c.sock = -1;
  c.stage = Stage::kFree;
  c.reply.clear();
}

// Our reply is out: stop sending, then read what the client still sends for
// a bounded time, so that closing does not reset the connection and lose the
// reply.
void start_drain(Connection& c, Clock::time_point now) {
  c.reply.clear();
  shutdown(c.sock, SHUT_WR);
  c.stage = Stage::kDraining;
  c.drained = 0;
  c.drain_end = after_ms(now, kDrainMs);
  c.deadline = std::min(c.drain_end, after_ms(now, c.drain_idle_ms));
}

// Sends what the socket takes now; the rest waits for room, up to the send
// deadline. A client gone away must not raise SIGPIPE.
void send_some(Connection& c, Clock::time_point now) {
  const std::size_t head = c.reply.bytes.size();
  for (;;) {
    const bool in_head = c.sent < head;
    if (!in_head && c.sent - head >= c.reply.owned_size) {
      start_drain(c, now);
      return;
    }
    const char* from = in_head ? c.reply.bytes.data() + c.sent
                               : reinterpret_cast<const char*>(c.reply.owned) + (c.sent - head);
    std::size_t left = in_head ? head - c.sent : c.reply.owned_size - (c.sent - head);
    ssize_t n = send(c.sock, from, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 1) {
      close_connection(c);
      return;
    }
    c.sent += static_cast<std::size_t>(n);
    c.active = now;
  }
}

void start_sending(Connection& c, Clock::time_point now) {
  c.stage = Stage::kSending;
  c.sent = 0;
  c.deadline = after_ms(now, kSendMs);
  send_some(c, now);
}

void refuse(Connection& c, Refusal refusal, std::string_view target, Clock::time_point now) {
  RefusalText t = refusal_text(refusal);
  std::string arg = refusal == Refusal::kNoToken ? live_session_token_path() : std::string(target);
  control_reply_text(&c.reply, t.status, t.reason, t.text, arg.c_str());
  start_sending(c, now);
}

void route(Connection& c, Clock::time_point now) {
  if (kRouteRules[c.route].thread == kAtOnce) {
    kServe[c.route](&c.reply, c.query);
    start_sending(c, now);
    return;
  }
  c.stage = Stage::kRouting;
  std::lock_guard<std::mutex> hold(g_route_queue->lock);
  g_route_queue->waiting.push_back(static_cast<int>(&c - g_connections));
  g_route_queue->ready.notify_one();
}

// The head is in (or the client stopped sending): judge it, then route it
// once its body is in.
void head_done(Connection& c, bool peer_done, Clock::time_point now) {
  control_count(g_counters.requests);
  Verdict v = request_judge(c.head, c.length, c.head_end, g_listen_port, g_token);
  if (v.refusal != Refusal::kNone) {
    refuse(c, v.refusal, v.target, now);
    return;
  }
  c.route = v.route;
  std::size_t n = std::min(v.query.size(), kRequestLineMax);
  std::memcpy(c.query, v.query.data(), n);
  c.query[n] = 0;
  long have = c.head_end ? static_cast<long>(c.length - c.head_end) : 0;
  c.body_left = v.body - have;
  if (c.body_left <= 0) {
    route(c, now);
  } else if (peer_done) {
    c.drain_idle_ms = 0;
    refuse(c, Refusal::kBodyShort, {}, now);
  } else {
    c.stage = Stage::kBody;
    c.deadline = after_ms(now, kBodyMs);
  }
}

// recv that retries EINTR; 0 also for an error, -1 when nothing is there yet.
ssize_t receive(int sock, char* into, std::size_t size) {
  for (;;) {
    ssize_t n = recv(sock, into, size, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : 0;
  }
}

void readable(Connection& c, Clock::time_point now) {
  static char sink[4096];
  if (c.stage == Stage::kHead) {
    ssize_t n = receive(c.sock, c.head + c.length, kRequestHeadMax - c.length);
    if (n < 0) return;
    if (n == 0) {
      // A client that closes early is served what it sent.
      if (c.length == 0) {
        close_connection(c);
      } else {
        head_done(c, true, now);
      }
      return;
    }
    std::size_t from = c.length;
    if (from == 0) c.deadline = after_ms(c.accepted, kHeadMs);
    c.length += static_cast<std::size_t>(n);
    c.head[c.length] = 0;
    c.active = now;
    switch (request_head_scan(c.head, c.length, from, &c.head_end)) {
      case HeadScan::kMore:
        return;
      case HeadScan::kComplete:
        head_done(c, false, now);
        return;
      case HeadScan::kLineTooLong:
        control_count(g_counters.requests);
        refuse(c, Refusal::kLineTooLong, {}, now);
        return;
      case HeadScan::kHeadTooLarge:
        control_count(g_counters.requests);
        refuse(c, Refusal::kHeadTooLarge, {}, now);
        return;
    }
  }
  ssize_t n = receive(c.sock, sink, sizeof sink);
  if (n < 0) return;
  if (c.stage == Stage::kBody) {
    c.active = now;
    if (n == 0) {
      c.drain_idle_ms = 0;
      refuse(c, Refusal::kBodyShort, {}, now);
      return;
    }
    c.body_left -= n;
    if (c.body_left <= 0) route(c, now);
    return;
  }
  // Draining.
  c.drained += static_cast<std::size_t>(n);
  if (n == 0 || c.drained >= kDrainMax) {
    close_connection(c);
    return;
  }
  c.deadline = std::min(c.drain_end, after_ms(now, c.drain_idle_ms));
}

void deadline_passed(Connection& c, Clock::time_point now) {
  switch (c.stage) {
    case Stage::kHead:
      if (c.length == 0) {
        close_connection(c);
        return;
      }
      // A client too slow to send its head gets no wait for the rest.
      control_count(g_counters.requests);
      c.drain_idle_ms = 0;
      refuse(c, Refusal::kHeadLate, {}, now);
      return;
    case Stage::kBody:
      c.drain_idle_ms = 0;
      refuse(c, Refusal::kBodyShort, {}, now);
      return;
    case Stage::kSending: {
      // Dropped: a reset, so that the kernel does not go on sending the
      // rest of the reply for us.
      linger drop{1, 0};
      setsockopt(c.sock, SOL_SOCKET, SO_LINGER, &drop, sizeof drop);
      close_connection(c);
      return;
    }
    case Stage::kDraining:
      close_connection(c);
      return;
    case Stage::kFree:
    case Stage::kRouting:
      return;
  }
}

// A place for a new connection: a free one, else one whose reply is out,
// else the one that has waited on its client longest; null when every
// connection is busy with a route or a reply.
Connection* place_for_new() {
  Connection* idlest = nullptr;
  auto rank = [](const Connection& c) {
    return c.stage == Stage::kDraining ? 2 : c.stage == Stage::kHead || c.stage == Stage::kBody ? 1 : 0;
  };
  for (Connection& c : std::span(g_connections, kConnectionsMax)) {
    if (c.stage == Stage::kFree) return &c;
    if (rank(c) == 0) continue;
    if (!idlest || rank(c) > rank(*idlest) || (rank(c) == rank(*idlest) && c.active < idlest->active)) idlest = &c;
  }
  if (idlest) close_connection(*idlest);
  return idlest;
}

bool accept_retriable(int e) {
  switch (e) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
      return true;
    default:
      return false;
  }
}

// Takes up to a batch of waiting connections, reading what each has sent
// already; the loop polls between batches, so that a connection whose
// request arrives a moment after its connect is read before a flood of
// new ones could push it out. False when accepting failed for good.
bool accept_some(int listener, Clock::time_point now, Clock::time_point* paused_until) {
  for (int taken = 0; taken < kAcceptBatch; ++taken) {
    int sock = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (sock < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) return true;
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (accept_retriable(e)) {
        *paused_until = after_ms(now, kAcceptPauseMs);
        return true;
      }
      tarn_log_error("control: accept failed: %s; this run takes no more commands.\n", std::strerror(e));
      return false;
    }
    Connection* c = place_for_new();
    if (!c) {
      close(sock);
      continue;
    }
    c->sock = sock;
    c->stage = Stage::kHead;
    c->length = 0;
    c->head_end = 0;
    c->head[0] = 0;
    c->route = -1;
    c->drain_idle_ms = kDrainIdleMs;
    c->accepted = c->active = now;
    c->deadline = after_ms(now, kSilentMs);
    readable(*c, now);
  }
  return true;
}

// The connections the route thread has answered go out.
void collect_answers(Clock::time_point now) {
  std::uint64_t count = 0;
  while (read(g_route_queue->wake, &count, sizeof count) < 0 && errno == EINTR) {
  }
  std::vector<int> answered;
  {
    std::lock_guard<std::mutex> hold(g_route_queue->lock);
    answered.swap(g_route_queue->answered);
  }
  for (int i : answered) start_sending(g_connections[i], now);
}

void* route_thread(void*) {
  for (;;) {
    int i;
    {
      std::unique_lock<std::mutex> hold(g_route_queue->lock);
      g_route_queue->ready.wait(hold, [] { return !g_route_queue->waiting.empty(); });
      i = g_route_queue->waiting.front();
      g_route_queue->waiting.pop_front();
    }
    Connection& c = g_connections[i];
    kServe[c.route](&c.reply, c.query);
    {
      std::lock_guard<std::mutex> hold(g_route_queue->lock);
      g_route_queue->answered.push_back(i);
    }
    std::uint64_t one = 1;
    while (write(g_route_queue->wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

void* server_thread(void* arg) {
  int listener = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
  bool listening = true;
  Clock::time_point paused_until{};
  pollfd fds[2 + kConnectionsMax];
  Connection* polled[2 + kConnectionsMax];
  for (;;) {
    Clock::time_point now = Clock::now();
    nfds_t n = 0;
    bool accepting = listening && now >= paused_until;
    fds[n++] = {accepting ? listener : -1, POLLIN, 0};
    fds[n++] = {g_route_queue->wake, POLLIN, 0};
    Clock::time_point wake_at = listening && !accepting ? paused_until : Clock::time_point::max();
    for (Connection& c : std::span(g_connections, kConnectionsMax)) {
      if (c.stage == Stage::kFree || c.stage == Stage::kRouting) continue;
      polled[n] = &c;
      fds[n++] = {c.sock, static_cast<short>(c.stage == Stage::kSending ? POLLOUT : POLLIN), 0};
      wake_at = std::min(wake_at, c.deadline);
    }
    int timeout = wake_at == Clock::time_point::max() ? -1 : control_ms_left(wake_at);
    // Round up, so that a deadline a fraction of a millisecond away is not
    // polled for again and again.
    if (timeout >= 0 && wake_at > now) ++timeout;
    if (poll(fds, n, timeout) < 0 && errno != EINTR) {
      tarn_log_error("control: poll failed: %s; this run takes no more commands.\n", std::strerror(errno));
      return nullptr;
    }
    now = Clock::now();
    if (fds[1].revents) collect_answers(now);
    for (nfds_t k = 2; k < n; ++k) {
      Connection& c = *polled[k];
      if (!fds[k].revents || c.sock != fds[k].fd) continue;
      if (c.stage == Stage::kSending) {
        send_some(c, now);
      } else if (c.stage != Stage::kFree && c.stage != Stage::kRouting) {
        readable(c, now);
      }
    }
    for (Connection& c : std::span(g_connections, kConnectionsMax)) {
      if (c.stage != Stage::kFree && c.stage != Stage::kRouting && c.deadline <= now) deadline_passed(c, now);
    }
    if (fds[0].revents) listening = accept_some(listener, now, &paused_until);
  }
}

bool start_thread(void* (*body)(void*), void* arg) {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, body, arg) != 0) return false;
  pthread_detach(thread);
  return true;
}

}  // namespace

ControlCounterCells& control_counter_cells() { return g_counters; }

const char* control_token() { return g_token; }

int control_port() { return g_port; }

int control_http_listen(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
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
  if (port < 1 || port > 65535 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(s, kBacklog) != 0) {
    int e = port < 1 || port > 65535 ? EINVAL : errno;
    tarn_log_error("control: cannot listen on 127.0.0.1:%d: %s.\nREFUSING rather than running deaf -- a run that "
                   "silently failed to bind ignores every command while looking healthy.\n",
                   port, std::strerror(e));
    close(s);
    return 0;
  }
  g_listen_port = port;
  g_connections = new Connection[kConnectionsMax];
  g_route_queue = new RouteQueue;
  g_route_queue->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (g_route_queue->wake < 0 || !start_thread(route_thread, nullptr) ||
      !start_thread(server_thread, reinterpret_cast<void*>(static_cast<std::intptr_t>(s)))) {
    tarn_log_error("control: cannot listen on 127.0.0.1:%d: the server threads could not start.\n", port);
    close(s);
    return 0;
  }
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
  if (!control_http_listen(port)) std::exit(2);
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
