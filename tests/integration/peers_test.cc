// The test peers themselves, checked with independent clients: OpenSSH's sftp, raw sockets
// and OpenSSL.
#include "integration/support/peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>

#include "file_text.h"
#include "loopback.h"
#include "integration/run_qmx.h"
#include "unit/temp_dir.h"

namespace qmx::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void writeText(const fs::path& path, const std::string& text, fs::perms perms = fs::perms(0644)) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

// ---- OpenSSH client ----

struct SftpLogin {
  std::optional<fs::path> key;          // public-key login with this private key
  std::optional<std::string> password;  // else password login answering with this
};

SftpLogin keyLogin(const fs::path& private_key) { return {private_key, std::nullopt}; }
SftpLogin passwordLogin(const std::string& password) { return {std::nullopt, password}; }

// An OpenSSH sftp command line that trusts only the host keys in `known_hosts` and offers
// nothing but the given login. Batch commands come from `batch`.
std::vector<std::string> sftpArgv(const SshServer& server, const fs::path& known_hosts,
                                  const std::string& host_key_algorithms, const SftpLogin& login,
                                  const fs::path& batch) {
  std::vector<std::string> argv = {"/usr/bin/sftp", "-F", "/dev/null", "-P",
                                   std::to_string(server.Port())};
  for (const std::string& option :
       {std::string("StrictHostKeyChecking=yes"), "UserKnownHostsFile=" + known_hosts.string(),
        std::string("GlobalKnownHostsFile=/dev/null"), "HostKeyAlgorithms=" + host_key_algorithms,
        std::string("ConnectTimeout=20"), std::string("NumberOfPasswordPrompts=1")})
    argv.insert(argv.end(), {"-o", option});
  if (login.key) {
    argv.insert(argv.end(), {"-o", "PreferredAuthentications=publickey", "-o", "IdentitiesOnly=yes",
                             "-i", login.key->string()});
  } else {
    // sftp -b switches BatchMode on, which forbids passwords; the first value given wins.
    argv.insert(argv.end(), {"-o", "BatchMode=no", "-o", "PreferredAuthentications=password", "-o",
                             "PubkeyAuthentication=no"});
  }
  argv.insert(argv.end(), {"-b", batch.string(), server.User() + "@" + server.Address()});
  return argv;
}

// Extra environment so that ssh reads the password from a helper instead of a terminal.
std::vector<std::string> askpassEnv(const fs::path& dir, const std::string& password) {
  fs::path helper = dir / "askpass";
  writeText(helper, "#!/bin/sh\nprintf '%s\\n' '" + password + "'\n", fs::perms(0755));
  return {"SSH_ASKPASS=" + helper.string(), "SSH_ASKPASS_REQUIRE=force"};
}

RunResult runSftp(const SshServer& server, const fs::path& dir, const std::string& known_line,
                  const std::string& algorithms, const SftpLogin& login,
                  const std::string& commands) {
  writeText(dir / "known_hosts", known_line + "\n");
  writeText(dir / "batch", commands);
  std::vector<std::string> argv =
      sftpArgv(server, dir / "known_hosts", algorithms, login, dir / "batch");
  std::vector<std::string> env;
  if (login.password) env = askpassEnv(dir, *login.password);
  return RunProgram(argv[0], argv, dir, env);
}

