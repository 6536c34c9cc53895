// pellum::AtomicFile: a file replaced whole. The new contents go to a
// temporary file beside the target, which is flushed, synced and renamed
// over it, so a reader or a crash finds the old file or the new one, never
// part of either. Each step returns false on failure with the step and its
// errno kept (and errno set), and the temporary removed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>

namespace pellum {

class AtomicFile {
 public:
  enum class Step { none, create, write, sync, close, rename };

  struct Options {
    mode_t mode = 0666;  // the umask applies unless exclusive
    // A stale temporary is removed first, a link at its name is never
    // followed, and the file gets exactly mode.
    bool exclusive = false;
  };

  AtomicFile() = default;
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  // A temporary that was not renamed is removed.
  ~AtomicFile();

  // Opens temporary, a name in target's directory, for writing.
  bool create(std::string target, std::string temporary);
  bool create(std::string target, std::string temporary, Options options);

  // The open temporary's descriptor, -1 when there is none.
  int fd() const { return fd_; }
  // A stdio stream on the temporary, made on first use; null when nothing is
  // open. Its errors show at sync.
  std::FILE* stream();
  // The whole buffer, through the stream once there is one.
  bool write(const void* data, std::size_t size);

  // sync, close and rename.
  bool commit();
  // Flushes the stream and fsyncs the temporary.
  bool sync();
  bool close();
  // Renames the closed temporary over the target.
  bool rename();
  // Drops an uncommitted temporary; errno is kept.
  void discard();

  Step failed() const { return failed_; }
  int error() const { return error_; }
  const std::string& target() const { return target_; }
  const std::string& temporary() const { return temporary_; }

 private:
  bool fail(Step step, int error);

  std::string target_;
  std::string temporary_;
  int fd_ = -1;
  std::FILE* stream_ = nullptr;
  bool pending_ = false;  // the temporary exists and is not yet renamed
  Step failed_ = Step::none;
  int error_ = 0;
};

}  // namespace pellum
