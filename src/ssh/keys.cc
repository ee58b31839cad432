/*
 * Creates the agent's RSA key pair and the text of its two files, loads private keys for
 * public-key login, and reads the authorized keys file of server host keys. Key generation and
 * both exports go through OpenSSL. The public key line is assembled here, first as the SSH wire
 * form and then as base64 text. Loading goes through libssh: a scoped capture of its per-thread
 * log turns parse failures into messages, and OpenSSL's error queue is cleared around each libssh
 * call. Authorized key blobs are decoded here first, so the key type comes from the blob, and they
 * are accepted only if libssh re-exports them byte for byte.
 */
#include "ssh/keys.h"

#include <fmt/printf.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/paths.h"
#include "platform/atomic_file.h"

namespace qmx {

void RSAPrivateKey::Free::operator()(evp_pkey_st* pkey) const { EVP_PKEY_free(pkey); }

RSAPrivateKey::RSAPrivateKey(evp_pkey_st* pkey) : pkey_(pkey) {}

// Copies of an SSHKey share this one deleter, so ssh_key_free runs once, when the last copy is
// destroyed.
SSHKey::SSHKey(ssh_key_struct* key) : key_(key, [](ssh_key_struct* k) { ssh_key_free(k); }) {}

namespace {

// Used as the public exponent of every generated key; as an SSH mpint it is the three bytes 01 00
// 01.
constexpr int kPublicExponent = 65537;
// The line limit of the authorized keys file, counting the line feed. A line of 65,535 bytes plus
// its line feed still fits; a line of 65,536 bytes ends reading.
constexpr size_t kMaxLineWithEnd = 65536;

// Adapts a plain C free function for unique_ptr, so each OpenSSL handle below is freed on every
// early return.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using EncoderCtxPtr =
    std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>>;

// The most recent OpenSSL error of this thread, and an empty queue for the next call.
std::string opensslError() {
  // The last error is the one OpenSSL queued nearest the failing call. The queue is then cleared
  // so the error cannot surface in a later, unrelated message.
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard base64 with padding. Each full 3-byte group gives four characters, taken from its 24
// bits 6 at a time from the top. One leftover byte 0x4d ("M") gives "TQ==", and two leftover bytes
// give three characters and one "=".
std::string base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kBase64Alphabet[(v >> shift) & 63]);
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint8_t(data[i]) << 16;
    if (rest == 2) v |= uint8_t(data[i + 1]) << 8;
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Standard alphabet with its "=" padding required, as key blobs are written.
std::optional<std::string> base64Decode(std::string_view text) {
  // Because padding is required, only lengths that are multiples of four decode. An "=" outside
  // the last group, or any character outside the alphabet, makes value() return -1 and the whole
  // decode fails.
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    size_t pad = 0;
    // Padding is recognised only in the last group: "xx==" yields one byte and "xxx=" yields two.
    // Padded positions count as zero bits, so v still holds 24 bits before the bytes are taken
    // out.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      int d = j < 4 - pad ? value(text[i + j]) : 0;
      if (d < 0) return std::nullopt;
      v = (v << 6) | uint32_t(d);
    }
    out.push_back(char(v >> 16));
    if (pad < 2) out.push_back(char((v >> 8) & 0xff));
    if (pad < 1) out.push_back(char(v & 0xff));
  }
  return out;
}

// A big-endian 32-bit length, the prefix that SSH wire strings and mpints use.
void appendUint32(std::string& out, uint32_t v) {
  out.push_back(char(v >> 24));
  out.push_back(char((v >> 16) & 0xff));
  out.push_back(char((v >> 8) & 0xff));
  out.push_back(char(v & 0xff));
}

void appendString(std::string& out, std::string_view s) {
  appendUint32(out, uint32_t(s.size()));
  out.append(s);
}

// RFC 4251 mpint of a non-negative number: big-endian, minimal, with a zero byte in front when
// the top bit is set so that it does not read as negative.
void appendMpint(std::string& out, const BIGNUM* n) {
  // Example: the exponent 65537 is the bytes 01 00 01 and is written unchanged. A 2048-bit modulus
  // has its top bit set, so it gains a leading zero and is written as 257 bytes. Zero gives an
  // empty byte string.
  std::string bytes(size_t(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(bytes.data()));
  if (!bytes.empty() && (uint8_t(bytes[0]) & 0x80)) bytes.insert(bytes.begin(), '\0');
  appendString(out, bytes);
}

// Reads the file in 64 KiB chunks. errno is taken right after ferror, before fclose can change it.
Result<std::string> readWholeFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Fail(fmt::sprintf("open %s: %s", path, std::strerror(errno)));
  std::string data;
  std::array<char, 65536> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) data.append(buf.data(), n);
  int err = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (err != 0) return Fail(fmt::sprintf("read %s: %s", path, std::strerror(err)));
  return data;
}

