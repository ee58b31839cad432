// Jobs run by mailbox managers against a real sshd.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "core/crypt.h"
#include "core/logger.h"
#include "core/machine_key.h"
#include "core/paths.h"
#include "engine/runtime.h"
#include "engine/sftp_remote.h"
#include "file_text.h"
#include "integration/support/peers.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qmx-engine-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    fs::create_directories(dir_ / "Logs");
    fs::create_directories(dir_ / "Temp");
    Log().Reset((dir_ / "Logs").string(), 0);
    Log().SetConsole(-1);
    SetApplicationFolder(dir_.string());
    runtime_.app_folder = dir_.string();
    runtime_.config_path = (dir_ / "config.json").string();
    runtime_.config = std::make_unique<Config>();
    runtime_.config->TemporaryFolder = "$Path/Temp";
    runtime_.config->TransferAgents = 8;
    runtime_.config->Managers = 2;
    runtime_.config->TransferRecords = 1000;
    server_.MakeDir("/in");
    server_.MakeDir("/out");
  }
  void TearDown() override {
    runtime_.StopEngine();
    runtime_.async_tasks.WaitAll();
    Log().Reset("", 0);
    Log().SetConsole(1);
    fs::remove_all(dir_);
  }
  std::shared_ptr<Mailbox> mailbox(const std::string& name, int sessions) {
    auto m = std::make_shared<Mailbox>();
    m->Name = name;
    m->Address = server_.Address();
    m->Port = server_.Port();
    m->User = server_.User();
    m->Password = Encrypt(server_.Password(), MachineKey()).value();
    m->PasswordAuthentication = true;
    m->Sessions = sessions;
    EXPECT_TRUE(runtime_.config->AddMailbox(m));
    return m;
  }
  // Runs the jobs on the managers and waits for every report.
  void run(const std::vector<std::shared_ptr<Job>>& jobs) {
    if (!runtime_.job_queue) runtime_.StartEngine(SFTPSessionOpener(*runtime_.config), MachineDecrypter());
    auto done = std::make_shared<JobQueue>(100);
    for (const auto& j : jobs) {
      j->done = done;
      runtime_.job_queue->Push(j);
    }
    for (size_t i = 0; i < jobs.size(); ++i) ASSERT_TRUE(done->PopFor(120s)) << "a job never ended";
    runtime_.async_tasks.WaitAll();
  }
  std::shared_ptr<Job> job(const std::shared_ptr<Mailbox>& m) {
    auto j = std::make_shared<Job>();
    j->mailbox = m;
    j->manual = true;
    return j;
  }
  std::string log() {
    std::string all;
    for (const auto& e : fs::directory_iterator(dir_ / "Logs")) all += ReadFileText(e.path());
    return all;
  }

  testing::SshServer server_;
  fs::path dir_;
  Runtime runtime_;
};

TEST_F(EngineTest, LineEndModesAndRemovalOnTheServer) {
  auto m = mailbox("BANK", 3);
  const std::string sample = "a\r\nb\rc\n";
  for (const char* mode : {"windows", "linux", "binary", ""}) {
    const std::string remote = std::string("/out/") + (*mode ? mode : "none");
    server_.MakeDir(remote);
    server_.WriteFile(remote + "/f.txt", sample);
    ReceiveFolder r;
    r.Local = std::string("$Path/in-") + (*mode ? mode : "none");
    r.Remote = remote;
    r.EndLine = mode;
    r.RemoveAfterCopy = std::string(mode) == "linux";
    m->ReceiveFolders.push_back(r);
  }
  auto j = job(m);
  run({j});
  EXPECT_EQ(j->Result(), 0) << j->ResultMessage();
  EXPECT_EQ(ReadFileText(dir_ / "in-windows" / "f.txt"), "a\r\nbc\r\n");
  EXPECT_EQ(ReadFileText(dir_ / "in-linux" / "f.txt"), "a\nbc\n");
  EXPECT_EQ(ReadFileText(dir_ / "in-binary" / "f.txt"), sample);
  EXPECT_EQ(ReadFileText(dir_ / "in-none" / "f.txt"), sample);
  EXPECT_FALSE(fs::exists(server_.HostPath("/out/linux/f.txt"))) << "removed after the copy";
  EXPECT_TRUE(fs::exists(server_.HostPath("/out/windows/f.txt"))) << "kept";
}

