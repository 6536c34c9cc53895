// The guest's C stdio: its standard streams and up to 64 open files as host
// streams, and the console line that turns stdout and stderr text into log
// lines.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crt_internal.hpp"
#include "tarn/log.h"
#include "tarn/native/crt_data.h"
#include "tarn/native/guest_memory.h"
#include "tarn/native/guest_paths.h"
#include "tarn/native/win32_body.hpp"

namespace tarn::native::crt {
namespace {

using win32::arg;

// Size of one stream record in the guest's _iob array: stdin is at offset 0, stdout at 32 and
// stderr at 64.
constexpr std::uint32_t kIobRecord = 32;

// Entry i belongs to guest handle i + 1, and null marks a free entry. Handle 0 is left over to
// mean a failed open.
std::FILE* g_files[kFileSlots];
char g_line[kConsoleLine];
// Stays at or below kConsoleLine - 1, so line_out has room for the terminator. stdout and stderr
// share this one pending line.
std::uint32_t g_line_len = 0;

void line_out() {
  g_line[g_line_len] = 0;
  tarn_log_info("[guest] %s\n", g_line);
  g_line_len = 0;
}

bool is_iob(std::uint32_t f) {
  std::uint32_t iob = crt_iob_if_made();
  // The test f >= iob comes before the subtraction, which would otherwise wrap round for smaller
  // values such as file handles.
  return iob && f >= iob && f - iob < 3 * kIobRecord;
}

// The host view of [ptr, ptr + size * count), or null when it is empty or
// not guest memory the transfer may use.
void* span_of(std::uint32_t ptr, std::uint32_t size, std::uint32_t count, bool storing) {
  // The product is formed in 64 bits: 0x10000 elements of 0x10000 bytes would wrap to 0 in 32 bits
  // and look like an empty transfer.
  std::uint64_t n = static_cast<std::uint64_t>(size) * count;
  if (n == 0) return nullptr;
  int ok = storing ? guest_memory_is_writable(ptr, n) : guest_memory_is_readable(ptr, n);
  return ok ? guest_host_ptr(ptr) : nullptr;
}

}  // namespace

// Accepts either a pointer into _iob or a handle from crt_fopen. Anything else aborts, so callers
// need no null test.
std::FILE* crt_file(std::uint32_t f) {
  if (is_iob(f)) {
    std::FILE* const standard[] = {stdin, stdout, stderr};
    // The division maps an address inside a record to its stream: iob + 40 gives 1, which is
    // stdout.
    return standard[(f - crt_iob_if_made()) / kIobRecord];
  }
  if (f >= 1 && f <= kFileSlots && g_files[f - 1]) return g_files[f - 1];
  tarn_log_error("crt: file handle %u is not open, and it is not a pointer into _iob either\n", f);
  std::abort();
}

bool crt_console_is(std::FILE* stream) { return stream == stdout || stream == stderr; }

std::uint32_t crt_console_write(const char* text, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; ++i) {
    char c = text[i];
    // Carriage returns are dropped, so "\r\n" ends a line just as "\n" does.
    if (c == '\r') continue;
    if (c == '\n') {
      // Blank lines produce no log line.
      if (g_line_len) line_out();
      continue;
    }
    // A full buffer is logged before the next character is stored, so overlong text is split over
    // several log lines and not cut off.
    if (g_line_len == kConsoleLine - 1) line_out();
    g_line[g_line_len++] = c;
  }
  return n;
}

void crt_console_flush() {
  if (g_line_len) line_out();
}

}  // namespace tarn::native::crt

using namespace tarn::native;
using namespace tarn::native::crt;
using win32::arg;

std::uint32_t crt_fopen(VexmCpu* cpu) {
  const char* path = win32::text(arg(cpu, 0));
  const char* mode = win32::text(arg(cpu, 1));
  int slot = 0;
  while (slot < kFileSlots && g_files[slot]) ++slot;
  if (slot == kFileSlots) {
    tarn_log_error("crt: more than %d files open at once\n", kFileSlots);
    std::abort();
  }
  // Any of these letters means the open may create or change the file: "r+b" counts as writing,
  // "rb" does not.
  int writing = std::strpbrk(mode, "wa+") != nullptr;
  int replaced = k32_open_replaced(path, writing);
  const char* host = replaced ? k32_open_path(path, writing) : win_path(path);
  std::FILE* f = host ? std::fopen(host, mode) : nullptr;
  // A writing open may have added a file to its directory, so the same call is made here as after
  // a successful mkdir.
  if (f && writing) host_dir_forget_for(host);
  // Failed opens are noted too, which is why this comes before the early return.
  k32_open_note(path, f != nullptr, replaced, host);
  if (!f) return 0;
  g_files[slot] = f;
  return static_cast<std::uint32_t>(slot + 1);
}