// libssh reports why a key does not parse only through its log, which is per thread. This
// routes the calling thread's warnings here for the lifetime of the object, still passing
// everything to a callback that was installed before.
class LibsshErrorCapture {
 public:
  LibsshErrorCapture()
      : prev_callback_(ssh_get_log_callback()),
        prev_userdata_(ssh_get_log_userdata()),
        prev_level_(ssh_get_log_level()) {
    // The userdata points at this object, so the object must keep one address while it is
    // installed; that is why copying is deleted.
    ssh_set_log_callback(&LibsshErrorCapture::record);
    ssh_set_log_userdata(this);
    // A level below SSH_LOG_WARNING would suppress the messages that explain a parse failure, so
    // the level is raised for the lifetime of the capture and restored by the destructor.
    if (prev_level_ < SSH_LOG_WARNING) ssh_set_log_level(SSH_LOG_WARNING);
  }
  ~LibsshErrorCapture() {
    // libssh cannot go back to having no callback; the one left behind prints as libssh would.
    ssh_set_log_callback(prev_callback_ ? prev_callback_ : &LibsshErrorCapture::toStderr);
    ssh_set_log_userdata(prev_userdata_);
    ssh_set_log_level(prev_level_);
  }
  LibsshErrorCapture(const LibsshErrorCapture&) = delete;
  LibsshErrorCapture& operator=(const LibsshErrorCapture&) = delete;

  // The first warning, the closest to the cause, without the function name libssh puts first.
  const std::string& first() const { return first_; }

 private:
  // Keeps only the first message at warning priority or a more severe one, dropping a leading
  // "function: " only when it matches the function name libssh passed. Every message is forwarded
  // to the earlier callback only if the earlier level allowed it, so raising the level adds
  // nothing to that callback's output.
  static void record(int priority, const char* function, const char* buffer, void* userdata) {
    auto* self = static_cast<LibsshErrorCapture*>(userdata);
    if (priority <= SSH_LOG_WARNING && self->first_.empty()) {
      std::string_view text = buffer;
      std::string prefix = std::string(function) + ": ";
      if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
      self->first_ = text;
    }
    if (self->prev_callback_ && priority <= self->prev_level_) {
      self->prev_callback_(priority, function, buffer, self->prev_userdata_);
    }
  }
  // Left installed when there was no earlier callback. It writes the priority and the message to
  // standard error.
  static void toStderr(int priority, const char* function, const char* buffer, void*) {
    std::fprintf(stderr, "[%d] %s\n", priority, buffer);
  }

  ssh_logging_callback prev_callback_;
  void* prev_userdata_;
  int prev_level_;
  std::string first_;
};

// Called by libssh when a key needs a passphrase and none was given. Refusing keeps OpenSSL from
// asking on the terminal, which a service or a web request could never answer.
int refusePassphrase(const char*, char*, size_t, int, int, void* userdata) {
  *static_cast<bool*>(userdata) = true;
  // Returning -1 makes the import fail. The flag set just before lets parsePrivateKey report an
  // encrypted key instead of libssh's message.
  return -1;
}

Result<SSHKey> parsePrivateKey(const std::string& text, const char* passphrase) {
  bool passphrase_asked = false;
  ssh_key key = nullptr;
  int rc;
  std::string library_error;
  {
    // The capture is scoped to this block, so libssh's log settings are back to their earlier
    // state before any error is formatted. Clearing OpenSSL's queue on both sides keeps errors
    // from libssh's own use of OpenSSL out of other callers' messages.
    LibsshErrorCapture capture;
    ERR_clear_error();
    rc = ssh_pki_import_privkey_base64(text.c_str(), passphrase, &refusePassphrase,
                                       &passphrase_asked, &key);
    ERR_clear_error();
    library_error = capture.first();
  }
  // On failure, any key libssh left behind is freed here.
  if (rc == SSH_OK && key != nullptr) return SSHKey(key);
  ssh_key_free(key);
  std::string reason;
  // The passphrase case takes priority over any logged warning. With neither, the generic "no
  // private key found" is used.
  if (passphrase_asked) {
    reason = "the private key is encrypted and no passphrase was given";
  } else if (!library_error.empty()) {
    reason = library_error;
  } else {
    reason = "no private key found";
  }
  return Fail(fmt::sprintf("unable to read private key. Error: %s", reason));
}

