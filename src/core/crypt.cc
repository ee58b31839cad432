/*
 * Encrypts and decrypts short secrets and whole byte streams, with the key taken as the SHA-256
 * digest of a password or key text. Encrypt and Decrypt turn strings into base64 of a random
 * nonce, the AES-256-GCM ciphertext and its tag, and back. EncryptData writes a stream as a header
 * of magic bytes and a random IV, then AES-256-CFB ciphertext in chunks, then an HMAC-SHA256 tag
 * over the IV and the plaintext, keyed with the same digest; DecryptData reads that layout back.
 * Encryption hashes each chunk on a helper thread while the cipher runs, and decryption rebuilds
 * each chunk's CFB key stream with one ECB pass.
 */
#include "core/crypt.h"

#include <fmt/printf.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <semaphore>
#include <system_error>
#include <thread>
#include <vector>

namespace qmx {

namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kGcmTagSize = 16;
constexpr std::size_t kIvSize = 16;
constexpr std::size_t kMacSize = 32;
constexpr std::size_t kBlockSize = 16;
constexpr char kFileMagic[8] = {'\0', 'I', 'C', 'r', 'y', 'p', 't', '1'};
// 8 magic bytes plus the 16-byte IV, so every stream starts with 24 bytes and ends with a 32-byte
// tag; an empty input encrypts to 56 bytes.
constexpr std::size_t kHeaderSize = sizeof(kFileMagic) + kIvSize;

constexpr const char* kInvalidFile = "crypt: invalid file";
constexpr const char* kIncompleteWrite = "incomplete write";
constexpr const char* kEndOfInput = "EOF";

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;

CipherCtx newCipherCtx() { return CipherCtx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

// The library's own words for its latest failure, or `fallback` when it left none.
std::string libraryError(std::string_view fallback) {
  // ERR_get_error takes the oldest queued code; the rest of the queue is cleared so stale codes
  // cannot surface as the reason for a later, unrelated failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

unsigned char* bytes(char* p) { return reinterpret_cast<unsigned char*>(p); }
const unsigned char* bytes(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encodeBase64(const unsigned char* data, std::size_t size) {
  // Room for the encoded text plus the terminator EVP_EncodeBlock writes: 5 bytes need 4*2+1 = 9,
  // and the resize to the returned 8 drops the terminator.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(bytes(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Strict standard base64 with "=" padding. The library's block decoder skips white space and
// keeps the padding as zero bytes, so the text is checked here first.
Result<std::string> decodeBase64(std::string_view text) {
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=') {
      // A '=' is allowed only in the last two places of a text whose length is a multiple of 4;
      // "ab=c" fails because a first '=' must be followed by a second one.
      bool last_group = text.size() % 4 == 0 && i + 2 >= text.size();
      if (!last_group || (i + 2 == text.size() && text.back() != '=')) {
        return Fail(fmt::sprintf("illegal base64 data at input byte %d", i));
      }
      ++padding;
    } else if (padding > 0 || std::strchr(kBase64Alphabet, c) == nullptr || c == '\0') {
      return Fail(fmt::sprintf("illegal base64 data at input byte %d", i));
    }
  }
  if (text.size() % 4 != 0) {
    return Fail(
        fmt::sprintf("illegal base64 data at input byte %d", text.size() - text.size() % 4));
  }
  // EVP_DecodeBlock writes 3 bytes per group, padding included, so "QUI=" fills 3 bytes and the
  // resize below trims the 1 padding byte, leaving 2. Empty text skips the call and gives an empty
  // string.
  std::string out(text.size() / 4 * 3, '\0');
  if (!text.empty() &&
      EVP_DecodeBlock(bytes(out.data()), bytes(text.data()), static_cast<int>(text.size())) < 0) {
    return Fail("illegal base64 data");
  }
  out.resize(out.size() - padding);
  return out;
}

class Hmac {
 public:
  Status Init(const CryptKey& key) {
    // The context keeps its own reference to the fetched algorithm, so the fetched handle is
    // released right away.
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) return Fail(libraryError("crypt: HMAC unavailable"));
    ctx_.reset(EVP_MAC_CTX_new(mac));
    EVP_MAC_free(mac);
    if (!ctx_) return Fail(libraryError("crypt: HMAC unavailable"));
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    // Keyed with the same 32-byte digest as the cipher; Init must succeed before Update or Final
    // are used.
    if (EVP_MAC_init(ctx_.get(), key.data(), key.size(), params) != 1) {
      return Fail(libraryError("crypt: HMAC unavailable"));
    }
    return Ok();
  }
  Status Update(const char* data, std::size_t size) {
    if (EVP_MAC_update(ctx_.get(), bytes(data), size) != 1) {
      return Fail(libraryError("crypt: HMAC failed"));
    }
    return Ok();
  }
  Result<std::array<unsigned char, kMacSize>> Final() {
    std::array<unsigned char, kMacSize> tag;
    std::size_t size = 0;
    // A tag of any size other than 32 bytes is treated as a failure, so callers can rely on a full
    // tag.
    if (EVP_MAC_final(ctx_.get(), tag.data(), &size, tag.size()) != 1 || size != tag.size()) {
      return Fail(libraryError("crypt: HMAC failed"));
    }
    return tag;
  }

 private:
  MacCtx ctx_{nullptr, &EVP_MAC_CTX_free};
};

// Runs an Hmac's updates on a thread of its own, so that hashing a chunk overlaps with
// encrypting it: CFB encryption is a chain that one core cannot speed up, and the two together
// would otherwise cost their sum. Without a thread to spare it hashes in the caller's thread.
class BackgroundHmac {
 public:
  explicit BackgroundHmac(Hmac& hmac) : hmac_(hmac) {
    try {
      // If no thread can be started, the worker stays unjoinable, and Start and Wait then run the
      // update inline.
      worker_ = std::jthread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  ~BackgroundHmac() {
    if (!worker_.joinable()) return;
    // Relies on the worker waiting on start_, which holds because every Start is paired with a
    // Wait before the next Start or destruction; the jthread member then joins.
    stop_ = true;
    start_.release();
  }
  // The bytes must stay untouched until Wait returns.
  void Start(const char* data, std::size_t size) {
    data_ = data;
    size_ = size;
    if (worker_.joinable()) {
      start_.release();
    } else {
      update();
    }
  }
  Status Wait() {
    // Each Start must be followed by one Wait; the semaphore hand-off also makes status_ written
    // by the worker visible here.
    if (worker_.joinable()) done_.acquire();
    return status_;
  }

 private:
  void update() {
    // After the first failure later chunks are skipped, so Wait keeps returning that first error.
    if (status_) status_ = hmac_.Update(data_, size_);
  }
  void run() {
    while (true) {
      start_.acquire();
      if (stop_) return;
      update();
      done_.release();
    }
  }

  Hmac& hmac_;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  Status status_;
  bool stop_ = false;
  std::binary_semaphore start_{0};
  std::binary_semaphore done_{0};
  std::jthread worker_;  // last: joined before the members it uses go away
};

// Fills `buffer` unless the input ends first, so that every chunk but the last is whole.
Result<std::size_t> readFull(ByteReader& in, std::span<char> buffer, bool& at_end) {
  std::size_t filled = 0;
  // at_end persists across calls: once the reader has returned 0, later calls return 0 without
  // reading. With a 10-byte buffer and reads of 4 each, it asks for 10, 6, then 2 bytes.
  while (filled < buffer.size() && !at_end) {
    auto n = in.Read(buffer.subspan(filled));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) at_end = true;
    filled += *n;
  }
  return filled;
}

Status writeAll(ByteWriter& out, std::span<const char> data) {
  auto n = out.Write(data);
  if (!n) return std::unexpected(n.error());
  // A writer that accepts fewer bytes than given, without an error, is reported as "incomplete
  // write".
  if (*n < data.size()) return Fail(kIncompleteWrite);
  return Ok();
}

std::unique_ptr<char[]> chunkBuffer(std::size_t size) {
  // Left uninitialized, since each use fills the bytes before reading them.
  return std::make_unique_for_overwrite<char[]>(size);
}

}  // namespace

CryptKey CreateHash(std::string_view text) {
  CryptKey digest;
  unsigned int size = 0;
  // SHA-256 over memory cannot fail short of an allocation failure in the library itself.
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

Result<std::string> Encrypt(std::string_view plaintext, std::string_view key_text) {
  CryptKey key = CreateHash(key_text);
  // Layout is nonce, ciphertext, tag: 5 plaintext bytes give 12+5+16 = 33 bytes, which encode as
  // 44 base64 characters.
  std::vector<unsigned char> sealed(kNonceSize + plaintext.size() + kGcmTagSize);
  unsigned char* nonce = sealed.data();
  if (RAND_bytes(nonce, kNonceSize) != 1) {
    return Fail(libraryError("unable to generate random vector"));
  }
  CipherCtx ctx = newCipherCtx();
  int n = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), sealed.data() + kNonceSize, &n, bytes(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), sealed.data() + kNonceSize + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize,
                          sealed.data() + kNonceSize + plaintext.size()) != 1) {
    return Fail(libraryError("crypt: encryption failed"));
  }
  return encodeBase64(sealed.data(), sealed.size());
}

