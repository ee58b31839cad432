// Sessions against real peers: OpenSSH sshd, tinyproxy, stunnel, and listeners that misbehave.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/crypt.h"
#include "loopback.h"
#include "core/machine_key.h"
#include "core/version.h"
#include "integration/session_fixture.h"
#include "platform/socket.h"

namespace qmx::testing {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Counts the process's open descriptors by listing /proc/self/fd, so it works only on Linux. The
// listing's own directory descriptor is counted on every call alike, so two counts can still be
// compared.
int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The first Info line of a start. It carries no "[1] [bank] " prefix, only the session number, the
// user and the client version.
std::string startLine() {
  return fmt::sprintf("[1] Starting session for user [%s] with client version [%s]...", kTestUser,
                      kVersion);
}

class SessionTest : public SessionFixture {};

// With host key validation on, the listed keys cover both host key types the server offers, so the
// key chosen in negotiation is always found. Because it is found, no "Server public key" line
// appears among the five expected lines.
TEST_F(SessionTest, KeyLoginLogsEveryStepAndGivesAWorkingSession) {
  auto& server = Server();
  mailbox_.ValidateHostKey = true;
  auto keys = AuthorizedKeys({server.HostKeyLine("ssh-rsa"), server.HostKeyLine("ssh-ed25519")});
  Session session = MustStart(keys);
  ASSERT_TRUE(session.IsOpen());
  EXPECT_EQ(session.GetProtocol(), Protocol::kSFTP);
  auto root = session.SFTP().RealPath(".");
  ASSERT_TRUE(root.has_value()) << root.error().message;
  EXPECT_EQ(*root, "/");

  std::string port = std::to_string(server.Port());
  // The whole Info sequence must match exactly and in this order. Any new Info line in a
  // successful start breaks this test.
  EXPECT_THAT(log_.Lines(),
              ElementsAre("Info\t" + startLine(),
                          "Info\t" + Prefix() + "Starting tcp connection to {127.0.0.1:" + port +
                              "}...",
                          "Info\t" + Prefix() + "Connection estabilished",
                          "Info\t" + Prefix() + "Starting SSH negotiation...",
                          "Info\t" + Prefix() + "SSH negotiation completed"));
  // An RSA user key is accepted only with an rsa-sha2 signature by this server.
  EXPECT_EQ(server.CountLogLines("Accepted publickey for qmxtest"), 1);
  session.Close();
  EXPECT_FALSE(session.IsOpen());
}

// The stored password comes from Encrypt under the machine key and has no "enc:" prefix.
// TestDecrypt would therefore reject it, which is why the production decrypter is restored below.
TEST_F(SessionTest, PasswordLoginWithAPasswordStoredUnderTheMachineKey) {
  SshServerOptions no_keys;
  no_keys.pubkey_authentication = false;
  Server(no_keys);
  mailbox_.PublicKeyAuthentication = false;
  mailbox_.PasswordAuthentication = true;
  auto stored = Encrypt(kTestPassword, MachineKey());
  ASSERT_TRUE(stored.has_value());
  mailbox_.Password = *stored;
  options_.decrypt = nullptr;  // the production decrypter
  Session session = MustStart();
  EXPECT_TRUE(session.IsOpen());
  EXPECT_EQ(server_->CountLogLines("Accepted password for qmxtest"), 1);
}

// "enc:not-the-password" decrypts to the wrong clear text. The error lists the methods tried,
// "none" then "password". No Warning means no retry was logged, and sshd records exactly one
// failed password.
TEST_F(SessionTest, WrongPasswordFailsAtOnceWithoutRetries) {
  Server();
  mailbox_.PublicKeyAuthentication = false;
  mailbox_.PasswordAuthentication = true;
  mailbox_.Password = "enc:not-the-password";
  auto session = Start();
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().message,
            "SSH negotiation failed. Error: handshake failed: unable to authenticate, attempted "
            "methods [none password], no supported methods remain");
  EXPECT_THAT(log_.Messages("Warning"), IsEmpty());
  EXPECT_EQ(server_->CountLogLines("Failed password for qmxtest"), 1);
}

