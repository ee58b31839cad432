/*
 * Tests whether each Server can be reached. For each one it dials TCP, does a verified TLS
 * handshake for TLS or HTTPS, sends a GET for HTTP or HTTPS, and reads the first reply line, then
 * records the peer address. Connectable, Received and Resolved are reset at the start of each
 * probe and filled only as far as it gets. The dial and handshake share one connect deadline,
 * while the request and reply share a read deadline that starts after the handshake.
 * printTestConnectionResults then logs one line for each server.
 */
#include "ssh/connection_test.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <memory>

#include <fmt/printf.h>

#include "core/logger.h"
#include "platform/socket.h"

namespace qmx {

namespace {

using platform::Deadline;
using platform::SteadyClock;

bool isIpAddress(const std::string& host) {
  // Sixteen bytes hold an IPv6 address, the larger of the two forms being tested.
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// A connection to probe: plain TCP, or TLS over it.
class ProbeConnection {
 public:
  // Members are destroyed in reverse order, so ssl is freed before ctx and the descriptor is
  // closed last.
  platform::UniqueFd fd;
  std::unique_ptr<SSL_CTX, SslDeleter> ctx;
  std::unique_ptr<SSL, SslDeleter> ssl;

  // TLS handshake with the certificate and host name checked against the trusted roots.
  bool StartTls(const std::string& host, Deadline deadline) {
    // SSL writes go through write(2), which cannot take MSG_NOSIGNAL, so SIGPIPE is ignored first.
    platform::IgnoreBrokenPipes();
    ctx.reset(SSL_CTX_new(TLS_client_method()));
    // Without the default trust store, SSL_VERIFY_PEER would have no roots and every handshake
    // would fail.
    if (!ctx || SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return false;
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    ssl.reset(SSL_new(ctx.get()));
    if (!ssl) return false;
    // An IP address is checked against the certificate's IP entries and sends no SNI, while a name
    // sends SNI and is checked as the host name.
    if (isIpAddress(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl.get(), host.c_str());
      SSL_set1_host(ssl.get(), host.c_str());
    }
    // In non-blocking mode each handshake step returns instead of stalling, so the wait is bounded
    // by the deadline.
    platform::SetNonBlocking(fd.Get(), true);
    SSL_set_fd(ssl.get(), fd.Get());
    while (true) {
      int rc = SSL_connect(ssl.get());
      // The handshake can end while the verify result is not X509_V_OK, so the result is checked
      // again here.
      if (rc == 1) return SSL_get_verify_result(ssl.get()) == X509_V_OK;
      int err = SSL_get_error(ssl.get(), rc);
      // WANT_READ or WANT_WRITE picks which readiness to wait for before retrying. Any other error
      // ends the handshake.
      short want = err == SSL_ERROR_WANT_READ    ? platform::kReadable
                   : err == SSL_ERROR_WANT_WRITE ? platform::kWritable
                                                 : 0;
      if (want == 0) return false;
      auto ready = platform::WaitFor(fd.Get(), want, deadline);
      if (!ready || !*ready) return false;
    }
  }

  bool Write(std::string_view data, Deadline deadline) {
    platform::SetNonBlocking(fd.Get(), true);
    while (!data.empty()) {
      int n;
      if (ssl) {
        n = SSL_write(ssl.get(), data.data(), static_cast<int>(data.size()));
        if (n <= 0) {
          int err = SSL_get_error(ssl.get(), n);
          if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
          auto ready = platform::WaitFor(
              fd.Get(), err == SSL_ERROR_WANT_READ ? platform::kReadable : platform::kWritable, deadline);
          if (!ready || !*ready) return false;
          continue;
        }
      } else {
        // MSG_NOSIGNAL makes a write to a closed peer fail instead of raising SIGPIPE.
        n = static_cast<int>(::send(fd.Get(), data.data(), data.size(), MSG_NOSIGNAL));
        if (n < 0) {
          if (errno != EAGAIN && errno != EINTR) return false;
          auto ready = platform::WaitFor(fd.Get(), platform::kWritable, deadline);
          if (!ready || !*ready) return false;
          continue;
        }
      }
      // Both paths reach here with a positive count, because zero or negative results either
      // continue or return first.
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until the first line is known, the server closes, or the time is up.
  std::string ReadFirstLine(Deadline deadline) {
    platform::SetNonBlocking(fd.Get(), true);
    std::string data;
    char buf[4096];
    // The loop ends once a CR or LF has arrived or kProbeReceivedLimit bytes have been read. An
    // error, end of stream or timeout also ends it, and the text read so far is kept.
    while (data.size() < kProbeReceivedLimit && data.find_first_of("\r\n") == std::string::npos) {
      if (ssl) {
        int n = SSL_read(ssl.get(), buf, sizeof buf);
        if (n > 0) {
          data.append(buf, static_cast<size_t>(n));
          continue;
        }
        int err = SSL_get_error(ssl.get(), n);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) break;
        auto ready = platform::WaitFor(
            fd.Get(), err == SSL_ERROR_WANT_READ ? platform::kReadable : platform::kWritable, deadline);
        if (!ready || !*ready) break;
      } else {
        auto n = platform::ReceiveSome(fd.Get(), buf);
        // ReceiveSome returns -1 at end of stream, so a server that closes ends the read.
        if (!n || *n < 0) break;
        if (*n > 0) {
          data.append(buf, static_cast<size_t>(*n));
          continue;
        }
        auto ready = platform::WaitFor(fd.Get(), platform::kReadable, deadline);
        if (!ready || !*ready) break;
      }
    }
    return FirstLine(data);
  }
};

// Any leading slashes are stripped before one is added. For example, "//status" becomes "/status",
// and "" becomes "/".
std::string requestPath(std::string_view path) {
  // "/" joined with the page as a URL path.
  std::string joined = "/";
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  joined.append(path);
  return joined;
}

void probe(Server& s, const ProbeOptions& options) {
  // Results from an earlier probe are cleared first, so nothing stale survives an early return.
  s.Connectable = false;
  s.Received.clear();
  s.Resolved.clear();
  // TLS and HTTPS use TLS, and HTTP and HTTPS send a request. Any other protocol only reads what
  // the server says first.
  const bool tls = s.Protocol == "TLS" || s.Protocol == "HTTPS";
  const bool request = s.Protocol == "HTTPS" || s.Protocol == "HTTP";
  const Deadline connect_deadline = SteadyClock::now() + options.connect_limit;

  std::string tried;
  auto fd = platform::DialTCP(s.Address, s.Port, options.connect_limit, &tried);
  if (!fd) {
    // A TLS probe reports no address; a refused or timed-out connection names the one tried.
    if (!tls) s.Resolved = tried;
    return;
  }
  ProbeConnection conn;
  conn.fd = std::move(*fd);
  // A failed handshake returns with Connectable still false, so it is logged like a failed
  // connection.
  if (tls && !conn.StartTls(s.Address, connect_deadline)) return;
  s.Connectable = true;
  const Deadline read_deadline = SteadyClock::now() + options.read_limit;
  if (request) {
    // Host carries the Address as given, and the path goes through requestPath so it always starts
    // with one slash.
    std::string get = fmt::sprintf("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n", requestPath(s.Path), s.Address);
    if (!conn.Write(get, read_deadline)) return;
  }
  s.Received = conn.ReadFirstLine(read_deadline);
  // The peer address is taken after the read, so Resolved is filled only for a probe that got this
  // far.
  if (auto peer = platform::PeerAddress(conn.fd.Get())) s.Resolved = *peer;
  // This sends a TLS close notice; the descriptor is closed when conn goes out of scope.
  if (conn.ssl) SSL_shutdown(conn.ssl.get());
}

}  // namespace

std::string FirstLine(std::string_view data) {
  // When there is no CR or LF, end is npos and substr keeps all of data. For example,
  // "SSH-2.0-x\r\nmore" gives "SSH-2.0-x".
  auto end = data.find_first_of("\r\n");
  std::string_view line = data.substr(0, end);
  // The line is also capped at kProbeReceivedLimit characters, whatever its length.
  return std::string(line.substr(0, kProbeReceivedLimit));
}

void TestConnection(std::vector<Server>& servers, const ProbeOptions& options) {
  // Probes run one after another, so the total time grows with the number of servers.
  for (auto& s : servers) probe(s, options);
}

void printTestConnectionResults(const std::vector<Server>& servers) {
  for (size_t i = 0; i < servers.size(); ++i) {
    const Server& s = servers[i];
    // Three outcomes are logged: no connection as an error, a connection with text as information,
    // and a connection with no text as a warning.
    if (!s.Connectable) {
      Log().LogErrorf("[%d] {%s:%d} {resolved %s} connection failed", i, s.Address, s.Port, s.Resolved);
    } else if (!s.Received.empty()) {
      Log().LogInfof("[%d] {%s:%d} {resolved %s} connection estabilished sucessfully, server sent: {%s}",
                     i, s.Address, s.Port, s.Resolved, s.Received);
    } else {
      Log().LogWarningf(
          "[%d] {%s:%d} {resolved %s} connection estabilished sucessfully, no data was sent by server",
          i, s.Address, s.Port, s.Resolved);
    }
  }
}

}  // namespace qmx
