#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/crypt.h"
#include "core/machine_key.h"
#include "file_text.h"
#include "integration/run_qmx.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;
using testing::AppFolder;
using testing::RunResult;
using Json = nlohmann::json;

constexpr std::size_t kMiB = 1 << 20;

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

std::string escapeRegex(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& a : args) text += a + " ";
  return text;
}

// A folder of plain files for the file commands, beside an application folder.
class FileCommands : public ::testing::Test {
 protected:
  // The files of the work folder that are not the program's own.
  std::set<std::string> workFiles() const {
    std::set<std::string> names = entries(app_.dir());
    for (const char* own : {"qmx", "Logs", "Temp", "Keys"}) names.erase(own);
    return names;
  }
  // Runs a command that must fail with `out` and status 1, leaving the folder as it was.
  void expectFails(const std::vector<std::string>& args, const std::string& out) {
    const auto before = workFiles();
    auto run = app_.Run(args);
    EXPECT_EQ(run.status, 1) << joined(args) << run.err;
    EXPECT_EQ(run.out, out) << joined(args);
    EXPECT_EQ(workFiles(), before) << joined(args) << "left a file behind";
  }
  void expectOk(const std::vector<std::string>& args) {
    auto run = app_.Run(args);
    EXPECT_EQ(run.status, 0) << joined(args) << run.out << run.err;
    EXPECT_EQ(run.out, "") << joined(args) << "a successful command prints nothing";
  }

  AppFolder app_;
};

// ---------------------------------------------------------------------------------------------
// createkey

struct CreatedKey {
  fs::path private_path;
  fs::path public_path;
};

// Checks the three console lines and returns the two paths they name.
CreatedKey parseCreated(const RunResult& run, const fs::path& folder, const std::string& algorithm,
                        bool configured) {
  const std::string name = R"(\d{14}\.\d{3}-)" + algorithm;
  std::string pattern = "Key generated successfully\\.\n";
  pattern += "Private Key file: (" + escapeRegex(folder.string()) + "/" + name + "-key\\.txt)\n";
  pattern += "Public Key file : (.*/" + name + "-pub\\.txt)\n";
  if (configured) pattern += "Private Key configured successfully\\.\n";
  const std::regex lines(pattern);
  std::smatch m;
  EXPECT_TRUE(std::regex_match(run.out, m, lines)) << run.out;
  if (m.size() < 3) return {};
  CreatedKey key{m[1].str(), m[2].str()};
  std::string expected_public = key.private_path.string();
  expected_public.replace(expected_public.size() - 7, 3, "pub");
  EXPECT_EQ(key.public_path.string(), expected_public) << "both names come from one time stamp";
  return key;
}

