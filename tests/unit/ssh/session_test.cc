/*
 * Tests the SSH session setup: whether a host key is accepted from an authorized-keys list, the
 * text form of a public key, which negotiation errors count as transient, and the failures
 * StartSFTPSession returns before or at dialling. Keys are fresh RSA keys exported to an "ssh-rsa
 * BASE64" line and imported into libssh; authorizedKeys writes lines to a temporary file and loads
 * them through LoadAuthorizedKeys. SessionStartTest captures the log with LogCapture and uses a
 * decrypt hook that accepts only "good", so each test checks the returned message and exactly
 * which lines were logged.
 */
#include "ssh/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/version.h"
#include "unit/ssh/log_capture.h"
#include "unit/temp_dir.h"

namespace qmx {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A fresh RSA key as a public key line ("ssh-rsa BASE64") and as libssh's key.
struct TestKey {
  std::string line;
  std::string base64;
  SSHKey key;
};

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
// void.
TestKey makeKey() {
  auto rsa = GenerateRSAPrivateKey(1024);
  EXPECT_TRUE(rsa.has_value());
  auto line = ExportRSAPublicKeyToSSH(*rsa);
  EXPECT_TRUE(line.has_value());
  TestKey out;
  out.line = *line;
  // The text after the first space, i.e. the key without its "ssh-rsa" type.
  out.base64 = line->substr(line->find(' ') + 1);
  ssh_key key = nullptr;
  EXPECT_EQ(ssh_pki_import_pubkey_base64(out.base64.c_str(), SSH_KEYTYPE_RSA, &key), SSH_OK);
  out.key = SSHKey(key);
  return out;
}

std::vector<AuthorizedKey> authorizedKeys(const std::vector<std::string>& lines) {
  TempDir dir;
  auto path = dir.path() / "authorized_keys";
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is loaded; the folder goes away on return, after the keys are read.
  std::ofstream(path) << [&] {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    return text;
  }();
  auto list = LoadAuthorizedKeys(path.string());
  EXPECT_TRUE(list.status.has_value());
  return list.keys;
}

TEST(HostKeyTest, ListedUnderTheDialledAddressAndPortOnly) {
  // Static, so the two RSA keys are made once and shared by every case.
  static const TestKey server = makeKey();
  static const TestKey other = makeKey();
  struct Case {
    const char* name;
    bool validate;
    std::vector<std::string> lines;
    bool accepted;
  };
  // A line matches only as "address:port key" with the dialled port; with validation off any key
  // passes, even against an empty list.
  for (const Case& c : std::vector<Case>{
           {"address and port", true, {"10.0.0.5:2222 " + server.line}, true},
           {"among others", true, {"10.0.0.6:2222 " + other.line, "10.0.0.5:2222 " + server.line},
            true},
           {"bare address", true, {"10.0.0.5 " + server.line}, false},
           {"other port", true, {"10.0.0.5:22 " + server.line}, false},
           {"another key", true, {"10.0.0.5:2222 " + other.line}, false},
           {"no keys", true, {}, false},
           {"validation off", false, {"10.0.0.5:2222 " + other.line}, true},
           {"validation off, no keys", false, {}, true},
       }) {
    EXPECT_EQ(HostKeyAuthorized(c.validate, "10.0.0.5:2222", server.key, authorizedKeys(c.lines)),
              c.accepted)
        << c.name;
  }
}

// The base64 part must equal the text the key was imported from.
TEST(HostKeyTest, KeyTextIsTypeAndBase64OfTheWireForm) {
  TestKey k = makeKey();
  auto text = PublicKeyText(k.key);
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(text->first, "ssh-rsa");
  EXPECT_EQ(text->second, k.base64);
  // The logged form pasted behind the host makes a line that the check accepts.
  auto keys = authorizedKeys({"h:22 " + text->first + " " + text->second});
  EXPECT_TRUE(HostKeyAuthorized(true, "h:22", k.key, keys));
}

// Only EOF and an overflowing version string are retried; timeouts, refused authentication and
// socket errors are not.
TEST(NegotiationRetryTest, OnlyTheTwoTransientFailuresAreRetried) {
  struct Case {
    std::string text;
    bool retried;
  };
  for (const Case& c : std::vector<Case>{
           {"handshake failed: EOF", true},
           {"handshake failed: overflow reading version string", true},
           {"handshake failed: server public key not found in authorized keys", false},
           {"handshake failed: unable to authenticate, attempted methods [none password], no "
            "supported methods remain",
            false},
           {"handshake failed: no answer from server within 60 seconds", false},
           {"handshake failed: Socket error: Connection reset by peer", false},
       }) {
    EXPECT_EQ(IsTransientNegotiationFailure(c.text), c.retried) << c.text;
  }
}

// Failures decided before anything is dialled. None of them may log or touch the network: the
// mailbox points at a port where nothing listens, so a dial would fail differently.
class SessionStartTest : public ::testing::Test {
 protected:
  // Nothing listens on loopback port 1, so any dial is refused, which would give a different error
  // than the checks expect.
  SessionStartTest() {
    mailbox_.Name = "bank";
    mailbox_.Address = "127.0.0.1";
    mailbox_.Port = 1;
    mailbox_.User = "u";
    mailbox_.Protocol = "SFTP";
    // Only the stored text "good" decrypts (to "clear"); anything else fails as a cipher error.
    options_.decrypt = [](std::string_view stored) -> Result<std::string> {
      if (stored == "good") return std::string("clear");
      return Fail("cipher: message authentication failed");
    };
  }

