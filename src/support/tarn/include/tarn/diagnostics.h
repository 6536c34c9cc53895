// Diagnostics of a run: the run log with its crash file, the crash report
// written from signal handlers, and naming of host code addresses.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace tarn::diagnostics {

class RunLog {
 public:
  struct Options {
    std::filesystem::path directory;
    // Run logs that exist after the start, the new one included.
    std::uint64_t keep = 10;
    std::chrono::system_clock::time_point started;
    // 0 means the current process id.
    int pid = 0;
  };

  // Stops any open run log, prunes the directory, opens the new log and
  // tees every log line into it.
  static bool start(const Options& options, std::string& error);
  static void stop();

  static const std::string& log_path();
  static const std::string& crash_path();
  static int log_descriptor();
  static int crash_descriptor();

  // Async-signal-safe: raw bytes to stderr, the log and the crash file.
  static void write_fatal(const char* data, std::size_t size);
  // Async-signal-safe: opens the crash file; from now on every log line is
  // copied into it.
  static void mark_fatal();
};

class Startup {
 public:
  // Starts the run log in TARN_LOG_DIR, else in "logs" of the user data
  // directory (created private first), and arms the abort report.
  static void begin(const char* user_data_directory);
};

class CrashReport {
 public:
  // Async-signal-safe header line and host backtrace.
  static void begin(const char* name, int signo, int code, std::uint64_t address, std::uint64_t pc);
  static void install_abort_handler();
  // Loads the unwinder now, so the first backtrace in a handler does not.
  static void preload_backtrace();
};

struct HostCodeLocation {
  const char* image;
  std::uint64_t offset;
};

bool host_code_location(std::uintptr_t address, HostCodeLocation* out);

// Async-signal-safe check used by signal handlers: whether a log line may be
// written through the ordinary logger now. False while any thread is inside
// the run log's sink, or this thread is inside the host log front end.
bool logger_free();

// Async-signal-safe error line on channel "tarn": through the ordinary logger
// when it is free, else composed on the stack and written with write_fatal.
// Line breaks become blanks, as in tarn_log_error.
void fatal_log_line(const char* text);

}  // namespace tarn::diagnostics