// What OpenSSH derives from the private key file, without its line end.
RunResult publicLineBySshKeygen(const fs::path& private_key, const std::string& password) {
  std::vector<std::string> argv = {"ssh-keygen", "-y", "-f", private_key.string()};
  if (!password.empty()) argv.insert(argv.begin() + 2, {"-P", password});
  auto run = testing::RunProgram("ssh-keygen", argv, fs::current_path(), {});
  if (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
  return run;
}

TEST(CreateKeyCommand, WritesAKeyPairOpenSSHAcceptsAndLeavesTheConfigurationAlone) {
  AppFolder app;
  // A first execution: even so, a key made without -use changes nothing.
  const std::string config = "{\n  \"keys_folder\": \"$Path/Keys\"\n}\n";
  app.Write("config.json", config);
  auto run = app.Run({"createkey"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  auto key = parseCreated(run, app.dir() / "Keys", "rsa-2048", false);
  EXPECT_EQ(app.Read("config.json"), config);

  EXPECT_EQ(modeOf(key.private_path), 0600u) << "OpenSSH refuses a private key others can read";
  EXPECT_EQ(modeOf(key.public_path), 0644u);
  const std::string pem = ReadFileText(key.private_path);
  EXPECT_TRUE(pem.starts_with("-----BEGIN RSA PRIVATE KEY-----\n")) << pem;
  EXPECT_EQ(pem.find("ENCRYPTED"), std::string::npos);
  const std::string public_line = ReadFileText(key.public_path);
  EXPECT_TRUE(public_line.starts_with("ssh-rsa AAAA"));
  EXPECT_EQ(public_line.find('\n'), std::string::npos) << "one line, no line end";

  auto derived = publicLineBySshKeygen(key.private_path, "");
  EXPECT_EQ(derived.status, 0) << derived.err;
  EXPECT_EQ(derived.out, public_line);
}

TEST(CreateKeyCommand, UseConfiguresTheKeyWithItsPasswordEncrypted) {
  AppFolder app;
  auto run = app.Run({"createkey", "-a", "rsa-1024", "-p", "pass phrase", "-use"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  auto key = parseCreated(run, app.dir() / "Keys", "rsa-1024", true);

  auto saved = Json::parse(app.Read("config.json"));
  EXPECT_EQ(saved["private_key"], "$Path/Keys/" + key.private_path.filename().string())
      << "the program's folder is written back as $Path";
  const std::string stored = saved["private_key_password"];
  EXPECT_NE(stored, "pass phrase");
  EXPECT_EQ(Decrypt(stored, MachineKey()).value(), "pass phrase");
  EXPECT_FALSE(saved.contains("first_execution"));
  EXPECT_EQ(modeOf(app.dir() / "config.json"), 0600u);

  EXPECT_NE(ReadFileText(key.private_path).find("Proc-Type: 4,ENCRYPTED"), std::string::npos);
  auto derived = publicLineBySshKeygen(key.private_path, "pass phrase");
  EXPECT_EQ(derived.status, 0) << derived.err;
  EXPECT_EQ(derived.out, ReadFileText(key.public_path));
  auto wrong = publicLineBySshKeygen(key.private_path, "other");
  EXPECT_NE(wrong.status, 0) << "the password protects the key";
}

TEST(CreateKeyCommand, UseWithAnotherFolderStoresItsPathAndNoPassword) {
  AppFolder app;
  AppFolder other;  // a folder outside the program's folder
  app.Write("config.json", "{\"private_key_password\": \"stale\"}\n");
  auto run = app.Run({"createkey", "-d", other.dir().string(), "-use", "-a", "rsa-1024"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  auto key = parseCreated(run, other.dir(), "rsa-1024", true);
  auto saved = Json::parse(app.Read("config.json"));
  EXPECT_EQ(saved["private_key"], key.private_path.string());
  EXPECT_FALSE(saved.contains("private_key_password")) << "a key without password clears it";
}

TEST(CreateKeyCommand, TheKeysFolderSettingIsTheDefaultFolder) {
  AppFolder app;
  app.Write("MyKeys/.keep", "");
  app.Write("config.json", "{\"keys_folder\": \"$Path/MyKeys\"}\n");
  auto run = app.Run({"createkey", "-a", "rsa-1024"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  parseCreated(run, app.dir() / "MyKeys", "rsa-1024", false);
  EXPECT_EQ(entries(app.dir() / "MyKeys").size(), 3u);
  auto help = app.Run({"createkey", "-h"});
  EXPECT_NE(help.err.find("directory to write private key and public key file (default "
                          "\"$Path/MyKeys\")"),
            std::string::npos)
      << help.err;
}

TEST(CreateKeyCommand, Failures) {
  AppFolder app;
  app.Write("config.json", "{}\n");
  for (const char* algorithm : {"RSA-2048", "rsa-512", "", "ed25519"}) {
    auto run = app.Run({"createkey", "-a", algorithm, "-use"});
    EXPECT_EQ(run.status, 1) << algorithm;
    EXPECT_EQ(run.out, "Invalid algorithm\n") << algorithm;
  }
  const fs::path missing = app.dir() / "no-such-folder";
  auto run = app.Run({"createkey", "-d", missing.string(), "-a", "rsa-1024", "-use"});
  EXPECT_EQ(run.status, 1);
  const std::regex message("Unable to write key file\\. Error: open " +
                           escapeRegex(missing.string()) +
                           "/\\d{14}\\.\\d{3}-rsa-1024-key\\.txt: No such file or directory\n");
  EXPECT_TRUE(std::regex_match(run.out, message)) << run.out;
  EXPECT_FALSE(fs::exists(missing)) << "the folder is not created";
  EXPECT_TRUE(entries(app.dir() / "Keys").empty());
  EXPECT_EQ(app.Read("config.json"), "{}\n");

  auto bad = app.Run({"createkey", "-bits", "2048"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.err.starts_with("flag provided but not defined: -bits\nUsage of createkey:\n"))
      << bad.err;
  EXPECT_TRUE(entries(app.dir() / "Keys").empty());
}

// ---------------------------------------------------------------------------------------------
// encryptfile and decryptfile

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string data(size, '\0');
  for (auto& ch : data) ch = static_cast<char>(rng());
  return data;
}

TEST_F(FileCommands, EncryptAndDecryptRoundTrip) {
  const std::string big = randomBytes(3'000'000, 1);  // three chunks, the last one short
  for (const auto& [name, content] :
       {std::pair<std::string, std::string>{"empty", ""}, {"small", "hello\n"}, {"big", big}}) {
    app_.Write(name, content);
    expectOk({"encryptfile", "-in", name, "-out", name + ".enc", "-key", "k3y"});
    const std::string encrypted = app_.Read(name + ".enc");
    ASSERT_EQ(encrypted.size(), content.size() + 56) << name;
    EXPECT_EQ(encrypted.substr(0, 8), std::string("\0ICrypt1", 8)) << name;
    EXPECT_EQ(modeOf(app_.dir() / (name + ".enc")), 0644u) << name;

    expectOk({"decryptfile", "-in", name + ".enc", "-out", name + ".dec", "-key", "k3y"});
    EXPECT_EQ(app_.Read(name + ".dec"), content) << name;
    EXPECT_EQ(modeOf(app_.dir() / (name + ".dec")), 0600u) << name << ": plaintext of a secret";
  }
  // An empty key is a key like any other.
  expectOk({"encryptfile", "-in", "small", "-out", "nokey.enc"});
  expectOk({"decryptfile", "-in", "nokey.enc", "-out", "nokey.dec", "-key="});
  EXPECT_EQ(app_.Read("nokey.dec"), "hello\n");
  // An existing output is replaced.
  expectOk({"decryptfile", "-in", "big.enc", "-out", "small.dec", "-key", "k3y"});
  EXPECT_EQ(app_.Read("small.dec"), big);
}

TEST_F(FileCommands, EncryptResolvesPathButDecryptTakesPathsAsTyped) {
  AppFolder elsewhere;  // the working directory is not the program's folder
  app_.Write("plain.txt", "data");
  auto run =
      app_.Run({"encryptfile", "-in", "$Path/plain.txt", "-out", "$Path/plain.enc", "-key", "k"},
               elsewhere.dir());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(app_.Read("plain.enc").size(), 4u + 56);

  run = app_.Run({"decryptfile", "-in", "$Path/plain.enc", "-out", "out", "-key", "k"},
                 elsewhere.dir());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "open $Path/plain.enc: no such file or directory\n");
  run = app_.Run(
      {"decryptfile", "-in", (app_.dir() / "plain.enc").string(), "-out", "out", "-key", "k"},
      elsewhere.dir());
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(ReadFileText(elsewhere.dir() / "out"), "data");
}

TEST_F(FileCommands, DecryptFailuresLeaveNoPlaintext) {
  const std::string content = randomBytes(2 * kMiB + 10, 2);
  app_.Write("plain", content);
  expectOk({"encryptfile", "-in", "plain", "-out", "good.enc", "-key", "right"});
  std::string good = app_.Read("good.enc");

  std::string damaged_tail = good;
  damaged_tail[good.size() - 40] ^= 1;  // in the last chunk of ciphertext
  std::string damaged_first = good;
  damaged_first[30] ^= 0x80;  // in the first chunk, long before the tag is read
  std::string bad_header = good;
  bad_header[3] = 'x';
  app_.Write("tail.enc", damaged_tail);
  app_.Write("first.enc", damaged_first);
  app_.Write("header.enc", bad_header);
  app_.Write("short.enc", good.substr(0, 24 + 31));
  app_.Write("cut.enc", good.substr(0, 24));
  app_.Write("tiny.enc", "ICrypt");
  app_.Write("kept.txt", "an older file");

  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-in", "good.enc", "-key", "wrong"}, "crypt: invalid file\n"},
      {{"-in", "good.enc"}, "crypt: invalid file\n"},
      {{"-in", "tail.enc", "-key", "right"}, "crypt: invalid file\n"},
      {{"-in", "first.enc", "-key", "right"}, "crypt: invalid file\n"},
      {{"-in", "header.enc", "-key", "right"}, "crypt: invalid file\n"},
      {{"-in", "short.enc", "-key", "right"}, "crypt: invalid file\n"},
      {{"-in", "tiny.enc", "-key", "right"}, "crypt: invalid file\n"},
      {{"-in", "cut.enc", "-key", "right"}, "EOF\n"},
  };
  for (const auto& [args, out] : cases) {
    std::vector<std::string> full = {"decryptfile"};
    full.insert(full.end(), args.begin(), args.end());
    full.insert(full.end(), {"-out", "plain.out"});
    expectFails(full, out);
    // A file already under the output name is not replaced by an unverified one.
    full.back() = "kept.txt";
    expectFails(full, out);
    EXPECT_EQ(app_.Read("kept.txt"), "an older file") << joined(full);
  }
}

TEST_F(FileCommands, MissingOptionsAndFiles) {
  app_.Write("in.txt", "x");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"encryptfile"}, "Input file not provided\n"},
      {{"encryptfile", "-out", "o", "-key", "k"}, "Input file not provided\n"},
      {{"encryptfile", "-in", "in.txt"}, "Output file not provided\n"},
      {{"encryptfile", "-in", "nope", "-out", "o"}, "open nope: no such file or directory\n"},
      {{"encryptfile", "-in", "in.txt", "-out", "no/such/o"},
       "open no/such/o: no such file or directory\n"},
      {{"encryptfile", "-in", "Logs", "-out", "o"}, "open Logs: is a directory\n"},
      {{"encryptfile", "-in", "in.txt", "-out", "Temp"}, "open Temp: is a directory\n"},
      {{"decryptfile", "-out", "o"}, "Input file not provided\n"},
      {{"decryptfile", "-in", "in.txt"}, "Output file not provided\n"},
      {{"decryptfile", "-in", "nope", "-out", "o"}, "open nope: no such file or directory\n"},
      {{"decryptfile", "-in", "in.txt", "-out", "no/o"}, "open no/o: no such file or directory\n"},
      {{"convert", "-out", "o"}, "Input file not provided\n"},
      {{"convert", "-in", "in.txt"}, "Output file not provided\n"},
      {{"convert", "-in", "in.txt", "-out", "o", "-format", ""}, "File format not provided\n"},
      {{"convert", "-in", "in.txt", "-out", "o", "-format", "mac"}, "File format not valid\n"},
      {{"convert", "-in", "in.txt", "-out", "o", "-format", "unix"}, "File format not valid\n"},
      {{"convert", "-in", "nope", "-out", "o"}, "open nope: no such file or directory\n"},
      {{"convert", "-in", "in.txt", "-out", "no/o"}, "open no/o: no such file or directory\n"},
  };
  for (const auto& [args, out] : cases) expectFails(args, out);

  for (const char* command : {"encryptfile", "decryptfile", "convert"}) {
    const auto before = workFiles();
    auto run = app_.Run({command, "-in", "in.txt", "-output", "o"});
    EXPECT_EQ(run.status, 2) << command;
    EXPECT_TRUE(run.err.starts_with("flag provided but not defined: -output\nUsage of " +
                                    std::string(command) + ":\n"))
        << run.err;
    EXPECT_EQ(workFiles(), before);
  }
}

TEST_F(FileCommands, RefuseAnOutputThatIsTheInput) {
  const std::string content = "line\r\nline\n";
  app_.Write("data.txt", content);
  app_.Write("sub/.keep", "");
  fs::create_symlink("data.txt", app_.dir() / "link.txt");
  fs::create_symlink("../data.txt", app_.dir() / "sub" / "up.txt");
  fs::create_hard_link(app_.dir() / "data.txt", app_.dir() / "hard.txt");
  for (const char* command : {"encryptfile", "decryptfile", "convert"}) {
    for (const char* out : {"data.txt", "./data.txt", "link.txt", "sub/up.txt", "hard.txt"}) {
      expectFails({command, "-in", "data.txt", "-out", out},
                  std::string("Input and output are the same file {") + out + "}\n");
      EXPECT_EQ(app_.Read("data.txt"), content) << command << " " << out;
    }
    // The link as input, the file itself as output.
    expectFails({command, "-in", "link.txt", "-out", "data.txt"},
                "Input and output are the same file {data.txt}\n");
  }
  auto run = app_.Run({"encryptfile", "-in", "$Path/data.txt", "-out", "$Path/link.txt"});
  EXPECT_EQ(run.out,
            "Input and output are the same file {" + (app_.dir() / "link.txt").string() + "}\n");
  EXPECT_EQ(app_.Read("data.txt"), content);
  EXPECT_TRUE(fs::is_symlink(app_.dir() / "link.txt"));
}

TEST_F(FileCommands, AnOutputLinkKeepsPointingAtItsFile) {
  app_.Write("in.txt", "a\nb\n");
  app_.Write("target.txt", "old");
  fs::create_symlink("target.txt", app_.dir() / "out-link");
  expectOk({"convert", "-in", "in.txt", "-out", "out-link"});
  EXPECT_TRUE(fs::is_symlink(app_.dir() / "out-link"));
  EXPECT_EQ(app_.Read("target.txt"), "a\r\nb\r\n");
}

// ---------------------------------------------------------------------------------------------
// convert

TEST_F(FileCommands, ConvertLineEnds) {
  const std::string mixed = "a\r\nb\rc\n";
  app_.Write("mixed", mixed);
  app_.Write("empty", "");
  app_.Write("edges", "\n\r\r\n\r\rx\r");
  const struct {
    const char* in;
    std::vector<std::string> format;
    std::string expected;
  } cases[] = {
      {"mixed", {"-format", "Linux"}, "a\nbc\n"},
      {"mixed", {"-format", "LINUX"}, "a\nbc\n"},
      {"mixed", {"-format", "windows"}, "a\r\nbc\r\n"},
      {"mixed", {"-format=WinDows"}, "a\r\nbc\r\n"},
      {"mixed", {}, "a\r\nbc\r\n"},  // windows is the default
      {"empty", {"-format", "linux"}, ""},
      {"empty", {}, ""},
      {"edges", {"-format", "linux"}, "\n\nx"},
      {"edges", {}, "\r\n\r\nx"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"convert", "-in", c.in, "-out", "result"};
    args.insert(args.end(), c.format.begin(), c.format.end());
    expectOk(args);
    EXPECT_EQ(app_.Read("result"), c.expected) << joined(args);
    EXPECT_EQ(modeOf(app_.dir() / "result"), 0644u);
  }
  EXPECT_EQ(app_.Read("mixed"), mixed);
}

// Every CR removed and every LF replaced, written plainly to compare against.
std::string expectedConversion(const std::string& in, const std::string& line_end) {
  std::string out;
  for (char ch : in) {
    if (ch == '\r') continue;
    if (ch == '\n') {
      out += line_end;
    } else {
      out += ch;
    }
  }
  return out;
}

TEST_F(FileCommands, ConvertAcrossChunkBoundaries) {
  // Text with short lines, some CR LF pairs falling across the 1 MiB chunk boundaries.
  std::mt19937 rng(7);
  std::string text;
  while (text.size() < 3 * kMiB + 100) {
    std::size_t len = rng() % 120;
    text.append(len, static_cast<char>('a' + rng() % 26));
    text += (rng() % 3 == 0) ? "\n" : (rng() % 2 ? "\r\n" : "\r");
  }
  for (std::size_t boundary : {kMiB, 2 * kMiB}) {
    text[boundary - 1] = '\r';
    text[boundary] = '\n';
  }
  text[3 * kMiB - 1] = '\r';  // a lone CR ending a chunk
  text[3 * kMiB] = 'z';
  app_.Write("text", text);
  for (const auto& [format, line_end] :
       {std::pair<std::string, std::string>{"linux", "\n"}, {"windows", "\r\n"}}) {
    expectOk({"convert", "-in", "text", "-out", format, "-format", format});
    const std::string got = app_.Read(format);
    EXPECT_EQ(got.size(), expectedConversion(text, line_end).size()) << format;
    EXPECT_TRUE(got == expectedConversion(text, line_end)) << format;
  }
  EXPECT_EQ(app_.Read("linux").substr(kMiB - 200, 200).find('\r'), std::string::npos);
  // Converting back and forth is stable once CRs are gone.
  expectOk({"convert", "-in", "windows", "-out", "again", "-format", "linux"});
  EXPECT_TRUE(app_.Read("again") == app_.Read("linux"));
}

}  // namespace
}  // namespace qmx
