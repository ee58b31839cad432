/*
 * Tests the HTTP CONNECT proxy client against an in-process proxy that listens on loopback, reads
 * one request head, sends scripted reply pieces and then echoes, holds or closes. Each test builds
 * a FakeProxy first, calls ProxyConnection on its port, then checks the returned connection or the
 * error text, and reads the request head back through Request(), which waits until the serving
 * thread signals it. TLS tests make a throw-away authority with makePki, write its certificate to
 * a temporary folder and hand that file to the client through ProxyOptions::ca_file. readExactly
 * and sendAll drive the returned descriptor directly.
 */
#include "ssh/proxy.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "core/version.h"
#include "unit/temp_dir.h"

namespace qmx {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// ---- A throw-away certificate authority and a server certificate, made in memory ----

struct Pki {
  // PEM file holding the authority's certificate; the client trusts it through
  // ProxyOptions::ca_file.
  std::string ca_file;
  // The server's own key and certificate, owned here and freed by the destructor.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Pki() {
    EVP_PKEY_free(key);
    X509_free(cert);
  }
};

// Builds a v3 certificate (version value 2 means v3) for `key`, signed with `signer`; with a null
// `issuer` it is self-signed, so the issuer name is its own subject and the extension context uses
// the certificate as its own issuer.
X509* makeCert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* cn, const char* san,
               bool ca) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  // Serial 1 for the authority, 2 for the server certificate, so the two never share a serial.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ca ? 1 : 2);
  // Valid from an hour back to an hour ahead, so the check passes at any moment the test runs.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  // X509_add_ext stores its own copy of the extension, so the built one is freed right after.
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (ca) add(NID_key_usage, "critical,keyCertSign,cRLSign");
  if (san) add(NID_subject_alt_name, san);
  X509_sign(cert, signer, EVP_sha256());
  return cert;
}

// A server certificate for the names in `san`, signed by an authority written to `dir`.
std::unique_ptr<Pki> makePki(const std::filesystem::path& dir, const char* san) {
  // Both keys are P-256; the authority's key signs itself and then the server certificate.
  auto pki = std::make_unique<Pki>();
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  X509* ca = makeCert(ca_key, ca_key, nullptr, "qmx test authority", nullptr, true);
  pki->key = EVP_EC_gen("P-256");
  pki->cert = makeCert(pki->key, ca_key, ca, "qmx test proxy", san, false);
  pki->ca_file = (dir / "ca.pem").string();
  FILE* f = std::fopen(pki->ca_file.c_str(), "w");
  PEM_write_X509(f, ca);
  std::fclose(f);
  // The authority is needed only to sign and to be written out, so Pki keeps just the server's
  // pair.
  X509_free(ca);
  EVP_PKEY_free(ca_key);
  return pki;
}

// ---- A proxy of the test's own: one connection, a scripted reply, then an echo ----

class FakeProxy {
 public:
  // What the proxy does once its reply pieces are sent: play the tunnelled server and send
  // back whatever it receives, hold the connection open in silence, or close it.
  enum Then { kEcho, kHold, kClose };

