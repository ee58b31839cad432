/*
 * End-to-end tests of Manager::Process against a LocalRemoteSession whose server side is the
 * "server" folder of a temporary directory. The fixture builds eight TransferAgents that share one
 * AgentEnvironment. Agents and manager both open sessions through open(), which counts attempts,
 * can be made to fail after fail_after_ opens, and records the peak number of sessions open at
 * once. run() processes a job and any job it pushes back, on another thread with a 60 s bound,
 * then waits for async tasks so results are final before any assertion. Finished jobs are reported
 * into done_.
 */
#include "engine/manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>

#include "core/logger.h"
#include "core/paths.h"
#include "file_text.h"
#include "unit/engine/local_remote.h"
#include "unit/temp_dir.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    fs::create_directories(dir_.path() / "logs");
    fs::create_directories(server());
    Log().Reset((dir_.path() / "logs").string(), 0);
    Log().SetConsole(-1);
    SetApplicationFolder(dir_.path().string());
    config_.TemporaryFolder = "$Path/Temp";
    fs::create_directories(dir_.path() / "Temp");
    mailbox_->Name = "BANK";
    // Two sessions per mailbox; OneSessionFinishesAJobOfAnySize lowers this to 1 and checks that
    // the peak stays at 1.
    mailbox_->Sessions = 2;
    EXPECT_TRUE(config_.AddMailbox(mailbox_));

    agent_env_.config = &config_;
    agent_env_.async_tasks = &async_;
    // A fixed seed keeps the agents' random choices the same on every run.
    agent_env_.random = [this] { return rng_(); };
    agent_env_.open_session = [this](std::int64_t, const Mailbox&, const SSHKey&,
                                     const std::vector<AuthorizedKey>&)
        -> Result<std::unique_ptr<RemoteSession>> { return open(); };
    // Every agent is created with a reference to pool_, and the pool is sized for all eight.
    for (int i = 0; i < 8; ++i) pool_.Push(std::make_shared<TransferAgent>(agent_env_, pool_));
    env_.config = &config_;
    env_.config_path = (dir_.path() / "config.json").string();
    env_.transfer_list = &list_;
    env_.agents_pool = &pool_;
    env_.open_session = agent_env_.open_session;
    env_.not_ready_pause = 10ms;
  }
  ~ManagerTest() override {
    async_.WaitAll();
    Log().Reset("", 0);
    Log().SetConsole(1);
  }

  fs::path server() const { return dir_.path() / "server"; }
  Result<std::unique_ptr<RemoteSession>> open() {
    // n is the 1-based attempt number. With fail_after_ = 1 the first open succeeds and every
    // later one fails. With -1 none fail.
    int n = opened_.fetch_add(1) + 1;
    if (fail_after_ >= 0 && n > fail_after_) return Fail("unable to open tcp connection. Error: refused");
    auto s = std::make_unique<testing::LocalRemoteSession>(server(), &open_now_);
    int now = open_now_.load();
    int peak = peak_.load();
    // The session constructor has already counted itself in open_now_. The loop raises peak_ only
    // when now is higher; a failed compare_exchange_weak reloads peak, and the check runs again.
    while (now > peak && !peak_.compare_exchange_weak(peak, now)) {}
    return s;
  }
  std::shared_ptr<Job> job() {
    auto j = std::make_shared<Job>();
    j->mailbox = mailbox_;
    j->done = done_;
    return j;
  }
  // Runs the job the way a manager task does, with a bound on how long it may take.
  void run(const std::shared_ptr<Job>& j) {
    // Process may push the job back into this queue, so popping continues until it is empty. The
    // Manager is built on the worker thread.
    JobQueue jobs(10);
    jobs.Push(j);
    auto finished = std::async(std::launch::async, [&] {
      Manager manager(env_);
      while (auto next = jobs.TryPop()) manager.Process(*next, jobs);
    });
    // An ASSERT failure here only returns from run; the test body keeps going.
    ASSERT_EQ(finished.wait_for(60s), std::future_status::ready) << "the job never ended";
    // Waits again after the job so that any tasks it started in the background have finished.
    async_.WaitAll();
  }
  std::string log() {
    std::string all;
    for (const auto& e : fs::directory_iterator(dir_.path() / "logs")) all += ReadFileText(e.path());
    return all;
  }

  TempDir dir_;
  Config config_;
  std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
  TransferList list_{[] { return 100000; }};
  AsyncTasks async_;
  std::mt19937_64 rng_{7};
  AgentEnvironment agent_env_;
  AgentPool pool_{8};
  ManagerEnvironment env_;
  std::shared_ptr<JobQueue> done_ = std::make_shared<JobQueue>(100);
  std::atomic<int> opened_ = 0, open_now_ = 0, peak_ = 0;
  int fail_after_ = -1;
};

