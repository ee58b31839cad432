/*
 * Tests the crypt module: SHA-256 key derivation, short secrets sealed with AES-256-GCM and
 * carried as base64, and streamed file encryption. File tests drive EncryptData and DecryptData
 * through in-memory ByteReader and ByteWriter doubles that can split reads, fail, or take only
 * half of a write. They also compare against a reference file built directly with OpenSSL: an
 * 8-byte magic, a 16-byte IV, AES-256-CFB128 ciphertext as long as the input, and a 32-byte
 * HMAC-SHA256 over the IV and the plaintext. The cipher and the HMAC use the same SHA-256 key.
 */
#include "core/crypt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace qmx {
namespace {

// Gives lowercase hex, two digits per byte with the high nibble first; for example 0xAB becomes
// "ab".
std::string hex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

// The output is the same for the same seed; each char takes the low byte of one mt19937 output.
std::string randomBytes(std::size_t size, unsigned seed = 1) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// The pointer stays valid only while s is alive and unchanged.
const unsigned char* u8(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The reference construction of an "ICrypt1" file, built from the primitives directly.
std::string referenceFile(const std::string& plaintext, const std::string& password,
                          const std::string& iv) {
  // The same 32-byte key feeds both the cipher and the HMAC.
  CryptKey key = CreateHash(password);
  // CFB works as a stream mode, so the ciphertext is exactly as long as the plaintext and
  // EncryptUpdate alone produces all of it.
  std::string ciphertext(plaintext.size(), '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_cfb128(), nullptr, key.data(), u8(iv)), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(ciphertext.data()), &n,
                              u8(plaintext), static_cast<int>(plaintext.size())),
            1);
  EVP_CIPHER_CTX_free(ctx);
  // The MAC covers the IV and the plaintext, not the ciphertext.
  std::string mac_input = iv + plaintext;
  unsigned char tag[32];
  std::size_t tag_size = 0;
  EXPECT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                      u8(mac_input), mac_input.size(), tag, sizeof tag, &tag_size),
            nullptr);
  // The magic begins with a NUL byte, so the length-taking constructor is needed; the plain char*
  // constructor would stop at that first byte.
  return std::string("\0ICrypt1", 8) + iv + ciphertext +
         std::string(reinterpret_cast<char*>(tag), sizeof tag);
}