  // `pieces` are sent one by one after the request has been read.
  FakeProxy(std::vector<std::string> pieces, Then then, const Pki* pki = nullptr)
      : pieces_(std::move(pieces)), then_(then) {
    // port_ starts at 0 and is filled by ListenLoopback; Port() hands that value to the client.
    listen_fd_ = ListenLoopback(4, port_);
    // With a Pki the proxy speaks TLS using the server certificate; without one it is plain TCP.
    if (pki != nullptr) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(ctx_, pki->cert);
      SSL_CTX_use_PrivateKey(ctx_, pki->key);
    }
    // The thread starts last, once every field serve() reads is set.
    thread_ = std::thread([this] { serve(); });
  }

  // Shutting down the live connection under mu_ wakes a serve() blocked in a read, and shutting
  // the listening socket makes a waiting accept4 fail; join comes before close so the thread never
  // uses a closed descriptor.
  ~FakeProxy() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      // If serve() has not stored conn_fd_ yet, it sees stopping_ itself after accepting.
      if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
    }
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

  int Port() const { return port_; }

  // The request head as received, once it is complete (or the connection ended).
  std::string Request() {
    std::unique_lock lock(mu_);
    // Waits at most 20 seconds; gives back whatever was read, which is empty when accept or the
    // TLS handshake failed.
    cv_.wait_for(lock, 20s, [&] { return request_done_; });
    return request_;
  }

 private:
  // Both paths return zero or less on end of stream or error, which every loop below treats as the
  // end.
  long readSome(SSL* ssl, int fd, char* buf, size_t n) {
    return ssl ? SSL_read(ssl, buf, static_cast<int>(n)) : ::recv(fd, buf, n, 0);
  }
  // Loops over partial writes; MSG_NOSIGNAL turns a write to a closed peer into an error instead
  // of SIGPIPE.
  bool writeAll(SSL* ssl, int fd, std::string_view data) {
    while (!data.empty()) {
      long n = ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                   : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Serves exactly one connection, then returns.
  void serve() {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Marking the request done here keeps Request() from waiting out its 20 seconds after accept
      // failed.
      finishRequest();
      return;
    }
    {
      std::lock_guard lock(mu_);
      conn_fd_ = fd;
      // The destructor may have run between accept and the store above; shutting down now makes
      // every read below end at once.
      if (stopping_) ::shutdown(fd, SHUT_RDWR);
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    SSL* ssl = nullptr;
    if (ctx_ != nullptr) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      // A refused handshake, e.g. the client rejecting the certificate, still ends the request so
      // Request() returns "".
      if (SSL_accept(ssl) != 1) {
        finishRequest();
        SSL_free(ssl);
        ::close(fd);
        return;
      }
    }
    std::string request;
    char buf[16384];
    // Reads until the blank line ending the head; anything past it in the same read stays in
    // `request`. End of stream stops early, so a client that closes without sending leaves it
    // empty.
    while (request.find("\r\n\r\n") == std::string::npos) {
      long n = readSome(ssl, fd, buf, sizeof(buf));
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      request_ = request;
    }
    // Signalled before the reply goes out, so a test waiting in Request() is released while the
    // reply is still being sent.
    finishRequest();
    for (size_t i = 0; i < pieces_.size(); ++i) {
      // Separate segments, so the client meets the reply in pieces.
      if (i > 0) std::this_thread::sleep_for(2ms);
      if (!writeAll(ssl, fd, pieces_[i])) break;
    }
    if (then_ == kEcho) {
      while (true) {
        long n = readSome(ssl, fd, buf, sizeof(buf));
        if (n <= 0 || !writeAll(ssl, fd, std::string_view(buf, static_cast<size_t>(n)))) break;
      }
    } else if (then_ == kHold) {
      while (readSome(ssl, fd, buf, sizeof(buf)) > 0) {
      }
    }
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    // Closing and clearing conn_fd_ under mu_ keeps the destructor from shutting down a descriptor
    // number that is already closed.
    std::lock_guard lock(mu_);
    ::close(fd);
    conn_fd_ = -1;
  }

  // Called on every path out of the request phase.
  void finishRequest() {
    std::lock_guard lock(mu_);
    request_done_ = true;
    cv_.notify_all();
  }

  std::vector<std::string> pieces_;
  Then then_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string request_;
  bool request_done_ = false;
  bool stopping_ = false;
  // -1 while no connection is open; guarded by mu_ because serve() and the destructor both use it.
  int conn_fd_ = -1;
};

