// A short text the guest thread rewrites while another thread (the
// heartbeat's reports) may read it at any time: two buffers of atomic
// characters, the current one published by a release store.
#pragma once

#include <atomic>
#include <cstddef>

namespace tarn::native {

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