// The standard streams belong to the host: closing one closes nothing.
std::uint32_t crt_fclose(VexmCpu* cpu) {
  std::uint32_t f = arg(cpu, 0);
  std::FILE* stream = crt_file(f);
  if (is_iob(f)) return 0;
  // The entry is released before fclose, because the stream is gone afterwards even when fclose
  // reports an error.
  g_files[f - 1] = nullptr;
  return static_cast<std::uint32_t>(std::fclose(stream));
}

std::uint32_t crt_fread(VexmCpu* cpu) {
  // The handle is resolved before the span, so a bad handle aborts even when nothing would be
  // transferred.
  std::FILE* stream = crt_file(arg(cpu, 3));
  void* at = span_of(arg(cpu, 0), arg(cpu, 1), arg(cpu, 2), true);
  return at ? static_cast<std::uint32_t>(std::fread(at, arg(cpu, 1), arg(cpu, 2), stream)) : 0;
}

std::uint32_t crt_fwrite(VexmCpu* cpu) {
  std::FILE* stream = crt_file(arg(cpu, 3));
  std::uint32_t size = arg(cpu, 1), count = arg(cpu, 2);
  const void* at = span_of(arg(cpu, 0), size, count, false);
  // Console writes report the full count even when the span is empty or unreadable, whereas a file
  // write then reports 0.
  if (crt_console_is(stream)) {
    if (at) crt_console_write(static_cast<const char*>(at), size * count);
    return count;
  }
  return at ? static_cast<std::uint32_t>(std::fwrite(at, size, count, stream)) : 0;
}

std::uint32_t crt_fseek(VexmCpu* cpu) {
  // The offset goes through a signed 32-bit type so that 0xFFFFFFFC means -4. Widened directly to
  // a 64-bit long it would be a large forward seek.
  return static_cast<std::uint32_t>(
      std::fseek(crt_file(arg(cpu, 0)), static_cast<std::int32_t>(arg(cpu, 1)), static_cast<int>(arg(cpu, 2))));
}

std::uint32_t crt_ftell(VexmCpu* cpu) { return static_cast<std::uint32_t>(std::ftell(crt_file(arg(cpu, 0)))); }

std::uint32_t crt_fflush(VexmCpu* cpu) {
  std::uint32_t f = arg(cpu, 0);
  // A handle of 0 is allowed here, unlike in the other rows, and pushes out the pending console
  // line.
  std::FILE* stream = f ? crt_file(f) : nullptr;
  if (!stream || crt_console_is(stream)) {
    crt_console_flush();
    return 0;
  }
  return static_cast<std::uint32_t>(std::fflush(stream));
}

std::uint32_t crt_fputc(VexmCpu* cpu) {
  std::uint32_t c = arg(cpu, 0);
  std::FILE* stream = crt_file(arg(cpu, 1));
  if (!crt_console_is(stream)) return static_cast<std::uint32_t>(std::fputc(static_cast<int>(c), stream));
  char byte = static_cast<char>(c);
  crt_console_write(&byte, 1);
  return c;
}

std::uint32_t crt_fputs(VexmCpu* cpu) {
  const char* s = win32::text(arg(cpu, 0));
  std::FILE* stream = crt_file(arg(cpu, 1));
  if (!crt_console_is(stream)) return static_cast<std::uint32_t>(std::fputs(s, stream));
  crt_console_write(s, static_cast<std::uint32_t>(std::strlen(s)));
  return 0;
}

// End of file becomes 0xFFFFFFFF, which stays distinct from a data byte of 0xFF, returned as 255.
std::uint32_t crt_fgetc(VexmCpu* cpu) { return static_cast<std::uint32_t>(std::fgetc(crt_file(arg(cpu, 0)))); }

std::uint32_t crt_ungetc(VexmCpu* cpu) {
  return static_cast<std::uint32_t>(std::ungetc(static_cast<int>(arg(cpu, 0)), crt_file(arg(cpu, 1))));
}

std::uint32_t crt_fgets(VexmCpu* cpu) {
  std::uint32_t buffer = arg(cpu, 0);
  auto n = static_cast<int>(arg(cpu, 1));
  std::FILE* stream = crt_file(arg(cpu, 2));
  // The guest gets its own buffer address back, not the host pointer that fgets returns.
  return std::fgets(static_cast<char*>(guest_host_ptr(buffer)), n, stream) ? buffer : 0;
}

std::uint32_t crt_mkdir(VexmCpu* cpu) {
  const char* host = win_path(win32::text(arg(cpu, 0)));
  // A directory that already exists makes mkdir fail, so the guest sees -1 in that case too.
  if (!host || mkdir(host, 0777) != 0) return 0xFFFFFFFFu;
  host_dir_forget_for(host);
  return 0;
}