// Yields its text at most `step` bytes per read, as a pipe or socket may.
class MemoryReader : public ByteReader {
 public:
  // The default step of SIZE_MAX puts no limit on the size of a read.
  explicit MemoryReader(std::string data, std::size_t step = SIZE_MAX)
      : data_(std::move(data)), step_(step) {}
  Result<std::size_t> Read(std::span<char> buffer) override {
    ++reads_;
    // Returns 0 once the data is used up, which marks the end of input.
    std::size_t n = std::min({buffer.size(), data_.size() - pos_, step_});
    std::memcpy(buffer.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // Counts calls to Read; public so that tests can inspect it.
  int reads_ = 0;

 private:
  std::string data_;
  std::size_t pos_ = 0;
  std::size_t step_;
};

class FailingReader : public ByteReader {
 public:
  // Every call fails with the same fixed message, so tests can check that the error is passed
  // through unchanged.
  Result<std::size_t> Read(std::span<char>) override { return Fail("read in.bin: I/O error"); }
};

class MemoryWriter : public ByteWriter {
 public:
  Result<std::size_t> Write(std::span<const char> bytes) override {
    // The check runs before the push, so a failing write is not recorded in writes_.
    if (writes_.size() == fail_at_) return Fail("write out.bin: no space left on device");
    writes_.push_back(bytes.size());
    // After the push the current write's index is size - 1. The short write keeps half, rounded
    // down, and reports that count; for example, a 24-byte header at short_at_ 0 yields 12.
    std::size_t taken = writes_.size() - 1 == short_at_ ? bytes.size() / 2 : bytes.size();
    data_.append(bytes.data(), taken);
    return taken;
  }
  // Holds only the bytes each write actually accepted.
  std::string data_;
  std::vector<std::size_t> writes_;
  std::size_t fail_at_ = SIZE_MAX;   // index of the write that fails
  std::size_t short_at_ = SIZE_MAX;  // index of the write that takes only half
};

// A failure is recorded in the test, but whatever was written is still returned.
std::string encryptData(const std::string& plaintext, const std::string& password) {
  MemoryReader in(plaintext);
  MemoryWriter out;
  EXPECT_TRUE(EncryptData(in, out, password));
  return out.data_;
}

// A negative total_size means the whole file size. plaintext may be null. The output is copied
// even on failure, so tests can check what was written before an error.
Status decryptData(const std::string& file, const std::string& password, std::string* plaintext,
                   std::int64_t total_size = -1) {
  MemoryReader in(file);
  MemoryWriter out;
  Status st = DecryptData(in, total_size < 0 ? file.size() : total_size, out, password);
  if (plaintext) *plaintext = out.data_;
  return st;
}

// The expected digests are the standard SHA-256 values for the empty string and for "abc".
TEST(CreateHash, IsSha256OfTheTextBytes) {
  CryptKey empty = CreateHash("");
  EXPECT_EQ(hex(empty.data(), empty.size()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  CryptKey abc = CreateHash("abc");
  EXPECT_EQ(hex(abc.data(), abc.size()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SecretString, RoundTrips) {
  const std::string cases[] = {
      "", "p", "s3cr3t password", "senha çãé ✓", std::string("a\0b", 3), randomBytes(5000)};
  for (const std::string& plaintext : cases) {
    auto secret = Encrypt(plaintext, "machine key");
    ASSERT_TRUE(secret) << secret.error().message;
    // The secret is base64 of a 12-byte nonce, the plaintext and a 16-byte tag, and its length is
    // 4 * ceil(n / 3). For "p": 12 + 1 + 16 = 29 bytes, (29 + 2) / 3 = 10, giving 40 characters.
    EXPECT_EQ(secret->size(), 4 * ((12 + plaintext.size() + 16 + 2) / 3));
    auto back = Decrypt(*secret, "machine key");
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, plaintext);
  }
}

TEST(SecretString, EmptyPasswordGivesFortyCharactersAndEmptyTextDecryptsToNothing) {
  auto secret = Encrypt("", "k");
  ASSERT_TRUE(secret);
  // Empty text still carries the nonce and the tag: 28 bytes round up to 10 groups, giving 40
  // characters.
  EXPECT_EQ(secret->size(), 40u);
  // An empty secret decrypts to empty text whatever the key.
  auto back = Decrypt("", "any key at all");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "");
}

TEST(SecretString, SamePasswordEncryptsDifferentlyEachTime) {
  auto a = Encrypt("password", "k");
  auto b = Encrypt("password", "k");
  ASSERT_TRUE(a && b);
  // A fresh nonce is used on each call, so equal inputs give different text.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(Decrypt(*a, "k").value_or("?"), "password");
  EXPECT_EQ(Decrypt(*b, "k").value_or("?"), "password");
}

// Layout: base64(nonce[12] | AES-256-GCM ciphertext | tag[16]), key SHA-256 of the key text,
// no additional data.
TEST(SecretString, LayoutIsNonceCiphertextTag) {
  // A fixed 12-byte nonce is used so the secret can be built by hand and the expected layout
  // pinned down.
  const std::string nonce = "0123456789ab";
  const std::string plaintext = "hunter2";
  CryptKey key = CreateHash("the key");
  // Room for the ciphertext, followed by the 16-byte tag.
  std::string sealed(plaintext.size() + 16, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), u8(nonce)), 1);
  ASSERT_EQ(EVP_EncryptUpdate(ctx, out, &n, u8(plaintext), plaintext.size()), 1);
  // GCM's final step adds no bytes, but the tag can only be read after it.
  ASSERT_EQ(EVP_EncryptFinal_ex(ctx, out + n, &n), 1);
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out + plaintext.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  std::string raw = nonce + sealed;
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte; the resize to its return
  // value drops that byte.
  std::string text(4 * ((raw.size() + 2) / 3) + 1, '\0');
  text.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), u8(raw), raw.size()));

  auto back = Decrypt(text, "the key");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, plaintext);
}

TEST(SecretString, RejectsWrongKeyAlteredAndMalformedText) {
  auto secret = Encrypt("password", "this machine");
  ASSERT_TRUE(secret);
  std::string altered = *secret;
  // Changes one base64 character in the middle, and always to a different letter.
  altered[20] = altered[20] == 'A' ? 'B' : 'A';
  std::string short_text = secret->substr(0, 36);  // 27 bytes: nonce and less than a tag

  struct Case {
    std::string text;
    std::string key;
    std::string error;
  };
  // "AAAA" decodes to 3 bytes, fewer than a nonce, and so gets the too-short error, while the
  // 27-byte text reaches the authentication step. The base64 errors give the zero-based offset of
  // the bad input: the space at 3, the incomplete group starting at 4, the newline at 4, the
  // missing padding at 6, and the '=' inside the data at 2.
  const Case cases[] = {
      {*secret, "another machine", "message authentication failed"},
      {altered, "this machine", "message authentication failed"},
      {short_text, "this machine", "message authentication failed"},
      {"AAAA", "this machine", "crypt: encrypted text too short"},
      {"not base64!", "this machine", "illegal base64 data at input byte 3"},
      {"QUJDREV", "this machine", "illegal base64 data at input byte 4"},
      {"QUJD\nREVG", "this machine", "illegal base64 data at input byte 4"},
      {"QUJDRA=", "this machine", "illegal base64 data at input byte 6"},
      {"QU=DREVG", "this machine", "illegal base64 data at input byte 2"},
  };
  for (const Case& c : cases) {
    auto result = Decrypt(c.text, c.key);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().message, c.error) << c.text;
  }
}

