// Runs the WS2_32 battery guest inside a network namespace made here: lo
// up, an interface with 10.77.0.1/24 and a default route, an echo peer on
// 10.77.0.1 (UDP 7000, TCP 7001), its own host name and a resolver that
// asks only loopback. Nothing can leave the namespace. Exits 77 with one
// line when no namespace can be made.
//   tarn_lan_ws2_battery <zizivorazu> <installation>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lan_netns.hpp"

namespace {

constexpr char kHostName[] = "zizlan";
// Ends both echo loops. main sets it once the guest has exited, and the loops look at it again
// after each wait of at most 50 ms, so the joins don't hang on a quiet socket.
std::atomic<bool> g_stop{false};

// The flush comes before the state is read, so a file that did not open and a write that failed
// both give false.
bool write_file(const char* path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  return static_cast<bool>(f.flush());
}

// Ends the process on failure instead of returning an error, so a caller can hand the result
// straight to a thread.
int peer_socket(int type, std::uint16_t port) {
  int fd = socket(AF_INET, type, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = ziz::lan::ipv4(0x0A4D0001, port);  // 10.77.0.1
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (type == SOCK_STREAM && listen(fd, 8) != 0)) {
    std::fprintf(stderr, "ws2-battery: the echo peer cannot listen on 10.77.0.1:%u: %s\n", port, std::strerror(errno));
    std::exit(1);
  }
  return fd;
}

// The short wait lets the loops see g_stop instead of sleeping in recvfrom or accept. Hangups and
// errors count as readable too; the read that follows then reports them.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 50) > 0;
}

void udp_echo(int fd) {
  char buf[2048];
  while (!g_stop) {
    if (!readable(fd)) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // An empty datagram or a failed read gets no reply.
    if (n > 0) sendto(fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

// Serves one connection at a time: the inner loop stays with a client until it closes or fails,
// while others wait in the listen backlog.
void tcp_echo(int listener) {
  char buf[2048];
  while (!g_stop) {
    if (!readable(listener)) continue;
    int c = accept(listener, nullptr, nullptr);
    if (c < 0) continue;
    while (!g_stop) {
      if (!readable(c)) continue;
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      // MSG_NOSIGNAL keeps a client that has gone away from ending the process with SIGPIPE.
      send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    }
    close(c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tarn_lan_ws2_battery <zizivorazu> <installation>\n");
    return 2;
  }
  std::string why;
  // Comes before the threads and the guest start, so that they inherit the new namespaces.
  ziz::lan::Netns made = ziz::lan::enter_lan_namespace("10.77.0.1/24", CLONE_NEWNS | CLONE_NEWUTS, &why);
  if (made == ziz::lan::Netns::unavailable) {
    std::printf("ws2-battery: SKIP -- %s\n", why.c_str());
    return 77;
  }
  if (made == ziz::lan::Netns::broken) {
    std::fprintf(stderr, "ws2-battery: %s\n", why.c_str());
    return 1;
  }
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "ziz-ws2-XXXXXX").string();
  // mkdtemp replaces the six X in place, so it needs the string's own writable buffer.
  fs::path home = mkdtemp(tmpl.data());
  // The resolver asks loopback only, so a name nobody knows fails at once.
  fs::path resolv = home / "resolv.conf";
  write_file(resolv.c_str(), "nameserver 127.0.0.1\n");
  // Private propagation comes first, or the bind mount could spread to the host's mounts. The host
  // name goes without its final zero: 7 - 1 = 6 bytes.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
      sethostname(kHostName, sizeof kHostName - 1) != 0) {
    std::fprintf(stderr, "ws2-battery: the namespace's resolver or host name cannot be set: %s\n", std::strerror(errno));
    return 1;
  }
  // Both sockets are bound on this thread before the guest is spawned, so its first packet already
  // finds a peer.
  std::thread udp(udp_echo, peer_socket(SOCK_DGRAM, 7000));
  std::thread tcp(tcp_echo, peer_socket(SOCK_STREAM, 7001));

  fs::create_directories(home / "work");
  std::vector<std::string> env = {"HOME=" + home.string(),
                                  "XDG_CONFIG_HOME=" + (home / "cfg").string(),
                                  "PATH=/usr/bin:/bin",
                                  "TARN_LAN_PRESENCE=0",
                                  "SDL_VIDEODRIVER=offscreen",
                                  "SDL_AUDIODRIVER=dummy"};
  fs::path log = home / "run.log";
  int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // A call that never returns ends the run in a minute (status 124), not at
  // the test's own timeout.
  int code = ziz::lan::spawn_wait({"timeout", "60", argv[1], "--run", "--no-window", argv[2]}, &env, out);
  close(out);
  g_stop = true;
  udp.join();
  tcp.join();
  // The log is read whole before its directory is removed, because the checks below search the
  // text.
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove_all(home);

  // A text must appear exactly this many times; 0 means it must be absent. The two "not
  // translated" lines are wanted: they show that a request outside the tables is refused and
  // logged.
  struct Expect {
    const char* what;
    std::size_t times;
  } expects[] = {
      {"[guest] FAILED", 0},
      {"[guest] ws2 battery checked", 1},
      {"[net] WSAStartup(2.2) -> 0\n", 1},
      {"[tarn:error] ws2_32: setsockopt level 0xffff option 0x80 is not translated\n", 1},
      {"[tarn:error] ws2_32: ioctlsocket command 0x8004667d is not translated\n", 1},
      {", port 6500) -> bound\n", 1},
      {"unbound import used", 0},
  };
  int passed = 0, failed = 0;
  // The exit status is one check more, so a full pass counts 7 + 1 = 8.
  if (code == 0) {
    ++passed;
  } else {
    ++failed;
    std::printf("ws2-battery: the guest ended with %d\n", code);
  }
  for (const Expect& e : expects) {
    std::size_t n = ziz::lan::occurrences(text, e.what);
    if (n == e.times) {
      ++passed;
    } else {
      ++failed;
      std::printf("ws2-battery: \"%s\" appears %zu time(s), not %zu\n", e.what, n, e.times);
    }
  }
  if (failed) std::printf("--- the run's output ---\n%s--- end ---\n", text.c_str());
  std::printf("ws2-battery: %d passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}
