// State the guest thread keeps for an end-of-run report that the
// heartbeat's thread may also print at any time: counters with one writer,
// and short texts published whole.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tarn::native {

// Only the guest thread writes (under the guest lock), so an increment
// needs no read-modify-write; readers on other threads see whole values.
inline std::uint64_t count_of(std::atomic<std::uint64_t>& counter) {
  std::uint64_t n = counter.load(std::memory_order_relaxed) + 1;
  counter.store(n, std::memory_order_relaxed);
  return n;
}
inline void bump(std::atomic<std::uint64_t>& counter) { count_of(counter); }
inline unsigned long get(const std::atomic<std::uint64_t>& counter) {
  return static_cast<unsigned long>(counter.load(std::memory_order_relaxed));
}

// A short text the guest thread rewrites: two buffers of atomic characters,
// the current one published by a release store.
template <std::size_t N>
class PublishedText {
 public:
  void set(const char* text) {
    unsigned next = 1 - current_.load(std::memory_order_relaxed);
    std::size_t i = 0;
    for (; text && text[i] && i + 1 < N; ++i) text_[next][i].store(text[i], std::memory_order_relaxed);
    text_[next][i].store(0, std::memory_order_relaxed);
    current_.store(next, std::memory_order_release);
  }
  // Copies the current text into out (N bytes).
  void get(char* out) const {
    unsigned now = current_.load(std::memory_order_acquire);
    std::size_t i = 0;
    for (; i + 1 < N; ++i) {
      out[i] = text_[now][i].load(std::memory_order_relaxed);
      if (!out[i]) return;
    }
    out[i] = 0;
  }
  void clear() { set(""); }

 private:
  std::atomic<char> text_[2][N] = {};
  std::atomic<unsigned> current_{0};
};

}  // namespace tarn::native
