// A mailbox pointed at a test sshd, with a client key the server accepts, the activity log
// captured, and helpers to start sessions against it.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "integration/support/peers.h"
#include "ssh/keys.h"
#include "ssh/session.h"
#include "unit/ssh/log_capture.h"
#include "unit/temp_dir.h"

namespace qmx::testing {

// Stored passwords in these tests are "enc:" and the clear text.
inline Result<std::string> TestDecrypt(std::string_view stored) {
  if (stored.starts_with("enc:")) return std::string(stored.substr(4));
  return Fail("cipher: message authentication failed");
}

inline std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// Bytes that differ at every offset, so a misplaced or repeated chunk shows.
inline std::string PatternBytes(std::size_t size, unsigned seed = 1) {
  std::string data(size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ULL * (seed + 1);
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    data[i] = static_cast<char>(x);
  }
  return data;
}

class SessionFixture : public ::testing::Test {
 protected:
  SessionFixture() {
    user_key_ = MakeRsaUserKey(dir_.path());
    auto signer = LoadPrivateKey(user_key_.private_key.string(), "", nullptr);
    EXPECT_TRUE(signer.has_value()) << signer.error().message;
    if (signer) signer_ = *signer;
    mailbox_.Name = "bank";
    mailbox_.Address = "127.0.0.1";
    mailbox_.User = kTestUser;
    mailbox_.Protocol = "SFTP";
    mailbox_.PublicKeyAuthentication = true;
    options_.decrypt = TestDecrypt;
  }

  // Starts the server (once) and points the mailbox at it.
  SshServer& Server(SshServerOptions options = {}) {
    if (!server_) {
      server_ = std::make_unique<SshServer>(std::move(options));
      server_->AddAuthorizedKey(user_key_.public_line);
      mailbox_.Port = server_->Port();
    }
    return *server_;
  }

  // Authorized keys read the way a job reads them, from a file with these lines.
  std::vector<AuthorizedKey> AuthorizedKeys(const std::vector<std::string>& lines) {
    auto path = dir_.path() / ("authorized_keys." + std::to_string(++files_));
    std::ofstream out(path);
    for (const auto& line : lines) out << line << "\n";
    out.close();
    auto list = LoadAuthorizedKeys(path.string());
    EXPECT_TRUE(list.status.has_value());
    return list.keys;
  }

  Result<Session> Start(const std::vector<AuthorizedKey>& keys = {}) {
    return StartSFTPSession(1, mailbox_, signer_, keys, config_, options_);
  }

  // Starts a session that must succeed.
  Session MustStart(const std::vector<AuthorizedKey>& keys = {}) {
    auto session = Start(keys);
    EXPECT_TRUE(session.has_value()) << session.error().message;
    return session ? std::move(*session) : Session();
  }

  std::string Prefix() const { return "[1] [bank] "; }

  LogCapture log_;
  TempDir dir_;
  UserKey user_key_;
  SSHKey signer_;
  std::unique_ptr<SshServer> server_;
  Config config_;
  Mailbox mailbox_;
  SessionOptions options_;
  int files_ = 0;
};

}  // namespace qmx::testing