// The sizes sit around the 16-byte AES block and the chunk size. Each file adds a fixed overhead
// of 56 bytes, which is 24 for the header plus 32 for the tag.
TEST(EncryptedFile, RoundTripsAcrossChunkBoundaries) {
  const std::size_t sizes[] = {
      0, 1, 15, 16, 17, kCryptChunkSize - 1, kCryptChunkSize, kCryptChunkSize + 1, 3'000'000};
  for (std::size_t size : sizes) {
    std::string plaintext = randomBytes(size, static_cast<unsigned>(size));
    std::string file = encryptData(plaintext, "pass");
    EXPECT_EQ(file.size(), size + kCryptFileOverhead) << size;
    std::string back;
    Status st = decryptData(file, "pass", &back);
    ASSERT_TRUE(st) << size << ": " << st.error().message;
    // Comparing with == inside EXPECT_TRUE avoids printing megabytes when the test fails.
    EXPECT_TRUE(back == plaintext) << size;
  }
}

TEST(EncryptedFile, WritesHeaderWholeChunksAndTag) {
  // Reads come in pieces of 7777 bytes, yet the writes are whole chunks, so EncryptData keeps
  // reading until each chunk is full.
  MemoryReader in(randomBytes(3'000'000), 7777);  // short reads still give whole chunks
  MemoryWriter out;
  ASSERT_TRUE(EncryptData(in, out, "pass"));
  // 24 is the magic plus the IV, and 3,000,000 = 2 * 1,048,576 + 902,848, followed by the 32-byte
  // tag.
  EXPECT_EQ(out.writes_, (std::vector<std::size_t>{24, 1'048'576, 1'048'576, 902'848, 32}));
  EXPECT_EQ(out.data_.size(), 3'000'056u);
}

TEST(EncryptedFile, EmptyInputGivesHeaderAndTagOnly) {
  std::string file = encryptData("", "");
  ASSERT_EQ(file.size(), 56u);
  EXPECT_EQ(file.substr(0, 8), std::string("\0ICrypt1", 8));
  // The "untouched" preset proves that the helper replaced it with the empty output.
  std::string back = "untouched";
  ASSERT_TRUE(decryptData(file, "", &back));
  EXPECT_EQ(back, "");
}

// The IV inside the file and the reference construction must give the very same bytes.
TEST(EncryptedFile, MatchesTheReferenceConstruction) {
  // The two-chunk size checks that encrypting chunk by chunk gives the same bytes as one
  // continuous CFB pass over the whole input.
  for (std::size_t size : {std::size_t{0}, std::size_t{100}, 2 * kCryptChunkSize + 12345}) {
    std::string plaintext = randomBytes(size);
    std::string file = encryptData(plaintext, "pässword");
    ASSERT_GE(file.size(), 24u);
    // The IV is taken from the produced file, since it is random, so the reference can use the
    // same one.
    EXPECT_TRUE(file == referenceFile(plaintext, "pässword", file.substr(8, 16))) << size;
  }
}

TEST(EncryptedFile, DecryptsTheReferenceConstruction) {
  std::string plaintext = randomBytes(2 * kCryptChunkSize + 12345, 9);
  // A 16-byte text serves as the IV.
  std::string file = referenceFile(plaintext, "pw", "IV-sixteen-bytes");
  std::string back;
  Status st = decryptData(file, "pw", &back);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_TRUE(back == plaintext);
}

TEST(EncryptedFile, TwoEncryptionsUseDifferentVectors) {
  // Bytes 8 to 23 hold the IV, which must be random on each run.
  EXPECT_NE(encryptData("same", "k").substr(8, 16), encryptData("same", "k").substr(8, 16));
}

TEST(EncryptedFile, RejectsDamagedOrForeignInput) {
  const std::string plaintext = randomBytes(kCryptChunkSize + 500, 3);
  const std::string good = encryptData(plaintext, "right");
  // Flips the lowest bit of one byte at the given offset.
  auto flipped = [&](std::size_t at) {
    std::string f = good;
    f[at] ^= 0x01;
    return f;
  };
  std::string bad_first = good;
  bad_first[0] = 'x';
  std::string bad_magic = good;
  bad_magic[7] = '2';

  struct Case {
    const char* what;
    std::string file;
    std::string password;
    std::string error;
    bool writes_nothing;
  };
  // writes_nothing marks the failures found before any plaintext is produced; failures found only
  // at the final tag check leave the output unchecked. With exactly 24 bytes the error is EOF,
  // while 25 to 55 bytes, fewer than the 56 that header and tag need, are reported as an invalid
  // file.
  const Case cases[] = {
      {"wrong password", good, "wrong", "crypt: invalid file", false},
      {"first byte", bad_first, "right", "crypt: invalid file", true},
      {"magic", bad_magic, "right", "crypt: invalid file", true},
      {"short header", good.substr(0, 23), "right", "crypt: invalid file", true},
      {"empty input", "", "right", "EOF", true},
      {"header only", good.substr(0, 24), "right", "EOF", true},
      {"header and 1 byte", good.substr(0, 25), "right", "crypt: invalid file", true},
      {"header and 31 bytes", good.substr(0, 55), "right", "crypt: invalid file", true},
      {"IV byte", flipped(8), "right", "crypt: invalid file", false},
      {"first data byte", flipped(24), "right", "crypt: invalid file", false},
      {"byte in second chunk", flipped(24 + kCryptChunkSize + 3), "right", "crypt: invalid file",
       false},
      {"tag byte", flipped(good.size() - 1), "right", "crypt: invalid file", false},
      {"truncated tag", good.substr(0, good.size() - 1), "right", "crypt: invalid file", false},
      {"truncated data", good.substr(0, good.size() - 40), "right", "crypt: invalid file", false},
  };
  for (const Case& c : cases) {
    std::string written;
    Status st = decryptData(c.file, c.password, &written);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().message, c.error) << c.what;
    if (c.writes_nothing) {
      EXPECT_EQ(written, "") << c.what;
    }
  }
}

TEST(EncryptedFile, InputEndingBeforeTheStatedSizeEndsAtTheTagRead) {
  std::string file = encryptData("some text", "k");
  // The stated size is 100 bytes more than the input holds, so the reader runs dry while the tag
  // is read and the error is EOF instead of an invalid file.
  Status st = decryptData(file, "k", nullptr, file.size() + 100);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "EOF");
}

TEST(EncryptedFile, PassesOnReadAndWriteErrors) {
  FailingReader failing;
  MemoryWriter sink;
  Status st = EncryptData(failing, sink, "k");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "read in.bin: I/O error");

  // The stated size of 1000 does not matter here, because the very first read fails.
  st = DecryptData(failing, 1000, sink, "k");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "read in.bin: I/O error");

  // A 100-byte input fits in one chunk, so encryption makes exactly three writes: the header at 0,
  // the data at 1 and the tag at 2.
  const std::string file = encryptData(randomBytes(100), "k");
  struct Case {
    bool decrypt;
    std::size_t fail_at;
    std::size_t short_at;
    std::string error;
  };
  // Decrypting 100 bytes gives a single write, so only index 0 is tested for it.
  const Case cases[] = {
      {false, 0, SIZE_MAX, "write out.bin: no space left on device"},  // header
      {false, 1, SIZE_MAX, "write out.bin: no space left on device"},  // data
      {false, 2, SIZE_MAX, "write out.bin: no space left on device"},  // tag
      {false, SIZE_MAX, 0, "incomplete write"},
      {false, SIZE_MAX, 1, "incomplete write"},
      {false, SIZE_MAX, 2, "incomplete write"},
      {true, 0, SIZE_MAX, "write out.bin: no space left on device"},
      {true, SIZE_MAX, 0, "incomplete write"},
  };
  for (const Case& c : cases) {
    MemoryReader in(c.decrypt ? file : randomBytes(100));
    MemoryWriter out;
    out.fail_at_ = c.fail_at;
    out.short_at_ = c.short_at;
    st = c.decrypt ? DecryptData(in, file.size(), out, "k") : EncryptData(in, out, "k");
    ASSERT_FALSE(st) << c.decrypt << c.fail_at << c.short_at;
    EXPECT_EQ(st.error().message, c.error);
  }
}

}  // namespace
}  // namespace qmx
