// The network connection under an SSH session: a direct TCP connection, or a tunnel through an
// HTTP proxy opened with CONNECT, to the proxy over plain TCP or over TLS.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/socket.h"

namespace qmx {

// Dialling the server or the proxy, TLS handshake with the proxy included.
inline constexpr std::chrono::seconds kConnectTimeLimit{50};
// From the CONNECT request to the end of the proxy's reply header. A proxy that accepts and
// never answers would otherwise hold the session for ever.
inline constexpr std::chrono::seconds kProxyReplyTimeLimit{60};
// The proxy's reply is read in pieces of this size; bytes past its header are left for SSH.
inline constexpr std::size_t kProxyReplyBufferSize = 4096;
// A reply header longer than this is refused rather than buffered without end.
inline constexpr std::size_t kProxyReplyHeaderLimit = 1 << 20;

// An open connection that the SSH library reads and writes through one descriptor. Over TLS the
// descriptor is one end of a local socket pair; a thread owned by the connection carries the
// bytes between it and the TLS stream. Move-only; closed on destruction.
class Connection {
 public:
  Connection();
  ~Connection();
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;

  // A plain TCP connection (direct or to a proxy without TLS).
  static Connection FromTCP(platform::UniqueFd socket);

  // The descriptor to hand to the SSH library; -1 once closed.
  int Fd() const;
  // True when Fd() is the TCP socket itself, so socket options apply to it.
  bool IsPlainTCP() const { return plain_tcp_; }
  bool IsOpen() const { return Fd() >= 0; }

  // Stops the TLS thread if any and closes everything; safe to call again.
  void Close();

 private:
  friend struct ConnectionAccess;
  struct TlsPump;

  platform::UniqueFd fd_;
  bool plain_tcp_ = false;
  std::unique_ptr<TlsPump> pump_;
};

struct ProxyOptions {
  std::chrono::milliseconds connect_limit = kConnectTimeLimit;
  std::chrono::milliseconds reply_limit = kProxyReplyTimeLimit;
  // Roots that a TLS proxy's certificate must chain to: a PEM file, or empty for the system's
  // trusted roots (OpenSSL's default paths, which honour SSL_CERT_FILE and SSL_CERT_DIR).
  std::string ca_file;
  // The User-Agent header of the CONNECT request; empty sends the client version text.
  std::string user_agent;
};

// Connects over TCP to `address`:`port` within `limit`.
Result<Connection> DialConnection(const std::string& address, int port,
                                  std::chrono::milliseconds limit = kConnectTimeLimit);

// Opens a tunnel to `target_address`:`target_port` through the HTTP proxy at
// `proxy_address`:`proxy_port` with CONNECT. `scheme` names the tunnelled protocol ("sftp") and
// must be a valid URL scheme. A non-empty `proxy_user` sends Basic credentials. A reply other
// than 2xx fails with "%d %s": the status code and the status text as received. Bytes that the
// proxy sends after its reply header stay readable on the returned connection.
Result<Connection> ProxyConnection(std::string_view scheme, bool use_tls,
                                   const std::string& proxy_address, int proxy_port,
                                   std::string_view proxy_user, std::string_view proxy_password,
                                   const std::string& target_address, int target_port,
                                   const ProxyOptions& options = {});

// The standard base64 text of `data`, with padding.
std::string Base64Encode(std::string_view data);

}  // namespace qmx