// One line of the authorized keys file that split into exactly three fields.
Result<SSHKey> parseAuthorizedLine(std::string_view options, std::string_view blob_text) {
  // The first field sits where the key options go; a line that starts a comment there is no key.
  if (options.starts_with("#")) return Fail("no key found: the line is a comment");
  auto blob = base64Decode(blob_text);
  if (!blob) return Fail("illegal base64 data in key blob");
  // The blob names its own algorithm, whatever the type field before it says.
  if (blob->size() < 4) return Fail("key blob too short");
  // The blob starts with an SSH string: a 4-byte big-endian length, then the algorithm name.
  // Comparing name_len with size - 4, rather than adding 4 to name_len, cannot overflow. For
  // example, a blob starting 00 00 00 07 "ssh-rsa" gives the type name ssh-rsa.
  uint32_t name_len = (uint32_t(uint8_t((*blob)[0])) << 24) | (uint8_t((*blob)[1]) << 16) |
                      (uint8_t((*blob)[2]) << 8) | uint8_t((*blob)[3]);
  if (name_len > blob->size() - 4) return Fail("key blob too short");
  std::string type_name = blob->substr(4, name_len);
  enum ssh_keytypes_e type = ssh_key_type_from_name(type_name.c_str());
  if (type == SSH_KEYTYPE_UNKNOWN) return Fail(fmt::sprintf("unknown key type {%s}", type_name));

  ssh_key key = nullptr;
  int rc;
  std::string library_error;
  // libssh takes the base64 text as a NUL-terminated string, so a copy is made.
  std::string text(blob_text);
  {
    LibsshErrorCapture capture;
    ERR_clear_error();
    rc = ssh_pki_import_pubkey_base64(text.c_str(), type, &key);
    ERR_clear_error();
    library_error = capture.first();
  }
  if (rc != SSH_OK || key == nullptr) {
    ssh_key_free(key);
    return Fail(library_error.empty() ? fmt::sprintf("invalid %s key blob", type_name)
                                      : library_error);
  }
  SSHKey parsed(key);
  // The host-key check compares wire forms byte for byte, so a blob with trailing bytes or a
  // loose encoding would never match what the server sends; it is refused here instead.
  char* exported = nullptr;
  // Re-exporting the parsed key and decoding the result gives its canonical wire bytes. Any
  // difference from the blob as written makes the line fail.
  if (ssh_pki_export_pubkey_base64(parsed.get(), &exported) != SSH_OK || exported == nullptr) {
    return Fail(fmt::sprintf("invalid %s key blob", type_name));
  }
  auto canonical = base64Decode(exported);
  ssh_string_free_char(exported);
  if (!canonical || *canonical != *blob) {
    return Fail(fmt::sprintf("trailing or malformed data in %s key blob", type_name));
  }
  return parsed;
}

}  // namespace

Result<RSAPrivateKey> GenerateRSAPrivateKey(int bits) {
  // Clearing the queue first means opensslError reports only what this generation caused. Every
  // setup step signals failure by returning zero or less, and all of them lead to the same
  // message.
  ERR_clear_error();
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  BignumPtr exponent(BN_new());
  if (!ctx || !exponent || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0 ||
      !BN_set_word(exponent.get(), kPublicExponent) ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) <= 0) {
    return Fail(fmt::sprintf("rsa key generation failed: %s", opensslError()));
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &raw) <= 0 || raw == nullptr) {
    return Fail(fmt::sprintf("rsa key generation failed: %s", opensslError()));
  }
  // Ownership passes to RSAPrivateKey before the check, so the key is freed if validation fails.
  RSAPrivateKey key(raw);
  // EVP_PKEY_check tests that the key's components agree with each other; a key that fails the
  // check is never returned.
  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_check(check.get()) != 1) {
    return Fail(fmt::sprintf("rsa key validation failed: %s", opensslError()));
  }
  return key;
}