// An sftp session that stays open, reading its commands from a pipe, until Finish().
class HeldSession {
 public:
  HeldSession(const SshServer& server, const fs::path& dir, const UserKey& key)
      : fifo_(dir / "commands") {
    writeText(dir / "known_hosts", server.KnownHostsLine("ssh-ed25519") + "\n");
    if (mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    // Opened for both reading and writing so that sftp's open does not wait for a writer.
    writer_ = open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
    process_ = std::make_unique<ChildProcess>(
        sftpArgv(server, dir / "known_hosts", "ssh-ed25519", keyLogin(key.private_key), fifo_),
        dir / "sftp.log");
  }
  ~HeldSession() { close(writer_); }

  void Send(const std::string& commands) {
    (void)!write(writer_, commands.data(), commands.size());
  }
  std::optional<int> Finish() {
    Send("bye\n");
    return process_->Wait(20s);
  }
  ChildProcess& Process() { return *process_; }

 private:
  fs::path fifo_;
  int writer_ = -1;
  std::unique_ptr<ChildProcess> process_;
};

class SshServerTest : public ::testing::Test {
 protected:
  TempDir client_dir_;
};

struct HostKeyCase {
  const char* type;
  const char* algorithm;  // what the client asks the server to prove
};

class SshServerHostKeyTest : public SshServerTest,
                             public ::testing::WithParamInterface<HostKeyCase> {};

TEST_P(SshServerHostKeyTest, KeyLoginMovesFilesBothWaysUnderTheAnnouncedHostKey) {
  SshServer server;
  UserKey key = MakeRsaUserKey(client_dir_.path());
  EXPECT_TRUE(ReadFileText(key.private_key).starts_with("-----BEGIN RSA PRIVATE KEY-----"));
  server.AddAuthorizedKey(key.public_line);
  server.MakeDir("/out");
  server.WriteFile("/in/a.txt", "alpha\n");
  writeText(client_dir_.path() / "b.txt", "bravo\n");

  const std::string known = server.KnownHostsLine(GetParam().type);
  RunResult run =
      runSftp(server, client_dir_.path(), known, GetParam().algorithm, keyLogin(key.private_key),
              "put b.txt /out/b.txt\nget /in/a.txt got.txt\nrm /in/a.txt\n");
  ASSERT_EQ(run.status, 0) << run.err << server.Log();
  EXPECT_EQ(server.ReadFile("/out/b.txt"), "bravo\n");
  EXPECT_EQ(ReadFileText(client_dir_.path() / "got.txt"), "alpha\n");
  EXPECT_FALSE(fs::exists(server.HostPath("/in/a.txt")));

  // The line this system's authorized keys hold names the same key the client just verified.
  const std::string base64 = known.substr(known.rfind(' ') + 1);
  EXPECT_EQ(server.HostKeyLine(GetParam().type),
            "127.0.0.1:" + std::to_string(server.Port()) + " " + GetParam().type + " " + base64);
}

INSTANTIATE_TEST_SUITE_P(Types, SshServerHostKeyTest,
                         ::testing::Values(HostKeyCase{"ssh-rsa", "rsa-sha2-512"},
                                           HostKeyCase{"ssh-ed25519", "ssh-ed25519"}));

TEST_F(SshServerTest, ClientRefusesTheServerWhenItsKeyIsNotTheListedOne) {
  SshServer server;
  UserKey key = MakeRsaUserKey(client_dir_.path());
  server.AddAuthorizedKey(key.public_line);
  // The RSA key listed under the ed25519 type: the client must see a mismatch.
  std::string wrong = "[127.0.0.1]:" + std::to_string(server.Port()) + " ssh-ed25519 " +
                      server.HostKeyBase64("ssh-rsa");
  RunResult run = runSftp(server, client_dir_.path(), wrong, "ssh-ed25519",
                          keyLogin(key.private_key), "ls /\n");
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.err.find("Host key verification failed"), std::string::npos) << run.err;
}

TEST_F(SshServerTest, OnlyAuthorizedKeysLogIn) {
  SshServer server;
  UserKey listed = MakeRsaUserKey(client_dir_.path(), "listed");
  UserKey other = MakeRsaUserKey(client_dir_.path(), "other");
  server.AddAuthorizedKey(listed.public_line);
  const std::string known = server.KnownHostsLine("ssh-ed25519");

  RunResult refused = runSftp(server, client_dir_.path(), known, "ssh-ed25519",
                              keyLogin(other.private_key), "ls /\n");
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("Permission denied"), std::string::npos) << refused.err;

  RunResult accepted = runSftp(server, client_dir_.path(), known, "ssh-ed25519",
                               keyLogin(listed.private_key), "ls /\n");
  EXPECT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_EQ(server.CountLogLines("Accepted publickey for qmxtest"), 1);
}

struct PasswordCase {
  const char* name;
  bool password_authentication;
  std::string password;
  bool logs_in;
};

class SshServerPasswordTest : public SshServerTest,
                              public ::testing::WithParamInterface<PasswordCase> {};

