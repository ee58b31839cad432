#include "ssh/keys.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "file_text.h"
#include "core/paths.h"

extern char** environ;

namespace qmx {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and standard error together
};

// Runs a program found on PATH, without a shell and without a terminal to prompt on.
CommandResult RunCommand(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A new session has no controlling terminal, so a passphrase prompt fails instead of waiting.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(pipe_fds[1]);
  CommandResult result;
  if (rc != 0) {
    close(pipe_fds[0]);
    return result;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) result.output.append(buf, size_t(n));
  close(pipe_fds[0]);
  int status;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::vector<std::string> Fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

std::string Base64Decode(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  if (n < 0) return {};
  size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(size_t(n) - pad);
  return out;
}

// "type base64" of a key as libssh sees it, for comparing with lines from other tools.
std::string PublicLineOf(const SSHKey& key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key.get(), &b64) != SSH_OK) return {};
  std::string line = std::string(ssh_key_type_to_char(ssh_key_type(key.get()))) + " " + b64;
  ssh_string_free_char(b64);
  return line;
}

std::string FirstTwoFields(const std::string& line) {
  auto f = Fields(line);
  return f.size() >= 2 ? f[0] + " " + f[1] : line;
}

// Stored passwords in these tests are "enc:" followed by the clear text; anything else fails to
// decrypt, like a secret encrypted on another machine.
Result<std::string> FakeDecrypt(std::string_view stored) {
  if (!stored.starts_with("enc:")) return Fail("cipher: message authentication failed");
  return std::string(stored.substr(4));
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qmx-keys-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
};

// One RSA key for the whole suite: generating is the slow part, and every test only reads it.
class KeyMaterial : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto key = GenerateRSAPrivateKey(2048);
    ASSERT_TRUE(key.has_value()) << key.error().message;
    key_ = new RSAPrivateKey(std::move(*key));
    auto line = ExportRSAPublicKeyToSSH(*key_);
    ASSERT_TRUE(line.has_value()) << line.error().message;
    public_line_ = *line;
  }
  static void TearDownTestSuite() {
    delete key_;
    key_ = nullptr;
  }

  static RSAPrivateKey* key_;
  static std::string public_line_;
  TempDir dir_;
};

RSAPrivateKey* KeyMaterial::key_ = nullptr;
std::string KeyMaterial::public_line_;

TEST_F(KeyMaterial, PublicLineIsSshRsaWireFormWithExponent65537) {
  EXPECT_FALSE(public_line_.ends_with("\n"));
  auto fields = Fields(public_line_);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0], "ssh-rsa");
  EXPECT_EQ(public_line_, fields[0] + " " + fields[1]);  // single space, nothing else

  std::string wire = Base64Decode(fields[1]);
  // string "ssh-rsa", mpint 65537, mpint modulus (2048 bits, top bit set, so 257 bytes).
  std::string prefix("\0\0\0\7ssh-rsa\0\0\0\3\x01\x00\x01\0\0\x01\x01\0", 23);
  ASSERT_EQ(wire.size(), 23u + 256u);
  EXPECT_EQ(wire.substr(0, 23), prefix);
  EXPECT_NE(static_cast<unsigned char>(wire[23]) & 0x80, 0);
}

