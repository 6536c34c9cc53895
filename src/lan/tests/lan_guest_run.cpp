// Runs the lone, cancel and login LAN stand-ins under the whole host, with
// presence on, inside a network namespace made here (10.77.0.1/24, host
// name zzv-a). A listener on the presence port counts the rendezvous
// datagrams of each run. Exits 77 with one line when no namespace can be
// made.
//   tarn_lan_guest_run <zizivorazu> <installations directory>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lan_netns.hpp"
#include "tarn/lan/presence.h"

namespace {

namespace fs = std::filesystem;
using namespace tarn::net::presence;

constexpr char kHostName[] = "zzv-a";

// The rendezvous datagrams waiting on the listener. Once the run has ended
// every datagram it sent is queued here, so emptying the queue counts them
// all, and the next run starts from an empty queue.
unsigned drain_rendezvous(int fd) {
  unsigned n = 0;
  std::uint8_t buf[128];
  for (ssize_t got; (got = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) >= 0;) {
    std::optional<Message> m = decode(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(got)));
    if (m && std::holds_alternative<Rendezvous>(m->body)) ++n;
  }
  return n;
}

struct Expect {
  const char* what;
  std::size_t times;
};

struct Run {
  const char* installation;
  std::vector<Expect> lines;
  unsigned min_rendezvous, max_rendezvous;
};

const char kPresenceOn[] = "lan: presence on UDP 5166 as \"zzv-a\"\n";
const char kOffering[] = "lan natneg: cookie 5a5a0001, side 0, offering 10.77.0.1:6500\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tarn_lan_guest_run <zizivorazu> <installations directory>\n");
    return 2;
  }
  std::string why;
  ziz::lan::Netns made = ziz::lan::enter_lan_namespace("10.77.0.1/24", CLONE_NEWUTS, &why);
  if (made != ziz::lan::Netns::entered) {
    std::printf("lan-guests: %s%s\n", made == ziz::lan::Netns::unavailable ? "SKIP -- " : "", why.c_str());
    return made == ziz::lan::Netns::unavailable ? 77 : 1;
  }
  if (sethostname(kHostName, sizeof kHostName - 1) != 0) {
    std::fprintf(stderr, "lan-guests: the namespace's host name cannot be set\n");
    return 1;
  }
  const Run runs[] = {
      // Resent every 0.25 s for 10 s.
      {"lan-lone",
       {{kPresenceOn, 1}, {kOffering, 1}, {"lan natneg: cookie 5a5a0001: no partner answered within 10 s\n", 1}},
       30,
       45},
      // Cancelled after one keyboard read: one datagram at most went out.
      {"lan-cancel", {{kPresenceOn, 1}, {kOffering, 1}, {"paired with", 0}, {"no partner answered", 0}}, 0, 1},
      {"lan-login",
       {{"lan login: the online service's Peer login is not attempted; the connect completes through the game's "
         "callback 0x",
         1}},
       0,
       0},
  };
  std::string tmpl = (fs::temp_directory_path() / "ziz-lan-XXXXXX").string();
  fs::path home = mkdtemp(tmpl.data());
  std::vector<std::string> env = {"HOME=" + home.string(),     "XDG_CONFIG_HOME=" + (home / "cfg").string(),
                                  "PATH=/usr/bin:/bin",        "TARN_LAN_PRESENCE=1",
                                  "SDL_VIDEODRIVER=offscreen", "SDL_AUDIODRIVER=dummy"};
  int listener = ziz::lan::presence_listener();
  if (listener < 0) {
    std::fprintf(stderr, "lan-guests: the listener cannot bind the presence port\n");
    return 1;
  }
  // Room for every datagram of the longest run, read only once it ends.
  int room = 1 << 20;
  setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  int passed = 0, failed = 0;
  for (const Run& run : runs) {
    drain_rendezvous(listener);
    fs::path log = home / (std::string(run.installation) + ".log");
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string installation = (fs::path(argv[2]) / run.installation).string();
    int code = ziz::lan::spawn_wait({argv[1], "--run", "--no-window", installation}, &env, out);
    close(out);
    unsigned seen = drain_rendezvous(listener);
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int before = failed;
    auto fail = [&](const std::string& why_failed) {
      ++failed;
      std::printf("lan-guests: %s: %s\n", run.installation, why_failed.c_str());
    };
    if (code != 0) fail("the guest ended with " + std::to_string(code));
    for (const Expect& e : run.lines) {
      std::size_t n = ziz::lan::occurrences(text, e.what);
      if (n != e.times)
        fail("\"" + std::string(e.what) + "\" appears " + std::to_string(n) + " time(s), not " +
             std::to_string(e.times));
    }
    if (seen < run.min_rendezvous || seen > run.max_rendezvous)
      fail(std::to_string(seen) + " rendezvous datagram(s), not " + std::to_string(run.min_rendezvous) + " to " +
           std::to_string(run.max_rendezvous));
    if (failed == before) {
      ++passed;
    } else {
      std::printf("--- %s ---\n%s--- end ---\n", run.installation, text.c_str());
    }
  }
  close(listener);
  fs::remove_all(home);
  std::printf("lan-guests: %d passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}
