/*
 * Starts and tears down SFTP sessions over libssh. StartSFTPSession copies the mailbox and proxy
 * settings under the configuration's lock and decrypts the stored passwords. It then opens a
 * direct or proxied connection and runs a Negotiation: libssh on a duplicate of the connection's
 * descriptor, host-key check, then authentication. Only then does it start the SFTP client. A
 * Session owns the connection, the SSHClient and the SFTP client, and Close() releases them in
 * that reverse order. Negotiation failures that look transient are retried on a fresh connection
 * after a pause, and other failures return at once.
 */
#include "ssh/session.h"

#include <fmt/printf.h>
#include <libssh/libssh.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <thread>

#include "core/crypt.h"
#include "core/logger.h"
#include "core/machine_key.h"
#include "core/version.h"

namespace qmx {

using platform::SteadyClock;

// ---- SSHClient ----

SSHClient::SSHClient(ssh_session session, platform::UniqueFd fd)
    : session_(session), fd_(fd.Release()) {
  // The socket's identity is recorded now so Close() can later tell whether this number still
  // names the same socket.
  identity_ = platform::IdentifySocket(fd_);
}

SSHClient::~SSHClient() { Close(); }

// The moved-from client keeps a null session and descriptor -1, so its destructor's Close() does
// nothing.
SSHClient::SSHClient(SSHClient&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)),
      fd_(std::exchange(other.fd_, -1)),
      identity_(std::exchange(other.identity_, std::nullopt)) {}

SSHClient& SSHClient::operator=(SSHClient&& other) noexcept {
  if (this != &other) {
    Close();
    session_ = std::exchange(other.session_, nullptr);
    fd_ = std::exchange(other.fd_, -1);
    identity_ = std::exchange(other.identity_, std::nullopt);
  }
  return *this;
}

namespace {

// The whole limit goes into the microsecond option, and seconds stays zero. There is a floor of
// 1000 µs, so a spent or negative budget still gives libssh a short positive limit. Example: 2500
// ms becomes 2,500,000 µs, and -30 ms becomes 1000 µs.
void setTimeLimit(ssh_session session, std::chrono::milliseconds limit) {
  long seconds = 0;
  long micros = static_cast<long>(std::max<std::int64_t>(
      1000, std::chrono::duration_cast<std::chrono::microseconds>(limit).count()));
  ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &seconds);
  ssh_options_set(session, SSH_OPTIONS_TIMEOUT_USEC, &micros);
}

}  // namespace

void SSHClient::Close() {
  if (session_ != nullptr) {
    // Blocking mode lets the disconnect message actually be written, and the close time limit
    // bounds how long that can take.
    ssh_set_blocking(session_, 1);
    setTimeLimit(session_, kSessionCloseTimeLimit);
    ssh_disconnect(session_);
    ssh_free(session_);
    session_ = nullptr;
  }
  // libssh closes a descriptor it was given only on some of its error paths, and marks it
  // closed then. Our copy is closed here unless libssh did it, which shows as the number no
  // longer naming the same socket (it may even have been reused by another thread).
  if (fd_ >= 0 && identity_ && platform::IdentifySocket(fd_) == identity_) {
    // Wrapping the number in a UniqueFd and resetting it closes the socket.
    platform::UniqueFd(fd_).Reset();
  }
  fd_ = -1;
  identity_.reset();
}

// ---- Session ----

Session& Session::operator=(Session&& other) noexcept {
  // This session's own resources are closed first; the other session's are then taken over
  // unchanged.
  if (this != &other) {
    Close();
    conn_ = std::move(other.conn_);
    protocol_ = other.protocol_;
    ssh_client_ = std::move(other.ssh_client_);
    sftp_client_ = std::move(other.sftp_client_);
  }
  return *this;
}

void Session::Close() {
  // The SFTP client runs inside the SSH session, so it is closed first, under the close time
  // limit.
  if (sftp_client_) {
    if (ssh_client_) setTimeLimit(ssh_client_.Get(), kSessionCloseTimeLimit);
    sftp_client_->Close();
    sftp_client_.reset();
  }
  // SSH is closed before the connection so its disconnect can still go out through the
  // connection's descriptor.
  ssh_client_.Close();
  conn_.Close();
}