// The first session lives only inside the braces, so it is closed before the signer is swapped.
TEST_F(SessionTest, BothMethodsOfferTheKeyFirstThenThePassword) {
  // The server takes the key alone: with the key offered first the password is never tried.
  Server();
  mailbox_.PasswordAuthentication = true;
  mailbox_.Password = "enc:" + std::string(kTestPassword);
  {
    Session session = MustStart();
    EXPECT_EQ(server_->CountLogLines("Accepted publickey for qmxtest"), 1);
    EXPECT_EQ(server_->CountLogLines("password for qmxtest"), 0);
  }
  // A key the server does not know: refused, then the password logs in.
  auto stranger = MakeRsaUserKey(dir_.path(), "stranger");
  auto other_signer = LoadPrivateKey(stranger.private_key.string(), "", nullptr);
  ASSERT_TRUE(other_signer.has_value());
  signer_ = *other_signer;
  Session session = MustStart();
  EXPECT_TRUE(session.IsOpen());
  std::string log = server_->Log();
  // The positions of the two lines in the server log prove the order: the key is refused first,
  // then the password is accepted.
  auto refused = log.find("Failed publickey for qmxtest");
  auto accepted = log.find("Accepted password for qmxtest");
  ASSERT_NE(refused, std::string::npos) << log;
  ASSERT_NE(accepted, std::string::npos) << log;
  EXPECT_LT(refused, accepted);
}

// "AuthenticationMethods publickey,password" makes sshd demand both methods one after the other.
// Accepting the password therefore proves the key step already passed.
TEST_F(SessionTest, ServerThatWantsKeyAndPasswordGetsBothInTurn) {
  SshServerOptions both;
  both.extra_config = {"AuthenticationMethods publickey,password"};
  Server(both);
  mailbox_.PasswordAuthentication = true;
  mailbox_.Password = "enc:" + std::string(kTestPassword);
  Session session = MustStart();
  EXPECT_TRUE(session.IsOpen());
  EXPECT_EQ(server_->CountLogLines("Accepted password for qmxtest"), 1);

  // Without the password the same server refuses, naming what was tried.
  mailbox_.PasswordAuthentication = false;
  // The same mailbox without a password stops after the key, and the error names "none publickey"
  // as what was tried.
  auto refused = Start();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "SSH negotiation failed. Error: handshake failed: unable to authenticate, attempted "
            "methods [none publickey], no supported methods remain");
}

// Only an ssh-rsa host key is offered, so the single "ssh-rsa <base64>" line decides each case.
// The second server supplies a valid key that is not this server's.
TEST_F(SessionTest, HostKeyMustBeListedUnderAddressAndPortWithTheSameKey) {
  SshServerOptions rsa_only;
  rsa_only.host_key_types = {"ssh-rsa"};
  auto& server = Server(rsa_only);
  SshServer other;  // a server with keys of its own
  std::string port = std::to_string(server.Port());
  std::string rsa = "ssh-rsa " + server.HostKeyBase64("ssh-rsa");
  // The Info line logged when the server's key is not found. It shows the key as "ssh-rsa
  // <base64>" inside braces.
  std::string key_log = Prefix() + "Server public key {" + rsa + "}";
  struct Case {
    const char* name;
    bool validate;
    std::vector<std::string> lines;
    bool accepted;
  };
  for (const Case& c : std::vector<Case>{
           {"address and port", true, {"127.0.0.1:" + port + " " + rsa}, true},
           {"bare address", true, {"127.0.0.1 " + rsa}, false},
           {"another key", true, {"127.0.0.1:" + port + " ssh-rsa " + other.HostKeyBase64("ssh-rsa")},
            false},
           {"validation off", false, {}, true},
       }) {
    SCOPED_TRACE(c.name);
    // A capture per case, so the log checks below see only this case's lines.
    LogCapture log;
    // sshd's log grows across cases, so each case compares against the count taken before it.
    int accepted_before = server.CountLogLines("Accepted publickey");
    mailbox_.ValidateHostKey = c.validate;
    auto session = Start(AuthorizedKeys(c.lines));
    if (c.accepted) {
      ASSERT_TRUE(session.has_value()) << session.error().message;
      EXPECT_THAT(log.Messages("Info"), Not(Contains(StartsWith(Prefix() + "Server public key"))));
      continue;
    }
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().message,
              "SSH negotiation failed. Error: handshake failed: server public key not found in "
              "authorized keys");
    EXPECT_THAT(log.Messages("Info"), Contains(key_log));
    EXPECT_THAT(log.Messages("Warning"), IsEmpty());
    // The key was refused before any login was attempted.
    EXPECT_EQ(server.CountLogLines("Accepted publickey"), accepted_before);
    EXPECT_EQ(server.CountLogLines("Failed publickey"), 0);
  }
}