TEST_F(ManagerTest, SendsWithBackupAndReceivesWithConversionAndRemoval) {
  fs::create_directories(dir_.path() / "out");
  fs::create_directories(server() / "inbox");
  fs::create_directories(server() / "outbox");
  std::ofstream(dir_.path() / "out" / "a.txt") << "payload";
  // With "windows" line ends, "one\r\ntwo\rthree\n" becomes "one\r\ntwothree\r\n". The existing
  // CRLF is kept, the lone CR is dropped and the lone LF becomes CRLF.
  std::ofstream(server() / "outbox" / "r.txt", std::ios::binary) << "one\r\ntwo\rthree\n";
  SenderFolder s;
  s.Local = "$Path/out";
  s.Remote = "/inbox";
  s.Backup = "$Path/bak";
  ReceiveFolder r;
  r.Local = "$Path/in";
  r.Remote = "/outbox/";
  r.EndLine = "windows";
  r.RemoveAfterCopy = true;
  r.RunSync = "LOG got $Local";
  mailbox_->SendFolders = {s};
  mailbox_->ReceiveFolders = {r};

  auto j = job();
  run(j);
  EXPECT_EQ(done_->TryPop(), j) << "the job was reported";
  EXPECT_EQ(j->Result(), 0) << j->ResultMessage();
  EXPECT_EQ(ReadFileText(server() / "inbox" / "a.txt"), "payload");
  EXPECT_FALSE(fs::exists(dir_.path() / "out" / "a.txt"));
  EXPECT_EQ(ReadFileText(dir_.path() / "bak" / "a.txt"), "payload");
  EXPECT_EQ(ReadFileText(dir_.path() / "in" / "r.txt"), "one\r\ntwothree\r\n");
  EXPECT_FALSE(fs::exists(server() / "outbox" / "r.txt"));
  EXPECT_TRUE(fs::is_empty(dir_.path() / "Temp")) << "no temporary file left";
  for (const auto& t : j->Transfers()) {
    EXPECT_EQ(t->Status(), 0);
    EXPECT_NE(t->Ended(), TimePoint{});
  }
  EXPECT_TRUE(mailbox_->LastConnection.has_value());
  // The job takes process number 1 from the configuration's TransferSequence, which is why log
  // lines carry the "[1-" prefix.
  EXPECT_EQ(config_.TransferSequence, 1);
  EXPECT_TRUE(fs::exists(dir_.path() / "config.json")) << "the job saves the configuration";
  EXPECT_NE(log().find("[1-"), std::string::npos);
  // The RunSync "LOG" command writes a "User log:" line with $Local replaced by the received
  // file's local path.
  EXPECT_NE(log().find("User log: got " + (dir_.path() / "in" / "r.txt").string()), std::string::npos);
  EXPECT_EQ(open_now_, 0) << "every session was closed";
  EXPECT_EQ(mailbox_->SessionsInUse(), 0) << "every slot was given back";
}

TEST_F(ManagerTest, OneSessionFinishesAJobOfAnySize) {
  mailbox_->Sessions = 1;
  fs::create_directories(dir_.path() / "many");
  fs::create_directories(server() / "in");
  for (int i = 0; i < 1500; ++i) std::ofstream(dir_.path() / "many" / ("f" + std::to_string(i))) << i;
  fs::create_directories(server() / "big");
  for (int i = 0; i < 1200; ++i) std::ofstream(server() / "big" / ("g" + std::to_string(i))) << i;
  SenderFolder s;
  s.Local = "$Path/many";
  s.Remote = "/in";
  s.DisabledListing = true;
  ReceiveFolder r;
  r.Local = "$Path/got";
  r.Remote = "/big";
  r.DisabledListing = true;
  mailbox_->SendFolders = {s};
  mailbox_->ReceiveFolders = {r};
  auto j = job();
  run(j);
  EXPECT_EQ(j->Result(), 0) << j->ResultMessage();
  // 1500 uploads plus 1200 downloads, all carried by one session.
  EXPECT_EQ(j->Transfers().size(), 2700u);
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(server() / "in")) ++files;
  EXPECT_EQ(files, 1500);
  EXPECT_EQ(peak_, 1) << "never more sessions than the mailbox allows";
}