TEST_P(SshServerPasswordTest, PasswordLogin) {
  SshServerOptions options;
  options.password_authentication = GetParam().password_authentication;
  SshServer server(options);
  EXPECT_EQ(server.User(), "qmxtest");
  RunResult run = runSftp(server, client_dir_.path(), server.KnownHostsLine("ssh-rsa"),
                          "rsa-sha2-256", passwordLogin(GetParam().password), "ls /\n");
  EXPECT_EQ(run.status == 0, GetParam().logs_in) << run.err << server.Log();
  EXPECT_EQ(server.CountLogLines("Accepted password for qmxtest"), GetParam().logs_in ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SshServerPasswordTest,
    ::testing::Values(PasswordCase{"TheTestPassword", true, kTestPassword, true},
                      PasswordCase{"AWrongPassword", true, "not-the-password", false},
                      PasswordCase{"PasswordsSwitchedOff", false, kTestPassword, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SshServerTest, CipherOptionLimitsTheCiphersOnOffer) {
  SshServerOptions options;
  options.ciphers = "aes128-ctr";
  SshServer server(options);
  UserKey key = MakeRsaUserKey(client_dir_.path());
  server.AddAuthorizedKey(key.public_line);
  const std::string known = server.KnownHostsLine("ssh-ed25519");
  writeText(client_dir_.path() / "batch", "ls /\n");
  for (const char* cipher : {"aes128-ctr", "aes256-gcm@openssh.com"}) {
    std::vector<std::string> argv =
        sftpArgv(server, client_dir_.path() / "known_hosts", "ssh-ed25519",
                 keyLogin(key.private_key), client_dir_.path() / "batch");
    writeText(client_dir_.path() / "known_hosts", known + "\n");
    argv.insert(argv.begin() + 1, {"-o", std::string("Ciphers=") + cipher});
    RunResult run = RunProgram(argv[0], argv, client_dir_.path(), {});
    EXPECT_EQ(run.status == 0, std::string(cipher) == "aes128-ctr") << cipher << run.err;
  }
}

TEST_F(SshServerTest, SessionStatsCountOverlappingSessions) {
  SshServer server;
  UserKey key = MakeRsaUserKey(client_dir_.path());
  server.AddAuthorizedKey(key.public_line);
  TempDir a_dir, b_dir, c_dir;
  {
    HeldSession a(server, a_dir.path(), key);
    HeldSession b(server, b_dir.path(), key);
    ASSERT_TRUE(server.WaitUntil([&] { return server.Sessions().open == 2; })) << server.Log();
    EXPECT_EQ(a.Finish(), 0);
    EXPECT_EQ(b.Finish(), 0);
  }
  ASSERT_TRUE(server.WaitUntil([&] { return server.Sessions().open == 0; })) << server.Log();
  HeldSession c(server, c_dir.path(), key);
  ASSERT_TRUE(server.WaitUntil([&] { return server.Sessions().started == 3; })) << server.Log();
  EXPECT_EQ(c.Finish(), 0);
  ASSERT_TRUE(server.WaitUntil([&] { return server.Sessions().open == 0; })) << server.Log();
  SessionStats stats = server.Sessions();
  EXPECT_EQ(stats.started, 3);
  EXPECT_EQ(stats.max_concurrent, 2);
}

bool portAccepts(int port) {
  int fd = ConnectLoopback(port);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

TEST_F(SshServerTest, StoppingEndsOpenSessionsAndRemovesItsFolder) {
  UserKey key = MakeRsaUserKey(client_dir_.path());
  auto server = std::make_unique<SshServer>();
  server->AddAuthorizedKey(key.public_line);
  const int port = server->Port();
  const fs::path home = server->Home();
  HeldSession held(*server, client_dir_.path(), key);
  ASSERT_TRUE(server->WaitUntil([&] { return server->Sessions().open == 1; })) << server->Log();

  server.reset();
  // A session whose server lived on in a forked child would still answer and stay open.
  held.Send("ls /\n");
  std::optional<int> status = held.Process().Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_FALSE(portAccepts(port));
  EXPECT_FALSE(fs::exists(home));
}

// ---- raw CONNECT through the proxies ----

// One side of a byte stream: a plain socket or TLS over it.
struct Stream {
  std::function<ssize_t(const void*, size_t)> write;
  std::function<ssize_t(void*, size_t)> read;
};

int connectLoopback(int port) {
  int fd = ConnectLoopback(port);
  // Every read is bounded, so a peer that says nothing fails the test instead of hanging it.
  timeval limit{20, 0};
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

Stream plainStream(int fd) {
  return {[fd](const void* p, size_t n) { return ::write(fd, p, n); },
          [fd](void* p, size_t n) { return ::read(fd, p, n); }};
}

// Sends a CONNECT for the target and returns what came back: the proxy's reply and, once the
// tunnel is up, the target's first line.
std::string connectThrough(Stream& stream, int target_port, const std::string& credentials) {
  std::string target = "127.0.0.1:" + std::to_string(target_port);
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!credentials.empty()) {
    std::string encoded(4 * ((credentials.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                            reinterpret_cast<const unsigned char*>(credentials.data()),
                            static_cast<int>(credentials.size()));
    encoded.resize(static_cast<size_t>(n));
    request += "Proxy-Authorization: Basic " + encoded + "\r\n";
  }
  request += "\r\n";
  if (stream.write(request.data(), request.size()) != static_cast<ssize_t>(request.size()))
    return "write failed";
  std::string received;
  char buf[4096];
  while (true) {
    size_t header_end = received.find("\r\n\r\n");
    if (header_end != std::string::npos) {
      // A refusal has no tunnel behind it; an accepted tunnel delivers the server's first line.
      if (received.find(" 200 ") == std::string::npos) return received;
      if (received.find('\n', header_end + 4) != std::string::npos) return received;
    }
    ssize_t n = stream.read(buf, sizeof buf);
    if (n <= 0) return received;
    received.append(buf, static_cast<size_t>(n));
  }
}

struct ProxyCase {
  const char* name;
  HttpProxyOptions proxy;
  std::string credentials;  // "user:password" sent, or empty
  std::string status_line;  // the proxy's first reply line
};

void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }

const std::vector<ProxyCase> kProxyCases = {
    {"OpenProxy", {}, "", "HTTP/1.0 200 Connection established"},
    {"AuthWithoutCredentials",
     {"alice", "s3cret"},
     "",
     "HTTP/1.0 407 Proxy Authentication Required"},
    // tinyproxy 1.11 answers wrong credentials with 401 rather than 407.
    {"AuthWrongPassword", {"alice", "s3cret"}, "alice:wrong", "HTTP/1.0 401 Unauthorized"},
    {"AuthRightCredentials",
     {"alice", "s3cret"},
     "alice:s3cret",
     "HTTP/1.0 200 Connection established"},
};

void expectProxyAnswer(const std::string& reply, const std::string& status_line) {
  EXPECT_TRUE(reply.starts_with(status_line + "\r\n")) << reply;
  // Only an accepted tunnel carries the server's own greeting, right after the reply header.
  bool tunnels = status_line.find(" 200 ") != std::string::npos;
  EXPECT_EQ(reply.find("\r\n\r\nSSH-2.0-OpenSSH") != std::string::npos, tunnels) << reply;
}

class HttpProxyTest : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(HttpProxyTest, ConnectReachesTheSshServerOnlyWithTheRightCredentials) {
  SshServer server;
  HttpProxy proxy(GetParam().proxy);
  int fd = connectLoopback(proxy.Port());
  ASSERT_GE(fd, 0);
  Stream stream = plainStream(fd);
  expectProxyAnswer(connectThrough(stream, server.Port(), GetParam().credentials),
                    GetParam().status_line);
  close(fd);
  const bool tunnels = GetParam().status_line.find(" 200 ") != std::string::npos;
  EXPECT_EQ(proxy.CountLogLines("CONNECT 127.0.0.1:" + std::to_string(server.Port())), 1);
  EXPECT_EQ(proxy.CountLogLines("Established connection to host"), tunnels ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpProxyTest, ::testing::ValuesIn(kProxyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- TLS in front of the proxy ----

struct SslFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(SSL* p) const { SSL_free(p); }
};

// A TLS client that checks the proxy's certificate and name as a browser would.
class TlsClient {
 public:
  // Trusts `ca_file`, or the default roots (which SSL_CERT_FILE overrides) when it is empty.
  TlsClient(int port, const fs::path& ca_file, const std::string& host) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    if (ca_file.empty())
      SSL_CTX_set_default_verify_paths(ctx_.get());
    else
      SSL_CTX_load_verify_locations(ctx_.get(), ca_file.c_str(), nullptr);
    fd_ = connectLoopback(port);
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), fd_);
    if (host != "127.0.0.1") SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
    SSL_set1_host(ssl_.get(), host.c_str());
    connected_ = SSL_connect(ssl_.get()) == 1;
    verify_result_ = SSL_get_verify_result(ssl_.get());
    ERR_clear_error();
  }
  ~TlsClient() {
    ssl_.reset();
    if (fd_ >= 0) close(fd_);
  }

  bool Connected() const { return connected_; }
  long VerifyResult() const { return verify_result_; }
  Stream stream() {
    SSL* ssl = ssl_.get();
    return {[ssl](const void* p, size_t n) {
              return static_cast<ssize_t>(SSL_write(ssl, p, static_cast<int>(n)));
            },
            [ssl](void* p, size_t n) {
              return static_cast<ssize_t>(SSL_read(ssl, p, static_cast<int>(n)));
            }};
  }

 private:
  std::unique_ptr<SSL_CTX, SslFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  int fd_ = -1;
  bool connected_ = false;
  long verify_result_ = -1;
};

class TlsProxyTest : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(TlsProxyTest, ConnectOverVerifiedTlsReachesTheSshServer) {
  SshServer server;
  TlsProxy proxy(GetParam().proxy);
  for (const char* host : {"localhost", "127.0.0.1"}) {
    TlsClient client(proxy.Port(), proxy.CaFile(), host);
    ASSERT_TRUE(client.Connected()) << host << " " << client.VerifyResult() << proxy.Log();
    Stream stream = client.stream();
    expectProxyAnswer(connectThrough(stream, server.Port(), GetParam().credentials),
                      GetParam().status_line);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsProxyTest, ::testing::ValuesIn(kProxyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TlsProxy, CertificateFailsVerificationWithoutTheTestAuthorityOrForAnotherName) {
  TlsProxy proxy;
  TlsClient system_roots(proxy.Port(), {}, "localhost");
  EXPECT_FALSE(system_roots.Connected());
  EXPECT_EQ(system_roots.VerifyResult(), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);

  TlsClient other_name(proxy.Port(), proxy.CaFile(), "example.com");
  EXPECT_FALSE(other_name.Connected());
  EXPECT_EQ(other_name.VerifyResult(), X509_V_ERR_HOSTNAME_MISMATCH);
}

TEST(TlsProxy, SslCertFileMakesTheTestAuthorityTheDefaultRoot) {
  TlsProxy proxy;
  const char* previous = getenv("SSL_CERT_FILE");
  std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  setenv("SSL_CERT_FILE", proxy.CaFile().c_str(), 1);
  TlsClient client(proxy.Port(), {}, "localhost");
  if (saved)
    setenv("SSL_CERT_FILE", saved->c_str(), 1);
  else
    unsetenv("SSL_CERT_FILE");
  EXPECT_TRUE(client.Connected()) << client.VerifyResult();
}

// ---- misbehaving listeners ----

TEST(ClosingServer, EndsEveryConnectionCleanlyBeforeSayingAnything) {
  ClosingServer server;
  for (int i = 1; i <= 2; ++i) {
    int fd = connectLoopback(server.Port());
    ASSERT_GE(fd, 0);
    const char banner[] = "SSH-2.0-client\r\n";
    EXPECT_EQ(write(fd, banner, sizeof banner - 1), static_cast<ssize_t>(sizeof banner - 1));
    char buf[64];
    // End of file, not a reset, and not a byte before it.
    EXPECT_EQ(read(fd, buf, sizeof buf), 0) << std::strerror(errno);
    close(fd);
    EXPECT_TRUE(server.WaitForAccepted(i, 20s));
    EXPECT_EQ(server.Accepted(), i);
  }
}

TEST(SilentServer, AcceptsAndThenSaysNothing) {
  SilentServer server;
  int fd = connectLoopback(server.Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(server.WaitForAccepted(1, 20s));
  const char banner[] = "SSH-2.0-client\r\n";
  EXPECT_EQ(write(fd, banner, sizeof banner - 1), static_cast<ssize_t>(sizeof banner - 1));
  // Silence can only be shown over some time; a short wait for any byte or end of file.
  pollfd pfd = {fd, POLLIN, 0};
  EXPECT_EQ(poll(&pfd, 1, 300), 0);
  EXPECT_EQ(server.Accepted(), 1);
  close(fd);
}

}  // namespace
}  // namespace qmx::testing
