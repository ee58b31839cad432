/*
 * Runs the built program in a temporary application folder and checks its exit status and output
 * for the version words, unknown words, start-up folder creation, configuration failures, encrypt
 * and fileinfo. Expected texts are either written inline or read from golden files under the
 * source tree. Each test makes its own AppFolder, so no run sees another run's files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/crypt.h"
#include "core/machine_key.h"
#include "core/version.h"
#include "integration/run_qmx.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;
using testing::AppFolder;

// Binary mode keeps line ends as stored, so the comparison with the program's output is byte for
// byte.
std::string golden(const char* name) {
  std::ifstream in(fs::path(QMX_SOURCE_DIR) / "tests" / "golden" / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Cli, VersionWordsPrintTheClientVersion) {
  AppFolder app;
  // Both spellings are accepted, and the printed version carries the platform word.
  for (const char* word : {"version", "ver"}) {
    auto run = app.Run({word});
    EXPECT_EQ(run.status, 0) << word;
    EXPECT_EQ(run.out, "qmx-1.6.2-" + PlatformWord() + "\n") << word;
  }
}

TEST(Cli, UnknownWordsPrintTheUsageTextAndFail) {
  AppFolder app;
  // Words match with case, so "Version" and "VER" are unknown. An empty word and "-h" also get the
  // usage text with status 1.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"Version"}, {"nope", "-x"}, {""}, {"VER"}, {"-h"}}) {
    auto run = app.Run(args);
    const std::string& word = args[0];
    EXPECT_EQ(run.status, 1) << word;
    EXPECT_EQ(run.out, golden("usage.txt")) << word;
  }
}

TEST(Cli, StartUpMakesTheWorkingFoldersAndWritesNoConfiguration) {
  AppFolder app;
  auto run = app.Run({"version"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  for (const char* folder : {"Temp", "Logs", "Keys"})
    EXPECT_TRUE(fs::is_directory(app.dir() / folder)) << folder;
  // Start-up creates folders but does not write config.json.
  EXPECT_FALSE(fs::exists(app.dir() / "config.json")) << "nothing is saved by start-up";
}

TEST(Cli, UsesTheExecutablesOwnFolderWhateverTheInvocation) {
  AppFolder app;
  AppFolder elsewhere;  // a working directory that is not the program's folder
  // "qmx" is found only through PATH while the working directory is elsewhere, so the Logs folder
  // must appear beside the binary and never in the working directory.
  const std::string path_env = "PATH=" + app.dir().string() + ":/usr/bin:/bin";
  auto run = testing::RunProgram("qmx", {"qmx", "version"}, elsewhere.dir(), {path_env});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(fs::is_directory(app.dir() / "Logs"));
  EXPECT_FALSE(fs::exists(elsewhere.dir() / "Logs"));

  // Through a symbolic link from another folder, too.
  fs::create_symlink(app.binary(), elsewhere.dir() / "link");
  // argv[0] is a relative link in another folder, so the program must follow the link to its real
  // folder; no Logs folder may appear next to the link.
  run = testing::RunProgram((elsewhere.dir() / "link").string(), {"./link", "version"},
                            elsewhere.dir(), {});
  ASSERT_EQ(run.status, 0);
  EXPECT_FALSE(fs::exists(elsewhere.dir() / "Logs"));
}

TEST(Cli, ConfiguredFoldersAreResolvedAgainstTheApplicationFolder) {
  AppFolder app;
  // "$Path" in a configured folder stands for the application folder, and a space inside a name is
  // kept.
  app.Write("config.json", R"({"logs_folder": "$Path/var/my logs", "keys_folder": "$Path/k"})");
  ASSERT_EQ(app.Run({"version"}).status, 0);
  EXPECT_TRUE(fs::is_directory(app.dir() / "var" / "my logs"));
  EXPECT_TRUE(fs::is_directory(app.dir() / "k"));
}

TEST(Cli, StartUpFailures) {
  struct Case {
    const char* config;
    const char* make_file;  // a file to create in the application folder first
    const char* want;       // the whole output, or its start when it ends with "..."
  };
  // The failures are a file in place of a folder, a file "f" that blocks creating "f/sub", a
  // string where a number belongs, a time in an unparsed form and JSON cut off before its end.
  const Case cases[] = {
      {R"({"temporary_folder": "$Path/busy"})", "busy",
       "provided folder {$Path/busy} is not a folder\n"},
      {R"({"keys_folder": "$Path/k.txt"})", "k.txt", "provided folder {$Path/k.txt} is not a folder\n"},
      {R"({"logs_folder": "$Path/f/sub"})", "f", "unable to create folder {$Path/f/sub}. Error: ..."},
      {R"({"managers": "ten"})", nullptr, "json: cannot unmarshal string into field Config.managers..."},
      {R"({"mailboxes": {"a": {"last_connection": "31/12/2024 23:59"}}})", nullptr, "parsing time..."},
      {"{\"managers\": 1", nullptr, "..."},
  };
  for (const auto& c : cases) {
    AppFolder app;
    app.Write("config.json", c.config);
    if (c.make_file) app.Write(c.make_file, "x");
    auto run = app.Run({"version"});
    EXPECT_EQ(run.status, 1) << c.config;
    std::string want = c.want;
    // A want ending in "..." is matched as a prefix, and the output must be exactly one line.
    if (want.ends_with("...")) {
      want.resize(want.size() - 3);
      EXPECT_EQ(run.out.rfind(want, 0), 0u) << c.config << " gave " << run.out;
      EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    } else {
      EXPECT_EQ(run.out, want) << c.config;
    }
    // The version text is absent, so start-up failed before the command ran.
    EXPECT_EQ(run.out.find("qmx-1.6.2"), std::string::npos) << "the command never ran";
  }
}

TEST(Cli, AnUnreadableConfigurationIsFatal) {
  AppFolder app;
  // A folder named config.json exists but cannot be read as a file, and the message names it.
  fs::create_directory(app.dir() / "config.json");
  auto run = app.Run({"version"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("config.json"), std::string::npos) << run.out;
}

TEST(Cli, EncryptPrintsTheStoredFormOfAPassword) {
  AppFolder app;
  // "pa ss" arrives as one argument with its space; the extra argument is ignored.
  auto run = app.Run({"encrypt", "pa ss", "ignored"});
  ASSERT_EQ(run.status, 0) << run.out;
  ASSERT_TRUE(run.out.ends_with("\n"));
  const std::string text = run.out.substr(0, run.out.size() - 1);
  EXPECT_EQ(Decrypt(text, MachineKey()).value(), "pa ss");
  // The same password encrypts differently each run, so only decryption with the machine key can
  // check it.
  EXPECT_NE(app.Run({"encrypt", "pa ss"}).out, run.out) << "a fresh nonce every time";

  auto missing = app.Run({"encrypt"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, golden("usage.txt"));
}

TEST(Cli, FileInfoReportsEachFileAndStopsAtAFailure) {
  AppFolder app;
  app.Write("a.txt", "one\r\ntwo\r\n");
  // The run stops at the missing file: the third argument, a.txt again, is never reported.
  // Searching from offset 10 skips the first report at offset 0.
  auto run = app.Run({"fileinfo", "a.txt", "missing.txt", "a.txt"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out.rfind("Checking information about {a.txt}...\n", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("Checking information about {missing.txt}...\nopen missing.txt: "),
            std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Checking information about {a.txt}", 10), std::string::npos)
      << "nothing after the failure";
  auto none = app.Run({"fileinfo"});
  EXPECT_EQ(none.status, 1);
  // Without a file name the command fails with a single line.
  EXPECT_EQ(none.out, "Input file not provided\n");
}

}  // namespace
}  // namespace qmx