// Reads back the connected socket's options to check the buffer sizes and Nagle setting the
// connection applied.
TEST_F(SessionTest, PlainTcpConnectionGetsLargeBuffersAndNoDelayOff) {
  Server();
  Session session = MustStart();
  auto got = platform::GetSocketOptions(session.Conn().Fd());
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // Reads one number from a /proc file. It gives 0 when the file can't be read.
  auto procValue = [](const char* path) {
    std::ifstream in(path);
    long v = 0;
    in >> v;
    return v;
  };
  // Linux doubles the asked size for its bookkeeping and caps the ask at the system maximum.
  long rmem = std::min<long>(kSocketBufferBytes, procValue("/proc/sys/net/core/rmem_max"));
  long wmem = std::min<long>(kSocketBufferBytes, procValue("/proc/sys/net/core/wmem_max"));
  EXPECT_EQ(got->receive, 2 * rmem);
  EXPECT_EQ(got->send, 2 * wmem);
  // Nagle's algorithm stays on (no TCP_NODELAY).
  EXPECT_FALSE(got->no_delay);
}

// The baseline count is taken after a warm-up session, so descriptors the libraries keep open for
// the whole process are not blamed on later sessions.
TEST_F(SessionTest, CloseEndsTheSessionAndFailedStartsLeaveNothingOpen) {
  auto& server = Server();
  // A first session lets the libraries open what they keep for the life of the process.
  MustStart().Close();
  int before = openDescriptors();
  {
    Session session = MustStart();
    // Waits for sshd to see the session open, so the descriptor count is taken with the connection
    // really up.
    ASSERT_TRUE(server.WaitUntil([&] { return server.Sessions().open == 1; }));
    EXPECT_GT(openDescriptors(), before);
    session.Close();
    // Close must end the session on the server side too, not only locally.
    ASSERT_TRUE(server.WaitUntil([&] { return server.Sessions().open == 0; }));
    session.Close();  // a second close does nothing
  }
  EXPECT_EQ(openDescriptors(), before);

  // Two failures at different stages: validation on with no listed keys fails after the key
  // exchange, and a wrong password fails at authentication. Neither may leave a descriptor behind.
  mailbox_.ValidateHostKey = true;  // no keys listed: refused after the key exchange
  EXPECT_FALSE(Start().has_value());
  mailbox_.ValidateHostKey = false;
  mailbox_.PublicKeyAuthentication = false;
  mailbox_.PasswordAuthentication = true;
  mailbox_.Password = "enc:wrong";  // refused at authentication
  EXPECT_FALSE(Start().has_value());
  EXPECT_EQ(openDescriptors(), before);
}

// ---- Negotiations that fail on the way ----

class NegotiationTest : public SessionFixture {
 protected:
  // Every negotiation test logs in by password. It never gets that far, so the value "x" does not
  // matter. The short pause keeps three attempts quick, and the warnings still show it rounded up
  // to whole seconds ("1 seconds").
  NegotiationTest() {
    mailbox_.PasswordAuthentication = true;
    mailbox_.PublicKeyAuthentication = false;
    mailbox_.Password = "enc:x";
    options_.retry_pause = 200ms;
  }
};

// Three attempts give two warnings, with 2 and then 1 attempts remaining. The last failure is
// returned as the error, not logged as a warning. Two pauses of 200ms lie between the three
// attempts, hence the 400ms lower bound.
TEST_F(NegotiationTest, ServerClosingBeforeItsIdentificationIsTriedThreeTimes) {
  ClosingServer server;
  mailbox_.Port = server.Port();
  auto started = std::chrono::steady_clock::now();
  auto session = Start();
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().message, "SSH negotiation failed. Error: handshake failed: EOF");
  EXPECT_THAT(log_.Messages("Warning"),
              ElementsAre(Prefix() +
                              "SSH negotiation failed with error: handshake failed: EOF, "
                              "remaining attempts 2, next retry in 1 seconds",
                          Prefix() +
                              "SSH negotiation failed with error: handshake failed: EOF, "
                              "remaining attempts 1, next retry in 1 seconds"));
  EXPECT_EQ(server.Accepted(), 3);
  // Each attempt starts over with a new connection and its own log lines.
  auto info = log_.Messages("Info");
  EXPECT_EQ(std::count(info.begin(), info.end(), Prefix() + "Connection estabilished"), 3);
  EXPECT_GE(took, 2 * options_.retry_pause);
}