// Reads exactly `n` bytes from the connection's descriptor, or what came before it ended.
std::string readExactly(int fd, size_t n) {
  // Each read waits at most 20 seconds and asks for no more than is still missing, so bytes beyond
  // `n` stay in the socket and a stalled connection returns short instead of hanging.
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    long got = ::recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    pollfd p{fd, POLLOUT, 0};
    // ASSERT in a void helper returns only from sendAll, not from the calling test.
    ASSERT_GT(::poll(&p, 1, 20000), 0);
    long n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // The descriptor may be full after all despite poll; retry rather than fail.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    ASSERT_GT(n, 0);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Five-second limits keep a failing test from hanging.
ProxyOptions quick() {
  ProxyOptions o;
  o.connect_limit = 5s;
  o.reply_limit = 5s;
  return o;
}

// Bytes shaped like an SSH version line that the fake proxy sends as the tunnelled server.
constexpr char kTunnelBytes[] = "SSH-2.0-TunnelServer\r\n";

TEST(ProxyConnectionTest, SendsConnectForTheTargetWithHostAgentAndCredentials) {
  FakeProxy proxy({"HTTP/1.1 200 Connection established\r\n\r\n"}, FakeProxy::kEcho);
  // The password holds a colon, which must stay part of the credential.
  auto conn = ProxyConnection("sftp", false, "127.0.0.1", proxy.Port(), "alice", "s3cr:t",
                              "10.1.2.3", 2222, quick());
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  // The request is compared byte for byte, header order included.
  EXPECT_EQ(proxy.Request(),
            "CONNECT 10.1.2.3:2222 HTTP/1.1\r\n"
            "Host: 10.1.2.3:2222\r\n"
            "User-Agent: " + ClientVersion() + "\r\n"
            // base64 of "alice:s3cr:t"
            "Proxy-Authorization: Basic YWxpY2U6czNjcjp0\r\n"
            "\r\n");
  EXPECT_TRUE(conn->IsPlainTCP());
}

TEST(ProxyConnectionTest, NoCredentialsWithoutAUser) {
  FakeProxy proxy({"HTTP/1.0 200 OK\r\n\r\n"}, FakeProxy::kEcho);
  // An empty user means no Proxy-Authorization header, even with a password given.
  auto conn =
      ProxyConnection("sftp", false, "127.0.0.1", proxy.Port(), "", "ignored", "h", 22, quick());
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  EXPECT_THAT(proxy.Request(), ::testing::Not(HasSubstr("Proxy-Authorization")));
}

// Whatever the proxy sends behind its reply header is the server's and must reach SSH, whether
// it comes in the same segment as the header or later, and however the header is cut up.
TEST(ProxyConnectionTest, BytesAfterTheReplyHeaderStayInTheTunnel) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  };
  std::string header = "HTTP/1.1 200 Connection established\r\nProxy-Agent: test\r\n\r\n";
  // Each byte is its own piece, 2 ms apart, so the client meets the header one byte at a time.
  std::vector<std::string> bytewise;
  for (char c : header) bytewise.emplace_back(1, c);
  bytewise.push_back(kTunnelBytes);
  // A header longer than one read buffer, ending right after a buffer's worth.
  std::string long_header = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(5000, 'p') + "\r\n\r\n";
  // Each case checks the tunnel bytes arrive intact, then a 12-byte round trip through the echo.
  for (const Case& c : std::vector<Case>{
           {"same segment", {header + kTunnelBytes}},
           {"separate segments", {header, kTunnelBytes}},
           {"byte by byte", bytewise},
           {"bare line feeds", {"HTTP/1.0 200 OK\nVia: x\n\n" + std::string(kTunnelBytes)}},
           {"long header", {long_header + kTunnelBytes}},
           {"blank line split", {"HTTP/1.1 200 OK\r\n\r", "\n" + std::string(kTunnelBytes)}},
       }) {
    SCOPED_TRACE(c.name);
    FakeProxy proxy(c.pieces, FakeProxy::kEcho);
    auto conn = ProxyConnection("sftp", false, "127.0.0.1", proxy.Port(), "", "", "h", 22, quick());
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    EXPECT_EQ(readExactly(conn->Fd(), strlen(kTunnelBytes)), kTunnelBytes);
    sendAll(conn->Fd(), "client bytes");
    EXPECT_EQ(readExactly(conn->Fd(), 12), "client bytes");
  }
}