Session NewSFTPSession(Connection conn, SSHClient ssh, std::unique_ptr<SFTPClient> sftp) {
  Session session;
  session.conn_ = std::move(conn);
  session.protocol_ = Protocol::kSFTP;
  session.ssh_client_ = std::move(ssh);
  session.sftp_client_ = std::move(sftp);
  return session;
}

// ---- Host keys ----

namespace {

// The standard base64 of the key's SSH wire encoding: equal texts mean equal encodings.
Result<std::string> wireBase64(const SSHKey& key) {
  if (!key) return Fail("no key");
  char* text = nullptr;
  if (ssh_pki_export_pubkey_base64(key.get(), &text) != SSH_OK || text == nullptr) {
    return Fail("unable to encode the public key");
  }
  std::string out(text);
  ssh_string_free_char(text);
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  // Every four characters decode to at most three bytes, plus slack. Example: "AAAA" gets a 6-byte
  // buffer, and EVP_DecodeBlock returns 3.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return Fail("bad base64");
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace

// Returns the key's type name together with its base64 text. The first four wire bytes are a
// big-endian length: 00 00 00 07 means the next 7 bytes are the name.
Result<std::pair<std::string, std::string>> PublicKeyText(const SSHKey& key) {
  auto text = wireBase64(key);
  if (!text) return std::unexpected(text.error());
  auto wire = base64Decode(*text);
  if (!wire) return std::unexpected(wire.error());
  // The wire form starts with the key's type name as an SSH string.
  if (wire->size() < 4) return Fail("public key encoding too short");
  auto b = reinterpret_cast<const unsigned char*>(wire->data());
  std::size_t n = (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) |
                  (std::size_t{b[2]} << 8) | std::size_t{b[3]};
  // The size is at least 4 here, so the subtraction cannot wrap. A length running past the end is
  // refused.
  if (n > wire->size() - 4) return Fail("public key encoding too short");
  return std::pair(wire->substr(4, n), *text);
}

bool HostKeyAuthorized(bool validate, const std::string& server, const SSHKey& key,
                       const std::vector<AuthorizedKey>& authorized_keys) {
  // With validation off, every key is accepted and the list is not consulted.
  if (!validate) return true;
  auto wire = wireBase64(key);
  if (!wire) return false;
  for (const auto& entry : authorized_keys) {
    // The hostname must equal the exact "address:port" text built by the caller, and only keys
    // listed for it are compared.
    if (entry.hostname != server) continue;
    auto listed = wireBase64(entry.key);
    if (listed && *listed == *wire) return true;
  }
  return false;
}

// These are the texts that handshakeError produces for a dropped connection and an oversized
// banner, so the retry rule depends on those exact strings.
bool IsTransientNegotiationFailure(const std::string& error_text) {
  return error_text.find("handshake failed: EOF") != std::string::npos ||
         error_text.find("overflow reading version string") != std::string::npos;
}

// ---- Starting a session ----

namespace {

constexpr std::string_view kHostKeyRejected = "server public key not found in authorized keys";

// The settings of one start, copied under the configuration's lock.
struct Settings {
  std::string name;
  std::string address;
  int port = 0;
  std::string user;
  std::string password;  // stored form
  bool validate_host_key = false;
  bool password_auth = false;
  bool public_key_auth = false;
  bool by_proxy = false;
  std::string protocol;
  std::string proxy_address;
  int proxy_port = 0;
  bool proxy_tls = false;
  std::string proxy_user;
  std::string proxy_password;  // stored form
};

// The copy is taken under the configuration's lock, so a concurrent edit cannot mix old and new
// values. Connecting and negotiating then use only the copy, with no lock held.
Settings readSettings(const Mailbox& mailbox, const Config& config) {
  std::lock_guard lock(config.Mutex());
  Settings s;
  s.name = mailbox.Name;
  s.address = mailbox.Address;
  s.port = mailbox.Port;
  s.user = mailbox.User;
  s.password = mailbox.Password;
  s.validate_host_key = mailbox.ValidateHostKey;
  s.password_auth = mailbox.PasswordAuthentication;
  s.public_key_auth = mailbox.PublicKeyAuthentication;
  s.by_proxy = mailbox.ConnectionByProxy;
  s.protocol = mailbox.Protocol;
  s.proxy_address = config.ProxyAddress;
  s.proxy_port = config.ProxyPort;
  s.proxy_tls = config.ProxyTLSEnabled;
  s.proxy_user = config.ProxyUser;
  s.proxy_password = config.ProxyPassword;
  return s;
}

// Password can be on with an empty clear_password when no password is stored; the empty text is
// then sent as the password.
struct Credentials {
  bool public_key = false;
  bool password = false;
  std::string clear_password;
};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Rounds up. For example, 1500 ms is reported as 2 seconds and 0 ms as 0.
long long wholeSeconds(std::chrono::milliseconds d) {
  return std::chrono::ceil<std::chrono::seconds>(d).count();
}

// libssh's account of a failed exchange, in the words the retry rule and users go by.
std::string handshakeError(ssh_session session, SteadyClock::time_point deadline,
                           std::chrono::milliseconds limit) {
  std::string text = ssh_get_error(session);
  if (text == "Socket error: disconnected") return "handshake failed: EOF";
  if (text.find("too large banner") != std::string::npos) {
    return "handshake failed: overflow reading version string";
  }
  // The two specific texts are checked before the deadline, so a disconnection counts as EOF,
  // which is retried, even when it happens after the deadline.
  if (SteadyClock::now() >= deadline || text.starts_with("Timeout")) {
    return fmt::sprintf("handshake failed: no answer from server within %d seconds",
                        wholeSeconds(limit));
  }
  if (text.empty()) text = "unknown error";
  return "handshake failed: " + text;
}

// Holds references to the caller's settings, credentials, key and key list, so it must not outlive
// them. The deadline is fixed at construction, and each step gets only what is left of it.
class Negotiation {
 public:
  Negotiation(std::int64_t process_number, const Settings& settings, const Credentials& creds,
              const SSHKey& signer, const std::vector<AuthorizedKey>& authorized_keys,
              std::chrono::milliseconds limit)
      : pn_(process_number),
        s_(settings),
        creds_(creds),
        signer_(signer),
        keys_(authorized_keys),
        limit_(limit),
        deadline_(SteadyClock::now() + limit) {}

  Result<SSHClient> Run(const Connection& conn);

 private:
  std::string fail() { return handshakeError(session_, deadline_, limit_); }
  std::chrono::milliseconds remaining() const { return platform::Remaining(deadline_); }
  Status checkHostKey();
  Status authenticate();

  std::int64_t pn_;
  const Settings& s_;
  const Credentials& creds_;
  const SSHKey& signer_;
  const std::vector<AuthorizedKey>& keys_;
  std::chrono::milliseconds limit_;
  SteadyClock::time_point deadline_;
  ssh_session session_ = nullptr;
};

Result<SSHClient> Negotiation::Run(const Connection& conn) {
  // The SSHClient owns this duplicate, while the Connection keeps its own descriptor, so each side
  // closes only its own.
  auto fd = platform::Duplicate(conn.Fd());
  if (!fd) return Fail("handshake failed: " + fd.error().message);
  // libssh must never block in a write: a full socket would stall the reading of replies.
  if (auto st = platform::SetNonBlocking(fd->Get(), true); !st) {
    return Fail("handshake failed: " + st.error().message);
  }
  session_ = ssh_new();
  if (session_ == nullptr) return Fail("handshake failed: unable to create an ssh session");
  int raw_fd = fd->Get();
  // The client is built before any step can fail, so every early return frees the session and the
  // descriptor. raw_fd is read before the move.
  SSHClient client(session_, std::move(*fd));

  int no = 0;
  int port = s_.port;
  // Only what is set here counts: no ssh configuration files and no known-hosts files.
  ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(session_, SSH_OPTIONS_HOST, s_.address.c_str());
  ssh_options_set(session_, SSH_OPTIONS_PORT, &port);
  ssh_options_set(session_, SSH_OPTIONS_USER, s_.user.c_str());
  ssh_options_set(session_, SSH_OPTIONS_FD, &raw_fd);

  setTimeLimit(session_, remaining());
  // Connecting covers the version exchange and the key exchange.
  if (ssh_connect(session_) != SSH_OK) return Fail(fail());
  // The key exchange has proved that the server holds this key; nothing is sent to it before
  // the key is accepted.
  if (auto st = checkHostKey(); !st) return std::unexpected(st.error());
  if (auto st = authenticate(); !st) return std::unexpected(st.error());
  return client;
}

Status Negotiation::checkHostKey() {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(session_, &raw) != SSH_OK || raw == nullptr) {
    return Fail("handshake failed: the server sent no host key");
  }
  SSHKey key(raw);
  std::string server = fmt::sprintf("%s:%d", s_.address, s_.port);
  if (HostKeyAuthorized(s_.validate_host_key, server, key, keys_)) return Ok();
  // A rejected key is logged with its type and base64 text so that it can be checked and added to
  // the authorized keys.
  if (auto text = PublicKeyText(key)) {
    Log().LogInfof("[%d] [%s] Server public key {%s %s}", pn_, s_.name, text->first,
                   text->second);
  }
  return Fail(fmt::sprintf("handshake failed: %s", kHostKeyRejected));
}

Status Negotiation::authenticate() {
  // As a standard SSH client does: "none" first, which also tells the methods the server
  // takes, then each configured method the server still takes, public key before password.
  std::vector<std::string> tried;
  setTimeLimit(session_, remaining());
  int rc = ssh_userauth_none(session_, nullptr);
  std::string method = "none";
  while (true) {
    if (rc == SSH_AUTH_SUCCESS) return Ok();
    // SSH_AUTH_AGAIN is not retried; it fails like an error.
    if (rc == SSH_AUTH_ERROR || rc == SSH_AUTH_AGAIN) return Fail(fail());
    // Denied, or accepted as one step of several: either way this method is done.
    tried.push_back(method);
    // The methods that the server says it still takes after the last reply, as a bit mask.
    int offered = ssh_userauth_list(session_, nullptr);
    auto untried = [&](const char* m) { return std::find(tried.begin(), tried.end(), m) == tried.end(); };
    // Example: both methods configured, "none" denied, publickey partly accepted, then password
    // denied. The loop stops, and the error lists "none publickey password".
    if (creds_.public_key && untried("publickey") && (offered & SSH_AUTH_METHOD_PUBLICKEY)) {
      method = "publickey";
    } else if (creds_.password && untried("password") && (offered & SSH_AUTH_METHOD_PASSWORD)) {
      method = "password";
    } else {
      break;
    }
    setTimeLimit(session_, remaining());
    if (method == "publickey") {
      rc = ssh_userauth_publickey(session_, nullptr, signer_.get());
    } else {
      rc = ssh_userauth_password(session_, nullptr, creds_.clear_password.c_str());
    }
  }
  std::string list;
  for (const auto& m : tried) list += (list.empty() ? "" : " ") + m;
  return Fail(fmt::sprintf(
      "handshake failed: unable to authenticate, attempted methods [%s], no supported methods "
      "remain",
      list));
}

// A decrypt function in the options replaces decryption with the machine key.
Result<std::string> decryptStored(const SessionOptions& options, std::string_view stored) {
  if (options.decrypt) return options.decrypt(stored);
  return Decrypt(stored, MachineKey());
}

}  // namespace

Result<Session> StartSFTPSession(std::int64_t process_number, const Mailbox& mailbox,
                                 const SSHKey& signer,
                                 const std::vector<AuthorizedKey>& authorized_keys,
                                 const Config& config, const SessionOptions& options) {
  Settings s = readSettings(mailbox, config);

  Credentials creds;
  if (s.public_key_auth) {
    // Public key authentication needs a signer. Password authentication with an empty stored
    // password needs nothing decrypted.
    if (!signer) return Fail("private key not provided");
    creds.public_key = true;
  }
  if (s.password_auth) {
    creds.password = true;
    if (!s.password.empty()) {
      auto clear = decryptStored(options, s.password);
      if (!clear) return Fail("unable to decrypt mailbox password");
      creds.clear_password = std::move(*clear);
    }
  }
  if (!creds.public_key && !creds.password) return Fail("no authentication method provided");

  Log().LogInfof("[%d] Starting session for user [%s] with client version [%s]...",
                 process_number, s.user, kVersion);

  // The session's connect limit replaces the one in the proxy options.
  ProxyOptions proxy_options = options.proxy;
  proxy_options.connect_limit = options.connect_limit;

  // Each attempt opens a fresh connection. Only negotiation failures are retried; connection
  // failures return at once.
  for (int attempt = 1; attempt <= kNegotiationAttempts; ++attempt) {
    // A placeholder; both branches assign a real result before it is read.
    Result<Connection> conn = std::unexpected(Error());
    if (s.by_proxy) {
      if (s.proxy_address.empty()) {
        return Fail("unable to open proxy connection. Error: server proxy not configured");
      }
      Log().LogInfof("[%d] [%s] Starting proxy connection to {%s:%d} by proxy server {%s:%d}...",
                     process_number, s.name, s.address, s.port, s.proxy_address, s.proxy_port);
      std::string proxy_password;
      if (!s.proxy_password.empty()) {
        auto clear = decryptStored(options, s.proxy_password);
        if (!clear) return std::unexpected(clear.error());
        proxy_password = std::move(*clear);
      }
      // The protocol is lowercased into a URL scheme, so "SFTP" becomes "sftp".
      conn = ProxyConnection(lower(s.protocol), s.proxy_tls, s.proxy_address, s.proxy_port,
                             s.proxy_user, proxy_password, s.address, s.port, proxy_options);
      if (!conn) {
        return Fail(fmt::sprintf("unable to open proxy connection. Error: %s",
                                 conn.error().message));
      }
    } else {
      Log().LogInfof("[%d] [%s] Starting tcp connection to {%s:%d}...", process_number, s.name,
                     s.address, s.port);
      conn = DialConnection(s.address, s.port, options.connect_limit);
      if (!conn) {
        return Fail(fmt::sprintf("unable to open tcp connection. Error: %s",
                                 conn.error().message));
      }
    }
    Log().LogInfof("[%d] [%s] Connection estabilished", process_number, s.name);

    // Over a TLS proxy the descriptor is one end of a local socket pair, so the TCP options would
    // not reach the network socket.
    if (conn->IsPlainTCP()) {
      // Best effort: a kernel that refuses the sizes still carries the session.
      (void)platform::SetBulkTransferOptions(conn->Fd(), kSocketBufferBytes);
    }

    Log().LogInfof("[%d] [%s] Starting SSH negotiation...", process_number, s.name);
    Negotiation negotiation(process_number, s, creds, signer, authorized_keys,
                            options.handshake_limit);
    auto ssh = negotiation.Run(*conn);
    if (ssh) {
      Log().LogInfof("[%d] [%s] SSH negotiation completed", process_number, s.name);
      auto sftp = SFTPClient::Start(ssh->Get(), options.sftp);
      if (!sftp) {
        // SSH is closed before the connection, as in Session::Close.
        ssh->Close();
        conn->Close();
        return Fail(fmt::sprintf("unable to start sftp client. Error: %s", sftp.error().message));
      }
      return NewSFTPSession(std::move(*conn), std::move(*ssh), std::move(*sftp));
    }

    // The failed connection is closed before the pause, so no server or proxy connection stays
    // open while waiting.
    conn->Close();
    std::string error = ssh.error().message;
    // On the last attempt, even a transient failure is returned.
    if (attempt < kNegotiationAttempts && IsTransientNegotiationFailure(error)) {
      Log().LogWarningf(
          "[%d] [%s] SSH negotiation failed with error: %s, remaining attempts %d, next retry in "
          "%d seconds",
          process_number, s.name, error, kNegotiationAttempts - attempt,
          wholeSeconds(options.retry_pause));
      std::this_thread::sleep_for(options.retry_pause);
      continue;
    }
    return Fail(fmt::sprintf("SSH negotiation failed. Error: %s", error));
  }
  return Fail("SSH negotiation failed");  // not reached: the last attempt always returns
}

}  // namespace qmx