TEST_F(KeyMaterial, PlainPemIsPkcs1AndOpenSshDerivesTheSamePublicLine) {
  auto pem = ExportRSAKeyToPEM(*key_, "");
  ASSERT_TRUE(pem.has_value()) << pem.error().message;
  EXPECT_THAT(*pem, StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_THAT(*pem, HasSubstr("-----END RSA PRIVATE KEY-----"));
  EXPECT_THAT(*pem, ::testing::Not(HasSubstr("ENCRYPTED")));

  fs::path file = dir_.path() / "plain-key.txt";
  ASSERT_TRUE(WritePrivateKeyFile(file.string(), *pem).has_value());
  auto derived = RunCommand({"ssh-keygen", "-y", "-f", file.string()});
  ASSERT_EQ(derived.status, 0) << derived.output;
  EXPECT_EQ(FirstTwoFields(derived.output), public_line_);
}

TEST_F(KeyMaterial, PasswordGivesTraditionalAes256CbcPemThatOnlyThatPasswordOpens) {
  auto pem = ExportRSAKeyToPEM(*key_, "s3cret pass");
  ASSERT_TRUE(pem.has_value()) << pem.error().message;
  EXPECT_THAT(*pem, StartsWith("-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
                               "DEK-Info: AES-256-CBC,"));
  std::string iv = pem->substr(pem->find("AES-256-CBC,") + 12, 33);
  EXPECT_TRUE(iv.ends_with("\n")) << iv;
  EXPECT_EQ(iv.find_first_not_of("0123456789ABCDEF"), 32u) << "16-byte IV in hex: " << iv;

  auto again = ExportRSAKeyToPEM(*key_, "s3cret pass");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*pem, *again) << "every export draws a fresh IV";

  fs::path file = dir_.path() / "enc-key.txt";
  ASSERT_TRUE(WritePrivateKeyFile(file.string(), *pem).has_value());
  auto right = RunCommand({"ssh-keygen", "-y", "-P", "s3cret pass", "-f", file.string()});
  ASSERT_EQ(right.status, 0) << right.output;
  EXPECT_EQ(FirstTwoFields(right.output), public_line_);
  auto wrong = RunCommand({"ssh-keygen", "-y", "-P", "other", "-f", file.string()});
  EXPECT_NE(wrong.status, 0) << wrong.output;
  auto decoded = RunCommand(
      {"openssl", "rsa", "-in", file.string(), "-passin", "pass:s3cret pass", "-check", "-noout"});
  EXPECT_EQ(decoded.status, 0) << decoded.output;
}

TEST(KeyGeneration, SizeTheLibraryRefusesIsAnError) {
  auto key = GenerateRSAPrivateKey(256);
  ASSERT_FALSE(key.has_value());
  EXPECT_THAT(key.error().message, StartsWith("rsa key generation failed: "));
}

TEST(KeyGeneration, SmallestOfferedSizeRoundTripsThroughOpenSsh) {
  auto key = GenerateRSAPrivateKey(1024);
  ASSERT_TRUE(key.has_value()) << key.error().message;
  auto line = ExportRSAPublicKeyToSSH(*key);
  auto pem = ExportRSAKeyToPEM(*key, "");
  ASSERT_TRUE(line && pem);
  TempDir dir;
  fs::path file = dir.path() / "k.txt";
  ASSERT_TRUE(WritePrivateKeyFile(file.string(), *pem).has_value());
  auto derived = RunCommand({"ssh-keygen", "-y", "-f", file.string()});
  ASSERT_EQ(derived.status, 0) << derived.output;
  EXPECT_EQ(FirstTwoFields(derived.output), *line);
}

TEST(KeyAlgorithm, OnlyTheThreeExactNamesAreSizes) {
  struct Case {
    const char* algorithm;
    std::optional<int> bits;
  } cases[] = {
      {"rsa-1024", 1024}, {"rsa-2048", 2048}, {"rsa-4096", 4096}, {"RSA-2048", std::nullopt},
      {"rsa-512", {}},    {"rsa-2048 ", {}},  {"ed25519", {}},    {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(RSAKeySizeForAlgorithm(c.algorithm), c.bits) << c.algorithm;
}

std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int hour, int min,
                                                int sec, int millis) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) +
         std::chrono::milliseconds(millis);
}

