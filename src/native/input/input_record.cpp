// The input recording: JSON lines of what the game was handed, flushed one
// by one so that a crash loses at most the line being written. The file is
// private (a keystroke log), and a line that could not be written is
// counted and said, never claimed.
#include "tarn/native/input_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "tarn/config/settings.h"
#include "tarn/control/control.h"
#include "tarn/log.h"

namespace tarn::input {

namespace {

// Each keyboard, mouse or gamepad call hands over a raw device state, which is compared with the
// copy kept for that device; a changed state is composed into one JSON object, closed by emit and
// flushed to the open file. Recording has to be started first, since the comparison answers false
// while no file is open. The writers share the event and failure counters, and the report, which
// also runs at normal exit, puts them into the closing line and the log.
constexpr std::size_t kMaxDirectory = 400;  // a directory this long is refused, not cut
constexpr std::size_t kMaxPath = 512;
// Just the first 272 bytes of a state are compared and kept, so a change beyond them alone
// produces no line.
constexpr std::uint32_t kKept = 272;

// The last state seen from one device. Until valid is set the next state counts as new, so a first
// state of all zeros is still recorded.
struct Stream {
  std::uint8_t bytes[kKept];
  std::uint32_t count;
  bool valid;
};

std::string g_directory = "scratch/recordings";
char g_path[kMaxPath] = "";
std::FILE* g_file = nullptr;
std::uint64_t g_events = 0;
unsigned long g_failed = 0;
// The report can be called directly and again by the exit handler; this lets the first call do the
// work and the second do nothing.
bool g_reported = false;
bool g_exit_registered = false;
Stream g_keyboard, g_mouse, g_pads[4];

// One line: composed whole, then written and flushed; false when any of it
// did not reach the file.
bool write_line(const char* line, std::size_t n) {
  bool ok = std::fwrite(line, 1, n, g_file) == n;
  // The flush stands before ok in the condition so that it runs even after a short write.
  ok = std::fflush(g_file) == 0 && ok;
  if (!ok) ++g_failed;
  return ok;
}

// One line being composed; a line that outgrows the buffer is never
// written cut (it would not parse), it counts as not written.
struct Line {
  char text[4096];
  std::size_t n = 0;
  bool overflow = false;
  void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (overflow) return;
    va_list args;
    va_start(args, format);
    int k = std::vsnprintf(text + n, sizeof text - n, format, args);
    va_end(args);
    // vsnprintf returns the length it needed without the terminator, so a result equal to the room
    // left already means a cut. With 96 bytes left, 95 characters fit and 96 do not.
    if (k < 0 || static_cast<std::size_t>(k) >= sizeof text - n) {
      overflow = true;
      return;
    }
    n += static_cast<std::size_t>(k);
  }
};

// False when nothing is to be written: no file, no state, or the same as
// the stream's last one.
bool changed(Stream& s, const void* state, std::uint32_t size) {
  if (!size || !state || !g_file) return false;
  std::uint32_t count = size < kKept ? size : kKept;
  if (s.valid && s.count == count && std::memcmp(s.bytes, state, count) == 0) return false;
  // The copy is taken before the line is written, so a state whose line fails is counted as failed
  // once and not tried again while it stays the same.
  std::memcpy(s.bytes, state, count);
  s.count = count;
  s.valid = true;
  return true;
}

// Leaves the object open after a comma: the caller must add at least one member, and emit supplies
// the closing brace.
void head(Line& l, const char* type, unsigned long frame, double time) {
  l.add("{\"type\":\"%s\",\"frame\":%lu,\"guest_time_s\":%.6f,", type, frame, time);
}

// The indexes from `from` of bytes with the top bit set, below `end`.
void list(Line& l, const std::uint8_t* bytes, std::uint32_t from, std::uint32_t end) {
  l.add("[");
  const char* sep = "";
  for (std::uint32_t i = from; i < end; ++i) {
    if (bytes[i] & 0x80) {
      // Indexes count from `from`, not from the start of the state: with from at 12, a set byte 13
      // is listed as 1.
      l.add("%s%zu", sep, static_cast<std::size_t>(i - from));
      sep = ",";
    }
  }
  l.add("]");
}

// A word that does not lie wholly inside the state reads as 0, so short states still give a full
// line.
std::int32_t word(const std::uint8_t* bytes, std::uint32_t size, std::uint32_t at) {
  std::int32_t v = 0;
  if (at + 4 <= size) std::memcpy(&v, bytes + at, 4);
  return v;
}

// Every composed line ends here and is counted once: as an event when it was written, as a failure
// when it overflowed or the write failed.
void emit(Line& l) {
  l.add("}\n");
  if (l.overflow) {
    ++g_failed;
  } else if (write_line(l.text, l.n)) {
    ++g_events;
  }
}

int refuse(const char* what, const char* name, int error) {
  tarn_log_error("input record: cannot %s %s: %s. REFUSING to call this run recorded.\n", what, name,
                 std::strerror(error));
  return 0;
}

}  // namespace

void input_record_set_directory(const char* dir) {
  if (dir && *dir) g_directory = dir;
}