TEST_F(ManagerTest, WhenEveryAgentsSessionFailsTheQueuedTransfersFailToo) {
  // Every transfer must still end, with status 1 and the connection error as its first message,
  // rather than wait forever for an agent.
  fail_after_ = 1;  // the listing session opens, the agents' sessions never do
  fs::create_directories(dir_.path() / "many");
  for (int i = 0; i < 1100; ++i) std::ofstream(dir_.path() / "many" / ("f" + std::to_string(i))) << i;
  SenderFolder s;
  s.Local = "$Path/many";
  s.Remote = "/in";
  s.DisabledListing = true;
  mailbox_->SendFolders = {s};
  auto j = job();
  run(j);
  auto transfers = j->Transfers();
  ASSERT_EQ(transfers.size(), 1100u);
  for (const auto& t : transfers) {
    ASSERT_EQ(t->Status(), 1);
    ASSERT_EQ(t->Messages().at(0).Message, "unable to open tcp connection. Error: refused");
  }
  EXPECT_TRUE(fs::exists(dir_.path() / "many" / "f0")) << "nothing was moved";
  EXPECT_EQ(mailbox_->SessionsInUse(), 0);
}

TEST_F(ManagerTest, AJobThatCannotConnectEndsAndReportsBeforeGivingTheSlotBack) {
  // The very first open fails. The error is logged under process [1], so the process number was
  // taken before connecting, and the job still reaches done_.
  fail_after_ = 0;
  ReceiveFolder r;
  r.Local = "$Path/in";
  r.Remote = "/x";
  mailbox_->ReceiveFolders = {r};
  auto j = job();
  run(j);
  EXPECT_EQ(j->Result(), 1);
  EXPECT_EQ(j->ResultMessage(), "unable to open tcp connection. Error: refused");
  EXPECT_NE(log().find("\tError\t[1] [BANK] unable to open tcp connection. Error: refused\n"),
            std::string::npos);
  EXPECT_EQ(done_->TryPop(), j);
}

TEST_F(ManagerTest, FolderChecksComeBeforeAnyConnection) {
  struct Case {
    std::function<void()> setup;
    std::string message;
  };
  std::ofstream(dir_.path() / "file") << "x";
  // Each setup breaks one folder rule. A backup path under a regular file cannot be created, and
  // its message quotes the folder as written, with "$Path".
  const Case cases[] = {
      {[&] { mailbox_->ReceiveFolders = {ReceiveFolder{}}; }, "reception folder not provided"},
      {[&] {
         ReceiveFolder r;
         r.Local = "$Path/in";
         mailbox_->ReceiveFolders = {r};
       },
       "server send folder not provided"},
      {[&] {
         SenderFolder s;
         s.Local = "$Path/out";
         s.Remote = "/in";
         s.Backup = "$Path/file/sub";
         mailbox_->SendFolders = {s};
       },
       "unable to create folder {$Path/file/sub}. Error: "},
  };
  for (const auto& c : cases) {
    mailbox_->SendFolders.clear();
    mailbox_->ReceiveFolders.clear();
    c.setup();
    auto j = job();
    run(j);
    EXPECT_EQ(j->Result(), 1);
    EXPECT_EQ(j->ResultMessage().rfind(c.message, 0), 0u) << j->ResultMessage();
  }
  // All three failures happen before any session opens and before a process number is taken.
  EXPECT_EQ(opened_, 0) << "no connection was made";
  EXPECT_EQ(config_.TransferSequence, 0) << "no process number was taken";
}

