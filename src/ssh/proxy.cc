/*
 * Opens the byte stream an SSH session runs over: either a direct TCP connection, or a tunnel made
 * with an HTTP CONNECT request to a proxy reached over plain TCP or TLS. Setting up a proxy tunnel
 * sends the request and then reads and checks the reply header within a deadline. Over plain TCP,
 * the same socket is then handed on. Over TLS the SSH library cannot use the socket directly, so a
 * socket pair is created: the Connection holds one end, and a TlsPump thread copies bytes between
 * the other end and the TLS stream, starting with any tunnel bytes that arrived with the reply.
 * Close stops and joins that thread.
 */
#include "ssh/proxy.h"

#include <arpa/inet.h>
#include <fmt/printf.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/version.h"

namespace qmx {

using platform::Deadline;
using platform::SteadyClock;
using platform::UniqueFd;

// For example, the Basic credentials "a:b" give "YTpi". The buffer is sized for padded output, 4
// characters for each started group of 3 bytes, and then trimmed to the count EVP_EncodeBlock
// returns.
std::string Base64Encode(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

namespace {

std::string tlsErrorText() {
  // ERR_get_error returns the oldest queued error, the first failure in the chain; the remaining
  // errors are cleared.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// Decides how the proxy's certificate is matched. A literal IPv4 or IPv6 address is matched
// against the certificate's IP entries; anything else is treated as a host name, which is also
// sent as SNI.
bool isIPAddress(const std::string& text) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

}  // namespace

// Carries bytes between the SSH library's end of a socket pair and the TLS stream to the proxy.
// One thread does both directions, since an SSL object must not be used by two threads at once.
struct Connection::TlsPump {
  SslCtxPtr ctx;
  SslPtr ssl;
  UniqueFd tcp;
  UniqueFd inner;  // our end of the socket pair
  platform::Wakeup stop;
  std::string to_inner;  // read from TLS, not yet handed to the SSH library
  // Declared last, so it is destroyed first, after finish has joined it; member order also frees
  // ssl before the ctx it was made from.
  std::jthread thread;

  void run();
  void finish();
};

namespace {

// Each read moves up to 64 KiB, and each direction stops reading once 1 MiB is waiting unsent. A
// slow side therefore holds back the other side instead of letting memory grow.
constexpr size_t kPumpChunk = 64 * 1024;
constexpr size_t kPumpBacklog = 1024 * 1024;

}  // namespace

void Connection::TlsPump::run() {
  std::string to_tls;
  std::vector<char> chunk(kPumpChunk);
  bool tls_eof = false;
  bool inner_eof = false;
  bool inner_shut = false;
  bool sent_close = false;
  bool read_wants_write = false;
  bool write_wants_read = false;
  bool write_wants_write = false;

  while (true) {
    // TLS to the SSH library.
    read_wants_write = false;
    // Drains TLS until a read would block or the backlog is full. A read that needs the socket to
    // be writable sets read_wants_write for the poll below.
    while (!tls_eof && to_inner.size() < kPumpBacklog) {
      int n = SSL_read(ssl.get(), chunk.data(), static_cast<int>(chunk.size()));
      if (n > 0) {
        to_inner.append(chunk.data(), static_cast<size_t>(n));
        continue;
      }
      int error = SSL_get_error(ssl.get(), n);
      if (error == SSL_ERROR_WANT_READ) {
        // Polled below whenever there is room.
      } else if (error == SSL_ERROR_WANT_WRITE) {
        read_wants_write = true;
      } else {
        // Close-notify, a bare end of stream or a failure: the tunnel ends either way.
        ERR_clear_error();
        tls_eof = true;
      }
      break;
    }
    // Hands buffered bytes to the SSH library's end. An error from SendSome means that end is
    // gone, so the pending bytes are dropped and the upstream direction is treated as ended too. A
    // count of 0 means that end cannot take more for now.
    while (!to_inner.empty()) {
      auto n = platform::SendSome(inner.Get(), std::span(to_inner.data(), to_inner.size()));
      if (!n) {
        to_inner.clear();
        inner_eof = true;
        break;
      }
      if (*n == 0) break;
      to_inner.erase(0, static_cast<size_t>(*n));
    }
    // Once TLS has ended and every byte has been delivered, only the write half is shut, so the
    // SSH library reads end of stream.
    if (tls_eof && to_inner.empty() && !inner_shut) {
      platform::ShutdownWrite(inner.Get());
      inner_shut = true;
    }

    // The SSH library to TLS.
    while (!inner_eof && to_tls.size() < kPumpBacklog) {
      // ReceiveSome gives a negative count at end of stream and 0 when nothing is waiting. An
      // error or end of stream ends this direction.
      auto n = platform::ReceiveSome(inner.Get(), std::span(chunk.data(), chunk.size()));
      if (!n || *n < 0) {
        inner_eof = true;
        break;
      }
      if (*n == 0) break;
      to_tls.append(chunk.data(), static_cast<size_t>(*n));
    }
    write_wants_read = write_wants_write = false;
    while (!to_tls.empty() && !tls_eof) {
      // With partial writes enabled, SSL_write may take only part of to_tls. The string then
      // shrinks, and the retry passes a different buffer address, which
      // SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER allows.
      int n = SSL_write(ssl.get(), to_tls.data(), static_cast<int>(to_tls.size()));
      if (n > 0) {
        to_tls.erase(0, static_cast<size_t>(n));
        continue;
      }
      int error = SSL_get_error(ssl.get(), n);
      if (error == SSL_ERROR_WANT_READ) {
        write_wants_read = true;
      } else if (error == SSL_ERROR_WANT_WRITE) {
        write_wants_write = true;
      } else {
        // A hard write failure ends the TLS side in both directions, and the unsent bytes are
        // dropped.
        ERR_clear_error();
        tls_eof = true;
        to_tls.clear();
      }
      break;
    }
    // After the SSH library has closed its side and everything it sent has gone out, one
    // close_notify is sent to the proxy; sent_close stops it from being repeated.
    if (inner_eof && to_tls.empty() && !sent_close && !tls_eof) {
      SSL_shutdown(ssl.get());
      sent_close = true;
    }
    bool down_done = tls_eof && to_inner.empty();
    bool up_done = inner_eof && to_tls.empty();
    // The thread exits only when both directions are finished, so a half-closed tunnel keeps
    // carrying the other direction.
    if (down_done && up_done) return;

    std::array<platform::PollItem, 3> items{};
    items[0].fd = tcp.Get();
    // Read interest follows from room for more, not from the last SSL_read alone: the backlog
    // may have emptied since, and then only new TLS bytes can move the tunnel on.
    bool room = !tls_eof && to_inner.size() < kPumpBacklog;
    if (room || write_wants_read) items[0].want |= platform::kReadable;
    if (read_wants_write || write_wants_write) items[0].want |= platform::kWritable;
    items[1].fd = inner.Get();
    if (!inner_eof && to_tls.size() < kPumpBacklog) items[1].want |= platform::kReadable;
    if (!to_inner.empty()) items[1].want |= platform::kWritable;
    // Polling the stop descriptor lets finish wake the thread at any time.
    items[2].fd = stop.Fd();
    items[2].want = platform::kReadable;
    // Decrypted bytes may wait inside the SSL object while the backlog was full.
    bool buffered = room && SSL_pending(ssl.get()) > 0;
    // Bytes buffered inside the SSL object do not show on the socket, so the wait is zero and the
    // next pass reads them at once.
    auto ready = platform::Poll(items, std::chrono::milliseconds(buffered ? 0 : -1));
    // A poll failure or a stop signal ends the thread without sending close_notify. Destroying the
    // pump then closes the descriptors.
    if (!ready) return;
    if (items[2].got) return;
  }
}

void Connection::TlsPump::finish() {
  // Signalling first wakes the poll, so the join returns even when the tunnel is idle.
  stop.Signal();
  if (thread.joinable()) thread.join();
}

Connection::Connection() = default;
Connection::~Connection() { Close(); }
// Moving keeps the pump on the heap where the thread's pointer points, so a moved Connection stays
// tied to the running thread.
Connection::Connection(Connection&& other) noexcept
    : fd_(std::move(other.fd_)), plain_tcp_(other.plain_tcp_), pump_(std::move(other.pump_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The current tunnel is stopped and closed before the other's is taken over.
    Close();
    fd_ = std::move(other.fd_);
    plain_tcp_ = other.plain_tcp_;
    pump_ = std::move(other.pump_);
  }
  return *this;
}

// Plain TCP: the SSH library uses this socket itself, and no pump runs.
Connection Connection::FromTCP(UniqueFd socket) {
  Connection c;
  c.fd_ = std::move(socket);
  c.plain_tcp_ = true;
  return c;
}

int Connection::Fd() const { return fd_.Get(); }

void Connection::Close() {
  // The pump is stopped and joined before the SSH library's end is closed. Destroying the pump
  // closes the TLS stream, the TCP socket and the pump's end of the pair.
  if (pump_) {
    pump_->finish();
    pump_.reset();
  }
  fd_.Reset();
}

Result<Connection> DialConnection(const std::string& address, int port,
                                  std::chrono::milliseconds limit) {
  auto socket = platform::DialTCP(address, port, limit);
  if (!socket) return std::unexpected(socket.error());
  return Connection::FromTCP(std::move(*socket));
}

namespace {

// A TLS client connection to the proxy whose handshake has completed and whose certificate
// chains to the trusted roots and names the proxy.
struct TlsStream {
  SslCtxPtr ctx;
  SslPtr ssl;
  UniqueFd tcp;
};

Result<TlsStream> connectTLS(const std::string& address, int port, const ProxyOptions& options) {
  // One deadline covers the dial and the handshake together, so a slow dial leaves less time for
  // TLS.
  Deadline deadline = SteadyClock::now() + options.connect_limit;
  auto socket = platform::DialTCP(address, port, options.connect_limit);
  if (!socket) return std::unexpected(socket.error());
  // The socket is made nonblocking, so SSL_connect returns WANT_READ or WANT_WRITE and each wait
  // can be bounded by the deadline.
  if (auto st = platform::SetNonBlocking(socket->Get(), true); !st) {
    return std::unexpected(st.error());
  }

  TlsStream s;
  s.tcp = std::move(*socket);
  ERR_clear_error();
  platform::IgnoreBrokenPipes();
  s.ctx.reset(SSL_CTX_new(TLS_client_method()));
  if (!s.ctx) return Fail("tls: " + tlsErrorText());
  // TLS versions below 1.2 are refused. SSL_VERIFY_PEER makes the handshake fail when the
  // certificate does not verify.
  SSL_CTX_set_min_proto_version(s.ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(s.ctx.get(), SSL_VERIFY_PEER, nullptr);
  // An empty ca_file means OpenSSL's default locations for trusted roots.
  int loaded = options.ca_file.empty()
                   ? SSL_CTX_set_default_verify_paths(s.ctx.get())
                   : SSL_CTX_load_verify_locations(s.ctx.get(), options.ca_file.c_str(), nullptr);
  if (loaded != 1) return Fail("tls: unable to load trusted roots: " + tlsErrorText());
  // The pump needs these modes, because it writes in parts and retries from a buffer that may have
  // moved.
  SSL_CTX_set_mode(s.ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE |
                                    SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

  s.ssl.reset(SSL_new(s.ctx.get()));
  if (!s.ssl) return Fail("tls: " + tlsErrorText());
  if (isIPAddress(address)) {
    X509_VERIFY_PARAM* param = SSL_get0_param(s.ssl.get());
    if (X509_VERIFY_PARAM_set1_ip_asc(param, address.c_str()) != 1) {
      return Fail("tls: " + tlsErrorText());
    }
  } else {
    if (SSL_set1_host(s.ssl.get(), address.c_str()) != 1 ||
        SSL_set_tlsext_host_name(s.ssl.get(), address.c_str()) != 1) {
      return Fail("tls: " + tlsErrorText());
    }
  }
  // The SSL object reads and writes this descriptor but does not close it; tcp owns it.
  SSL_set_fd(s.ssl.get(), s.tcp.Get());

  while (true) {
    int rc = SSL_connect(s.ssl.get());
    if (rc == 1) break;
    int error = SSL_get_error(s.ssl.get(), rc);
    short want = 0;
    if (error == SSL_ERROR_WANT_READ) {
      want = platform::kReadable;
    } else if (error == SSL_ERROR_WANT_WRITE) {
      want = platform::kWritable;
    } else {
      // On a failed handshake the verification result is checked first, so an untrusted
      // certificate is reported as such rather than as a generic handshake failure.
      long verify = SSL_get_verify_result(s.ssl.get());
      if (verify != X509_V_OK) {
        ERR_clear_error();
        return Fail(fmt::sprintf("tls: certificate of %s:%d not trusted: %s", address, port,
                                 X509_verify_cert_error_string(verify)));
      }
      // SSL_ERROR_SYSCALL with nothing queued means the proxy closed the connection during the
      // handshake.
      if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        return Fail(fmt::sprintf("tls: handshake with %s:%d failed: connection closed", address,
                                 port));
      }
      return Fail(fmt::sprintf("tls: handshake with %s:%d failed: %s", address, port,
                               tlsErrorText()));
    }
    // Waits for the direction OpenSSL asked for; a false result means the deadline passed.
    auto ready = platform::WaitFor(s.tcp.Get(), want, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return Fail(fmt::sprintf("tls: handshake with %s:%d: i/o timeout", address, port));
  }
  return s;
}

// Writes all of data, waiting on the socket whenever OpenSSL asks. A TLS write can need to read
// first, hence the kReadable case.
Status sendTLS(SSL* ssl, int fd, std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    int error = SSL_get_error(ssl, n);
    short want;
    if (error == SSL_ERROR_WANT_READ) {
      want = platform::kReadable;
    } else if (error == SSL_ERROR_WANT_WRITE) {
      want = platform::kWritable;
    } else {
      return Fail("tls: write failed: " + tlsErrorText());
    }
    auto ready = platform::WaitFor(fd, want, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return Fail("tls: write: i/o timeout");
  }
  return Ok();
}

// Where the reply header ends: just past the empty line that closes it, given the header bytes
// seen so far, or nothing while it has not ended. Lines may end with CRLF or a bare LF.
std::optional<size_t> headerEnd(std::string_view data, size_t from) {
  // Every line ends with an LF, so the search stops at each LF and looks for a blank line right
  // after it. For example, in "HTTP/1.1 200 OK\r\n\r\n" the LF at index 16 is followed by CR LF,
  // so the end is 19, the full length.
  for (size_t i = from; i < data.size(); ++i) {
    if (data[i] != '\n') continue;
    if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
  }
  return std::nullopt;
}

// A place to resume the header search after new bytes arrive: far enough back to see an empty
// line that straddles the old and the new bytes.
size_t searchResume(size_t old_size) { return old_size >= 2 ? old_size - 2 : 0; }

// Quotes text for error messages: quotes and backslashes are escaped, and control bytes and DEL
// are written as \xNN, so a CR appears as \x0d.
std::string quoteText(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      out += fmt::sprintf("\\x%02x", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

struct ProxyReply {
  int code = 0;
  std::string status;  // "407 Proxy Authentication Required"
};

// Reads the status line of an HTTP/1.x reply header the way a standard HTTP client does, and
// checks that every header line has a name.
Result<ProxyReply> parseReplyHeader(std::string_view header) {
  // Only the first line is the status line. A header without an LF is treated as that one line
  // alone.
  auto lineEnd = header.find('\n');
  std::string_view line = header.substr(0, lineEnd);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto space = line.find(' ');
  if (space == std::string_view::npos) return Fail("malformed HTTP response " + quoteText(line));
  std::string_view proto = line.substr(0, space);
  std::string_view status = line.substr(space + 1);
  while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
  // For example, "HTTP/1.1 407 Proxy Authentication Required" gives proto "HTTP/1.1", status "407
  // Proxy Authentication Required" and the code text "407"; extra spaces before the code are
  // skipped.
  std::string_view code_text = status.substr(0, status.find(' '));
  // The code is checked before the version, so a line that is bad in both reports the code.
  // Exactly three digits also keeps the stoi below in range.
  if (code_text.size() != 3 ||
      !std::all_of(code_text.begin(), code_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Fail("malformed HTTP status code " + quoteText(code_text));
  }
  // Only HTTP/1.x is accepted: exactly eight characters, a digit after the dot, and 1 as the major
  // version.
  bool version_ok = proto.size() == 8 && proto.substr(0, 5) == "HTTP/" &&
                    std::isdigit(static_cast<unsigned char>(proto[5])) && proto[6] == '.' &&
                    std::isdigit(static_cast<unsigned char>(proto[7])) && proto[5] == '1';
  if (!version_ok) return Fail("malformed HTTP version " + quoteText(proto));

  std::string_view rest = lineEnd == std::string_view::npos ? "" : header.substr(lineEnd + 1);
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
    if (!field.empty() && field.back() == '\r') field.remove_suffix(1);
    // The first empty line ends the header; nothing after it is examined.
    if (field.empty()) break;
    // A folded continuation line belongs to the field above it.
    if (field.front() == ' ' || field.front() == '\t') continue;
    auto colon = field.find(':');
    // A line without a colon, or one with an empty name before the colon, fails the whole reply.
    if (colon == std::string_view::npos || colon == 0) {
      return Fail("malformed MIME header line: " + std::string(field));
    }
  }
  return ProxyReply{std::stoi(std::string(code_text)), std::string(status)};
}

std::string noReplyText(const ProxyOptions& options) {
  // The limit is rounded up, so 2,500 ms reads as "3 seconds".
  return fmt::sprintf("no reply from proxy within %d seconds",
                      std::chrono::ceil<std::chrono::seconds>(options.reply_limit).count());
}

// Reads the reply header from a plain socket without taking any byte past it: the bytes are
// peeked first and only the header's own bytes are then consumed.
Result<std::string> readHeaderPlain(int fd, Deadline deadline, const ProxyOptions& options) {
  std::string header;
  std::array<char, kProxyReplyBufferSize> buffer;
  while (true) {
    auto ready = platform::WaitFor(fd, platform::kReadable, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return Fail(noReplyText(options));
    // PeekSome leaves the bytes queued. A count of 0 means nothing yet, and the loop waits again;
    // a negative count means the proxy closed the connection.
    auto peeked = platform::PeekSome(fd, buffer);
    if (!peeked) return std::unexpected(peeked.error());
    if (*peeked == 0) continue;
    if (*peeked < 0) return Fail("unexpected EOF");
    size_t old_size = header.size();
    header.append(buffer.data(), static_cast<size_t>(*peeked));
    // The search resumes two bytes before the old end, so a blank line split across reads is still
    // found. For example, if the old data ends in "\n\r" and the new bytes start with "\n", the
    // search starts at that first LF.
    auto end = headerEnd(header, searchResume(old_size));
    // Takes only the bytes up to the header end, or all peeked bytes while the header has not
    // ended. For example, with 40 header bytes already read, 100 peeked and an end at 100, it
    // takes 60; the other 40 stay queued for the SSH library.
    size_t take = end ? *end - old_size : static_cast<size_t>(*peeked);
    header.resize(old_size + take);
    // The peeked bytes are still queued, so this takes exactly `take` of them at once.
    auto taken = platform::ReceiveSome(fd, std::span(buffer.data(), take));
    if (!taken) return std::unexpected(taken.error());
    // A short read would leave the socket and the header out of step, so it fails instead of
    // retrying.
    if (*taken != static_cast<std::int64_t>(take)) return Fail("proxy reply read out of step");
    if (end) return header;
    // The limit applies only while the header is unfinished; a header that ends in this read is
    // accepted.
    if (header.size() > kProxyReplyHeaderLimit) return Fail("proxy reply header too long");
  }
}

struct TlsHeader {
  std::string header;
  std::string beyond;  // tunnel bytes that arrived with the header
};

// TLS bytes cannot be peeked, so whatever arrived after the header is returned in beyond.
Result<TlsHeader> readHeaderTLS(SSL* ssl, int fd, Deadline deadline,
                                const ProxyOptions& options) {
  std::string data;
  std::array<char, kProxyReplyBufferSize> buffer;
  size_t search_from = 0;
  while (true) {
    int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
    if (n > 0) {
      data.append(buffer.data(), static_cast<size_t>(n));
      auto end = headerEnd(data, search_from);
      // The next search starts two bytes before the current end, for the same reason as in
      // readHeaderPlain.
      search_from = searchResume(data.size());
      if (end) return TlsHeader{data.substr(0, *end), data.substr(*end)};
      if (data.size() > kProxyReplyHeaderLimit) return Fail("proxy reply header too long");
      continue;
    }
    int error = SSL_get_error(ssl, n);
    short want;
    if (error == SSL_ERROR_WANT_READ) {
      want = platform::kReadable;
    } else if (error == SSL_ERROR_WANT_WRITE) {
      want = platform::kWritable;
    } else if (error == SSL_ERROR_ZERO_RETURN ||
               (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
      // A close_notify or a bare close both count as the proxy closing the connection before the
      // header ended.
      ERR_clear_error();
      return Fail("unexpected EOF");
    } else {
      return Fail("tls: read failed: " + tlsErrorText());
    }
    auto ready = platform::WaitFor(fd, want, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return Fail(noReplyText(options));
  }
}

// Go-style URL check of "scheme://host:port": what a standard URL parser refuses here.
Status checkURL(std::string_view scheme, const std::string& url, const std::string& host) {
  auto invalid = [&](const std::string& why) {
    return Fail(fmt::sprintf("parse %s: %s", quoteText(url), why));
  };
  if (scheme.empty()) return invalid("missing protocol scheme");
  bool scheme_ok = std::isalpha(static_cast<unsigned char>(scheme[0])) &&
                   std::all_of(scheme.begin(), scheme.end(), [](char c) {
                     return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' ||
                            c == '.';
                   });
  // The scheme must be a letter followed by letters, digits, "+", "-" or ".".
  if (!scheme_ok) return invalid("first path segment in URL cannot contain colon");
  // Only the target address is checked, byte by byte: control bytes, space, DEL and "/", "?", "#"
  // and "@" are refused.
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' ||
        c == '@') {
      return invalid(fmt::sprintf("invalid character %s in host name", quoteText({&c, 1})));
    }
  }
  return Ok();
}

std::string connectRequest(const std::string& target, std::string_view user,
                           std::string_view password, const ProxyOptions& options) {
  // An empty user_agent falls back to the client version text.
  std::string agent = options.user_agent.empty() ? ClientVersion() : options.user_agent;
  // Host repeats the target "address:port". The request ends with the blank line after the last
  // header.
  std::string request = fmt::sprintf("CONNECT %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: %s\r\n",
                                     target, target, agent);
  // Credentials are sent only when there is a user name; an empty password still sends "user:".
  if (!user.empty()) {
    std::string credentials = std::string(user) + ":" + std::string(password);
    request += "Proxy-Authorization: Basic " + Base64Encode(credentials) + "\r\n";
  }
  return request + "\r\n";
}

Result<ProxyReply> checkReply(std::string_view header) {
  auto reply = parseReplyHeader(header);
  if (!reply) return reply;
  // Any 2xx reply opens the tunnel. Anything else becomes the error, built from the code and the
  // status text.
  if (reply->code < 200 || reply->code > 299) {
    return Fail(fmt::sprintf("%d %s", reply->code, reply->status));
  }
  return reply;
}

}  // namespace

struct ConnectionAccess {
  // On any failure an empty Connection is returned and the TLS stream is dropped along with the
  // argument. ProxyConnection then checks IsOpen.
  static Connection FromTLS(TlsStream stream, std::string beyond) {
    auto pair = platform::StreamSocketPair();
    if (!pair) return Connection();
    auto pump = std::make_unique<Connection::TlsPump>();
    if (!pump->stop.Valid()) return Connection();
    pump->ctx = std::move(stream.ctx);
    pump->ssl = std::move(stream.ssl);
    pump->tcp = std::move(stream.tcp);
    pump->inner = std::move(pair->second);
    // Tunnel bytes that came with the reply header are the first the SSH library reads.
    pump->to_inner = std::move(beyond);
    Connection c;
    c.fd_ = std::move(pair->first);
    c.plain_tcp_ = false;
    c.pump_ = std::move(pump);
    // The thread starts only once the pump is inside the Connection. It gets the heap pointer,
    // which moving the Connection does not change.
    c.pump_->thread = std::jthread([p = c.pump_.get()] { p->run(); });
    return c;
  }
};

Result<Connection> ProxyConnection(std::string_view scheme, bool use_tls,
                                   const std::string& proxy_address, int proxy_port,
                                   std::string_view proxy_user, std::string_view proxy_password,
                                   const std::string& target_address, int target_port,
                                   const ProxyOptions& options) {
  std::string target = fmt::sprintf("%s:%d", target_address, target_port);
  std::string url = fmt::sprintf("%s://%s", scheme, target);
  std::string request = connectRequest(target, proxy_user, proxy_password, options);

  if (!use_tls) {
    // Plain proxy: the request and reply go over the socket that is later handed to the SSH
    // library, so no byte past the reply header may be consumed.
    auto socket = platform::DialTCP(proxy_address, proxy_port, options.connect_limit);
    if (!socket) return std::unexpected(socket.error());
    // The URL is checked only after the proxy connection succeeds, so a failed dial is reported
    // before a bad target.
    if (auto st = checkURL(scheme, url, target_address); !st) return std::unexpected(st.error());
    // The reply deadline starts here and covers both sending the request and reading the reply.
    Deadline deadline = SteadyClock::now() + options.reply_limit;
    if (auto st = platform::SetNonBlocking(socket->Get(), true); !st) {
      return std::unexpected(st.error());
    }
    if (auto st = platform::SendAll(socket->Get(), request, deadline); !st) {
      return Fail("write to proxy: " + st.error().message);
    }
    auto header = readHeaderPlain(socket->Get(), deadline, options);
    if (!header) return std::unexpected(header.error());
    if (auto reply = checkReply(*header); !reply) return std::unexpected(reply.error());
    // The socket is made blocking again before it is handed on.
    if (auto st = platform::SetNonBlocking(socket->Get(), false); !st) {
      return std::unexpected(st.error());
    }
    return Connection::FromTCP(std::move(*socket));
  }

  // TLS proxy: the tunnel runs inside the TLS stream, so the SSH library gets one end of a socket
  // pair fed by the pump.
  auto tls = connectTLS(proxy_address, proxy_port, options);
  if (!tls) return std::unexpected(tls.error());
  if (auto st = checkURL(scheme, url, target_address); !st) return std::unexpected(st.error());
  Deadline deadline = SteadyClock::now() + options.reply_limit;
  if (auto st = sendTLS(tls->ssl.get(), tls->tcp.Get(), request, deadline); !st) {
    return std::unexpected(st.error());
  }
  auto header = readHeaderTLS(tls->ssl.get(), tls->tcp.Get(), deadline, options);
  if (!header) return std::unexpected(header.error());
  if (auto reply = checkReply(header->header); !reply) return std::unexpected(reply.error());

  Connection c = ConnectionAccess::FromTLS(std::move(*tls), std::move(header->beyond));
  if (!c.IsOpen()) return Fail("unable to create the local end of the tunnel");
  return c;
}

}  // namespace qmx
