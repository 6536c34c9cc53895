// Raw loopback HTTP for the control server's tests.
#include "ziz_testing/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace ziz::testing {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port 0 asks the kernel to choose a free port at bind time.
  a.sin_port = htons(static_cast<unsigned short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

int free_loopback_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  socklen_t n = sizeof a;
  // After the bind, getsockname overwrites a with the chosen port, still in network byte order.
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || getsockname(s, reinterpret_cast<sockaddr*>(&a), &n)) {
    close(s);
    return -1;
  }
  close(s);
  return ntohs(a.sin_port);
}

int listen_loopback(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets a test bind a port again while connections of an earlier listener linger in TIME_WAIT.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 8) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  return s;
}

int connect_loopback(int port, int receive_buffer) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connect because the TCP window scale is settled in the handshake.
  if (s >= 0 && receive_buffer > 0) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in a = loopback(port);
  if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  return s;
}

HttpReply http_read(int sock, double timeout_s) {
  HttpReply reply;
  std::string all;
  // One deadline covers the whole reply: each poll gets only the time left, so a server that
  // trickles bytes cannot extend it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{sock, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // Zero is the timeout, below zero a poll error; either way the bytes received so far are still
    // parsed below.
    if (r <= 0) break;
    ssize_t n = recv(sock, buf, sizeof buf, 0);
    if (n == 0) {
      reply.closed_clean = true;
      break;
    }
    // A reset lands here, so closed_clean stays false.
    if (n < 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t blank = all.find("\r\n\r\n");
  // Without a blank line everything counts as head and the body stays empty.
  reply.head = all.substr(0, blank == std::string::npos ? all.size() : blank);
  if (blank != std::string::npos) reply.body = all.substr(blank + 4);
  // The prefix is 9 characters long, so for "HTTP/1.1 404 Not Found" atoi starts at 404 and stops
  // at the space.
  if (all.rfind("HTTP/1.1 ", 0) == 0) reply.status = std::atoi(all.c_str() + 9);
  return reply;
}

HttpReply http_raw(int port, const std::string& raw, double timeout_s) {
  int s = connect_loopback(port);
  if (s < 0) return {};
  std::size_t at = 0;
  while (at < raw.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test process.
    ssize_t n = send(s, raw.data() + at, raw.size() - at, MSG_NOSIGNAL);
    // A failed send still goes on to the read, since the server may have replied before taking all
    // the bytes.
    if (n < 1) break;
    at += static_cast<std::size_t>(n);
  }
  HttpReply reply = http_read(s, timeout_s);
  close(s);
  return reply;
}

HttpReply http_get(int port, const std::string& path, const std::string& extra) {
  return http_raw(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra +
                            "\r\n");
}

}  // namespace ziz::testing
