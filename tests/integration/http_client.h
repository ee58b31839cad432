// A small HTTP/1.1 client over a plain socket, for tests that talk to the web manager the way
// a browser does, byte for byte.
#pragma once

#include "integration/support/process.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qmx::testing {

struct HttpReply {
  int status = 0;  // 0 when no reply came
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string Header(std::string_view name) const;  // "" when absent
  bool HasHeader(std::string_view name) const;
};

class HttpConnection {
 public:
  HttpConnection(const std::string& ip, int port);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool Connected() const { return fd_ >= 0; }
  // Writes raw bytes.
  void SendRaw(std::string_view bytes);
  // Sends a request with a Host header naming the server, unless `headers` has one.
  HttpReply Request(const std::string& method, const std::string& target,
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    const std::string& body = "");
  // Reads one reply; `head` when it answers a HEAD request (no body follows).
  HttpReply ReadReply(bool head = false);
  // Whether the server has closed the connection (reads end of stream).
  bool ClosedByPeer();

 private:
  bool fill();

  int fd_ = -1;
  std::string host_;
  std::string buffer_;
};

// One request on a connection of its own.
HttpReply Fetch(int port, const std::string& method, const std::string& target,
                std::vector<std::pair<std::string, std::string>> headers = {},
                const std::string& body = "", const std::string& ip = "127.0.0.1");

// Whether a TCP connection to ip:port is accepted.
bool CanConnect(const std::string& ip, int port);

}  // namespace qmx::testing
