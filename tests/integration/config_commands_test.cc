/*
 * Checks the config, mailbox, sendfolder and receivefolder commands by running the program and
 * reading back config.json. runOk requires status 0 and no output, then returns the saved JSON.
 * runFails requires status 1 with an exact message and the file's text unchanged. Each test starts
 * from an empty application folder, so a test that needs a mailbox creates it first. The cases
 * show what is saved: zero and empty values are left out of the file, options not given keep their
 * stored values, and passwords are kept encrypted with the machine key.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/crypt.h"
#include "core/machine_key.h"
#include "integration/run_qmx.h"

namespace qmx {
namespace {

using testing::AppFolder;
using Json = nlohmann::json;

// Runs a command that must succeed and returns the saved configuration.
Json runOk(const AppFolder& app, const std::vector<std::string>& args) {
  // args[0] goes into the failure message, so args must not be empty.
  auto run = app.Run(args);
  EXPECT_EQ(run.status, 0) << args[0] << ": " << run.out << run.err;
  EXPECT_EQ(run.out, "") << "a successful command prints nothing";
  return Json::parse(app.Read("config.json"));
}

// Runs a command that must fail with `message` and checks that config.json kept its text.
void runFails(const AppFolder& app, const std::vector<std::string>& args, const std::string& out) {
  // Before any save the read gives "", and it must still be "" after the failing run.
  const std::string before = app.Read("config.json");
  auto run = app.Run(args);
  std::string joined;
  for (const auto& a : args) joined += a + " ";
  EXPECT_EQ(run.status, 1) << joined;
  EXPECT_EQ(run.out, out) << joined;
  EXPECT_EQ(app.Read("config.json"), before) << joined << "changed the file";
}

// With no options the defaults are printed as JSON (first_execution true, port 9010, language
// pt-BR) with one final newline and no blank lines, and nothing is written.
TEST(ConfigCommand, WithoutArgumentsPrintsTheConfigurationAndSavesNothing) {
  AppFolder app;
  auto run = app.Run({"config"});
  ASSERT_EQ(run.status, 0);
  auto printed = Json::parse(run.out);
  EXPECT_EQ(printed["first_execution"], true);
  EXPECT_EQ(printed["http_config_port"], 9010);
  EXPECT_EQ(printed["language"], "pt-BR");
  EXPECT_TRUE(run.out.ends_with("}\n"));
  EXPECT_EQ(run.out.find("\n\n"), std::string::npos);
  EXPECT_EQ(app.Read("config.json"), "") << "nothing was saved";
}

TEST(ConfigCommand, SavesGivenOptionsOnly) {
  AppFolder app;
  // A keeplogs value of 0 is a zero value and is left out, while the default logs folder
  // "$Path/Logs" is written.
  auto saved = runOk(app, {"config", "-keeplogs", "0"});
  EXPECT_EQ(saved["proxy_type"], "http") << "every run with arguments sets the proxy type";
  EXPECT_FALSE(saved.contains("first_execution"));
  EXPECT_FALSE(saved.contains("remove_logs_after")) << "0 is left out of the file";
  EXPECT_EQ(saved["logs_folder"], "$Path/Logs");

  // The flags cover "-agents=3" written as one word, "-proxytls" given without a value, a negative
  // sequence and the highest port, 65535.
  saved = runOk(app, {"config", "-configport", "65535", "-key", "k.pem", "-pwd", "s3cret",
                      "-logs", "/srv/logs", "-sequence", "-7", "-proxytls", "-agents=3"});
  EXPECT_EQ(saved["http_config_port"], 65535);
  EXPECT_EQ(saved["private_key"], "k.pem");
  EXPECT_EQ(saved["transfer_sequence"], -7);
  EXPECT_EQ(saved["proxy_tls_enabled"], true);
  EXPECT_EQ(saved["transfer_agents"], 3);
  // The password is stored encrypted, so it differs from "s3cret" and decrypts back to it.
  const std::string stored = saved["private_key_password"];
  EXPECT_NE(stored, "s3cret");
  EXPECT_EQ(Decrypt(stored, MachineKey()).value(), "s3cret");

  // An empty -logs keeps "/srv/logs", while an empty -key or -pwd removes that setting from the
  // file.
  saved = runOk(app, {"config", "-logs", "", "-key", "", "-pwd", ""});
  EXPECT_EQ(saved["logs_folder"], "/srv/logs") << "an empty logs value changes nothing";
  EXPECT_FALSE(saved.contains("private_key")) << "an empty key value clears the setting";
  EXPECT_FALSE(saved.contains("private_key_password"));
  EXPECT_EQ(saved["http_config_port"], 65535) << "options not given stay";
}

TEST(ConfigCommand, RejectsBadValuesAndKeepsTheFile) {
  AppFolder app;
  // A first save gives runFails a file whose text must survive every rejected run.
  runOk(app, {"config", "-managers", "2"});
  // Ports 0 and 65536 fall outside 1 to 65535. "4294967297" is just above 2^32 and is rejected for
  // managers.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"config", "-keeplogs", "-1"}, "Days to keep log files invalid\n"},
      {{"config", "-managers", "0"}, "Max managers process invalid\n"},
      {{"config", "-agents", "0"}, "Max transfer agents invalid\n"},
      {{"config", "-deepfolderlist", "-1"}, "Deep of folders invalid\n"},
      {{"config", "-configport", "0"}, "HTTP config listener port invalid\n"},
      {{"config", "-configport", "65536"}, "HTTP config listener port invalid\n"},
      {{"config", "-proxyport", "0"}, "Proxy server port invalid\n"},
      {{"config", "-managers", "4294967297"}, "Max managers process invalid\n"},
      // The first failing check ends the run, after earlier options were applied in memory.
      {{"config", "-key", "x", "-keeplogs", "-1"}, "Days to keep log files invalid\n"},
  };
  // Each rejected run must leave the saved file untouched, even when an earlier option was applied
  // in memory.
  for (const auto& [args, out] : cases) runFails(app, args, out);
}

TEST(ConfigCommand, OptionErrorsAndHelp) {
  AppFolder app;
  auto bad = app.Run({"config", "-nope"});
  // An unknown flag exits with 2 and writes its usage text, which lists each flag with its
  // default, to standard error.
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err.rfind("flag provided but not defined: -nope\nUsage of config:\n", 0), 0u) << bad.err;
  EXPECT_NE(bad.err.find("  -configport int\n    \tHTTP config listener port (default 9010)\n"),
            std::string::npos);
  // A port that is not a number is a parse error with status 2, before any check on the mailbox.
  auto notnum = app.Run({"mailbox", "-name", "A", "-port", "x22"});
  EXPECT_EQ(notnum.status, 2);
  EXPECT_EQ(notnum.err.rfind("invalid value \"x22\" for flag -port: parse error\n", 0), 0u);
  auto help = app.Run({"sendfolder", "-help"});
  // -help exits with 0 and prints the usage text on standard error.
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err.rfind("Usage of sendfolder:\n", 0), 0u);
  // None of these runs saved anything.
  EXPECT_EQ(app.Read("config.json"), "");
}

TEST(MailboxCommand, CreatesWithDefaultsAndChangesGivenFields) {
  AppFolder app;
  // A new mailbox gets port 22, interval 10 and 4 sessions; its protocol is stored upper-cased and
  // its password encrypted.
  auto saved = runOk(app, {"mailbox", "-name", "BANK", "-address", "sftp.bank", "-user", "u",
                           "-pwd", "pw", "-keyauth", "-protocol", "sftp"});
  auto m = saved["mailboxes"]["BANK"];
  EXPECT_EQ(m["address"], "sftp.bank");
  EXPECT_EQ(m["port"], 22);
  EXPECT_EQ(m["connection_interval"], 10);
  EXPECT_EQ(m["sessions"], 4);
  EXPECT_EQ(m["protocol"], "SFTP");
  EXPECT_EQ(m["publickey_authentication"], true);
  EXPECT_EQ(Decrypt(m["password"].get<std::string>(), MachineKey()).value(), "pw");
  EXPECT_FALSE(saved.contains("first_execution"));

  // Port 0 is accepted for a mailbox, unlike the config listener port. An existing mailbox keeps
  // "SFTP" although "HTTP" is given.
  saved = runOk(app, {"mailbox", "-name", "BANK", "-port", "0", "-pwd", "", "-protocol", "HTTP",
                      "-sessions", "2", "-disable"});
  m = saved["mailboxes"]["BANK"];
  EXPECT_FALSE(m.contains("port")) << "port 0 is accepted (and left out as a zero value)";
  EXPECT_FALSE(m.contains("password")) << "an empty password clears it";
  EXPECT_EQ(m["protocol"], "SFTP") << "an existing mailbox keeps its protocol";
  EXPECT_EQ(m["sessions"], 2);
  EXPECT_EQ(m["disabled"], true);
  EXPECT_EQ(m["address"], "sftp.bank");

  // "bank" is a second mailbox beside "BANK".
  saved = runOk(app, {"mailbox", "-name", "bank"});
  EXPECT_EQ(saved["mailboxes"].size(), 2u) << "names are case-sensitive";
}

TEST(MailboxCommand, Checks) {
  AppFolder app;
  runOk(app, {"mailbox", "-name", "A"});
  // "ftp" is rejected both for the existing mailbox A and for a new one.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"mailbox", "-address", "x"}, "Mailbox name not provided\n"},
      {{"mailbox", "-name", "A", "-address", ""}, "Address not provided\n"},
      {{"mailbox", "-name", "A", "-port", "-1"}, "Port invalid\n"},
      {{"mailbox", "-name", "A", "-port", "70000"}, "Port invalid\n"},
      {{"mailbox", "-name", "A", "-interval", "0"}, "Connection interval invalid\n"},
      {{"mailbox", "-name", "A", "-sessions", "-3"}, "Max transfer sessions invalid\n"},
      {{"mailbox", "-name", "A", "-protocol", "ftp"}, "Connection protocol invalid\n"},
      {{"mailbox", "-name", "New", "-protocol", "ftp"}, "Connection protocol invalid\n"},
  };
  for (const auto& [args, out] : cases) runFails(app, args, out);
}

TEST(FolderCommands, SendFolders) {
  AppFolder app;
  runOk(app, {"mailbox", "-name", "A"});
  // The not-found message ends with a blank line, unlike the other messages.
  runFails(app, {"sendfolder", "-mailbox", "B", "-local", "l", "-remote", "r"},
           "Mailbox {B} not found\n\n");
  runFails(app, {"sendfolder", "-local", "l", "-remote", "r"}, "Mailbox name not provided\n");
  runFails(app, {"sendfolder", "-mailbox", "A", "-remote", "r"}, "Local folder not provided\n");
  runFails(app, {"sendfolder", "-mailbox", "A", "-local", "l"}, "Remote folder not provided\n");
  runFails(app, {"sendfolder", "-mailbox", "A", "-local", "l", "-remote", "r", "-backupdays", "-1"},
           "Days to keep files in backup folder invalid\n");

  auto saved = runOk(app, {"sendfolder", "-mailbox", "A", "-local", "C:\\Envio", "-remote", "/in",
                           "-addregex", "a<b", "-removeregex", "a<b"});
  auto f = saved["mailboxes"]["A"]["send_folders"][0];
  EXPECT_EQ(f["backup"], "C:\\EnvioBackup");
  EXPECT_EQ(f["regex"], Json::array({"a<b"})) << "a new folder ignores removeregex";
  EXPECT_NE(app.Read("config.json").find("a\\u003cb"), std::string::npos);

  // "c:\envio" differs in case, so it adds a second pair; its empty backup is left out.
  saved = runOk(app, {"sendfolder", "-mailbox", "A", "-local", "c:\\envio", "-remote", "/in",
                      "-backup", ""});
  ASSERT_EQ(saved["mailboxes"]["A"]["send_folders"].size(), 2u) << "paths match with case";
  EXPECT_FALSE(saved["mailboxes"]["A"]["send_folders"][1].contains("backup"));

  // Same pair as the first: "a<b" is already listed and is not added twice.
  saved = runOk(app, {"sendfolder", "-mailbox", "A", "-local", "C:\\Envio", "-remote", "/in",
                      "-addregex", "a<b", "-backupdays", "5", "-alias", "Out"});
  f = saved["mailboxes"]["A"]["send_folders"][0];
  EXPECT_EQ(f["regex"], Json::array({"a<b"})) << "an expression already listed is not added again";
  EXPECT_EQ(f["remove_backup_files_after"], 5);
  EXPECT_EQ(f["alias"], "Out");

  // Removing an expression that is not listed changes nothing.
  saved = runOk(app, {"sendfolder", "-mailbox", "A", "-local", "C:\\Envio", "-remote", "/in",
                      "-addregex", "b", "-removeregex", "zzz"});
  EXPECT_EQ(saved["mailboxes"]["A"]["send_folders"][0]["regex"], Json::array({"a<b", "b"}));
  saved = runOk(app, {"sendfolder", "-mailbox", "A", "-local", "C:\\Envio", "-remote", "/in",
                      "-removeregex", "a<b"});
  EXPECT_EQ(saved["mailboxes"]["A"]["send_folders"][0]["regex"], Json::array({"b"}));

  // -delete removes only the pair that matches with case, leaving "c:\envio".
  saved = runOk(app, {"sendfolder", "-mailbox", "A", "-local", "C:\\Envio", "-remote", "/in",
                      "-delete"});
  ASSERT_EQ(saved["mailboxes"]["A"]["send_folders"].size(), 1u);
  EXPECT_EQ(saved["mailboxes"]["A"]["send_folders"][0]["local"], "c:\\envio");

  // -delete with a pair that does not exist adds that pair.
  saved = runOk(app, {"sendfolder", "-mailbox", "A", "-local", "/new", "-remote", "/r", "-delete"});
  EXPECT_EQ(saved["mailboxes"]["A"]["send_folders"].size(), 2u) << "deleting an unknown pair adds it";
}

TEST(FolderCommands, ReceiveFolders) {
  AppFolder app;
  runOk(app, {"mailbox", "-name", "A"});
  // "Windows" is stored as "windows", and -remove saves remove_after_copy true.
  auto saved = runOk(app, {"receivefolder", "-mailbox", "A", "-local", "/in", "-remote", "/out",
                           "-endline", "Windows", "-remove"});
  auto f = saved["mailboxes"]["A"]["receive_folders"][0];
  EXPECT_EQ(f["endline"], "windows");
  EXPECT_EQ(f["remove_after_copy"], true);

  // "dos" is not a known line end and is left out; "-remove=false" clears the flag.
  saved = runOk(app, {"receivefolder", "-mailbox", "A", "-local", "/in", "-remote", "/out",
                      "-endline", "dos", "-remove=false", "-runsync", "LOG $Local"});
  f = saved["mailboxes"]["A"]["receive_folders"][0];
  EXPECT_FALSE(f.contains("endline")) << "an unknown line end means no conversion";
  EXPECT_FALSE(f.contains("remove_after_copy"));
  EXPECT_EQ(f["run_sync_after_transfer"], "LOG $Local");

  saved = runOk(app, {"receivefolder", "-mailbox", "A", "-local", "/in", "-remote", "/out",
                      "-endline", "LINUX"});
  EXPECT_EQ(saved["mailboxes"]["A"]["receive_folders"][0]["endline"], "linux");
  // Deleting the only receive folder removes the receive_folders key itself.
  saved = runOk(app, {"receivefolder", "-mailbox", "A", "-local", "/in", "-remote", "/out",
                      "-delete"});
  EXPECT_FALSE(saved["mailboxes"]["A"].contains("receive_folders"));
}

}  // namespace
}  // namespace qmx
