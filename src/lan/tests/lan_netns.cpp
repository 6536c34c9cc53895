// Making the LAN tests' namespace.
#include "lan_netns.hpp"

#include <arpa/inet.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

// Moves the calling process into new user and network namespaces, then builds the network there by
// running ip as child processes, which inherit both. The order matters: the ids must be mapped
// before ip is started, and the link must exist before it gets an address and a default route. The
// other helpers start programs, bind the presence port and count text for the tests.
extern char** environ;

namespace ziz::lan {
namespace {

bool write_file(const char* path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  // The text sits in the stream's buffer until the flush, so a refusal by the kernel shows only
  // when the state is tested after it.
  return static_cast<bool>(f.flush());
}

bool ip(std::initializer_list<const char*> args) {
  std::vector<std::string> v = {"ip"};
  for (const char* a : args) v.emplace_back(a);
  return spawn_wait(v, nullptr, -1) == 0;
}

}  // namespace

int spawn_wait(const std::vector<std::string>& args, const std::vector<std::string>* env, int out_fd) {
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (env) {
    for (const std::string& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
  }
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number itself, and there is no child to wait for.
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

sockaddr_in ipv4(std::uint32_t address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(address);
  return a;
}

int presence_listener() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in any = ipv4(INADDR_ANY, 5166);
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search resumes one character after each match, so overlaps count: "aa" occurs twice in
  // "aaa".
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

Netns enter_lan_namespace(const char* address_cidr, int extra, std::string* why) {
  // Both ids are read before unshare; afterwards they have no mapping yet and would read as the
  // overflow id.
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET | extra) != 0) {
    *why = std::string("no network namespace can be made here (") + std::strerror(errno) + ").";
    return Netns::unavailable;
  }
  // An unprivileged process may write gid_map only once setgroups is denied. Mapping the caller to
  // 0 lets ip keep its capabilities across exec.
  if (!write_file("/proc/self/setgroups", "deny") ||
      !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    *why = "the namespace's user mapping cannot be written.";
    return Netns::unavailable;
  }
  // A dummy link where the kernel has them; else a bridge without ports,
  // which holds an address just as well.
  bool link = ip({"link", "set", "lo", "up"}) &&
              (ip({"link", "add", "zlan0", "type", "dummy"}) || ip({"link", "add", "zlan0", "type", "bridge"})) &&
              ip({"addr", "add", address_cidr, "dev", "zlan0"}) && ip({"link", "set", "zlan0", "up"}) &&
              ip({"route", "add", "default", "dev", "zlan0"});
  if (!link) {
    *why = "the namespace's interface cannot be set up with ip.";
    return Netns::broken;
  }
  return Netns::entered;
}

}  // namespace ziz::lan
