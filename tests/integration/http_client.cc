#include "integration/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace qmx::testing {

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

int connectTo(const std::string& ip, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A reply that never comes ends the read instead of hanging the test.
  timeval timeout{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string HttpReply::Header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (equalsIgnoreCase(key, name)) return value;
  return "";
}

bool HttpReply::HasHeader(std::string_view name) const {
  for (const auto& header : headers)
    if (equalsIgnoreCase(header.first, name)) return true;
  return false;
}

HttpConnection::HttpConnection(const std::string& ip, int port)
    : fd_(connectTo(ip, port)), host_(ip + ":" + std::to_string(port)) {}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) close(fd_);
}

void HttpConnection::SendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

HttpReply HttpConnection::Request(const std::string& method, const std::string& target,
                                  std::vector<std::pair<std::string, std::string>> headers,
                                  const std::string& body) {
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [name, value] : headers) {
    if (equalsIgnoreCase(name, "Host")) has_host = true;
    text += name + ": " + value + "\r\n";
  }
  if (!has_host) text += "Host: " + host_ + "\r\n";
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n" + body;
  SendRaw(text);
  return ReadReply(method == "HEAD");
}

bool HttpConnection::fill() {
  char chunk[65536];
  ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<size_t>(n));
  return true;
}

HttpReply HttpConnection::ReadReply(bool head) {
  HttpReply reply;
  size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return reply;
  const std::string header_text = buffer_.substr(0, end);
  buffer_.erase(0, end + 4);

  size_t line_end = header_text.find("\r\n");
  const std::string status_line = header_text.substr(0, line_end);
  reply.status = std::atoi(status_line.substr(status_line.find(' ') + 1).c_str());
  while (line_end != std::string::npos) {
    const size_t start = line_end + 2;
    line_end = header_text.find("\r\n", start);
    const std::string line = header_text.substr(start, line_end - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t value_start = colon + 1;
    while (value_start < line.size() && line[value_start] == ' ') ++value_start;
    reply.headers.emplace_back(line.substr(0, colon), line.substr(value_start));
  }
  if (head || reply.status == 304 || reply.status == 204 || reply.status / 100 == 1) return reply;
  if (reply.HasHeader("Content-Length")) {
    const size_t length = std::strtoull(reply.Header("Content-Length").c_str(), nullptr, 10);
    while (buffer_.size() < length)
      if (!fill()) break;
    reply.body = buffer_.substr(0, length);
    buffer_.erase(0, reply.body.size());
  } else {
    while (fill()) {
    }
    reply.body = std::move(buffer_);
    buffer_.clear();
  }
  return reply;
}

bool HttpConnection::ClosedByPeer() {
  if (!buffer_.empty()) return false;
  char c;
  return recv(fd_, &c, 1, 0) == 0;
}

HttpReply Fetch(int port, const std::string& method, const std::string& target,
                std::vector<std::pair<std::string, std::string>> headers, const std::string& body,
                const std::string& ip) {
  HttpConnection connection(ip, port);
  if (!connection.Connected()) return {};
  return connection.Request(method, target, std::move(headers), body);
}

bool CanConnect(const std::string& ip, int port) {
  int fd = connectTo(ip, port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace qmx::testing
