// The request reader's judgement: framing, the Host, Origin and
// Sec-Fetch-Site guards, the body's announced length, the route and its
// token; and the query-argument reader the routes share.
#include "request.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tarn/control/control.h"

namespace tarn::native {

// The one %s takes the path that was asked for, so a literal percent sign added to this text would
// have to be doubled.
const char* const kRouteHelp =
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

namespace {

using std::string_view;

bool same_name(string_view a, string_view b) {
  // Views have no NUL to stop at, so the sizes are compared first and then bound the comparison.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool starts_with_name(string_view text, string_view prefix) {
  return text.size() >= prefix.size() && same_name(text.substr(0, prefix.size()), prefix);
}

// Host names this server: 127.0.0.1:PORT or localhost:PORT.
bool names_this_server(string_view authority, int port) {
  char want[32];
  for (const char* host : {"127.0.0.1", "localhost"}) {
    // The port must be there and match: on port 8080 "LOCALHOST:8080" passes, "localhost" and
    // "localhost:80" do not.
    int n = std::snprintf(want, sizeof want, "%s:%d", host, port);
    if (n > 0 && same_name(authority, string_view(want, static_cast<std::size_t>(n)))) return true;
  }
  return false;
}

bool from_this_server(string_view origin, int port) {
  constexpr string_view kScheme = "http://";
  return starts_with_name(origin, kScheme) && names_this_server(origin.substr(kScheme.size()), port);
}

// A browser says where the page that made the request came from; only the
// user's own address bar (none) and this server's pages may drive it.
bool from_this_site(string_view site) { return same_name(site, "none") || same_name(site, "same-origin"); }

string_view trimmed(string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The headers the guards read, from one pass over the head.
struct Headers {
  bool malformed = false;
  int hosts = 0, lengths = 0;
  // These point into the received bytes and last only as long as that buffer.
  string_view host, length, token;
  bool token_given = false, chunked = false, foreign_origin = false, cross_site = false;
};

Headers read_headers(string_view head, int port) {
  Headers h;
  // Starting at the first newline skips the request line.
  std::size_t at = head.find('\n');
  while (at != string_view::npos && at + 1 < head.size()) {
    string_view line = head.substr(at + 1);
    // line is relative to at + 1, so the offset is added back. After "GET / HTTP/1.1" the newline
    // is at 15; "Host: localhost:8080" has its own at 21 within the line, giving 15 + 1 + 21 = 37.
    at = line.find('\n') == string_view::npos ? string_view::npos : at + 1 + line.find('\n');
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The blank line ends the head, so body bytes are not read as headers.
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    // A line with no colon or no name is skipped, not refused.
    if (colon == string_view::npos || colon == 0) continue;
    string_view name = line.substr(0, colon);
    // "Host : x" is a header to some readers and none to others.
    if (name.back() == ' ' || name.back() == '\t') {
      h.malformed = true;
      continue;
    }
    string_view value = trimmed(line.substr(colon + 1));
    if (same_name(name, "Host")) {
      // Counted, so that request_judge can refuse a repeated Host or Content-Length instead of
      // picking one.
      ++h.hosts;
      h.host = value;
    } else if (same_name(name, "Content-Length")) {
      ++h.lengths;
      h.length = value;
    } else if (same_name(name, "Transfer-Encoding")) {
      h.chunked = true;
    } else if (same_name(name, "Origin")) {
      // Or-ed in, so a later good Origin cannot cancel a foreign one.
      h.foreign_origin |= !from_this_server(value, port);
    } else if (same_name(name, "Sec-Fetch-Site")) {
      h.cross_site |= !from_this_site(value);
    } else if (same_name(name, "X-Tarn-Token") && !h.token_given) {
      // The first token given counts; later ones are ignored.
      h.token_given = true;
      h.token = value;
    }
  }
  return h;
}

// A CR not followed by LF: some readers end a line there and others do not.
bool bare_cr(string_view head) {
  for (std::size_t i = head.find('\r'); i != string_view::npos; i = head.find('\r', i + 1)) {
    // A CR as the very last byte counts as bare too.
    if (i + 1 >= head.size() || head[i + 1] != '\n') return true;
  }
  return false;
}

Verdict refuse(Refusal refusal) {
  Verdict v;
  v.refusal = refusal;
  return v;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether the query names an argument that makes the route act: the same
// reading the route itself makes of it.
bool acts(string_view path, string_view query) {
  // control_query_arg wants a NUL-terminated string. request_judge cuts the query from at most
  // kRequestLineMax bytes, so the copy loses nothing.
  char copy[kRequestLineMax + 1];
  // copy(), not memcpy: a part the request leaves out is a view of no data.
  copy[query.copy(copy, kRequestLineMax)] = 0;
  // Only the argument's presence matters: a value cut to one character, or an empty one, still
  // returns 1.
  char value[2];
// Expands to one test for each route and argument pair in the list, so a new acting argument
// belongs in CONTROL_ACTING_ARGS.
#define CONTROL_ACTING_ARG(route, name) \
  if (path == route && control_query_arg(copy, name, value, sizeof value) == 1) return true;
  CONTROL_ACTING_ARGS(CONTROL_ACTING_ARG)
#undef CONTROL_ACTING_ARG
  return false;
}

bool token_matches(string_view given, const char* expected) {
  char copy[80];
  // An overlong token is refused outright, because a cut copy could equal the expected one.
  if (given.size() >= sizeof copy) return false;
  copy[given.copy(copy, sizeof copy - 1)] = 0;
  return control_token_equal(copy, expected);
}

}  // namespace

RefusalText refusal_text(Refusal refusal) {
// Makes one case per entry of CONTROL_REFUSALS, which keeps each status, reason and text beside
// its name.
#define CONTROL_REFUSAL_TEXT(name, status, reason, text) \
  case Refusal::name:                                    \
    return {status, reason, text};
  switch (refusal) {
    CONTROL_REFUSALS(CONTROL_REFUSAL_TEXT)
    case Refusal::kNone:
      break;
  }
#undef CONTROL_REFUSAL_TEXT
  return {500, "Internal Server Error", "no refusal\n"};
}

bool control_token_equal(const char* given, const char* expected) {
  std::size_t n = std::strlen(expected);
  if (std::strlen(given) != n) return false;
  // Differences are gathered over the full length with no early exit, so the time taken does not
  // show where the first wrong byte is.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  // An expected token of no length matches nothing.
  return diff == 0 && n > 0;
}

// Called again as bytes arrive, with from telling how much was searched before. *head_end is set
// only for kComplete, to the offset just past the blank line.
HeadScan request_head_scan(const char* data, std::size_t length, std::size_t from, std::size_t* head_end) {
  const char* line_end = static_cast<const char*>(std::memchr(data, '\n', length));
  // With no newline yet, everything received counts as the line, so an endless one is refused
  // without waiting for its end.
  std::size_t line = line_end ? static_cast<std::size_t>(line_end - data) : length;
  if (line > 0 && line_end && data[line - 1] == '\r') --line;
  if (line > kRequestLineMax) return HeadScan::kLineTooLong;
  // The blank line may straddle two reads: with "\r\n\r" at 37 to 39 and from at 40, the search
  // restarts at 37 and finds it.
  from = from > 3 ? from - 3 : 0;
  const void* blank = from < length ? memmem(data + from, length - from, "\r\n\r\n", 4) : nullptr;
  if (blank) {
    *head_end = static_cast<std::size_t>(static_cast<const char*>(blank) - data) + 4;
    return HeadScan::kComplete;
  }
  // The limit applies only while the blank line has not been found.
  return length >= kRequestHeadMax ? HeadScan::kHeadTooLarge : HeadScan::kMore;
}

// The checks run in a fixed order: framing, then where the request came from, then the body's
// length, and only then the route and its token. The first failure decides the answer.
Verdict request_judge(const char* data, std::size_t length, std::size_t head_end, int port, const char* token) {
  string_view received(data, length);
  // A head_end of 0 means no blank line was found, so all the bytes are treated as head.
  string_view head = received.substr(0, head_end ? head_end : length);
  // The NUL check covers body bytes too, since later steps read C strings and would stop there.
  if (received.find('\0') != string_view::npos || bare_cr(head)) return refuse(Refusal::kUnparseable);
  Headers h = read_headers(head, port);
  if (h.malformed || h.hosts > 1 || h.lengths > 1) return refuse(Refusal::kUnparseable);
  // A request without a Host passes; only one that names another server is refused.
  if (h.hosts && !names_this_server(h.host, port)) return refuse(Refusal::kForeignHost);
  if (h.foreign_origin) return refuse(Refusal::kForeignOrigin);
  if (h.cross_site) return refuse(Refusal::kCrossSite);
  // A chunked body announces no length to check against the limit.
  if (h.chunked) return refuse(Refusal::kBodyTooLarge);
  long long body = 0;
  if (h.lengths) {
    char value[64];
    value[h.length.copy(value, sizeof value - 1)] = 0;
    char* end = nullptr;
    errno = 0;
    body = std::strtoll(value, &end, 10);
    // Refuses an empty value, trailing characters as in "12abc", overflow and negatives.
    if (end == value || *end || errno == ERANGE || body < 0) return refuse(Refusal::kUnparseable);
    if (body > kRequestBodyMax) return refuse(Refusal::kBodyTooLarge);
  }

  // The request line: any method, the target up to the next blank (or the
  // end of what routing reads).
  string_view text = received.substr(0, kRequestLineMax);
  std::size_t blank = text.find(' ');
  if (blank == string_view::npos) return refuse(Refusal::kUnparseable);
  // "GET /key?name=X HTTP/1.1" gives the target "/key" and the query "name=X".
  string_view target = text.substr(blank + 1);
  target = target.substr(0, target.find(' '));
  string_view query;
  if (std::size_t mark = target.find('?'); mark != string_view::npos) {
    query = target.substr(mark + 1);
    target = target.substr(0, mark);
  }
  Verdict v;
  v.target = target;
  v.query = query;
  v.body = static_cast<long>(body);
  for (int i = 0; i < kRouteCount; ++i) {
    // Paths match exactly and with case, so "/key/" is not "/key".
    if (target == kRouteRules[i].path) {
      v.route = i;
      break;
    }
  }
  if (v.route < 0) {
    // An unknown path is answered before any token is asked for. A kTokenToAct route needs the
    // token only when acts() finds an acting argument.
    v.refusal = Refusal::kNoRoute;
  } else if (RouteAccess access = kRouteRules[v.route].access;
             (access == kToken || (access == kTokenToAct && acts(target, query))) &&
             !(h.token_given && token_matches(h.token, token))) {
    // The route found is withdrawn, so a refused verdict carries no route to run.
    v.refusal = Refusal::kNoToken;
    v.route = -1;
  }
  return v;
}

// Returns 1 with the first match decoded into out, cut to cap - 1 characters, or 0 with out
// untouched. For "name=F2&hold=0.5" and "hold", the first part fails and the second yields "0.5".
int control_query_arg(const char* query, const char* name, char* out, std::size_t cap) {
  if (!query || !name || !out || cap == 0) return 0;
  std::size_t name_len = std::strlen(name);
  for (const char* p = query;;) {
    const char* end = std::strchr(p, '&');
    if (!end) end = p + std::strlen(p);
    // The length test keeps p[name_len] inside this part, and the '=' test stops "hold" from
    // matching "holder=1".
    if (static_cast<std::size_t>(end - p) > name_len && std::strncmp(p, name, name_len) == 0 && p[name_len] == '=') {
      std::size_t at = 0;
      for (const char* v = p + name_len + 1; v < end && at + 1 < cap; ++v) {
        char c = *v;
        if (c == '+') {
          c = ' ';
        } else if (c == '%' && end - v > 2 && hex_value(v[1]) >= 0 && hex_value(v[2]) >= 0) {
          // "%2F" becomes 2 * 16 + 15 = 47, a slash. An escape that is cut short or not hex is
          // copied as it stands.
          c = static_cast<char>(hex_value(v[1]) * 16 + hex_value(v[2]));
          // Skips the two digits; the loop's own step passes the percent sign.
          v += 2;
        }
        out[at++] = c;
      }
      out[at] = 0;
      return 1;
    }
    // The part ended at the NUL, not at an '&', so it was the last.
    if (!*end) return 0;
    p = end + 1;
  }
}

}  // namespace tarn::native