Result<std::string> Decrypt(std::string_view secret, std::string_view key_text) {
  // An empty secret decrypts to an empty string for any key, without checking anything.
  if (secret.empty()) return std::string();
  CryptKey key = CreateHash(key_text);
  auto sealed = decodeBase64(secret);
  if (!sealed) return std::unexpected(sealed.error());
  if (sealed->size() < kNonceSize) return Fail("crypt: encrypted text too short");
  // 12 to 27 decoded bytes hold a nonce but no complete tag, and are reported as an authentication
  // failure like a wrong key.
  if (sealed->size() < kNonceSize + kGcmTagSize) return Fail("message authentication failed");

  std::size_t text_size = sealed->size() - kNonceSize - kGcmTagSize;
  const char* nonce = sealed->data();
  const char* ciphertext = nonce + kNonceSize;
  char* tag = sealed->data() + kNonceSize + text_size;
  std::string plaintext(text_size, '\0');
  CipherCtx ctx = newCipherCtx();
  int n = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), bytes(plaintext.data()), &n, bytes(ciphertext),
                        static_cast<int>(text_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag) != 1) {
    return Fail(libraryError("crypt: decryption failed"));
  }
  // GCM checks the tag only at this final step, so a wrong key or altered text fails here; the
  // buffer is wiped first and the library's error queue cleared so no partial plaintext escapes.
  if (EVP_DecryptFinal_ex(ctx.get(), bytes(plaintext.data()) + n, &n) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return Fail("message authentication failed");
  }
  return plaintext;
}