TEST(KeyFileNames, OneLocalStampWithMillisecondsNamesBothFiles) {
  struct Case {
    std::chrono::system_clock::time_point when;
    const char* algorithm;
    const char* private_name;
    const char* public_name;
  } cases[] = {
      {LocalTime(2024, 12, 31, 23, 59, 59, 123), "rsa-2048", "20241231235959.123-rsa-2048-key.txt",
       "20241231235959.123-rsa-2048-pub.txt"},
      {LocalTime(2025, 1, 2, 3, 4, 5, 7), "rsa-1024", "20250102030405.007-rsa-1024-key.txt",
       "20250102030405.007-rsa-1024-pub.txt"},
      {LocalTime(2025, 6, 15, 14, 0, 0, 999), "rsa-4096", "20250615140000.999-rsa-4096-key.txt",
       "20250615140000.999-rsa-4096-pub.txt"},
  };
  for (const auto& c : cases) {
    auto names = MakeKeyFileNames(c.when, c.algorithm);
    EXPECT_EQ(names.private_key, c.private_name);
    EXPECT_EQ(names.public_key, c.public_name);
  }
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(KeyFiles, PrivateFileIsOwnerOnlyEvenWhenReplacingAWiderFile) {
  TempDir dir;
  fs::path priv = dir.path() / "20241231235959.123-rsa-2048-key.txt";
  fs::path pub = dir.path() / "20241231235959.123-rsa-2048-pub.txt";
  WriteFile(priv, "old");
  chmod(priv.c_str(), 0666);
  mode_t old_mask = umask(0);
  auto wrote_priv = WritePrivateKeyFile(priv.string(), "PRIVATE");
  auto wrote_pub = WritePublicKeyFile(pub.string(), "ssh-rsa AAAA");
  umask(old_mask);
  ASSERT_TRUE(wrote_priv.has_value()) << wrote_priv.error().message;
  ASSERT_TRUE(wrote_pub.has_value()) << wrote_pub.error().message;

  EXPECT_EQ(ModeOf(priv), 0600);
  EXPECT_EQ(ModeOf(pub), 0644);
  EXPECT_EQ(ReadFileText(priv), "PRIVATE");
  EXPECT_EQ(ReadFileText(pub), "ssh-rsa AAAA");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names.size(), 2u) << "no temporary file is left behind";
}

TEST(KeyFiles, MissingFolderIsAnErrorNamingTheFile) {
  TempDir dir;
  std::string path = (dir.path() / "absent" / "k-key.txt").string();
  auto wrote = WritePrivateKeyFile(path, "PRIVATE");
  ASSERT_FALSE(wrote.has_value());
  EXPECT_THAT(wrote.error().message, HasSubstr(path));
  EXPECT_THAT(wrote.error().message, HasSubstr("No such file or directory"));
}

// Key files made by OpenSSH's own tool in the formats it writes.
struct ForeignKey {
  const char* label;
  std::vector<std::string> keygen_args;  // -f and the passphrase are added
  const char* passphrase;
};

class LoadPrivateKeyTest : public KeyMaterial {
 protected:
  // Writes a key with ssh-keygen; returns the private file and fills its public line.
  fs::path MakeForeign(const ForeignKey& k, std::string* public_line) {
    fs::path file = dir_.path() / (std::string(k.label) + "-key");
    std::vector<std::string> argv = {"ssh-keygen", "-q"};
    argv.insert(argv.end(), k.keygen_args.begin(), k.keygen_args.end());
    argv.insert(argv.end(), {"-N", k.passphrase, "-C", "", "-f", file.string()});
    auto made = RunCommand(argv);
    EXPECT_EQ(made.status, 0) << made.output;
    *public_line = FirstTwoFields(ReadFileText(file.string() + ".pub"));
    return file;
  }
};

