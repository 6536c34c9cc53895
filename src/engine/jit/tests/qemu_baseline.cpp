/*
 * Wraps a kernel's machine code in a small static i386 ELF program, runs it under qemu-i386 as a
 * child process and turns wall times into seconds per kernel run. For each trial two images are
 * built that differ only in the jump to the kernel, and each is written to a temporary file,
 * executed and timed. Subtracting the fastest time without the kernel from the fastest with it
 * removes process start and loop cost. Images are built strictly front to back, since the position
 * of the next byte determines its guest address.
 */
#include "qemu_baseline.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vexm_bench {
namespace {

constexpr uint32_t kBase = 0x08048000;
constexpr uint32_t kHarness = 0x100;  // file offsets, also offsets from kBase
// The kernel and the 5-byte jump after it have to end by kRounds, which leaves 4091 bytes for the
// kernel.
constexpr uint32_t kKernel = 0x1000;
constexpr uint32_t kRounds = 0x2000;
constexpr uint32_t kArray = 0x3000;
constexpr uint32_t kArrayBytes = 0x20000;
// An untouched second copy of the array, the source for the reset before each round.
constexpr uint32_t kOriginal = kArray + kArrayBytes;

struct Image {
  std::vector<uint8_t> bytes;
  // Pads with zeros up to the offset. It never shortens, so whatever was written before must end
  // at or below it.
  void at(uint32_t off) {
    if (bytes.size() < off) bytes.resize(off, 0);
  }
  void b(std::initializer_list<uint8_t> v) { bytes.insert(bytes.end(), v); }
  void d(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void w16(uint16_t v) { b({static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}); }
  uint32_t here() const { return kBase + static_cast<uint32_t>(bytes.size()); }
  // The displacement counts from the end of the instruction, and here() is by then the address of
  // the displacement itself, hence the 4. An E9 at 08048130 aimed at 08049000 stores 08049000 -
  // 08048135 = ECB. Backward targets wrap to a negative displacement.
  void jmp_to(uint8_t op0, std::initializer_list<uint8_t> more, uint32_t target) {
    bytes.push_back(op0);
    bytes.insert(bytes.end(), more);
    d(target - (here() + 4));
  }
};

// ELF header and one loadable, writable, executable segment over the whole file.
void headers(Image& im, uint32_t total) {
  im.b({0x7F, 'E', 'L', 'F', 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  im.w16(2);   // ET_EXEC
  im.w16(3);   // EM_386
  im.d(1);
  im.d(kBase + kHarness);  // entry
  im.d(52);                // program headers
  im.d(0);
  im.d(0);
  im.w16(52);
  im.w16(32);
  im.w16(1);
  im.w16(0);
  im.w16(0);
  im.w16(0);
  im.d(1);  // PT_LOAD
  im.d(0);
  im.d(kBase);
  im.d(kBase);
  im.d(total);
  im.d(total);
  // The program writes its counter and the array in the same segment it executes from.
  im.d(7);  // RWX
  im.d(0x1000);
}

// The counter is decremented before it is tested, so rounds must be at least 1; zero would wrap
// around.
std::vector<uint8_t> program(const I386Kernel& k, uint32_t rounds, bool with_kernel) {
  const uint32_t total = kOriginal + kArrayBytes;
  Image im;
  headers(im, total);
  im.at(kHarness);
  const uint32_t array = kBase + kArray, kernel = kBase + kKernel, counter = kBase + kRounds;
  im.b({0xC7, 0x05});  // mov dword [counter], rounds
  im.d(counter);
  im.d(rounds);
  const uint32_t round = im.here();
  if (k.reset_bytes) {
    im.b({0xFC, 0xBE});  // cld; mov esi, original
    im.d(kBase + kOriginal);
    im.b({0xBF});
    im.d(array);
    im.b({0xB9});
    im.d(k.reset_bytes);
    im.b({0xF3, 0xA4});  // rep movsb
  }
  // Loaded again in each round, because the copy above and the kernel may both have changed the
  // registers.
  im.b({0xBE});
  im.d(array);
  im.b({0xBF});
  im.d(array + 0x10000);
  im.b({0xBB});
  im.d(kernel + 16);
  im.b({0xB9});
  im.d(k.count);
  im.b({0x31, 0xC0, 0x31, 0xD2, 0x31, 0xED});  // xor eax, edx, ebp
  if (with_kernel) im.jmp_to(0xE9, {}, kernel);  // the kernel jumps back to what follows
  // Both images continue here: one by the jump appended to the kernel, the other by falling
  // through. The kernel must therefore run off its end and not return.
  const uint32_t after = im.here();
  // The counter lives in memory so that the kernel is free to use the registers.
  im.b({0xFF, 0x0D});  // dec dword [counter]
  im.d(counter);
  im.jmp_to(0x0F, {0x85}, round);
  im.b({0xB8, 1, 0, 0, 0, 0x31, 0xDB, 0xCD, 0x80});  // exit(0)
  im.at(kKernel);
  im.bytes.insert(im.bytes.end(), k.code->begin(), k.code->end());
  im.jmp_to(0xE9, {}, after);
  im.at(kArray);
  im.bytes.insert(im.bytes.end(), k.data->begin(), k.data->end());
  im.at(kOriginal);
  im.bytes.insert(im.bytes.end(), k.data->begin(), k.data->end());
  im.at(total);
  return im.bytes;
}

// Wall seconds of one run of the program, or negative.
double run(const std::string& qemu, const std::vector<uint8_t>& image, std::string* why) {
  char path[] = "/tmp/vexmill-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    *why = "no temporary file for the i386 program";
    return -1;
  }
  const bool written = write(fd, image.data(), image.size()) == static_cast<ssize_t>(image.size());
  close(fd);
  chmod(path, 0700);
  double seconds = -1;
  if (!written) {
    *why = "the i386 program could not be written";
  } else {
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      execl(qemu.c_str(), qemu.c_str(), path, static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit keeps the child from flushing stdio buffers copied from
      // the parent, and the nonzero status makes the parent report failure.
      _exit(127);
    }
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    else
      *why = "qemu-i386 did not run the i386 program to its end";
  }
  unlink(path);
  return seconds;
}

}  // namespace

std::string find_qemu() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The comparison includes the end so that an empty entry after a trailing colon is still tried,
  // as the current directory.
  while (start <= dirs.size()) {
    const size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string candidate = (dir.empty() ? "." : dir) + "/qemu-i386";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

double qemu_seconds(const std::string& qemu, const I386Kernel& k, uint32_t rounds, std::string* why) {
  if (k.data->size() > kArrayBytes) {
    *why = "the kernel's array does not fit the i386 program";
    return -1;
  }
  // Disturbances mostly add time, so the minimum of the trials is the steadiest figure.
  double best_with = 1e9, best_without = 1e9;
  for (int trial = 0; trial < 5; ++trial) {
    const double with = run(qemu, program(k, rounds, true), why);
    const double without = run(qemu, program(k, rounds, false), why);
    if (with < 0 || without < 0) return -1;
    best_with = std::min(best_with, with);
    best_without = std::min(best_without, without);
  }
  // The floor keeps noise from producing zero or a negative result, which would read as a failure.
  // With 0.50 s against 0.10 s over 1000 rounds the answer is 0.0004 s.
  return std::max(best_with - best_without, 1e-9) / rounds;
}

}  // namespace vexm_bench