// The message is the code followed by the whole status line after the version, spacing kept:
// "HTTP/1.1 502  Bad   Gateway" gives "502 502  Bad   Gateway"; every code but 200 counts as
// refused, 100 and 302 included.
TEST(ProxyConnectionTest, RefusalCarriesTheStatusCodeAndText) {
  struct Case {
    std::string reply;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
            "407 407 Proxy Authentication Required"},
           {"HTTP/1.1 403 Forbidden\r\nContent-Length: 5\r\n\r\nnope!", "403 403 Forbidden"},
           {"HTTP/1.1 502  Bad   Gateway\r\n\r\n", "502 502  Bad   Gateway"},
           {"HTTP/1.1 100 Continue\r\n\r\n", "100 100 Continue"},
           {"HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n", "302 302 Found"},
       }) {
    // kHold keeps the connection open, so the failure comes from the reply itself, not end of
    // stream.
    FakeProxy proxy({c.reply}, FakeProxy::kHold);
    auto conn = ProxyConnection("sftp", false, "127.0.0.1", proxy.Port(), "", "", "h", 22, quick());
    ASSERT_FALSE(conn.has_value()) << c.reply;
    EXPECT_EQ(conn.error().message, c.error);
  }
}

// Empty pieces or a head cut off before its blank line end in EOF; the status code must be three
// digits and the version 1.x.
TEST(ProxyConnectionTest, BrokenRepliesFail) {
  struct Case {
    std::vector<std::string> pieces;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{}, "unexpected EOF"},
           {{"HTTP/1.1 200 OK\r\nVia: x\r\n"}, "unexpected EOF"},
           {{"garbage\r\n\r\n"}, "malformed HTTP response \"garbage\""},
           {{"HTTP/1.1 20 OK\r\n\r\n"}, "malformed HTTP status code \"20\""},
           {{"HTTP/2.0 200 OK\r\n\r\n"}, "malformed HTTP version \"HTTP/2.0\""},
           {{"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n"},
            "malformed MIME header line: no colon here"},
       }) {
    FakeProxy proxy(c.pieces, FakeProxy::kClose);
    auto conn = ProxyConnection("sftp", false, "127.0.0.1", proxy.Port(), "", "", "h", 22, quick());
    ASSERT_FALSE(conn.has_value()) << c.error;
    EXPECT_EQ(conn.error().message, c.error);
  }
}

TEST(ProxyConnectionTest, SilentProxyIsGivenUpAfterTheReplyLimit) {
  FakeProxy proxy({}, FakeProxy::kHold);
  ProxyOptions options = quick();
  // A 300 ms reply limit against a proxy that never answers; the elapsed check proves the call
  // returned on its own.
  options.reply_limit = 300ms;
  auto started = std::chrono::steady_clock::now();
  auto conn =
      ProxyConnection("sftp", false, "127.0.0.1", proxy.Port(), "", "", "h", 22, options);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message, "no reply from proxy within 1 seconds");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// The scheme is parsed only after the proxy is reached; the client then closes without sending, so
// Request() returns "".
TEST(ProxyConnectionTest, InvalidSchemeFailsAfterConnectingWithoutSendingAnything) {
  struct Case {
    std::string scheme;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"", "parse \"://10.0.0.1:22\": missing protocol scheme"},
           {"1ftp", "parse \"1ftp://10.0.0.1:22\": first path segment in URL cannot contain colon"},
           {"s ftp",
            "parse \"s ftp://10.0.0.1:22\": first path segment in URL cannot contain colon"},
       }) {
    FakeProxy proxy({"HTTP/1.1 200 OK\r\n\r\n"}, FakeProxy::kEcho);
    auto conn =
        ProxyConnection(c.scheme, false, "127.0.0.1", proxy.Port(), "", "", "10.0.0.1", 22, quick());
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().message, c.error);
    // The proxy was reached, then the connection closed with no request on it.
    EXPECT_EQ(proxy.Request(), "");
  }
}

TEST(ProxyConnectionTest, UnreachableProxyFailsWithTheDialError) {
  int port;
  {
    // The proxy is destroyed at the end of this block, so its port no longer listens and
    // connecting is refused.
    FakeProxy closed({}, FakeProxy::kHold);
    port = closed.Port();
  }
  auto conn = ProxyConnection("sftp", false, "127.0.0.1", port, "", "", "h", 22, quick());
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message,
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: Connection refused");
}