// Null asks for no recording, an empty path picks a name in the set directory, and a call while a
// file is open returns 1 and ignores its path.
int input_record_start(const char* path) {
  if (!path) return 0;
  if (g_file) return 1;
  char name[kMaxPath];
  if (*path) {
    // Refused here because the copy below would cut the name and open a different file.
    if (std::strlen(path) >= kMaxPath) return refuse("open", path, ENAMETOOLONG);
    std::snprintf(name, sizeof name, "%s", path);
  } else {
    const char* dir = g_directory.c_str();
    if (g_directory.size() >= kMaxDirectory) return refuse("create", dir, ENAMETOOLONG);
    // Cleared so that a directory failure that sets no errno is reported as ENOTDIR and not with a
    // stale error.
    errno = 0;
    if (!tarn::config::directory_create(dir)) return refuse("create", dir, errno ? errno : ENOTDIR);
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    // UTC time to the second plus the process id, so two processes started in the same second get
    // different names.
    int n = std::snprintf(name, sizeof name, "%s/input-%04d%02d%02d-%02d%02d%02d-%ld.jsonl", dir, utc.tm_year + 1900,
                          utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                          static_cast<long>(getpid()));
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof name) return refuse("open", dir, ENAMETOOLONG);
  }
  int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::FILE* file = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (!file) {
    // Saved before close, which may change errno.
    int error = errno;
    if (fd >= 0) close(fd);
    g_path[0] = 0;
    return refuse("open", name, error);
  }
  g_file = file;
  std::snprintf(g_path, sizeof g_path, "%s", name);
  char session[160];
  int n = std::snprintf(session, sizeof session,
                        "{\"type\":\"session\",\"version\":1,\"pid\":%ld,\"clock\":\"guest_seconds\",\"source\":"
                        "\"DirectInput state returned to Brum2\"}\n",
                        static_cast<long>(getpid()));
  // The session line is not an event, but a failure to write it does count as a failed line.
  write_line(session, static_cast<std::size_t>(n));
  tarn_log_info("input record: exact game-facing input is being written to %s\n", g_path);
  if (!g_exit_registered) {
    g_exit_registered = true;
    std::atexit(input_record_report);
  }
  return 1;
}

void input_record_keyboard(const void* state, std::uint32_t size, unsigned long frame, double time) {
  if (!changed(g_keyboard, state, size)) return;
  Line l;
  head(l, "keyboard", frame, time);
  l.add("\"down_dik\":");
  list(l, static_cast<const std::uint8_t*>(state), 0, size < 256 ? size : 256);
  emit(l);
}

// Three 32-bit words at bytes 0, 4 and 8 are the movement and wheel; every byte from 12 on is one
// button.
void input_record_mouse(const void* state, std::uint32_t size, unsigned long frame, double time) {
  if (!changed(g_mouse, state, size)) return;
  const auto* b = static_cast<const std::uint8_t*>(state);
  Line l;
  head(l, "mouse", frame, time);
  l.add("\"dx\":%d,\"dy\":%d,\"wheel\":%d,\"buttons\":", word(b, size, 0), word(b, size, 4), word(b, size, 8));
  list(l, b, 12, size);
  emit(l);
}

void input_record_gamepad(int slot, const char* persistent_id, const void* state, std::uint32_t size,
                          unsigned long frame, double time) {
  // The slot is tested first, so g_pads is not indexed with a bad one.
  if (slot < 0 || slot > 3 || !changed(g_pads[slot], state, size)) return;
  const auto* b = static_cast<const std::uint8_t*>(state);
  char id[256];
  // An id that cannot be quoted becomes an empty JSON string, which keeps the line parseable.
  if (!tarn::native::json_string_format(id, sizeof id, persistent_id)) std::snprintf(id, sizeof id, "\"\"");
  Line l;
  head(l, "gamepad", frame, time);
  l.add("\"device\":%u,\"persistent_id\":%s,\"axes\":[", static_cast<unsigned>(slot), id);
  for (std::uint32_t i = 0; i < 8; ++i) l.add("%s%d", i ? "," : "", word(b, size, 4 * i));
  // Printed unsigned, so a word of -1 appears as 4294967295.
  l.add("],\"pov\":%u,\"buttons\":", size >= 36 ? static_cast<std::uint32_t>(word(b, size, 32)) : 0u);
  list(l, b, 48, size);
  emit(l);
}

void input_record_report() {
  if (g_reported) return;
  g_reported = true;
  if (!g_file) {
    tarn_log_info("  input record: disabled; this run has no replayable input history.\n");
    return;
  }
  char end[64];
  int n = std::snprintf(end, sizeof end, "{\"type\":\"end\",\"events\":%lu}\n", static_cast<unsigned long>(g_events));
  write_line(end, static_cast<std::size_t>(n));
  // Closing can fail too, so it comes before g_failed is looked at.
  if (std::fclose(g_file) != 0) ++g_failed;
  g_file = nullptr;
  if (g_failed) {
    tarn_log_info("  input record: %lu changed state(s) in %s -- %lu line(s) could NOT be written\n",
                  static_cast<unsigned long>(g_events), g_path, g_failed);
  } else {
    tarn_log_info("  input record: %lu changed state(s) in %s\n", static_cast<unsigned long>(g_events), g_path);
  }
}

const char* input_record_path() { return g_file && g_path[0] ? g_path : nullptr; }

std::uint64_t input_record_event_count() { return g_events; }

}  // namespace tarn::input
