// SFTP sessions to a mailbox's server: the connection (direct or through the proxy), the SSH
// negotiation with its host-key check and authentication, and the SFTP client on top.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/result.h"
#include "platform/socket.h"
#include "ssh/keys.h"
#include "ssh/proxy.h"
#include "ssh/sftp_client.h"

struct ssh_session_struct;

namespace qmx {

// Negotiations tried before a transient failure is given up on.
inline constexpr int kNegotiationAttempts = 3;
inline constexpr std::chrono::seconds kNegotiationRetryPause{10};
// From the first byte of the SSH exchange to the end of authentication. A server that accepts
// the connection and then never answers would otherwise hold the session for ever.
inline constexpr std::chrono::seconds kSSHHandshakeTimeLimit{60};
// Closing waits at most this long for the server to take the goodbye messages.
inline constexpr std::chrono::seconds kSessionCloseTimeLimit{5};
// Kernel socket buffers of a plain TCP connection, both ways.
inline constexpr int kSocketBufferBytes = 8 * 1024 * 1024;

enum class Protocol : int { kSFTP = 0 };

// An SSH connection held by libssh over its own copy of the connection's descriptor.
class SSHClient {
 public:
  SSHClient() = default;
  // Takes the session and the descriptor handed to it with SSH_OPTIONS_FD.
  SSHClient(ssh_session_struct* session, platform::UniqueFd fd);
  ~SSHClient();
  SSHClient(SSHClient&& other) noexcept;
  SSHClient& operator=(SSHClient&& other) noexcept;
  SSHClient(const SSHClient&) = delete;
  SSHClient& operator=(const SSHClient&) = delete;

  ssh_session_struct* Get() const { return session_; }
  explicit operator bool() const { return session_ != nullptr; }
  // Says goodbye to the server (within kSessionCloseTimeLimit) and frees everything.
  void Close();

 private:
  ssh_session_struct* session_ = nullptr;
  int fd_ = -1;
  std::optional<platform::SocketIdentity> identity_;
};

// An open SFTP session. Close it before giving its mailbox slot back.
class Session {
 public:
  Session() = default;
  ~Session() { Close(); }
  Session(Session&&) noexcept = default;
  Session& operator=(Session&& other) noexcept;

  Protocol GetProtocol() const { return protocol_; }
  Connection& Conn() { return conn_; }
  SSHClient& SSH() { return ssh_client_; }
  // Valid until Close; safe to use from several threads at once.
  SFTPClient& SFTP() { return *sftp_client_; }
  bool IsOpen() const { return sftp_client_ != nullptr; }

  // Closes the SFTP client, then the SSH connection, then the network connection. Errors are
  // ignored; a second call does nothing.
  void Close();

 private:
  friend Session NewSFTPSession(Connection conn, SSHClient ssh,
                                std::unique_ptr<SFTPClient> sftp);

  Connection conn_;
  Protocol protocol_ = Protocol::kSFTP;
  SSHClient ssh_client_;
  std::unique_ptr<SFTPClient> sftp_client_;
};

Session NewSFTPSession(Connection conn, SSHClient ssh, std::unique_ptr<SFTPClient> sftp);

// What a session needs besides the mailbox; the defaults are the production values.
struct SessionOptions {
  // Turns the stored (encrypted) mailbox and proxy passwords into clear text; when empty they
  // are decrypted with the machine key.
  SecretDecrypter decrypt;
  std::chrono::milliseconds connect_limit = kConnectTimeLimit;
  std::chrono::milliseconds handshake_limit = kSSHHandshakeTimeLimit;
  std::chrono::milliseconds retry_pause = kNegotiationRetryPause;
  ProxyOptions proxy;  // its connect_limit is replaced by connect_limit above
  SFTPOptions sftp;
};

// Opens an authenticated SFTP session to the mailbox's server, directly or through the proxy
// of `config`, checking the host key against `authorized_keys`. `signer` may be empty (no
// private key). The mailbox's and the configuration's settings are read under the
// configuration's lock, so call this without holding it. Logs each step with
// `process_number`; failures come back as errors for the caller to log.
Result<Session> StartSFTPSession(std::int64_t process_number, const Mailbox& mailbox,
                                 const SSHKey& signer,
                                 const std::vector<AuthorizedKey>& authorized_keys,
                                 const Config& config, const SessionOptions& options = {});

// The host-key rule: with validation off every key passes; otherwise a key passes when an
// entry names exactly `server` ("address:port") and holds the same key.
bool HostKeyAuthorized(bool validate, const std::string& server, const SSHKey& key,
                       const std::vector<AuthorizedKey>& authorized_keys);

// The key's type name and the base64 of its SSH wire encoding, as a known-hosts line has them.
Result<std::pair<std::string, std::string>> PublicKeyText(const SSHKey& key);

// Whether a failed negotiation is one of the two transient failures worth another attempt:
// the server closed the connection before its identification, or sent one too long.
bool IsTransientNegotiationFailure(const std::string& error_text);

}  // namespace qmx
