// The reply wire format and the number readers every route shares.
#include <malloc.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "control_internal.h"
#include "tarn/control/control.h"
#include "tarn/log.h"

namespace tarn::native {
namespace {

constexpr const char* kText = "text/plain; charset=utf-8";
// From 1 MiB up, an owned body makes clear() hand freed heap pages back to the system.
constexpr std::size_t kLargeBody = 1u << 20;

// The head alone; false (and nothing kept) when it does not fit.
bool put_head(ControlReply* reply, int status, const char* reason, const char* content_type, std::size_t length) {
  // Reason and content type share these 256 bytes with the fixed text.
  char head[256];
  int n = std::snprintf(head, sizeof head,
                        "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n",
                        status, reason, content_type, length);
  // Cleared before the length check, so a head that does not fit still frees the old body and
  // leaves the reply empty.
  reply->clear();
  // snprintf returns the length it wanted, so 256 or more means the head was cut and lacks its
  // closing blank line.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof head) return false;
  reply->bytes.assign(head, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

void ControlReply::clear() {
  // Swapping with a temporary gives the string's storage up, where a plain clear may keep the
  // capacity.
  std::string().swap(bytes);
  std::free(owned);
  // A screenshot is megabytes the allocator would otherwise keep for the
  // next one; a run takes one now and then.
  if (owned_size >= kLargeBody) malloc_trim(0);
  // Reset so that a second clear() frees nothing twice.
  owned = nullptr;
  owned_size = 0;
}

void control_reply_bytes(ControlReply* reply, int status, const char* reason, const char* content_type,
                         const void* data, std::size_t length) {
  if (put_head(reply, status, reason, content_type, length) && length > 0) {
    reply->bytes.append(static_cast<const char*>(data), length);
  }
}

// Takes over data whatever happens: it is freed here if the head fails, otherwise by clear(). It
// must come from malloc, as control_png_from_bgra's result does.
void control_reply_owned(ControlReply* reply, int status, const char* reason, const char* content_type,
                         std::uint8_t* data, std::size_t length) {
  if (!put_head(reply, status, reason, content_type, length)) {
    std::free(data);
    return;
  }
  reply->owned = data;
  reply->owned_size = length;
}

// Reads the mailbox's result: negative is unserved, 0 is refused with why, anything else is done.
// True means the reply is already written and the route has nothing to add.
bool control_answer_command(ControlReply* reply, int result, const char* unserved, const char* why) {
  if (result < 0) {
    control_reply_text(reply, 504, "Gateway Timeout", "%s", unserved);
    return true;
  }
  if (result == 0) {
    control_reply_text(reply, 409, "Conflict", "%s\n", why);
    return true;
  }
  return false;
}

void control_reply_json(ControlReply* reply, int status, const char* reason, const char* body, std::size_t length) {
  control_reply_bytes(reply, status, reason, "application/json", body, length);
}

void control_reply_text(ControlReply* reply, int status, const char* reason, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The measuring pass uses args up, so the writing pass needs its own copy.
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::unique_ptr<char[]> body;
  // A negative n leaves body null, so a format error and a failed allocation share the branch
  // below.
  if (n >= 0) body.reset(new (std::nothrow) char[static_cast<std::size_t>(n) + 1]);
  if (body) std::vsnprintf(body.get(), static_cast<std::size_t>(n) + 1, format, again);
  va_end(again);
  if (!body) {
    tarn_log_error("control: a %d reply body could not be formatted\n", status);
    static const char kFailed[] = "reply formatting failed\n";
    // Sent as bytes, since formatting is what just failed; the - 1 leaves out the NUL.
    control_reply_bytes(reply, 500, "Internal Server Error", kText, kFailed, sizeof kFailed - 1);
    return;
  }
  control_reply_bytes(reply, status, reason, kText, body.get(), static_cast<std::size_t>(n));
}


// The number must fill the whole text. With lo 0 and hi 3, "3" is stored, while "3x", "4" and ""
// return 0 and leave *out alone.
int bounded_number(const char* text, int lo, int hi, int* out) {
  if (!text || !*text) return 0;
  char* end = nullptr;
  errno = 0;
  // Kept as a long until the range check, so a large value cannot wrap into range in the cast.
  long v = std::strtol(text, &end, 10);
  if (end == text || *end || errno == ERANGE || v < lo || v > hi) return 0;
  *out = static_cast<int>(v);
  return 1;
}

}  // namespace tarn::native
