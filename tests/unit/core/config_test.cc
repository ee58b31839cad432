/*
 * Tests the configuration model: saving a Config as JSON and reading it back, the parsing rules
 * and failures, edits to the mailbox map, the transfer sequence, the proxy check, and the
 * scheduling, session and folder helpers of mailboxes. Most tests build a Config or Mailbox in
 * memory, act on it and compare the result with exact text or values. parse wraps ParseConfig so
 * that a failed parse becomes a test failure with the parser's message and a null result. TzGuard
 * pins the time zone wherever dates are written or compared, and TempDir gives each file test a
 * folder of its own.
 */
#include "core/config.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/version.h"
#include "file_text.h"
#include "unit/temp_dir.h"
#include "unit/tz_guard.h"

namespace qmx {
namespace {

// On failure the parser's message is attached to the failed expectation and nullptr is returned,
// so callers can ASSERT_TRUE on the pointer; on success the Config is moved out of the result.
std::unique_ptr<Config> parse(const std::string& text) {
  auto c = ParseConfig(text);
  EXPECT_TRUE(c) << (c ? "" : c.error().message);
  return c ? std::move(*c) : nullptr;
}

TEST(Config, SavesTheExactText) {
  // Pins the zone used to parse and format last_connection, so the expected text does not depend
  // on the machine running the test.
  TzGuard tz("UTC");
  auto c = std::make_unique<Config>();
  // false is a zero value, so first_execution does not appear in the expected text.
  c->FirstExecution = false;
  c->TransferSequence = 42;
  c->LogsFolder = "$Path/Logs";
  c->Managers = 10;
  c->HTTPConfigPort = 9010;
  c->SetLanguage("en-US");
  // B is added before A, yet the expected text lists "A" first: mailboxes are written ordered by
  // name, not by insertion order.
  auto b = std::make_shared<Mailbox>();
  b->Name = "B";
  b->Address = "sftp.example.com";
  b->Port = 22;
  b->ValidateHostKey = true;
  b->LastConnection = CustomDate::Parse("31/12/2024 23:59:59").value();
  SenderFolder send;
  // The single backslash comes out doubled in the JSON, as the "local" line of the expected text
  // shows.
  send.Local = "C:\\Out";
  send.Remote = "/in";
  send.Regex = {"a<b", "x&y>z"};
  b->SendFolders.push_back(send);
  ReceiveFolder recv;
  recv.Remote = "/out";
  recv.EndLine = "windows";
  recv.RemoveAfterCopy = true;
  b->ReceiveFolders.push_back(recv);
  auto a = std::make_shared<Mailbox>();
  // A mailbox with only a name is written as an empty object, because every other field is zero.
  a->Name = "A";
  ASSERT_TRUE(c->AddMailbox(b));
  ASSERT_TRUE(c->AddMailbox(a));

  TempDir dir;
  const std::string path = dir.path() / "config.json";
  ASSERT_TRUE(c->Save(path));
  // Version is never set on c, yet the expected text holds ClientVersion(), so Save writes the
  // running client's version. Keys follow a fixed field order, not an alphabetical one, with a
  // two-space indent and a final newline.
  const std::string want = std::string("{\n") +
      "  \"version\": \"" + ClientVersion() + "\",\n"
      "  \"transfer_sequence\": 42,\n"
      "  \"logs_folder\": \"$Path/Logs\",\n"
      "  \"managers\": 10,\n"
      "  \"http_config_port\": 9010,\n"
      "  \"language\": \"en-US\",\n"
      "  \"mailboxes\": {\n"
      "    \"A\": {},\n"
      "    \"B\": {\n"
      "      \"address\": \"sftp.example.com\",\n"
      "      \"port\": 22,\n"
      "      \"validate_host_key\": true,\n"
      "      \"last_connection\": \"31/12/2024 23:59:59\",\n"
      "      \"send_folders\": [\n"
      "        {\n"
      "          \"local\": \"C:\\\\Out\",\n"
      "          \"remote\": \"/in\",\n"
      "          \"regex\": [\n"
      "            \"a\\u003cb\",\n"
      "            \"x\\u0026y\\u003ez\"\n"
      "          ]\n"
      "        }\n"
      "      ],\n"
      "      \"receive_folders\": [\n"
      "        {\n"
      "          \"remote\": \"/out\",\n"
      "          \"endline\": \"windows\",\n"
      "          \"remove_after_copy\": true\n"
      "        }\n"
      "      ]\n"
      "    }\n"
      "  }\n"
      "}\n";
  // The comparison is byte for byte, so any change in key order, spacing or escaping breaks this
  // test.
  EXPECT_EQ(ReadFileText(path), want);

  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits, leaving only the permission bits, which must be
  // read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600) << "the file holds encrypted secrets";

  // Reading the file back gives the same values, so a second save writes the same text.
  auto loaded = LoadConfig(path);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ((*loaded)->Mailboxes.at("B")->SendFolders[0].Regex[0], "a<b");
  // Saves the loaded copy over the same path, so equal text proves that load and save lose
  // nothing.
  ASSERT_TRUE((*loaded)->Save(path));
  EXPECT_EQ(ReadFileText(path), want);
}

// A default-constructed Config is all zero values, unlike the defaults LoadConfig gives for a
// missing file (Managers 10, FirstExecution true).
TEST(Config, ZeroValuesAreLeftOutAndReadBackAsZero) {
  auto c = std::make_unique<Config>();
  std::string text = c->ToJsonText();
  // Every field is left out, so only the braces and the trailing newline remain.
  EXPECT_EQ(text, "{}\n");
  auto back = parse(text);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->DisableAutoupdate);
  EXPECT_EQ(back->TransferSequence, 0);
  EXPECT_FALSE(back->IsProxyEnabled());
  // An absent last_update_check reads back as an empty date, which tests false.
  EXPECT_FALSE(back->LastUpdateCheck);
}

TEST(Config, WritesAwkwardTextTheWayReadersExpect) {
  auto c = std::make_unique<Config>();
  c->ProxyUser = std::string("tab\there \"q\" back\\slash \xE2\x80\xA8 caf\xC3\xA9 bad\xFF end\x01");
  EXPECT_EQ(c->ToJsonText(),
            "{\n  \"proxy_user\": \"tab\\there \\\"q\\\" back\\\\slash \\u2028 caf\xC3\xA9 "
            "bad\\ufffd end\\u0001\"\n}\n");
}

// Key names match in any letter case at every depth, unknown keys are skipped even when they hold
// nested values, and nothing after the closing brace of the top object is read.
TEST(Config, LoadsKeysInAnyLetterCaseAndIgnoresTheRest) {
  auto c = parse(R"({"VERSION":"x","Managers":3,"unknown":{"deep":[1,2]},"PROXY_PORT":8080,
                     "proxy_address":"p","Mailboxes":{"m":{"PORT":2222,"Send_Folders":[{"LOCAL":"l"}]}}}
                    trailing garbage that is never read {)");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Version, "x");
  EXPECT_EQ(c->Managers, 3);
  // The address is given in lower case and the port in upper case; both are needed for the proxy
  // to count as enabled.
  EXPECT_TRUE(c->IsProxyEnabled());
  ASSERT_TRUE(c->Mailboxes.contains("m"));
  // Case folding also applies to the keys inside a mailbox and inside its folder list.
  EXPECT_EQ(c->Mailboxes["m"]->Port, 2222);
  EXPECT_EQ(c->Mailboxes["m"]->SendFolders.at(0).Local, "l");
  // The Kelvin sign folds onto k, as a Unicode-aware case-insensitive match does.
  auto kelvin = parse("{\"private_\xE2\x84\xAA" "ey\": \"key.pem\"}");
  ASSERT_TRUE(kelvin);
  EXPECT_EQ(kelvin->PrivateKey, "key.pem");
}

TEST(Config, LoadFailures) {
  struct Case {
    const char* text;
    const char* why;
  };
  // The number cases sit just past the limits: 2147483648 is INT32_MAX + 1 and 9223372036854775808
  // is INT64_MAX + 1. The date cases show that a date must include seconds and must be in
  // day/month/year order.
  const Case cases[] = {
      {"", "empty file"},
      {"{\"managers\": 1", "syntax error"},
      {"{\"managers\": \"10\"}", "string where a number belongs"},
      {"{\"managers\": 2147483648}", "too large for 32 bits"},
      {"{\"managers\": 1.5}", "not an integer"},
      {"{\"transfer_sequence\": 9223372036854775808}", "too large for 64 bits"},
      {"{\"first_execution\": 1}", "number where a boolean belongs"},
      {"{\"mailboxes\": []}", "array where an object belongs"},
      {"{\"mailboxes\": {\"a\": {\"send_folders\": {}}}}", "object where a list belongs"},
      {"{\"last_update_check\": \"31/12/2024 23:59\"}", "date without seconds"},
      {"{\"mailboxes\": {\"a\": {\"last_connection\": \"2024-12-31 23:59:59\"}}}", "ISO date"},
      {"[]", "not an object"},
  };
  for (const auto& c : cases) {
    auto r = ParseConfig(c.text);
    EXPECT_FALSE(r) << c.why;
    // EXPECT_FALSE does not stop the loop, so error() is read only when the parse really failed.
    if (!r) {
      EXPECT_FALSE(r.error().message.empty()) << c.why;
    }
  }
  // The largest values that fit are taken.
  auto big = parse("{\"managers\": 2147483647, \"transfer_sequence\": 9223372036854775807}");
  ASSERT_TRUE(big);
  // Managers is not checked here; a successful parse already shows that 2147483647 fit in 32 bits.
  EXPECT_EQ(big->TransferSequence, INT64_MAX);
}

// A missing file is not an error: LoadConfig returns the startup defaults, which differ from those
// of a plain Config.
TEST(Config, MissingFileGivesTheDefaultsAndOtherOpenErrorsFail) {
  TempDir dir;
  auto missing = LoadConfig(dir.path() / "config.json");
  ASSERT_TRUE(missing);
  EXPECT_TRUE((*missing)->FirstExecution);
  EXPECT_EQ((*missing)->Managers, 10);
  EXPECT_EQ((*missing)->HTTPConfigAddress, "localhost");
  EXPECT_EQ((*missing)->Language(), "pt-BR");
  // A folder where the file should be is not a configuration.
  std::filesystem::create_directory(dir.path() / "config.json");
  // Opening a directory fails, and that failure is reported rather than treated like a missing
  // file.
  EXPECT_FALSE(LoadConfig(dir.path() / "config.json"));
}

TEST(Config, SaveFailureLeavesTheOldFile) {
  TempDir dir;
  const std::string path = dir.path() / "config.json";
  auto c = std::make_unique<Config>();
  c->Managers = 5;
  // This first save runs before any size limit is set, so it fits.
  ASSERT_TRUE(c->Save(path));
  const std::string before = ReadFileText(path);

  // A disk that fills up in the middle of the write: no file may grow past 40 bytes.
  c->ProxyUser = std::string(200, 'u');
  // A write past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process; ignoring the
  // signal makes the write fail with an error instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit;
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  // Only the soft limit is lowered, so the process can raise it back again without privileges.
  small.rlim_cur = 40;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto saved = c->Save(path);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(saved);
  // The old text survives the failed save; the directory count below also shows that no partly
  // written file is left next to it.
  EXPECT_EQ(ReadFileText(path), before);
  int entries = 0;
  // Counts every entry in the folder; only config.json itself may remain.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1) << "no temporary file is left behind";
}

TEST(Config, MailboxMapOperations) {
  Config c;
  auto a = std::make_shared<Mailbox>();
  a->Name = "A";
  ASSERT_TRUE(c.AddMailbox(a));
  auto dup = std::make_shared<Mailbox>();
  dup->Name = "A";
  // The duplicate name is rejected, and the exact wording of the message is part of the expected
  // behaviour.
  EXPECT_EQ(c.AddMailbox(dup).error().message, "mailbox already exist");

  auto other = std::make_shared<Mailbox>();
  other->Name = "Z";
  // An update under an unknown name fails without adding the new object to the map.
  EXPECT_EQ(c.UpdateMailbox("nope", other).error().message, "mailbox not found");
  EXPECT_EQ(c.Mailboxes.size(), 1u);
  EXPECT_FALSE(c.Mailboxes.contains("Z"));

  // Replacing A with an object named Z marks the old object Deleted, removes the key "A" and
  // stores the new object under its own Name, "Z".
  ASSERT_TRUE(c.UpdateMailbox("A", other));
  EXPECT_TRUE(a->Deleted());
  EXPECT_FALSE(c.Mailboxes.contains("A"));
  EXPECT_EQ(c.Mailbox("Z").value(), other);

  // Renaming by changing the stored object itself keeps it live.
  other->Name = "Y";
  ASSERT_TRUE(c.UpdateMailbox("Z", other));
  // It is the same object that was stored, so it is moved to the key "Y" without being marked
  // Deleted.
  EXPECT_FALSE(other->Deleted());
  EXPECT_EQ(c.Mailbox("Y").value(), other);

  // Mailbox lookups are case-sensitive, unlike the JSON keys accepted when loading.
  EXPECT_EQ(c.Mailbox("y").error().message, "mailbox not found") << "names match exactly";
  EXPECT_EQ(c.DeleteMailbox("nope").error().message, "mailbox not found");
  ASSERT_TRUE(c.DeleteMailbox("Y"));
  // Holders of the shared_ptr can see through Deleted() that the mailbox is no longer in the
  // configuration.
  EXPECT_TRUE(other->Deleted());
  EXPECT_TRUE(c.Mailboxes.empty());
}

// AddSequence increments TransferSequence and returns the new value: 0 becomes 1, and INT64_MAX
// wraps to 0 instead of overflowing.
TEST(Config, AddSequenceWrapsToZero) {
  Config c;
  EXPECT_EQ(c.AddSequence(), 1);
  c.TransferSequence = INT64_MAX;
  EXPECT_EQ(c.AddSequence(), 0);
}

// A proxy counts as enabled only when ProxyAddress is non-empty and ProxyPort is non-zero.
TEST(Config, ProxyNeedsAddressAndPort) {
  Config c;
  c.ProxyAddress = "proxy";
  EXPECT_FALSE(c.IsProxyEnabled());
  c.ProxyPort = 3128;
  EXPECT_TRUE(c.IsProxyEnabled());
  c.ProxyAddress.clear();
  EXPECT_FALSE(c.IsProxyEnabled());
}

TEST(Mailbox, ExecutionRules) {
  TzGuard tz("UTC");
  Mailbox m;
  // A mailbox with no LastConnection is always ready.
  EXPECT_TRUE(m.IsReadyForExecution()) << "never connected";
  m.LastConnection = CustomDate::Parse("01/01/2024 10:00:00").value();
  // With the last connection at 10:00:00 and an interval of 10, the 10:09:59 and 10:10:00 checks
  // below show that the interval is in minutes and that readiness begins strictly after last +
  // interval.
  m.ConnectionInterval = 10;
  // Turns date text into a clock time point through CustomDate, in the zone pinned above.
  auto at = [](const char* t) { return CustomDate::Parse(t).value().time(); };
  EXPECT_FALSE(m.IsReadyForExecution(at("01/01/2024 10:09:59")));
  EXPECT_FALSE(m.IsReadyForExecution(at("01/01/2024 10:10:00")));
  EXPECT_TRUE(m.IsReadyForExecution(at("01/01/2024 10:10:00") + std::chrono::milliseconds(1)));

  // To be able to run, a mailbox must be enabled and must have at least one enabled folder of
  // either kind.
  EXPECT_FALSE(m.IsAbleForExecution()) << "no folders";
  SenderFolder s;
  s.Disabled = true;
  m.SendFolders.push_back(s);
  EXPECT_FALSE(m.IsAbleForExecution()) << "only a disabled folder";
  m.ReceiveFolders.push_back(ReceiveFolder{});
  EXPECT_TRUE(m.IsAbleForExecution());
  m.Disabled = true;
  EXPECT_FALSE(m.IsAbleForExecution());
}

TEST(Mailbox, SessionsAreLimited) {
  Mailbox m;
  m.Sessions = 2;
  m.LockSession();
  m.LockSession();
  EXPECT_FALSE(m.TryLockSession());
  std::atomic<bool> got_third = false;
  // The third LockSession must block while both sessions are held and return only after a release.
  std::jthread waiter([&] {
    m.LockSession();
    got_third = true;
  });
  EXPECT_FALSE(got_third);
  auto released = std::chrono::steady_clock::now();
  m.ReleaseSession();
  waiter.join();
  EXPECT_TRUE(got_third);
  // The blocked waiter must be woken within 1.5 seconds of the release.
  EXPECT_LT(std::chrono::steady_clock::now() - released, std::chrono::milliseconds(1500));
  // One session was released and the waiter took it, so two are in use again.
  EXPECT_EQ(m.SessionsInUse(), 2);

  Mailbox zero;  // a limit below 1 counts as 1
  // The default Sessions value is below 1, so one lock succeeds and the next one is refused.
  EXPECT_TRUE(zero.TryLockSession());
  EXPECT_FALSE(zero.TryLockSession());
}

// When Alias is empty or only whitespace, ParseAlias derives it from the last component of Local:
// a trailing separator is ignored, a root path stays as it is, an empty path gives ".", and a
// non-blank alias is kept as given. The result is also stored back into Alias.
TEST(Folders, AliasAndLineEnds) {
  struct Case {
    const char* alias;
    const char* local;
    const char* want;
  };
#if defined(_WIN32)
  const Case cases[] = {{"", "C:\\Data\\Out\\", "Out"}, {"", "C:\\", "C:\\"}, {"  ", "C:\\In", "In"}};
#else
  const Case cases[] = {{"", "/data/out/", "out"}, {"", "/", "/"}, {" \t", "/data/in", "in"},
                        {"", "", "."}, {"Mine", "/data/in", "Mine"}};
#endif
  for (const auto& c : cases) {
    SenderFolder s;
    s.Alias = c.alias;
    s.Local = c.local;
    EXPECT_EQ(s.ParseAlias(), c.want) << c.local;
    EXPECT_EQ(s.Alias, c.want);
    ReceiveFolder r;
    r.Alias = c.alias;
    r.Local = c.local;
    EXPECT_EQ(r.ParseAlias(), c.want) << c.local;
  }

  struct EndLine {
    const char* value;
    bool binary, windows, linux_;
  };
  // EndLine matching ignores letter case; an empty value means binary, and an unknown value such
  // as "crlf" matches none of the three.
  const EndLine ends[] = {{"", true, false, false},       {"BINARY", true, false, false},
                          {"Windows", false, true, false}, {"linux", false, false, true},
                          {"crlf", false, false, false}};
  for (const auto& e : ends) {
    ReceiveFolder r;
    r.EndLine = e.value;
    EXPECT_EQ(r.IsEndLineBinary(), e.binary) << e.value;
    EXPECT_EQ(r.IsEndLineWindows(), e.windows) << e.value;
    EXPECT_EQ(r.IsEndLineLinux(), e.linux_) << e.value;
  }
}

}  // namespace
}  // namespace qmx