TEST_F(EngineTest, SessionLimitsHoldAndLargeFilesArriveIntact) {
  auto m = mailbox("BANK", 2);
  fs::create_directories(dir_ / "out");
  std::string big(5 * 1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  std::ofstream(dir_ / "out" / "big.bin", std::ios::binary) << big;
  for (int i = 0; i < 30; ++i) std::ofstream(dir_ / "out" / ("s" + std::to_string(i))) << i;
  SenderFolder s;
  s.Local = "$Path/out";
  s.Remote = "/in";
  s.Backup = "$Path/sent";
  s.RunSync = "COPY $Local $Path/copy-of-$TransferID";
  m->SendFolders = {s};
  auto j = job(m);
  run({j});
  EXPECT_EQ(j->Result(), 0) << j->ResultMessage();
  EXPECT_EQ(server_.ReadFile("/in/big.bin"), big);
  EXPECT_EQ(ReadFileText(dir_ / "sent" / "big.bin"), big);
  EXPECT_LE(server_.Sessions().max_concurrent, 2) << server_.Log();
  // The command ran after each transfer, after the file had moved to the backup folder.
  EXPECT_NE(log().find("Synchronous command ended with error: failed to open source file: "),
            std::string::npos);
}

TEST_F(EngineTest, AFolderThatFailsBesideOneThatWorks) {
  auto m = mailbox("BANK", 2);
  server_.WriteFile("/out/ok.txt", "ok");
  ReceiveFolder good;
  good.Local = "$Path/in";
  good.Remote = "/out";
  good.RunSync = "LOG received $Remote";
  ReceiveFolder missing;
  missing.Local = "$Path/in2";
  missing.Remote = "/nowhere";
  ReceiveFolder patterned;
  patterned.Local = "$Path/in3";
  patterned.Remote = "/out";
  patterned.Regex = {"("};
  m->ReceiveFolders = {good, missing, patterned};
  auto j = job(m);
  run({j});
  EXPECT_EQ(j->Result(), 1);
  EXPECT_EQ(j->ResultMessage().rfind("Unable to list files from remote folder {/nowhere}. Error: ", 0), 0u)
      << j->ResultMessage();
  EXPECT_EQ(ReadFileText(dir_ / "in" / "ok.txt"), "ok") << "the working folder still transfers";
  EXPECT_NE(log().find("User log: received /out/ok.txt"), std::string::npos);
  EXPECT_NE(log().find("regex pattern: ( is invalid. Error: "), std::string::npos);
}

TEST_F(EngineTest, TwoManagersRunTwoJobsAtOnce) {
  auto a = mailbox("A", 1);
  auto b = mailbox("B", 1);
  for (const auto& m : {a, b}) {
    server_.MakeDir("/out/" + m->Name);
    for (int i = 0; i < 20; ++i) server_.WriteFile("/out/" + m->Name + "/f" + std::to_string(i), "x");
    ReceiveFolder r;
    r.Local = "$Path/in-" + m->Name;
    r.Remote = "/out/" + m->Name;
    m->ReceiveFolders = {r};
  }
  auto ja = job(a), jb = job(b);
  run({ja, jb});
  EXPECT_EQ(ja->Result(), 0);
  EXPECT_EQ(jb->Result(), 0);
  EXPECT_GE(server_.Sessions().max_concurrent, 2) << "both jobs had sessions open at once";
  int files = 0;
  for (const auto& d : {"in-A", "in-B"})
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_ / d)) ++files;
  EXPECT_EQ(files, 40);
}

}  // namespace
}  // namespace qmx
