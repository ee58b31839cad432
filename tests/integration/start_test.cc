// Transfer runs of the real qmx binary against a real sshd, configured with the sub-commands.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "file_text.h"
#include "integration/run_qmx.h"
#include "integration/support/peers.h"
#include "integration/support/process.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AppFolder;
using testing::SshServer;

// Joins every file in the app's Logs folder, in the directory iterator's unspecified order, and
// returns an empty string while no Logs folder exists, so polling callers may start before the app
// has logged anything.
std::string logText(const AppFolder& app) {
  std::string all;
  if (!fs::exists(app.dir() / "Logs")) return all;
  for (const auto& e : fs::directory_iterator(app.dir() / "Logs")) all += ReadFileText(e.path());
  return all;
}

// Each test gets its own sshd and app folder. SetUp makes /in and /out inside the server's chroot,
// so the remote folders that configure names exist before any run.
class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.MakeDir("/in");
    server_.MakeDir("/out");
  }
  // A mailbox with password login and the folders out -> /in, /out -> in.
  void configure(const std::string& name = "BANK", const std::vector<std::string>& extra = {}) {
    // Builds the mailbox command with password login and two sessions. A failed ASSERT here ends
    // only this helper, not the calling test.
    std::vector<std::string> args = {"mailbox", "-name", name, "-address", server_.Address(),
                                     "-port", std::to_string(server_.Port()), "-user",
                                     server_.User(), "-pwd", server_.Password(), "-pwdauth",
                                     "-sessions", "2"};
    // Caller options go last, after the defaults, so a test can add settings without rebuilding
    // the list.
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_EQ(app_.Run(args).status, 0);
    ASSERT_EQ(app_.Run({"sendfolder", "-mailbox", name, "-local", "$Path/out", "-remote", "/in",
                        "-backup", "$Path/sent"}).status, 0);
    ASSERT_EQ(app_.Run({"receivefolder", "-mailbox", name, "-local", "$Path/in", "-remote",
                        "/out/", "-endline", "linux", "-remove"}).status, 0);
  }

  SshServer server_;
  AppFolder app_;
};