// Sends an identification line longer than SSH allows, then holds the connection.
class OverlongIdentificationServer {
 public:
  // Each accepted connection gets a 410-byte identification line, longer than the 255 characters
  // SSH allows. The socket is then held open, so the client must fail on the length and not on an
  // EOF.
  OverlongIdentificationServer() {
    listen_fd_ = ListenLoopback(8, port_);
    thread_ = std::thread([this] {
      std::vector<int> held;
      // The loop ends only when accept4 fails, which happens once the destructor shuts the
      // listening socket down. Then the held sockets are closed.
      while (true) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) break;
        ++accepted_;
        std::string line = "SSH-2.0-" + std::string(400, 'x') + "\r\n";
        [[maybe_unused]] auto n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        held.push_back(fd);
      }
      for (int fd : held) ::close(fd);
    });
  }
  // shutdown wakes the thread blocked in accept4. The join comes before close, so the thread never
  // calls accept4 on a closed descriptor.
  ~OverlongIdentificationServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  int Port() const { return port_; }
  int Accepted() const { return accepted_; }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  // Written by the server thread and read by the test thread.
  std::atomic<int> accepted_ = 0;
  std::thread thread_;
};

// An overlong line counts as a negotiation failure that is retried: two warnings and three
// connections.
TEST_F(NegotiationTest, OverlongIdentificationIsTriedThreeTimes) {
  OverlongIdentificationServer server;
  mailbox_.Port = server.Port();
  auto session = Start();
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().message,
            "SSH negotiation failed. Error: handshake failed: overflow reading version string");
  EXPECT_EQ(log_.Messages("Warning").size(), 2u);
  EXPECT_EQ(server.Accepted(), 3);
}

// A handshake timeout is not retried: one connection and no warnings. The 500ms limit shows as "1
// seconds" in the message.
TEST_F(NegotiationTest, ServerThatNeverAnswersIsGivenUpAfterTheHandshakeLimit) {
  SilentServer server;
  mailbox_.Port = server.Port();
  options_.handshake_limit = 500ms;
  auto started = std::chrono::steady_clock::now();
  auto session = Start();
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().message,
            "SSH negotiation failed. Error: handshake failed: no answer from server within 1 "
            "seconds");
  EXPECT_THAT(log_.Messages("Warning"), IsEmpty());
  EXPECT_EQ(server.Accepted(), 1);
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 10s);
}

// ---- Through the proxy ----

class ProxySessionTest : public SessionFixture {
 protected:
  // Sends the mailbox through the proxy given in the shared config.
  void useProxy(const std::string& address, int port, bool tls) {
    mailbox_.ConnectionByProxy = true;
    config_.ProxyAddress = address;
    config_.ProxyPort = port;
    config_.ProxyTLSEnabled = tls;
  }

  // The Info line that replaces "Starting tcp connection" when a proxy is used. It names both the
  // target and the proxy.
  std::string proxyLine(int proxy_port) {
    return fmt::sprintf("%sStarting proxy connection to {127.0.0.1:%d} by proxy server "
                        "{127.0.0.1:%d}...",
                        Prefix(), server_->Port(), proxy_port);
  }
};

// The proxy password is stored with the "enc:" prefix that TestDecrypt strips. It is left empty
// when there is no user.
TEST_F(ProxySessionTest, TunnelThroughPlainProxyWithAndWithoutCredentials) {
  Server();
  struct Case {
    const char* name;
    HttpProxyOptions proxy;
  };
  HttpProxyOptions with_user;
  with_user.user = "alice";
  with_user.password = "pr0xy-pw";
  for (const Case& c : std::vector<Case>{{"no credentials", {}}, {"basic credentials", with_user}}) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    HttpProxy proxy(c.proxy);
    useProxy(proxy.Address(), proxy.Port(), false);
    config_.ProxyUser = c.proxy.user;
    config_.ProxyPassword = c.proxy.user.empty() ? "" : "enc:" + c.proxy.password;
    Session session = MustStart();
    ASSERT_TRUE(session.IsOpen());
    EXPECT_TRUE(session.Conn().IsPlainTCP());
    auto file = session.SFTP().Create("/tunnelled.txt");
    // Only the SFTP server can answer "Permission denied", so this reply proves a full round trip
    // went through the tunnel.
    EXPECT_FALSE(file.has_value());  // the chroot's root is not writable: the server answered
    EXPECT_EQ(file.error().message, "Permission denied");
    auto info = log.Messages("Info");
    ASSERT_GE(info.size(), 3u);
    // Index 0 is the start line, so the proxy line and the connection line come next.
    EXPECT_EQ(info[1], proxyLine(proxy.Port()));
    EXPECT_EQ(info[2], Prefix() + "Connection estabilished");
  }
}

