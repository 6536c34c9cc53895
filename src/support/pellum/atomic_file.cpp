/*
 * Fills a temporary file and moves it over the target by rename. After create, data goes in
 * through write or stream, and commit runs sync, close and rename, stopping at the first failure.
 * A failing step goes through fail, which keeps the first error and calls discard to close and
 * unlink the temporary. pending_ tells discard whether there is a file to remove, fd_ and stream_
 * whether there is one to close.
 */
#include "pellum/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace pellum {

AtomicFile::~AtomicFile() { discard(); }

AtomicFile::AtomicFile(AtomicFile&& other) noexcept { *this = std::move(other); }

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this == &other) return *this;
  discard();
  target_ = std::move(other.target_);
  temporary_ = std::move(other.temporary_);
  // The source is left with nothing open or pending, so its destructor neither closes this
  // descriptor nor unlinks this temporary.
  fd_ = std::exchange(other.fd_, -1);
  stream_ = std::exchange(other.stream_, nullptr);
  pending_ = std::exchange(other.pending_, false);
  failed_ = std::exchange(other.failed_, Step::none);
  error_ = std::exchange(other.error_, 0);
  return *this;
}

bool AtomicFile::create(std::string target, std::string temporary) {
  return create(std::move(target), std::move(temporary), Options{});
}

bool AtomicFile::create(std::string target, std::string temporary, Options options) {
  discard();
  target_ = std::move(target);
  temporary_ = std::move(temporary);
  failed_ = Step::none;
  error_ = 0;
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  if (options.exclusive) {
    // O_EXCL refuses an existing name, so a leftover must go first. The result is ignored because
    // usually there is none.
    unlink(temporary_.c_str());
    flags |= O_EXCL | O_NOFOLLOW;
  } else {
    flags |= O_TRUNC;
  }
  fd_ = open(temporary_.c_str(), flags, options.mode);
  if (fd_ < 0) return fail(Step::create, errno);
  pending_ = true;
  // open reduces the mode by the umask, for instance 0666 to 0644 under 022; fchmod sets the full
  // mode.
  if (options.exclusive && fchmod(fd_, options.mode) != 0) return fail(Step::create, errno);
  return true;
}

std::FILE* AtomicFile::stream() {
  if (!stream_ && fd_ >= 0) {
    // From here the stream owns the descriptor and fclose closes it too, so close and discard use
    // one or the other, never both.
    stream_ = fdopen(fd_, "w");
    if (!stream_) fail(Step::write, errno);
  }
  return stream_;
}

bool AtomicFile::write(const void* data, std::size_t size) {
  if (fd_ < 0) return fail(Step::write, EBADF);
  if (stream_) {
    if (std::fwrite(data, 1, size, stream_) == size) return true;
    return fail(Step::write, errno ? errno : EIO);
  }
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd_, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(Step::write, n == 0 ? EIO : errno);
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool AtomicFile::commit() { return sync() && close() && rename(); }

bool AtomicFile::sync() {
  if (fd_ < 0) return fail(Step::sync, EBADF);
  if (stream_) {
    // An error flag left by an earlier write may come without a fresh errno; clearing it lets EIO
    // stand in.
    errno = 0;
    if (std::fflush(stream_) != 0 || std::ferror(stream_)) return fail(Step::write, errno ? errno : EIO);
  }
  if (fsync(fd_) != 0) return fail(Step::sync, errno);
  return true;
}

bool AtomicFile::close() {
  if (fd_ < 0) return fail(Step::close, EBADF);
  int failure = 0;
  if (stream_) {
    errno = 0;
    // Read before fclose, after which the stream can't be asked.
    bool unwritten = std::ferror(stream_) != 0;
    if (std::fclose(stream_) != 0 || unwritten) failure = errno ? errno : EIO;
  } else if (::close(fd_) != 0) {
    failure = errno;
  }
  // Forgotten even when closing failed, so that discard does not close the same number a second
  // time.
  stream_ = nullptr;
  fd_ = -1;
  if (failure) return fail(Step::close, failure);
  return true;
}

bool AtomicFile::rename() {
  if (fd_ >= 0 || !pending_) return fail(Step::rename, EBADF);
  if (std::rename(temporary_.c_str(), target_.c_str()) != 0) return fail(Step::rename, errno);
  pending_ = false;
  return true;
}

void AtomicFile::discard() {
  int kept = errno;
  if (stream_) std::fclose(stream_);
  else if (fd_ >= 0) ::close(fd_);
  stream_ = nullptr;
  fd_ = -1;
  if (pending_) unlink(temporary_.c_str());
  pending_ = false;
  errno = kept;
}

bool AtomicFile::fail(Step step, int error) {
  // After a failed write, a later commit fails in sync with EBADF, yet the recorded step stays
  // write with its own errno.
  if (failed_ == Step::none) {
    failed_ = step;
    error_ = error;
  }
  discard();
  errno = error_;
  return false;
}

}  // namespace pellum