// Sending keeps CRLF as it is and moves the local file into sent. Receiving with "-endline linux"
// turns "a\r\nb\r\n" into "a\nb\n", and "-remove" deletes the server's copy.
TEST_F(StartTest, APlainRunSendsAndReceives) {
  configure();
  app_.Write("out/report.txt", "report\r\n");
  server_.WriteFile("/out/answer.txt", "a\r\nb\r\n");
  auto run = app_.Run({"start"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(server_.ReadFile("/in/report.txt"), "report\r\n");
  EXPECT_EQ(app_.Read("sent/report.txt"), "report\r\n");
  EXPECT_FALSE(fs::exists(app_.dir() / "out" / "report.txt"));
  EXPECT_EQ(app_.Read("in/answer.txt"), "a\nb\n");
  EXPECT_FALSE(fs::exists(server_.HostPath("/out/answer.txt")));
  EXPECT_NE(run.out.find("\tInfo\t[1] Starting session for user [qmxtest] with client version [1.6.2]..."),
            std::string::npos) << run.out;
  EXPECT_NE(run.out.find("File {" + (app_.dir() / "out" / "report.txt").string() +
                         "} moved successfully to backup folder"),
            std::string::npos);
  // One run leaves transfer_sequence at 1 and records a last_connection time for the mailbox.
  auto config = nlohmann::json::parse(app_.Read("config.json"));
  EXPECT_EQ(config["transfer_sequence"], 1);
  EXPECT_TRUE(config["mailboxes"]["BANK"].contains("last_connection"));
  // The whole console output must equal the concatenated log files, byte for byte.
  EXPECT_EQ(run.out, logText(app_)) << "the console shows what the log file records";
}

// A second send folder points at /missing, which does not exist on the server. One failed upload
// makes the exit status 1, while the other folder still transfers.
TEST_F(StartTest, OneFailedTransferFailsTheRun) {
  configure();
  ASSERT_EQ(app_.Run({"sendfolder", "-mailbox", "BANK", "-local", "$Path/out2", "-remote",
                      "/missing"}).status, 0);
  app_.Write("out2/x.txt", "x");
  app_.Write("out/fine.txt", "fine");
  auto run = app_.Run({"start"});
  EXPECT_EQ(run.status, 1);
  // The error line carries a process number prefix "[1-" rather than the plain "[1]" tag.
  EXPECT_NE(run.out.find("\tError\t[1-"), std::string::npos);
  EXPECT_NE(run.out.find("Unable to create remote file {/missing/x.txt}. Error: "), std::string::npos)
      << run.out;
  EXPECT_EQ(server_.ReadFile("/in/fine.txt"), "fine") << "the other folder still works";
  EXPECT_TRUE(fs::exists(app_.dir() / "out2" / "x.txt")) << "a failed upload keeps its file";
}

// Two mailboxes share one server. C is created with -disable and no connection settings, which
// checks that disabled mailboxes are skipped rather than run.
TEST_F(StartTest, NamedMailboxes) {
  configure("A");
  configure("B");
  ASSERT_EQ(app_.Run({"mailbox", "-name", "C", "-disable"}).status, 0);
  // The spaces around the names in " A ; B" must be tolerated, since both mailboxes are expected
  // to run.
  auto both = app_.Run({"start", "-mailbox", " A ; B"});
  EXPECT_EQ(both.status, 0) << both.out;
  // Two managers run the two jobs at once, so either may draw process number 1.
  EXPECT_NE(both.out.find("] [A] SSH negotiation completed"), std::string::npos) << both.out;
  EXPECT_NE(both.out.find("] [B] SSH negotiation completed"), std::string::npos);

  // A disabled mailbox only gives a warning and still exits with status 0.
  auto disabled = app_.Run({"start", "-mailbox", "C"});
  EXPECT_EQ(disabled.status, 0);
  EXPECT_NE(disabled.out.find("\tWarning\tMailbox {C} is not able for execution\n"), std::string::npos);

  // "A;X" names an unknown mailbox, and "A;" leaves an empty trailing name, reported as "Mailbox
  // {} not found". The whole list is checked before any job starts.
  for (const auto& [list, name] : {std::pair{"A;X", "X"}, std::pair{"A;", ""}}) {
    auto bad = app_.Run({"start", "-mailbox", list});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.out.find(std::string("\tError\tMailbox {") + name + "} not found\n"), std::string::npos)
        << bad.out;
    EXPECT_EQ(bad.out.find("Starting session"), std::string::npos) << "no job was queued";
  }
}

// -test only logs what would happen, even combined with -daemon. Files stay on both sides, and no
// last_connection is written.
TEST_F(StartTest, TestRunsMoveNothingEvenAsDaemon) {
  configure();
  app_.Write("out/a.txt", "a");
  server_.WriteFile("/out/b.txt", "b");
  auto run = app_.Run({"start", "-test", "-daemon"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("Will be transfered with test mode off... upload with backup of '"),
            std::string::npos);
  EXPECT_NE(run.out.find("Listing files and folders in {/}..."), std::string::npos);
  EXPECT_TRUE(fs::exists(app_.dir() / "out" / "a.txt"));
  EXPECT_TRUE(fs::exists(server_.HostPath("/out/b.txt")));
  auto config = nlohmann::json::parse(app_.Read("config.json"));
  EXPECT_FALSE(config["mailboxes"]["BANK"].contains("last_connection"));
}

// The batch covers a comment line, a blank line, CRLF endings, double and single quotes around
// paths with spaces, and operation names in any case.
TEST_F(StartTest, BatchFiles) {
  configure();
  app_.Write("data/my file.txt", "spaces");
  app_.Write("data/plain.txt", "plain");
  server_.WriteFile("/out/get.txt", "got");
  app_.Write("batch.txt",
             "# uploads\r\n"
             "\r\n"
             "BANK PUT \"$Path/data/my file.txt\" '/in/my file.txt'\r\n"
             "BANK putdelete $Path/data/plain.txt /in/plain.txt\r\n"
             "BANK get /out/get.txt $Path/got.txt\r\n");
  auto run = app_.Run({"start", "-batch", (app_.dir() / "batch.txt").string(), "-daemon"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(server_.ReadFile("/in/my file.txt"), "spaces");
  EXPECT_TRUE(fs::exists(app_.dir() / "data" / "my file.txt")) << "put keeps the file";
  EXPECT_EQ(server_.ReadFile("/in/plain.txt"), "plain");
  EXPECT_FALSE(fs::exists(app_.dir() / "data" / "plain.txt")) << "putdelete deletes it";
  EXPECT_EQ(app_.Read("got.txt"), "got");

  const std::pair<std::string, std::string> bad[] = {
      {"# c\nBANK copy a b\n", "line 2: invalid operation {copy}\n"},
      {"\n\nBANK put a\n", "line 3: invalid parameters, expected 4 found 3\n"},
      {"NOPE put a b\n", "line 1: mailbox {NOPE} not found\n"},
  };
  for (const auto& [text, message] : bad) {
    app_.Write("bad.txt", text);
    auto r = app_.Run({"start", "-batch", (app_.dir() / "bad.txt").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, message);
  }
  // "-batch=" passes an empty value, which is refused before anything runs.
  auto empty = app_.Run({"start", "-batch="});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.out, "Batch file not provided\n");
}

// In test mode a putdelete line only logs the planned action; the source stays and nothing reaches
// the server.
TEST_F(StartTest, BatchTestRunsOnlyLog) {
  configure();
  app_.Write("data/a.txt", "a");
  app_.Write("batch.txt", "BANK putdelete $Path/data/a.txt /in/a.txt\n");
  auto run = app_.Run({"start", "-test", "-batch", (app_.dir() / "batch.txt").string()});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("Will be transfered with test mode off... upload and delete of '"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(app_.dir() / "data" / "a.txt"));
  EXPECT_FALSE(fs::exists(server_.HostPath("/in/a.txt")));
}

// Waits until the log holds `needle` `count` times.
bool waitForLog(const AppFolder& app, const std::string& needle, int count = 1,
                std::chrono::seconds limit = 60s) {
  // Rereads all log files every 100 ms until the count is reached or the limit passes.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string log = logText(app);
    int n = 0;
    // The search steps one character past each hit, so overlapping hits count: "aa" in "aaa"
    // counts 2.
    for (size_t pos = 0; (pos = log.find(needle, pos)) != std::string::npos; ++pos) ++n;
    if (n >= count) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST_F(StartTest, ADaemonRunsAgainAndStopsOnSigterm) {
  configure();
  // An interval of 0 lets the next cycle start as soon as the daemon queues it.
  auto config = nlohmann::json::parse(app_.Read("config.json"));
  config["mailboxes"]["BANK"].erase("connection_interval");
  // A port from FreePort replaces the configured one.
  config["http_config_port"] = testing::FreePort();
  app_.Write("config.json", config.dump());

  testing::ChildProcess daemon({app_.binary().string(), "start", "-daemon"},
                               app_.dir() / "daemon.out");
  // Waits for the first cycle, so the file written next can only be found by a later cycle.
  ASSERT_TRUE(waitForLog(app_, "[1] [BANK] SSH negotiation completed"));
  app_.Write("out/later.txt", "later");
  ASSERT_TRUE(waitForLog(app_, "later.txt} moved successfully to backup folder"))
      << "a later cycle picks up the new file";
  EXPECT_EQ(server_.ReadFile("/in/later.txt"), "later");
  ::kill(daemon.Pid(), SIGTERM);
  // SIGTERM must end the daemon with status 0 within 30 seconds.
  auto status = daemon.Wait(30s);
  ASSERT_TRUE(status.has_value()) << "the daemon did not stop";
  EXPECT_EQ(*status, 0);
}

// Plays the part of systemd: a notify socket that the service reports to.
class NotifySocket {
 public:
  // A datagram socket bound at the given path. The zeroed sockaddr_un and the size limit on
  // strncpy keep sun_path terminated; a longer path gets truncated.
  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  // Removes the socket file, so the path can be bound again later.
  ~NotifySocket() {
    ::close(fd_);
    fs::remove(path_);
  }
  // Collects messages until one contains `needle`.
  bool WaitFor(const std::string& needle, std::chrono::seconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (received_.find(needle) != std::string::npos) return true;
      // A one-second receive timeout lets the loop recheck the deadline even when no datagram
      // arrives.
      timeval tv{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Each datagram is stored followed by a newline. received_ keeps growing across calls, so a
      // later WaitFor also matches messages that came earlier.
      if (n > 0) received_.append(buf, static_cast<size_t>(n)).append("\n");
    }
    return received_.find(needle) != std::string::npos;
  }
  const std::string& Received() const { return received_; }

 private:
  fs::path path_;
  int fd_ = -1;
  std::string received_;
};

// Started with no arguments and with NOTIFY_SOCKET and QMX_SERVICE_NAME set, the binary runs as a
// service. It reports READY=1, transfers, reports STOPPING=1 on SIGTERM and exits with 0.
TEST_F(StartTest, RunsAsTheServiceThatSystemdStarted) {
  configure();
  auto config = nlohmann::json::parse(app_.Read("config.json"));
  config["http_config_port"] = testing::FreePort();
  app_.Write("config.json", config.dump());
  app_.Write("out/svc.txt", "service");
  NotifySocket notify(app_.dir() / "notify.sock");
  testing::ChildProcess service(
      {app_.binary().string()}, app_.dir() / "service.out",
      {"NOTIFY_SOCKET=" + (app_.dir() / "notify.sock").string(), "QMX_SERVICE_NAME=QmxAgent"});
  ASSERT_TRUE(notify.WaitFor("READY=1")) << notify.Received();
  ASSERT_TRUE(waitForLog(app_, "svc.txt} moved successfully to backup folder"));
  ::kill(service.Pid(), SIGTERM);
  ASSERT_TRUE(notify.WaitFor("STOPPING=1")) << notify.Received();
  auto status = service.Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);

  // The same environment without the notify socket is a terminal run, not the service.
  auto plain = app_.Run({"version"}, {}, {"QMX_SERVICE_NAME=QmxAgent"});
  EXPECT_EQ(plain.out, "qmx-1.6.2-linux\n");
}

}  // namespace
}  // namespace qmx