Result<std::string> ExportRSAKeyToPEM(const RSAPrivateKey& key, std::string_view password) {
  ERR_clear_error();
  // Refuses an empty handle and any non-RSA key, because the "type-specific" encoding below is the
  // PKCS #1 RSA structure.
  if (!key.get() || !EVP_PKEY_is_a(key.get(), "RSA")) return Fail("not an RSA private key");
  // "type-specific" is the PKCS #1 structure; with a cipher the PEM encoder writes the
  // Proc-Type and DEK-Info headers of the traditional format.
  EncoderCtxPtr ctx(OSSL_ENCODER_CTX_new_for_pkey(key.get(), OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM",
                                                  "type-specific", nullptr));
  // A context with zero encoders means no provider offers this output for the key. That is
  // reported as an error rather than producing empty output.
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0) {
    return Fail(fmt::sprintf("unable to encode private key: %s", opensslError()));
  }
  // An empty password writes the key unencrypted.
  if (!password.empty()) {
    if (OSSL_ENCODER_CTX_set_cipher(ctx.get(), "AES-256-CBC", nullptr) != 1 ||
        OSSL_ENCODER_CTX_set_passphrase(ctx.get(),
                                        reinterpret_cast<const unsigned char*>(password.data()),
                                        password.size()) != 1) {
      return Fail(fmt::sprintf("unable to encrypt private key: %s", opensslError()));
    }
  }
  unsigned char* data = nullptr;
  size_t len = 0;
  if (OSSL_ENCODER_to_data(ctx.get(), &data, &len) != 1) {
    return Fail(fmt::sprintf("unable to encode private key: %s", opensslError()));
  }
  std::string pem(reinterpret_cast<char*>(data), len);
  // The encoder's buffer holds the key material; OPENSSL_clear_free wipes it before freeing, so
  // only the returned string keeps a copy.
  OPENSSL_clear_free(data, len);
  return pem;
}

Result<std::string> ExportRSAPublicKeyToSSH(const RSAPrivateKey& key) {
  ERR_clear_error();
  if (!key.get() || !EVP_PKEY_is_a(key.get(), "RSA")) return Fail("not an RSA private key");
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  // Both calls allocate new BIGNUMs, and their return codes are not checked: a null pointer
  // afterwards is what marks a failure. Wrapping both right away frees whichever one did succeed.
  EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e);
  BignumPtr modulus(n), exponent(e);
  if (!modulus || !exponent) {
    return Fail(fmt::sprintf("unable to read public key: %s", opensslError()));
  }
  // The SSH wire form of an RSA public key: the string "ssh-rsa", then e, then n, each with a
  // length prefix.
  std::string wire;
  appendString(wire, "ssh-rsa");
  appendMpint(wire, exponent.get());
  appendMpint(wire, modulus.get());
  return "ssh-rsa " + base64Encode(wire);
}

std::optional<int> RSAKeySizeForAlgorithm(std::string_view algorithm) {
  if (algorithm == "rsa-1024") return 1024;
  if (algorithm == "rsa-2048") return 2048;
  if (algorithm == "rsa-4096") return 4096;
  return std::nullopt;
}

KeyFileNames MakeKeyFileNames(std::chrono::system_clock::time_point created,
                              std::string_view algorithm) {
  using namespace std::chrono;
  // The whole seconds are split off first, so the milliseconds always stay between 0 and 999. For
  // example, 12.345 s past the epoch gives secs 12 and millis 345, which becomes the suffix
  // ".345".
  auto since_epoch = created.time_since_epoch();
  auto secs = floor<seconds>(since_epoch);
  auto millis = duration_cast<milliseconds>(since_epoch - secs).count();
  std::time_t t = system_clock::to_time_t(system_clock::time_point(secs));
  std::tm local{};
  // The stamp uses the local time zone: year, month, day, hour, minute and second as 14 digits,
  // followed by the milliseconds.
  localtime_r(&t, &local);
  std::array<char, 32> stamp{};
  std::strftime(stamp.data(), stamp.size(), "%Y%m%d%H%M%S", &local);
  std::string prefix = fmt::sprintf("%s.%03d", stamp.data(), static_cast<int>(millis));
  return KeyFileNames{
      .private_key = fmt::sprintf("%s-%s-%s.txt", prefix, algorithm, "key"),
      .public_key = fmt::sprintf("%s-%s-%s.txt", prefix, algorithm, "pub"),
  };
}

Status WritePrivateKeyFile(const std::string& path, std::string_view pem) {
  return platform::WriteFileAtomic(path, pem, 0600);
}

Status WritePublicKeyFile(const std::string& path, std::string_view line) {
  return platform::WriteFileAtomic(path, line, 0644);
}