Status EncryptData(ByteReader& in, ByteWriter& out, std::string_view password) {
  CryptKey key = CreateHash(password);
  char header[kHeaderSize];
  // The MAC starts with the IV rather than the whole header, so the magic bytes are not covered by
  // the tag.
  std::memcpy(header, kFileMagic, sizeof kFileMagic);
  char* iv = header + sizeof kFileMagic;
  if (RAND_bytes(bytes(iv), kIvSize) != 1) {
    return Fail(libraryError("unable to generate random vector"));
  }
  CipherCtx cfb = newCipherCtx();
  if (!cfb ||
      EVP_EncryptInit_ex(cfb.get(), EVP_aes_256_cfb128(), nullptr, key.data(), bytes(iv)) != 1) {
    return Fail(libraryError("crypt: cipher unavailable"));
  }
  Hmac hmac;
  if (auto st = hmac.Init(key); !st) return st;

  if (auto st = writeAll(out, header); !st) return st;
  if (auto st = hmac.Update(iv, kIvSize); !st) return st;

  auto plain = chunkBuffer(kCryptChunkSize);
  auto sealed = chunkBuffer(kCryptChunkSize);
  // The block ends the helper thread before Final reads the MAC state.
  bool at_end = false;
  {
    BackgroundHmac background(hmac);
    while (true) {
      auto n = readFull(in, {plain.get(), kCryptChunkSize}, at_end);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      // The hasher only reads plain while the cipher reads it too and writes to sealed; Wait must
      // return before the next readFull overwrites plain.
      background.Start(plain.get(), *n);
      int sealed_size = 0;
      bool sealed_ok = EVP_EncryptUpdate(cfb.get(), bytes(sealed.get()), &sealed_size,
                                         bytes(plain.get()), static_cast<int>(*n)) == 1;
      if (auto st = background.Wait(); !st) return st;
      if (!sealed_ok) return Fail(libraryError("crypt: encryption failed"));
      // CFB is a stream mode, so each chunk gives exactly as many ciphertext bytes as it had
      // plaintext.
      if (auto st = writeAll(out, {sealed.get(), *n}); !st) return st;
    }
  }
  auto tag = hmac.Final();
  if (!tag) return std::unexpected(tag.error());
  return writeAll(out, {reinterpret_cast<const char*>(tag->data()), tag->size()});
}

