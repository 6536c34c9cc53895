// A network namespace for LAN tests, made by the test itself: a user
// namespace mapping the caller to root, its own network (and, when asked,
// mount and UTS) namespace, lo up and a bridge without ports holding one
// address with a default route, which broadcasts need. Nothing sent inside
// can leave it.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ziz::lan {

enum class Netns { entered, unavailable, broken };

// extra: further CLONE_NEW* flags. unavailable means no namespace can be made
// here (the caller skips with 77); broken, that the link could not be set up.
// why gets one sentence either way.
Netns enter_lan_namespace(const char* address_cidr, int extra, std::string* why);

// Runs args (argv[0] found on PATH) with env (the caller's when null), its
// output on out_fd (kept when negative); the exit code, 128 + a signal.
int spawn_wait(const std::vector<std::string>& args, const std::vector<std::string>* env, int out_fd);

// An IPv4 socket address; address in host order.
sockaddr_in ipv4(std::uint32_t address, std::uint16_t port);
// A datagram socket on the presence port, all addresses, with address reuse
// and broadcast: it hears every broadcast there and can send its own.
int presence_listener();

// How often what appears in text.
std::size_t occurrences(const std::string& text, const std::string& what);

}  // namespace ziz::lan
