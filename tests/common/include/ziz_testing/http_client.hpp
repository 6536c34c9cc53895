// A raw loopback HTTP client for the control server's tests: sends bytes
// exactly as given and reads the reply to the server's close.
#pragma once

#include <string>

namespace ziz::testing {

struct HttpReply {
  int status = 0;    // 0 when nothing parseable came back
  std::string head;  // up to the blank line
  std::string body;
  bool closed_clean = false;  // the server ended with a FIN, not a reset
};

// A port nothing listens on at the moment (bound once, then released).
int free_loopback_port();
// A socket listening on 127.0.0.1:port (backlog 8), -1 on failure.
int listen_loopback(int port);
// A connected socket to 127.0.0.1:port, -1 on failure; a receive_buffer
// above 0 is set as SO_RCVBUF before connecting.
int connect_loopback(int port, int receive_buffer = 0);
// Sends raw on a new connection and reads until the server closes or
// timeout_s passes.
HttpReply http_raw(int port, const std::string& raw, double timeout_s = 15.0);
// GET path with a Host header naming the server and optional extra header
// lines (each ending in CR LF).
HttpReply http_get(int port, const std::string& path, const std::string& extra = "");
// Reads a reply from a connected socket until close or timeout.
HttpReply http_read(int sock, double timeout_s);

}  // namespace ziz::testing