  // 7 is the number that appears as "[7]" at the start of every logged line.
  Result<Session> start(const SSHKey& signer = {}) {
    return StartSFTPSession(7, mailbox_, signer, {}, config_, options_);
  }

  // Declared first, so the log points at its folder before the other members exist and for the
  // whole test.
  LogCapture log_;
  Config config_;
  Mailbox mailbox_;
  SessionOptions options_;
};

TEST_F(SessionStartTest, NoAuthenticationMethod) {
  auto s = start();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "no authentication method provided");
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

// Public key authentication is asked for with an empty key; this fails even though password
// authentication is also on.
TEST_F(SessionStartTest, PublicKeyWithoutSigner) {
  mailbox_.PublicKeyAuthentication = true;
  mailbox_.PasswordAuthentication = true;
  auto s = start();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "private key not provided");
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

// The cipher error is replaced by a fixed message here, unlike the proxy password below.
TEST_F(SessionStartTest, UndecryptablePassword) {
  mailbox_.PasswordAuthentication = true;
  mailbox_.Password = "tampered";
  auto s = start();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "unable to decrypt mailbox password");
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

// A port alone does not count: with no proxy address the proxy is not configured, after the start
// line is logged.
TEST_F(SessionStartTest, ProxyWantedButNotConfigured) {
  mailbox_.PasswordAuthentication = true;
  mailbox_.ConnectionByProxy = true;
  config_.ProxyPort = 3128;
  auto s = start();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message,
            "unable to open proxy connection. Error: server proxy not configured");
  EXPECT_THAT(log_.Messages("Info"),
              ElementsAre("[7] Starting session for user [u] with client version [" + std::string(kVersion) + "]..."));
}

// The proxy password's decrypt error comes back unchanged, after the proxy line naming target and
// proxy is logged.
TEST_F(SessionStartTest, UndecryptableProxyPasswordIsReturnedUnchanged) {
  mailbox_.PasswordAuthentication = true;
  mailbox_.ConnectionByProxy = true;
  config_.ProxyAddress = "127.0.0.1";
  config_.ProxyPort = 1;
  config_.ProxyPassword = "tampered";
  auto s = start();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "cipher: message authentication failed");
  EXPECT_THAT(log_.Messages("Info"),
              ElementsAre("[7] Starting session for user [u] with client version [" + std::string(kVersion) + "]...",
                          "[7] [bank] Starting proxy connection to {127.0.0.1:1} by proxy server "
                          "{127.0.0.1:1}..."));
}

// One refused dial with no Warning lines logged, so the failure is returned after a single
// attempt.
TEST_F(SessionStartTest, RefusedConnectionIsNotRetried) {
  mailbox_.PasswordAuthentication = true;
  mailbox_.Password = "good";
  auto s = start();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message,
            "unable to open tcp connection. Error: dial tcp 127.0.0.1:1: connect: Connection "
            "refused");
  EXPECT_THAT(log_.Messages("Info"),
              ElementsAre("[7] Starting session for user [u] with client version [" + std::string(kVersion) + "]...",
                          "[7] [bank] Starting tcp connection to {127.0.0.1:1}..."));
  EXPECT_THAT(log_.Messages("Warning"), IsEmpty());
}

}  // namespace
}  // namespace qmx