TEST_F(LoadPrivateKeyTest, OwnPemPlainAndEncryptedLoadWithTheRightStoredPassword) {
  auto plain = ExportRSAKeyToPEM(*key_, "");
  auto encrypted = ExportRSAKeyToPEM(*key_, "pa55word");
  ASSERT_TRUE(plain && encrypted);
  fs::path plain_file = dir_.path() / "plain-key.txt";
  fs::path enc_file = dir_.path() / "enc-key.txt";
  ASSERT_TRUE(WritePrivateKeyFile(plain_file.string(), *plain).has_value());
  ASSERT_TRUE(WritePrivateKeyFile(enc_file.string(), *encrypted).has_value());

  struct Case {
    fs::path file;
    const char* stored;
    std::string error;  // empty: loads
  } cases[] = {
      {plain_file, "", ""},
      {enc_file, "enc:pa55word", ""},
      // A password stored for a key that has none is not in the way.
      {plain_file, "enc:pa55word", ""},
      {enc_file, "",
       "unable to read private key. Error: "
       "the private key is encrypted and no passphrase was given"},
      {enc_file, "enc:wrong", "unable to read private key. Error: "},
      {enc_file, "not-decryptable", "invalid private key password"},
      {dir_.path() / "absent.txt", "", "unable to open private key file. Error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string() + " / " + c.stored);
    auto key = LoadPrivateKey(c.file.string(), c.stored, FakeDecrypt);
    if (c.error.empty()) {
      ASSERT_TRUE(key.has_value()) << key.error().message;
      EXPECT_TRUE(ssh_key_is_private(key->get()));
      EXPECT_EQ(PublicLineOf(*key), public_line_);
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_THAT(key.error().message, StartsWith(c.error));
      EXPECT_GT(key.error().message.size(), c.error.size() - 1) << "carries the cause";
    }
  }
}

TEST_F(LoadPrivateKeyTest, WrongPassphraseAndMissingFileCarryTheirCause) {
  auto encrypted = ExportRSAKeyToPEM(*key_, "pa55word");
  ASSERT_TRUE(encrypted.has_value());
  fs::path file = dir_.path() / "enc-key.txt";
  ASSERT_TRUE(WritePrivateKeyFile(file.string(), *encrypted).has_value());

  auto wrong = LoadPrivateKey(file.string(), "enc:wrong", FakeDecrypt);
  ASSERT_FALSE(wrong.has_value());
  // A wrong key usually fails the padding check; about once in 256 tries the padding looks
  // right and the garbage it gives fails to parse instead. Either way the cause is named.
  EXPECT_THAT(wrong.error().message,
              AllOf(StartsWith("unable to read private key. Error: "),
                    AnyOf(HasSubstr("bad decrypt"), HasSubstr("DECODER routines"))));

  auto missing = LoadPrivateKey((dir_.path() / "absent.txt").string(), "", FakeDecrypt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message, HasSubstr("No such file or directory"));
}

TEST_F(LoadPrivateKeyTest, TextThatIsNoKeyIsAReadError) {
  const std::string contents[] = {
      "garbage\n", "", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
      public_line_};
  for (const std::string& content : contents) {
    fs::path file = dir_.path() / "bad-key.txt";
    WriteFile(file, content);
    auto key = LoadPrivateKey(file.string(), "", FakeDecrypt);
    ASSERT_FALSE(key.has_value()) << content;
    EXPECT_THAT(key.error().message, StartsWith("unable to read private key. Error: ")) << content;
  }
}

TEST_F(LoadPrivateKeyTest, EveryFormatOpenSshWritesLoads) {
  const ForeignKey keys[] = {
      {"ed25519-openssh", {"-t", "ed25519"}, ""},
      {"ed25519-openssh-enc", {"-t", "ed25519"}, "foreign pw"},
      {"rsa-openssh", {"-t", "rsa", "-b", "1024"}, ""},
      {"rsa-pkcs1", {"-t", "rsa", "-b", "1024", "-m", "PEM"}, ""},
      {"rsa-pkcs1-enc", {"-t", "rsa", "-b", "1024", "-m", "PEM"}, "foreign pw"},
      {"rsa-pkcs8", {"-t", "rsa", "-b", "1024", "-m", "PKCS8"}, ""},
      {"rsa-pkcs8-enc", {"-t", "rsa", "-b", "1024", "-m", "PKCS8"}, "foreign pw"},
      {"ecdsa-sec1", {"-t", "ecdsa", "-b", "256", "-m", "PEM"}, ""},
      {"ecdsa-openssh-enc", {"-t", "ecdsa", "-b", "384"}, "foreign pw"},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.label);
    std::string expected_line;
    fs::path file = MakeForeign(k, &expected_line);
    std::string stored = *k.passphrase ? std::string("enc:") + k.passphrase : "";
    auto key = LoadPrivateKey(file.string(), stored, FakeDecrypt);
    ASSERT_TRUE(key.has_value()) << key.error().message;
    EXPECT_EQ(PublicLineOf(*key), expected_line);
    if (*k.passphrase) {
      auto without = LoadPrivateKey(file.string(), "", FakeDecrypt);
      ASSERT_FALSE(without.has_value());
      EXPECT_EQ(without.error().message,
                "unable to read private key. Error: "
                "the private key is encrypted and no passphrase was given");
      auto wrong = LoadPrivateKey(file.string(), "enc:nope", FakeDecrypt);
      ASSERT_FALSE(wrong.has_value());
      EXPECT_THAT(wrong.error().message, StartsWith("unable to read private key. Error: "));
    }
  }
}