// The proxy requires the user alice. Each case checks the exact error for one kind of refusal.
TEST_F(ProxySessionTest, ProxyRefusalsAndBadSettings) {
  Server();
  HttpProxyOptions with_user;
  with_user.user = "alice";
  with_user.password = "pr0xy-pw";
  HttpProxy proxy(with_user);
  useProxy(proxy.Address(), proxy.Port(), false);
  struct Case {
    const char* name;
    std::string user;
    std::string stored_password;
    std::string protocol;
    std::string error;
  };
  // With an empty Protocol, the URL built for the target has no scheme, and the URL parser's error
  // is passed on.
  for (const Case& c : std::vector<Case>{
           {"no credentials", "", "", "SFTP",
            "unable to open proxy connection. Error: 407 407 Proxy Authentication Required"},
           // tinyproxy answers wrong credentials with 401.
           {"wrong password", "alice", "enc:guess", "SFTP",
            "unable to open proxy connection. Error: 401 401 Unauthorized"},
           {"no protocol", "alice", "enc:pr0xy-pw", "",
            fmt::sprintf("unable to open proxy connection. Error: parse \"://127.0.0.1:%d\": "
                         "missing protocol scheme",
                         server_->Port())},
       }) {
    SCOPED_TRACE(c.name);
    config_.ProxyUser = c.user;
    config_.ProxyPassword = c.stored_password;
    mailbox_.Protocol = c.protocol;
    auto session = Start();
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().message, c.error);
  }
  // Proxy failures log no retry warnings.
  EXPECT_THAT(log_.Messages("Warning"), IsEmpty());
}

TEST_F(ProxySessionTest, TunnelThroughTlsProxyVerifiedAgainstTrustedRoots) {
  Server();
  TlsProxy proxy;
  useProxy(proxy.Address(), proxy.Port(), true);
  {
    // The system's roots, with the test authority added the standard way.
    ::setenv("SSL_CERT_FILE", proxy.CaFile().c_str(), 1);
    auto session = Start();
    ::unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(session.has_value()) << session.error().message;
    EXPECT_FALSE(session->Conn().IsPlainTCP());
    auto listing = session->SFTP().ReadDir("/");
    EXPECT_TRUE(listing.has_value()) << listing.error().message;
  }
  {
    // The proxy's certificate names 127.0.0.1 and localhost; a name not on it is refused.
    options_.proxy.ca_file = proxy.CaFile().string();
    config_.ProxyAddress = "localhost";
    auto by_name = Start();
    EXPECT_TRUE(by_name.has_value()) << by_name.error().message;
  }
  {
    // With neither the option nor the variable set, verification fails. Only the message prefix is
    // fixed, because the rest comes from the TLS library.
    options_.proxy.ca_file.clear();  // the system's roots alone do not know the test authority
    config_.ProxyAddress = proxy.Address();
    auto session = Start();
    ASSERT_FALSE(session.has_value());
    EXPECT_THAT(session.error().message,
                StartsWith(fmt::sprintf(
                    "unable to open proxy connection. Error: tls: certificate of 127.0.0.1:%d "
                    "not trusted: ",
                    proxy.Port())));
  }
}

// An unanswered CONNECT is given up after the reply limit, with no retry. The 300ms limit shows as
// "1 seconds" in the message.
TEST_F(ProxySessionTest, ProxyThatNeverAnswersIsGivenUpAfterTheReplyLimit) {
  Server();
  SilentServer proxy;
  useProxy(proxy.Address(), proxy.Port(), false);
  options_.proxy.reply_limit = 300ms;
  auto session = Start();
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().message,
            "unable to open proxy connection. Error: no reply from proxy within 1 seconds");
  EXPECT_EQ(proxy.Accepted(), 1);
}

}  // namespace
}  // namespace qmx::testing