TEST_F(ManagerTest, SchedulingRules) {
  ReceiveFolder r;
  r.Local = "$Path/in";
  r.Remote = "/";
  mailbox_->ReceiveFolders = {r};
  // With the last connection two minutes back and an interval of 10, the scheduled job is not due.
  // Process is called directly so that the returned job is seen in jobs instead of being run again
  // by run().
  mailbox_->ConnectionInterval = 10;
  mailbox_->LastConnection = CustomDate(Clock::now() - 2min);
  // A scheduled job that is not due goes back into the queue without running.
  JobQueue jobs(10);
  auto scheduled = job();
  Manager(env_).Process(scheduled, jobs);
  EXPECT_EQ(jobs.TryPop(), scheduled);
  EXPECT_EQ(opened_, 0);
  // A manual one runs at once.
  auto manual = job();
  manual->manual = true;
  run(manual);
  EXPECT_EQ(opened_, 1);
  // A test job runs at once, only logs and keeps the connection time.
  auto before = mailbox_->LastConnection;
  // DeepFolderList = 1 turns a test job into a one-level tree listing of the receive folder "/".
  config_.DeepFolderList = 1;
  auto test = job();
  test->test = true;
  run(test);
  EXPECT_EQ(mailbox_->LastConnection, before);
  EXPECT_NE(log().find("Listing files and folders in {/}..."), std::string::npos);
  // A disabled mailbox: a scheduled job is skipped silently; a manual send is refused.
  mailbox_->Disabled = true;
  auto skipped = job();
  run(skipped);
  EXPECT_EQ(skipped->Result(), 0);
  // A skipped job never starts, so Started stays at the zero time point and Result stays 0.
  EXPECT_EQ(skipped->Started(), TimePoint{});
  auto send = job();
  send->manual = true;
  send->SetTransfers({std::make_shared<Transfer>()});
  run(send);
  EXPECT_EQ(send->ResultMessage(), "Mailbox {BANK} is not able for execution");
  // The refused manual job ends its carried transfers with status 1.
  EXPECT_EQ(send->Transfers()[0]->Status(), 1);
}

TEST_F(ManagerTest, TestJobsTouchNothing) {
  fs::create_directories(dir_.path() / "out");
  fs::create_directories(server() / "outbox");
  std::ofstream(dir_.path() / "out" / "a.txt") << "a";
  std::ofstream(server() / "outbox" / "b.txt") << "b";
  SenderFolder s;
  s.Local = "$Path/out";
  s.Remote = "/inbox";
  s.Backup = "$Path/bak";
  ReceiveFolder r;
  r.Local = "$Path/in";
  r.Remote = "/outbox";
  r.RemoveAfterCopy = true;
  mailbox_->SendFolders = {s};
  mailbox_->ReceiveFolders = {r};
  auto j = job();
  j->test = true;
  run(j);
  EXPECT_TRUE(fs::exists(dir_.path() / "out" / "a.txt"));
  EXPECT_TRUE(fs::exists(server() / "outbox" / "b.txt"));
  EXPECT_FALSE(fs::exists(dir_.path() / "in" / "b.txt"));
  // A test job only logs what it would have done: no file moves, no download, and the shared list
  // stays empty.
  EXPECT_NE(log().find("Will be transfered with test mode off... upload with backup of '" +
                       (dir_.path() / "out" / "a.txt").string() + "' to '/inbox/a.txt' doing backup in '" +
                       (dir_.path() / "bak" / "a.txt").string() + "'"),
            std::string::npos);
  // One open for the listing; no agent session is opened.
  EXPECT_EQ(opened_, 1) << "only the listing session";
  EXPECT_EQ(list_.Size(), 0u);
}

TEST_F(ManagerTest, BatchJobsCarryTheirTransfersAndUploadAndDeleteDeletes) {
  fs::create_directories(server() / "in");
  ReceiveFolder r;  // a mailbox without any folder refuses every job
  r.Local = "$Path/in";
  r.Remote = "/in";
  mailbox_->ReceiveFolders = {r};
  std::ofstream(dir_.path() / "x.txt") << "x";
  auto t = std::make_shared<Transfer>();
  t->Mailbox = mailbox_;
  t->Local = (dir_.path() / "x.txt").string();
  t->Remote = "/in/x.txt";
  t->Mode = TransferMode::ModeUploadAndDelete;
  auto missing = std::make_shared<Transfer>();
  missing->Mailbox = mailbox_;
  missing->Local = (dir_.path() / "nope.txt").string();
  missing->Remote = "/in/nope.txt";
  auto j = job();
  j->manual = true;
  // A manual job that carries its own transfers skips listing. The IDs follow the order given, and
  // a missing local file fails only its own transfer.
  j->SetTransfers({t, missing});
  run(j);
  EXPECT_EQ(ReadFileText(server() / "in" / "x.txt"), "x");
  EXPECT_FALSE(fs::exists(dir_.path() / "x.txt")) << "put-and-delete deletes after the upload";
  EXPECT_EQ(t->TransferID, 1);
  EXPECT_EQ(missing->TransferID, 2);
  EXPECT_EQ(missing->Status(), 1);
  EXPECT_EQ(missing->Messages()[0].Message.rfind("Unable to open file {" + missing->Local + "}. Error: ", 0), 0u);
}

}  // namespace
}  // namespace qmx