Status DecryptData(ByteReader& in, std::int64_t total_size, ByteWriter& out,
                   std::string_view password) {
  CryptKey key = CreateHash(password);
  char header[kHeaderSize];
  bool at_end = false;
  auto got = readFull(in, header, at_end);
  if (!got) return std::unexpected(got.error());
  // Empty input is reported as "EOF", while a header shorter than 24 bytes or with other magic
  // bytes is an invalid file.
  if (*got == 0) return Fail(kEndOfInput);
  if (*got < kHeaderSize || std::memcmp(header, kFileMagic, sizeof kFileMagic) != 0) {
    return Fail(kInvalidFile);
  }
  const char* iv = header + sizeof kFileMagic;

  // CFB decryption needs only the forward cipher on the previous ciphertext block, so a whole
  // chunk is one ECB pass over [previous block, ciphertext minus its last block] followed by an
  // XOR. Unlike the chained CFB call, the ECB pass runs the blocks in parallel.
  CipherCtx ecb = newCipherCtx();
  if (!ecb || EVP_EncryptInit_ex(ecb.get(), EVP_aes_256_ecb(), nullptr, key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ecb.get(), 0) != 1) {
    return Fail(libraryError("crypt: cipher unavailable"));
  }
  Hmac hmac;
  if (auto st = hmac.Init(key); !st) return st;
  if (auto st = hmac.Update(iv, kIvSize); !st) return st;

  // total_size counts the whole encrypted stream, so the ciphertext length is total minus 24 and
  // 32: a 1080-byte file holds 1024 bytes of data. Too small a total gives 0, and only the tag is
  // read.
  std::int64_t due =
      std::max<std::int64_t>(total_size - static_cast<std::int64_t>(kHeaderSize + kMacSize), 0);
  // sealed holds the previous ciphertext block followed by the chunk's ciphertext.
  auto sealed = chunkBuffer(kBlockSize + kCryptChunkSize);
  // One extra block of room, since the key stream is made in whole blocks and can run up to 15
  // bytes past the data.
  auto plain = chunkBuffer(kCryptChunkSize + kBlockSize);
  std::memcpy(sealed.get(), iv, kBlockSize);
  char* ciphertext = sealed.get() + kBlockSize;
  while (due > 0 && !at_end) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(kCryptChunkSize, due));
    auto n = readFull(in, {ciphertext, want}, at_end);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    due -= static_cast<std::int64_t>(*n);

    // For 20 bytes, blocks is 2: the ECB pass covers the previous block and the first 16
    // ciphertext bytes, and only the first 20 key-stream bytes are used.
    std::size_t blocks = (*n + kBlockSize - 1) / kBlockSize;
    int stream_size = 0;
    if (EVP_EncryptUpdate(ecb.get(), bytes(plain.get()), &stream_size, bytes(sealed.get()),
                          static_cast<int>(blocks * kBlockSize)) != 1) {
      return Fail(libraryError("crypt: decryption failed"));
    }
    // Word-wide XOR of the key stream with the ciphertext; memcpy keeps it alignment-safe.
    std::size_t i = 0;
    for (; i + 8 <= *n; i += 8) {
      std::uint64_t a, b;
      std::memcpy(&a, plain.get() + i, 8);
      std::memcpy(&b, ciphertext + i, 8);
      a ^= b;
      std::memcpy(plain.get() + i, &a, 8);
    }
    for (; i < *n; ++i) plain[i] ^= ciphertext[i];
    // Only the last chunk can end inside a block, so the next chunk chains on a whole block.
    std::memcpy(sealed.get(), ciphertext + (blocks - 1) * kBlockSize, kBlockSize);

    if (auto st = hmac.Update(plain.get(), *n); !st) return st;
    // Plaintext is written to out chunk by chunk before the tag is checked, so when the check
    // fails, out already holds everything decrypted.
    if (auto st = writeAll(out, {plain.get(), *n}); !st) return st;
  }

  char tag[kMacSize];
  auto tag_size = readFull(in, tag, at_end);
  if (!tag_size) return std::unexpected(tag_size.error());
  // A stream that ends right after the data gives "EOF"; a partial tag or a mismatch gives an
  // invalid file.
  if (*tag_size == 0) return Fail(kEndOfInput);
  auto expected = hmac.Final();
  if (!expected) return std::unexpected(expected.error());
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  if (*tag_size < kMacSize || CRYPTO_memcmp(tag, expected->data(), kMacSize) != 0) {
    return Fail(kInvalidFile);
  }
  return Ok();
}

}  // namespace qmx