Result<SSHKey> LoadPrivateKey(std::string_view path, std::string_view stored_password,
                              const SecretDecrypter& decrypt) {
  auto text = readWholeFile(Path(path));
  if (!text) {
    return Fail(fmt::sprintf("unable to open private key file. Error: %s", text.error().message));
  }
  return LoadPrivateKeyData(*text, stored_password, decrypt);
}

Result<SSHKey> LoadPrivateKeyData(std::string_view text, std::string_view stored_password,
                                  const SecretDecrypter& decrypt) {
  std::string data(text);
  // With no stored password, libssh gets a null passphrase, and refusePassphrase turns an
  // encrypted key into a clear error.
  if (stored_password.empty()) return parsePrivateKey(data, nullptr);
  Result<std::string> passphrase =
      decrypt ? decrypt(stored_password) : Result<std::string>(Fail("no decrypter"));
  if (!passphrase) return Fail("invalid private key password");
  auto key = parsePrivateKey(data, passphrase->c_str());
  // The clear-text passphrase is wiped once libssh has used it, whether or not the key parsed.
  OPENSSL_cleanse(passphrase->data(), passphrase->size());
  return key;
}

AuthorizedKeyList LoadAuthorizedKeys(std::string_view path) {
  AuthorizedKeyList result;
  std::string resolved = Path(path);
  std::FILE* f = std::fopen(resolved.c_str(), "rb");
  // If the file cannot be opened, the error goes into status and the key list stays empty.
  if (!f) {
    result.status = Fail(fmt::sprintf("unable to open authorized public key. Error: %s",
                                      fmt::sprintf("open %s: %s", resolved, std::strerror(errno))));
    return result;
  }

  // Returns false once reading must end.
  auto takeLine = [&](std::string_view line) {
    // A carriage return before the line feed is dropped, so files with CRLF line ends split the
    // same way.
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::array<std::string_view, 3> fields;
    size_t count = 0;
    size_t start = 0;
    while (true) {
      // Each single space ends a field, so two spaces in a row produce an empty field. Fields
      // after the third are counted but not kept, and the count then decides. For example,
      // "host:22 ssh-rsa AAAA comment" has four fields and is skipped.
      size_t space = line.find(' ', start);
      std::string_view field = line.substr(start, space - start);
      if (count < fields.size()) fields[count] = field;
      ++count;
      if (space == std::string_view::npos) break;
      start = space + 1;
    }
    // Lines with any other field count, including empty lines (which have one field), are skipped
    // without an error. Only a three-field line that fails to parse stops reading.
    if (count != 3) return true;
    auto key = parseAuthorizedLine(fields[0], fields[2]);
    if (!key) {
      result.status = Fail(fmt::sprintf("unable to read authorized public key {%s}. Error: %s",
                                        fields[0], key.error().message));
      return false;
    }
    // The first field becomes the hostname; the middle field is never read.
    result.keys.push_back(AuthorizedKey{.hostname = std::string(fields[0]), .key = *key});
    return true;
  };

  std::string line;
  std::array<char, 65536> buf;
  bool go_on = true;
  while (go_on) {
    size_t n = std::fread(buf.data(), 1, buf.size(), f);
    // At end of data, a read error replaces the status. Otherwise a last line without a line feed
    // is parsed, and takeLine records any failure of it in status.
    if (n == 0) {
      if (std::ferror(f)) {
        result.status =
            Fail(fmt::sprintf("unable to open authorized public key. Error: %s",
                              fmt::sprintf("read %s: %s", resolved, std::strerror(errno))));
      } else if (!line.empty()) {
        takeLine(line);
      }
      break;
    }
    std::string_view chunk(buf.data(), n);
    while (go_on && !chunk.empty()) {
      size_t end = chunk.find('\n');
      // The bytes up to the next line feed, or the whole chunk if there is none, are appended to
      // any partial line a previous chunk left.
      line.append(chunk.substr(0, end));
      // A line that cannot fit with its line feed ends the file; what came before stands.
      if (line.size() >= kMaxLineWithEnd) {
        go_on = false;
        break;
      }
      // No line feed in this chunk: the partial line is kept and more is read.
      if (end == std::string_view::npos) break;
      go_on = takeLine(line);
      line.clear();
      // Drops the consumed line and its line feed; the remaining bytes may hold further lines.
      chunk.remove_prefix(end + 1);
    }
  }
  std::fclose(f);
  return result;
}

}  // namespace qmx
