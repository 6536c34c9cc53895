// Requests from any local client: the reader finds the same head end however
// the bytes arrive, reads only inside them, and routes nothing it should
// refuse (a bare CR or NUL, a route without its token, a route asked to
// act without it, a body over the limit).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "request.h"
#include "ziz_fuzz/harness.hpp"

namespace {

constexpr int kPort = 8420;
constexpr const char* kGoodToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

bool inside(std::string_view part, const char* data, std::size_t size) {
  return part.empty() || (part.data() >= data && part.data() + part.size() <= data + size);
}

// An argument "name=" at the query's start or after an '&'.
bool names(std::string_view query, std::string_view name) {
  for (std::size_t at = 0; at <= query.size();) {
    std::size_t end = std::min(query.find('&', at), query.size());
    std::string_view arg = query.substr(at, end - at);
    if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=') return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using namespace tarn::native;
  if (size == 0) return 0;
  // The first byte sets how the rest arrives: in pieces of 1 to 64 bytes.
  const std::size_t piece = 1 + bytes[0] % 64;
  const char* data = reinterpret_cast<const char*>(bytes + 1);
  size -= 1;
  const std::string_view all(data, size);
  std::size_t length = 0, head_end = 0;
  HeadScan scan = HeadScan::kMore;
  while (length < size && scan == HeadScan::kMore) {
    std::size_t from = length;
    length = std::min(size, length + piece);
    scan = request_head_scan(data, length, from, &head_end);
  }
  std::size_t whole_end = 0;
  HeadScan at_once = request_head_scan(data, length, 0, &whole_end);
  ziz::fuzz::check(at_once == scan && (scan != HeadScan::kComplete || whole_end == head_end),
                   "the head ends in the same place however its bytes arrive", ziz::fuzz::printable(all));
  if (scan == HeadScan::kComplete) {
    ziz::fuzz::check(head_end >= 4 && head_end <= length && all.substr(head_end - 4, 4) == "\r\n\r\n",
                     "a complete head ends with its blank line", ziz::fuzz::printable(all));
  } else if (scan != HeadScan::kMore) {
    return 0;  // refused while reading
  } else {
    head_end = 0;  // the client stopped sending: what came is judged
  }
  Verdict v = request_judge(data, length, head_end, kPort, kGoodToken);
  const std::string_view head = all.substr(0, head_end ? head_end : length);
  ziz::fuzz::check(inside(v.target, data, length) && inside(v.query, data, length),
                   "the target and query lie inside what was received", ziz::fuzz::printable(all));
  if (v.refusal != Refusal::kNone) {
    RefusalText text = refusal_text(v.refusal);
    ziz::fuzz::check(text.status >= 400 && text.status < 500 && v.route < 0, "a refusal is a client error, unrouted",
                     ziz::fuzz::printable(all));
    return 0;
  }
  ziz::fuzz::check(v.route >= 0 && v.route < kRouteCount, "a routed request names a route", ziz::fuzz::printable(all));
  ziz::fuzz::check(v.target == kRouteRules[v.route].path, "it is routed by its exact path", ziz::fuzz::printable(all));
  ziz::fuzz::check(all.substr(0, length).find('\0') == std::string_view::npos, "no NUL is routed",
                   ziz::fuzz::printable(all));
  for (std::size_t i = head.find('\r'); i != std::string_view::npos; i = head.find('\r', i + 1)) {
    ziz::fuzz::check(i + 1 < head.size() && head[i + 1] == '\n', "no bare CR is routed", ziz::fuzz::printable(all));
  }
  ziz::fuzz::check(v.body >= 0 && v.body <= kRequestBodyMax, "a routed body is within the limit",
                   ziz::fuzz::printable(all));
  if (kRouteRules[v.route].access == kToken) {
    ziz::fuzz::check(head.find(kGoodToken) != std::string_view::npos, "a token route is routed only with the token",
                     ziz::fuzz::printable(all));
  }
  if (kRouteRules[v.route].access == kTokenToAct && (names(v.query, "host") || names(v.query, "join"))) {
    ziz::fuzz::check(head.find(kGoodToken) != std::string_view::npos,
                     "a route asked to act is routed only with the token", ziz::fuzz::printable(all));
  }
  return 0;
}
