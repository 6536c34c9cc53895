// Reading one request: where its head ends, and what the server does with
// it: refuse it (status and text), or route it once its body is in. Pure
// functions over the bytes received, shared by the server and its fuzzer.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarn::native {

constexpr std::size_t kRequestLineMax = 1023;  // request line, and what routing reads
constexpr std::size_t kRequestHeadMax = 8192;  // head up to its blank line
constexpr long kRequestBodyMax = 64 * 1024;    // read and ignored

// Every route: path, who may ask, where it is served, handler. Exact,
// case-sensitive, in this order. Routes that wait for the guest thread or
// the frame end are served on the route thread; the rest at once.
#define CONTROL_ROUTES(X)                                                            \
  X("/status", kAnyone, kAtOnce, status_route)                                       \
  X("/performance/reset", kToken, kRouteThread, control_performance_reset_route)     \
  X("/performance/probe", kToken, kAtOnce, control_performance_probe_route)          \
  X("/key", kToken, kRouteThread, control_route_key)                                 \
  X("/pad", kToken, kRouteThread, control_route_pad)                                 \
  X("/touch", kToken, kRouteThread, control_route_touch)                             \
  X("/assignment", kToken, kRouteThread, control_route_assignment)                   \
  X("/controls", kToken, kRouteThread, control_route_controls)                       \
  X("/screenshot", kToken, kRouteThread, shot_route)                                 \
  X("/input", kToken, kRouteThread, route_input)                                     \
  X("/ui/key", kToken, kAtOnce, control_ui_key_route)                                \
  X("/ui/click", kToken, kAtOnce, control_ui_click_route)                            \
  X("/console", kToken, kRouteThread, control_console_route)                         \
  X("/script", kToken, kRouteThread, tarn::control::script_route)                    \
  X("/lan", kTokenToAct, kAtOnce, lan_session_route)                                 \
  X("/save", kToken, kRouteThread, save_route)                                       \
  X("/menu", kToken, kRouteThread, tarn::control::menu_route)                        \
  X("/party", kToken, kRouteThread, party_route)                                     \
  X("/entities", kToken, kRouteThread, tarn::control::entities_route)

// kTokenToAct: anyone may ask, but a query naming one of the route's acting
// arguments (any value, even an empty one) needs the token.
enum RouteAccess { kAnyone, kToken, kTokenToAct };

// The acting arguments of the kTokenToAct routes: path, argument name.
#define CONTROL_ACTING_ARGS(X) X("/lan", "host") X("/lan", "join")
enum RouteThread { kAtOnce, kRouteThread };

struct RouteRule {
  const char* path;
  RouteAccess access;
  RouteThread thread;
};

#define CONTROL_ROUTE_RULE(path, access, thread, serve) {path, access, thread},
inline constexpr RouteRule kRouteRules[] = {CONTROL_ROUTES(CONTROL_ROUTE_RULE)};
#undef CONTROL_ROUTE_RULE
inline constexpr int kRouteCount = sizeof kRouteRules / sizeof kRouteRules[0];

// The answers that end a request before any route: name, status, reason and
// text. The token text takes the token file's path, the 404 text the path
// asked for.
#define CONTROL_REFUSALS(X)                                                                                       \
  X(kUnparseable, 400, "Bad Request", "unparseable request\n")                                                    \
  X(kHeadLate, 408, "Request Timeout", "the request head did not arrive within 2 s\n")                           \
  X(kBodyShort, 408, "Request Timeout", "the request body did not arrive whole within 2 s\n")                    \
  X(kLineTooLong, 414, "URI Too Long", "the request line is longer than 1023 bytes\n")                           \
  X(kHeadTooLarge, 431, "Request Header Fields Too Large", "the request head is longer than 8192 bytes\n")       \
  X(kForeignHost, 403, "Forbidden", "refused: the Host header does not name this server\n")                      \
  X(kForeignOrigin, 403, "Forbidden", "refused: requests from another origin are not served\n")                  \
  X(kCrossSite, 403, "Forbidden", "refused: requests a page from another site makes are not served\n")           \
  X(kBodyTooLarge, 413, "Content Too Large", "request bodies over 65536 bytes or in chunks are not read\n")      \
  X(kNoToken, 403, "Forbidden", "refused: this route needs the X-Tarn-Token header from %s\n")                   \
  X(kNoRoute, 404, "Not Found", kRouteHelp)

extern const char* const kRouteHelp;

#define CONTROL_REFUSAL_NAME(name, status, reason, text) name,
enum class Refusal { kNone, CONTROL_REFUSALS(CONTROL_REFUSAL_NAME) };
#undef CONTROL_REFUSAL_NAME

struct RefusalText {
  int status;
  const char* reason;
  const char* text;  // a printf format
};
RefusalText refusal_text(Refusal refusal);

enum class HeadScan { kMore, kComplete, kLineTooLong, kHeadTooLarge };

// Where the bytes received so far stand, given that the first from of them
// were scanned before; on kComplete head_end is past the blank line that
// ends the head.
HeadScan request_head_scan(const char* data, std::size_t length, std::size_t from, std::size_t* head_end);

struct Verdict {
  Refusal refusal = Refusal::kNone;
  int route = -1;               // index into kRouteRules when routed
  long body = 0;                // bytes announced after the head, read before routing
  std::string_view target;      // the path asked for, for the 404 text
  std::string_view query;       // what follows its '?'
};

// Judges a request: data holds length bytes received, head_end is past the
// head's blank line, or 0 when the client stopped sending before it (what
// came is judged as it is). port is the listening port, token the one
// routes need.
Verdict request_judge(const char* data, std::size_t length, std::size_t head_end, int port, const char* token);

// Equal length and equal bytes, in time that does not depend on where they
// differ.
bool control_token_equal(const char* given, const char* expected);

}  // namespace tarn::native
