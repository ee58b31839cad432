// Real peers for integration tests, each on a free loopback port and stopped with its object:
// OpenSSH sshd (internal-sftp), tinyproxy (HTTP CONNECT), stunnel (TLS in front of tinyproxy),
// and two bare TCP listeners that misbehave on purpose.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "integration/support/process.h"
#include "integration/support/test_certificates.h"

namespace qmx::testing {

// The local account the test sshd logs in; scripts/setup creates it with this password.
inline constexpr char kTestUser[] = "qmxtest";
inline constexpr char kTestPassword[] = "qmx-Test-2024";

struct UserKey {
  std::filesystem::path private_key;  // PEM RSA ("BEGIN RSA PRIVATE KEY"), no passphrase, 0600
  std::string public_line;            // "ssh-rsa BASE64 comment", as in authorized_keys
};

// A fresh RSA key pair written as `dir`/`name` and `dir`/`name`.pub.
UserKey MakeRsaUserKey(const std::filesystem::path& dir, const std::string& name = "id_rsa",
                       int bits = 2048);

struct SshServerOptions {
  bool password_authentication = true;
  bool pubkey_authentication = true;
  // Host key algorithms the server offers: "ssh-rsa" and/or "ssh-ed25519".
  std::vector<std::string> host_key_types = {"ssh-rsa", "ssh-ed25519"};
  std::string ciphers;                    // sshd "Ciphers" value; empty keeps sshd's defaults
  std::vector<std::string> extra_config;  // further sshd_config lines
};

// What the server's log says about SFTP sessions (authenticated connections that started the
// subsystem), in the order the server logged them.
struct SessionStats {
  int started = 0;
  int open = 0;            // started and not yet ended
  int max_concurrent = 0;  // the most that were open at one time
};

// OpenSSH sshd on 127.0.0.1 with throw-away host keys, serving only internal-sftp to kTestUser,
// chrooted into a folder of its own: the client's "/" is Home(). Needs root (sshd switches to
// the test user and chroots), which is how the tests run.
class SshServer {
 public:
  explicit SshServer(SshServerOptions options = {});
  ~SshServer();
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  std::string Address() const { return "127.0.0.1"; }
  int Port() const { return port_; }
  std::string User() const { return kTestUser; }
  std::string Password() const { return kTestPassword; }

  // Lets the holder of this public key ("type base64 [comment]") log in.
  void AddAuthorizedKey(const std::string& public_line);

  // "127.0.0.1:PORT ssh-rsa BASE64": the server's key as an authorized-keys line of this system.
  std::string HostKeyLine(const std::string& type) const;
  // "[127.0.0.1]:PORT ssh-rsa BASE64": the same key as an OpenSSH known_hosts line.
  std::string KnownHostsLine(const std::string& type) const;
  // "BASE64" of the key's wire encoding.
  std::string HostKeyBase64(const std::string& type) const;

  // The folder the client sees as "/". It belongs to root and only root may write in it (sshd's
  // rule for a chroot), so give the client folders of its own with MakeDir.
  const std::filesystem::path& Home() const { return root_; }
  // Where a remote path such as "/out/a.txt" lives on this machine.
  std::filesystem::path HostPath(std::string_view remote) const;
  // Creates the remote folder and any missing parents, owned by the test user.
  void MakeDir(std::string_view remote) const;
  // Writes a remote file owned by the test user (parents created as by MakeDir).
  void WriteFile(std::string_view remote, std::string_view content) const;
  std::string ReadFile(std::string_view remote) const;

  std::string Log() const;
  int CountLogLines(std::string_view needle) const;
  SessionStats Sessions() const;
  // Waits, without a fixed pause, until `done()` holds; it is checked whenever the log grows.
  bool WaitUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // Stops sshd and every connection it serves (the destructor does it too).
  void Stop();

 private:
  bool start();

  SshServerOptions options_;
  std::filesystem::path dir_;
  std::filesystem::path root_;
  std::filesystem::path log_;
  std::map<std::string, std::string> host_keys_;  // type -> base64
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

struct HttpProxyOptions {
  // When user is not empty, every request must carry these Basic credentials (no spaces).
  std::string user;
  std::string password;
};

// tinyproxy on 127.0.0.1, tunnelling CONNECT to any port. Without credentials configured it
// asks for none; with them it answers "407 Proxy Authentication Required" to requests lacking
// them. Its replies are HTTP/1.0.
class HttpProxy {
 public:
  explicit HttpProxy(HttpProxyOptions options = {});
  ~HttpProxy();
  HttpProxy(const HttpProxy&) = delete;
  HttpProxy& operator=(const HttpProxy&) = delete;

  std::string Address() const { return "127.0.0.1"; }
  int Port() const { return port_; }
  // Each request shows as "Request (file descriptor N): CONNECT host:port HTTP/1.1", each
  // tunnel it opened as "Established connection to host ...".
  std::string Log() const;
  int CountLogLines(std::string_view needle) const;
  void Stop();

 private:
  std::filesystem::path dir_;
  std::filesystem::path log_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// stunnel on 127.0.0.1 terminating TLS in front of an HttpProxy of its own. Its certificate is
// issued by a throw-away authority for the names "localhost" and 127.0.0.1; a client trusts it
// through CaFile() (for the system's default roots, point SSL_CERT_FILE at it).
class TlsProxy {
 public:
  explicit TlsProxy(HttpProxyOptions options = {});
  ~TlsProxy();
  TlsProxy(const TlsProxy&) = delete;
  TlsProxy& operator=(const TlsProxy&) = delete;

  std::string Address() const { return "127.0.0.1"; }
  int Port() const { return port_; }
  const std::filesystem::path& CaFile() const { return certificates_.ca_file; }
  HttpProxy& Backend() { return http_; }
  std::string Log() const;
  void Stop();

 private:
  HttpProxy http_;
  std::filesystem::path dir_;
  std::filesystem::path log_;
  TestCertificates certificates_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// A TCP listener on 127.0.0.1 run by a thread of this process, counting connections.
class LoopbackServer {
 public:
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string Address() const { return "127.0.0.1"; }
  int Port() const { return port_; }
  int Accepted() const;
  bool WaitForAccepted(int count, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

 protected:
  enum class Behaviour { kSilent, kClosing };
  explicit LoopbackServer(Behaviour behaviour);

 private:
  void serve();

  Behaviour behaviour_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable accepted_changed_;
  int accepted_ = 0;
  std::jthread thread_;
};

// Accepts connections and never sends a byte, keeping them open until it is destroyed.
class SilentServer : public LoopbackServer {
 public:
  SilentServer() : LoopbackServer(Behaviour::kSilent) {}
};

// Accepts each connection and ends it at once, before any SSH identification: the client reads
// end of file (a FIN, never a reset, whatever the client had sent).
class ClosingServer : public LoopbackServer {
 public:
  ClosingServer() : LoopbackServer(Behaviour::kClosing) {}
};

}  // namespace qmx::testing