TEST_F(LoadPrivateKeyTest, PathPlaceholderStandsForTheApplicationFolder) {
  auto pem = ExportRSAKeyToPEM(*key_, "");
  ASSERT_TRUE(pem.has_value());
  fs::create_directory(dir_.path() / "Keys");
  ASSERT_TRUE(WritePrivateKeyFile((dir_.path() / "Keys" / "k.txt").string(), *pem).has_value());
  std::string saved = ApplicationFolder();
  SetApplicationFolder(dir_.path().string());
  auto key = LoadPrivateKey("$Path/Keys/k.txt", "", FakeDecrypt);
  SetApplicationFolder(saved);
  ASSERT_TRUE(key.has_value()) << key.error().message;
  EXPECT_EQ(PublicLineOf(*key), public_line_);
}

TEST_F(LoadPrivateKeyTest, PemTextLoadsWithoutAFile) {
  auto pem = ExportRSAKeyToPEM(*key_, "pa55word");
  ASSERT_TRUE(pem.has_value());
  auto key = LoadPrivateKeyData(*pem, "enc:pa55word", FakeDecrypt);
  ASSERT_TRUE(key.has_value()) << key.error().message;
  EXPECT_EQ(PublicLineOf(*key), public_line_);
  auto refused = LoadPrivateKeyData(*pem, "garbled", FakeDecrypt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "invalid private key password");
}

class AuthorizedKeysTest : public KeyMaterial {
 protected:
  static void SetUpTestSuite() {
    KeyMaterial::SetUpTestSuite();
    rsa_blob_ = Fields(public_line_)[1];
    TempDir dir;
    std::string file = (dir.path() / "ed").string();
    auto made = RunCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", file});
    ASSERT_EQ(made.status, 0) << made.output;
    ed25519_blob_ = Fields(ReadFileText(file + ".pub"))[1];
    // A 256-bit ECDSA blob is 104 bytes, so its base64 ends in padding.
    file = (dir.path() / "ec").string();
    made = RunCommand(
        {"ssh-keygen", "-q", "-t", "ecdsa", "-b", "256", "-N", "", "-C", "", "-f", file});
    ASSERT_EQ(made.status, 0) << made.output;
    ecdsa_blob_ = Fields(ReadFileText(file + ".pub"))[1];
    ASSERT_TRUE(ecdsa_blob_.ends_with("=")) << ecdsa_blob_;
  }

  AuthorizedKeyList Load(const std::string& content) {
    fs::path file = dir_.path() / "authorized_keys.txt";
    WriteFile(file, content);
    return LoadAuthorizedKeys(file.string());
  }

  static std::string rsa_blob_;
  static std::string ed25519_blob_;
  static std::string ecdsa_blob_;
};

