// SSH key material: the agent's own RSA key pair and its two files, loading a private key for
// public-key login, and the authorized keys file that names the servers' host keys.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

struct evp_pkey_st;     // OpenSSL's EVP_PKEY
struct ssh_key_struct;  // libssh's key; ssh_key is a pointer to it

namespace qmx {

// An RSA private key held by OpenSSL. Move-only.
class RSAPrivateKey {
 public:
  explicit RSAPrivateKey(evp_pkey_st* pkey);  // takes ownership
  evp_pkey_st* get() const { return pkey_.get(); }

 private:
  struct Free {
    void operator()(evp_pkey_st* pkey) const;
  };
  std::unique_ptr<evp_pkey_st, Free> pkey_;
};

// A key held by libssh: a private key ready to sign a public-key login, or a server's public
// key. Copies share the one key, which libssh only reads after loading.
class SSHKey {
 public:
  SSHKey() = default;
  explicit SSHKey(ssh_key_struct* key);               // takes ownership
  ssh_key_struct* get() const { return key_.get(); }  // usable as libssh's ssh_key
  explicit operator bool() const { return key_ != nullptr; }

 private:
  std::shared_ptr<ssh_key_struct> key_;
};

// A new RSA key of `bits` bits with public exponent 65537, checked for consistency.
Result<RSAPrivateKey> GenerateRSAPrivateKey(int bits);

// The key as a PKCS #1 PEM block ("RSA PRIVATE KEY"). A non-empty password encrypts it the
// traditional PEM way: AES-256-CBC, a random IV in the DEK-Info header, the key derived from the
// password and the IV's first 8 bytes.
Result<std::string> ExportRSAKeyToPEM(const RSAPrivateKey& key, std::string_view password);

// "ssh-rsa", one space and the base64 of the public key's SSH wire form; no comment, no line end.
Result<std::string> ExportRSAPublicKeyToSSH(const RSAPrivateKey& key);

// The key size named by an algorithm text: exactly "rsa-1024", "rsa-2048" or "rsa-4096".
std::optional<int> RSAKeySizeForAlgorithm(std::string_view algorithm);

struct KeyFileNames {
  std::string private_key;  // e.g. 20241231235959.123-rsa-2048-key.txt
  std::string public_key;   // e.g. 20241231235959.123-rsa-2048-pub.txt
};

// Both names from one local time stamp, so the two files of a pair always sort together.
KeyFileNames MakeKeyFileNames(std::chrono::system_clock::time_point created,
                              std::string_view algorithm);

// Write (or replace) a key file durably. The private key file is readable by its owner only
// (0600); the public key file by everyone (0644). The error text is the platform's; callers
// wrap it in their own message.
Status WritePrivateKeyFile(const std::string& path, std::string_view pem);
Status WritePublicKeyFile(const std::string& path, std::string_view line);

// Turns a stored password (an encrypted secret string) into clear text. The production one
// decrypts with the machine key: [](std::string_view s) { return Decrypt(s, MachineKey()); }.
using SecretDecrypter = std::function<Result<std::string>(std::string_view stored)>;

// Loads a private key in any form libssh parses (PKCS #1, PKCS #8, SEC 1, OpenSSH), encrypted
// or not. `path` may hold "$Path". A non-empty `stored_password` is decrypted with `decrypt`
// and used as the passphrase; an empty one means the key must not be encrypted.
Result<SSHKey> LoadPrivateKey(std::string_view path, std::string_view stored_password,
                              const SecretDecrypter& decrypt);

// The same from the key file's text (the update server settings carry the PEM itself).
Result<SSHKey> LoadPrivateKeyData(std::string_view text, std::string_view stored_password,
                                  const SecretDecrypter& decrypt);

// A known host key: the server as it is dialled ("address:port") and its public key.
struct AuthorizedKey {
  std::string hostname;
  SSHKey key;
};

struct AuthorizedKeyList {
  std::vector<AuthorizedKey> keys;  // in file order
  // On a line that does not parse, the error; `keys` then holds the keys before that line.
  Status status;
};

// Reads the authorized keys file (`path` may hold "$Path"). Lines that are not exactly three
// fields separated by single spaces are skipped; reading ends quietly at a line longer than
// 65,536 bytes counting its line feed (a last line without one counts as if it had it).
AuthorizedKeyList LoadAuthorizedKeys(std::string_view path);

}  // namespace qmx