// Gives each TLS test a folder for the authority's certificate file.
class TlsProxyTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(TlsProxyTest, TunnelCarriesBytesBothWaysThroughTLS) {
  auto pki = makePki(dir_.path(), "DNS:localhost,IP:127.0.0.1");
  // Reply header and the first tunnel bytes in one TLS record.
  FakeProxy proxy({std::string("HTTP/1.1 200 OK\r\n\r\n") + kTunnelBytes}, FakeProxy::kEcho, pki.get());
  ProxyOptions options = quick();
  options.ca_file = pki->ca_file;
  auto conn = ProxyConnection("sftp", true, "127.0.0.1", proxy.Port(), "bob", "pw", "h", 22,
                              options);
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  EXPECT_FALSE(conn->IsPlainTCP());
  // "Ym9iOnB3" is the base64 of "bob:pw".
  EXPECT_THAT(proxy.Request(), HasSubstr("Proxy-Authorization: Basic Ym9iOnB3\r\n"));
  EXPECT_EQ(readExactly(conn->Fd(), strlen(kTunnelBytes)), kTunnelBytes);

  // More than the pump and the socket buffers hold at once, written while the echo comes
  // back, so both directions are full at the same time.
  std::string payload(6 * 1024 * 1024, '\0');
  // A pattern that does not repeat every few bytes, so a lost or reordered chunk shows.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 + i / 7);
  std::string echoed;
  // Reading on another thread while sending is needed: sending all first would stall once the echo
  // fills the buffers.
  std::thread reader([&] { echoed = readExactly(conn->Fd(), payload.size()); });
  sendAll(conn->Fd(), payload);
  reader.join();
  // Compared with == so a failure does not print six megabytes.
  EXPECT_TRUE(echoed == payload) << "echo differs; got " << echoed.size() << " bytes";
  conn->Close();
  EXPECT_FALSE(conn->IsOpen());
}

TEST_F(TlsProxyTest, CertificateForAnotherNameIsRefused) {
  // The certificate names only proxy.example, but the client dials 127.0.0.1.
  auto pki = makePki(dir_.path(), "DNS:proxy.example");
  FakeProxy proxy({"HTTP/1.1 200 OK\r\n\r\n"}, FakeProxy::kEcho, pki.get());
  ProxyOptions options = quick();
  options.ca_file = pki->ca_file;
  auto conn = ProxyConnection("sftp", true, "127.0.0.1", proxy.Port(), "", "", "h", 22, options);
  ASSERT_FALSE(conn.has_value());
  EXPECT_THAT(conn.error().message, StartsWith("tls: certificate of 127.0.0.1:"));
  EXPECT_THAT(conn.error().message, HasSubstr("IP address mismatch"));
}

TEST_F(TlsProxyTest, CertificateFromAnUnknownAuthorityIsRefused) {
  auto pki = makePki(dir_.path(), "IP:127.0.0.1");
  TempDir other;
  // A second authority; the client trusts it while the proxy shows a certificate from the first.
  auto stranger = makePki(other.path(), "IP:127.0.0.1");
  FakeProxy proxy({"HTTP/1.1 200 OK\r\n\r\n"}, FakeProxy::kEcho, pki.get());
  ProxyOptions options = quick();
  options.ca_file = stranger->ca_file;
  auto conn = ProxyConnection("sftp", true, "127.0.0.1", proxy.Port(), "", "", "h", 22, options);
  ASSERT_FALSE(conn.has_value());
  EXPECT_THAT(conn.error().message, StartsWith("tls: certificate of 127.0.0.1:"));
  EXPECT_THAT(conn.error().message, HasSubstr("not trusted"));
}

// One, two and three input bytes give two, one and no padding characters; "\xfb\xff" reaches the
// '+' and '/' characters.
TEST(Base64Test, StandardAlphabetWithPadding) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
  EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
}

}  // namespace
}  // namespace qmx