std::string AuthorizedKeysTest::rsa_blob_;
std::string AuthorizedKeysTest::ed25519_blob_;
std::string AuthorizedKeysTest::ecdsa_blob_;

TEST_F(AuthorizedKeysTest, LineRules) {
  const std::string rsa = "ssh-rsa " + rsa_blob_;
  const std::string ed = "ssh-ed25519 " + ed25519_blob_;
  std::string junk_blob = rsa_blob_;
  {
    std::string wire = Base64Decode(rsa_blob_) + "xyz";
    std::string b64(4 * ((wire.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                            reinterpret_cast<const unsigned char*>(wire.data()), int(wire.size()));
    junk_blob = b64.substr(0, size_t(n));
  }
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> hosts;  // hostnames read, in order
    std::string error;               // expected start of the error; empty for none
  } cases[] = {
      {"one key per line, in file order",
       "10.0.0.1:22 " + rsa + "\nsftp.example.com:2222 " + ed + "\n",
       {"10.0.0.1:22", "sftp.example.com:2222"},
       ""},
      {"last line without line feed", "h:22 " + rsa, {"h:22"}, ""},
      {"carriage return before the line feed is dropped",
       "h:22 " + rsa + "\r\nk:22 " + ed + "\r\n",
       {"h:22", "k:22"},
       ""},
      {"empty file", "", {}, ""},
      {"blank lines are skipped", "\n\r\n\nh:22 " + rsa + "\n\n", {"h:22"}, ""},
      {"a fourth field such as a comment skips the line",
       "h:22 " + rsa + " user@host\nk:22 " + ed + "\n",
       {"k:22"},
       ""},
      {"two fields skip the line", rsa + "\nk:22 " + ed + "\n", {"k:22"}, ""},
      {"two spaces in a row skip the line", "h:22  " + rsa + "\nk:22 " + ed + "\n", {"k:22"}, ""},
      {"tabs do not separate fields",
       "h:22\tssh-rsa\t" + rsa_blob_ + "\nk:22 " + ed + "\n",
       {"k:22"},
       ""},
      {"a comment of other than three fields is skipped",
       "# the known servers\n#\n# h:22 " + rsa + "\nk:22 " + ed + "\n",
       {"k:22"},
       ""},
      {"the blob decides the algorithm, not the type field",
       "h:22 ssh-rsa " + ed25519_blob_,
       {"h:22"},
       ""},
      {"a bare address is read as it stands", "10.0.0.1 " + rsa + "\n", {"10.0.0.1"}, ""},
      {"a commented-out key line fails the load",
       "k:22 " + ed + "\n#h:22 " + rsa + "\nz:22 " + ed + "\n",
       {"k:22"},
       "unable to read authorized public key {#h:22}. Error: "},
      {"a three-field comment fails the load",
       "k:22 " + ed + "\n# old servers\n",
       {"k:22"},
       "unable to read authorized public key {#}. Error: "},
      {"bad base64 fails the load",
       "k:22 " + ed + "\nh:22 ssh-rsa AAAA$$$$\n",
       {"k:22"},
       "unable to read authorized public key {h:22}. Error: "},
      {"padded base64 of any key kind",
       "e:22 ecdsa-sha2-nistp256 " + ecdsa_blob_ + "\n",
       {"e:22"},
       ""},
      {"unpadded base64 fails the load",
       "e:22 ecdsa-sha2-nistp256 " + ecdsa_blob_.substr(0, ecdsa_blob_.find('=')) + "\n",
       {},
       "unable to read authorized public key {e:22}. Error: "},
      {"a blob that is no key fails the load",
       "h:22 ssh-rsa AAAAB3NzaC1yc2EAAAAA\n",
       {},
       "unable to read authorized public key {h:22}. Error: "},
      {"bytes after the key fail the load",
       "h:22 ssh-rsa " + junk_blob + "\n",
       {},
       "unable to read authorized public key {h:22}. Error: "},
      {"an empty blob fails the load",
       "h:22 ssh-rsa \n",
       {},
       "unable to read authorized public key {h:22}. Error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = Load(c.content);
    std::vector<std::string> hosts;
    for (const auto& k : list.keys) hosts.push_back(k.hostname);
    EXPECT_EQ(hosts, c.hosts);
    if (c.error.empty()) {
      EXPECT_TRUE(list.status.has_value()) << list.status.error().message;
    } else {
      ASSERT_FALSE(list.status.has_value());
      EXPECT_THAT(list.status.error().message, StartsWith(c.error));
    }
  }
}

TEST_F(AuthorizedKeysTest, KeysCarryTheLineBlobAsTheirWireForm) {
  auto list = Load("h:22 ssh-rsa " + rsa_blob_ + "\nk:22 ssh-rsa " + ed25519_blob_ + "\n");
  ASSERT_TRUE(list.status.has_value()) << list.status.error().message;
  ASSERT_EQ(list.keys.size(), 2u);
  EXPECT_EQ(PublicLineOf(list.keys[0].key), "ssh-rsa " + rsa_blob_);
  EXPECT_EQ(PublicLineOf(list.keys[1].key), "ssh-ed25519 " + ed25519_blob_);
  EXPECT_FALSE(ssh_key_is_private(list.keys[0].key.get()));
}

TEST_F(AuthorizedKeysTest, ReadingEndsQuietlyAtALineLongerThan65536Bytes) {
  const std::string tail = " ssh-rsa " + rsa_blob_;
  // A host padded so that the line, with its line feed, has exactly `total` bytes.
  auto lineOf = [&](size_t total) { return std::string(total - 1 - tail.size(), 'h') + tail; };

  struct Case {
    const char* name;
    std::string content;
    size_t keys;
  } cases[] = {
      {"65,536 bytes with the line feed still count",
       "a:22" + tail + "\n" + lineOf(65536) + "\nb:22" + tail + "\n", 3},
      {"65,537 bytes end the reading; the lines before stay",
       "a:22" + tail + "\n" + lineOf(65537) + "\nb:22" + tail + "\n", 1},
      {"CRLF counts both bytes", "a:22" + tail + "\n" + lineOf(65536) + "\r\nb:22" + tail + "\n",
       1},
      {"an overlong line that would be skipped ends the reading too",
       "a:22" + tail + "\n" + std::string(70000, ' ') + "\nb:22" + tail + "\n", 1},
      {"a last line without line feed counts as if it had one",
       "a:22" + tail + "\n" + lineOf(65536), 2},
      {"a last line one byte longer ends the reading", "a:22" + tail + "\n" + lineOf(65537), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = Load(c.content);
    EXPECT_TRUE(list.status.has_value()) << list.status.error().message;
    EXPECT_EQ(list.keys.size(), c.keys);
  }
}

TEST_F(AuthorizedKeysTest, MissingFileAndPathPlaceholder) {
  auto missing = LoadAuthorizedKeys((dir_.path() / "absent.txt").string());
  EXPECT_TRUE(missing.keys.empty());
  ASSERT_FALSE(missing.status.has_value());
  EXPECT_THAT(missing.status.error().message,
              StartsWith("unable to open authorized public key. Error: "));
  EXPECT_THAT(missing.status.error().message, HasSubstr("No such file or directory"));

  WriteFile(dir_.path() / "authorized_keys.txt", "h:22 ssh-rsa " + rsa_blob_ + "\n");
  std::string saved = ApplicationFolder();
  SetApplicationFolder(dir_.path().string());
  auto list = LoadAuthorizedKeys("$Path/authorized_keys.txt");
  SetApplicationFolder(saved);
  EXPECT_TRUE(list.status.has_value());
  EXPECT_EQ(list.keys.size(), 1u);
}

}  // namespace
}  // namespace qmx
