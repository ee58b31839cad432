/*
 * Tests the listing step. It covers matching names against regex lists, cleaning and joining
 * remote paths, and turning local send folders and remote receive folders into queued transfers
 * plus log lines. The ListingTest fixture sends the log to a temporary folder and sets the time
 * zone to UTC. It wires a ListingContext to a counter, config, transfer list and queue, which the
 * tests read back through lines() and drain(). Receive folders take two calls: ReadReceiveFolders
 * reads each folder through a reader function, and ListFilesToReceive logs and queues afterwards.
 * The last test checks the order and depth limit of the recursive tree listing.
 */
#include "engine/listing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/logger.h"
#include "core/paths.h"
#include "unit/temp_dir.h"
#include "unit/tz_guard.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;

// A name matches if any pattern is found anywhere in it, and an empty list never matches. A
// pattern is compiled only when it is reached. So {"(", "a"} fails on "(", while {"a", "("}
// returns true before "(" is tried.
TEST(MatchRegexList, Rules) {
  const std::vector<std::string> patterns = {"^a", "\\.csv$"};
  EXPECT_TRUE(MatchRegexList("a1.txt", patterns).value());
  EXPECT_TRUE(MatchRegexList("z.csv", patterns).value());
  EXPECT_FALSE(MatchRegexList("z.txt", patterns).value());
  EXPECT_TRUE(MatchRegexList("xay", {"a"}).value()) << "unanchored search";
  EXPECT_FALSE(MatchRegexList("x", {}).value());
  auto bad = MatchRegexList("a.txt", {"(", "a"});
  ASSERT_FALSE(bad);
  // rfind(prefix, 0) == 0 checks that the message starts with this text; the rest is the regex
  // library's own error text.
  EXPECT_EQ(bad.error().message.rfind("regex pattern: ( is invalid. Error: ", 0), 0u);
  EXPECT_TRUE(MatchRegexList("a.txt", {"a", "("}).value()) << "later patterns are not compiled";
}

TEST(RemotePaths, CleanAndJoin) {
  EXPECT_EQ(CleanRemoteFolder("/out/"), "/out");
  // Repeated slashes collapse and ".." removes the segment before it, so "//out//x/../y" becomes
  // "/out/y". A trailing slash is dropped, as in "/out/" to "/out".
  EXPECT_EQ(CleanRemoteFolder("//out//x/../y"), "/out/y");
  EXPECT_EQ(CleanRemoteFolder(""), "");
  EXPECT_EQ(JoinRemote("/out", "a.txt"), "/out/a.txt");
  // A slash is added only where needed: the root "/" gives "/a.txt" rather than "//a.txt", and an
  // empty folder leaves the bare name.
  EXPECT_EQ(JoinRemote("/", "a.txt"), "/a.txt");
  EXPECT_EQ(JoinRemote("", "a.txt"), "a.txt");
}

class ListingTest : public ::testing::Test {
 protected:
  // UTC keeps the modification times set by makeFile equal to the date strings printed in the log.
  // The log goes to a fresh logs folder so lines() sees only this test's output, and the
  // destructor resets it.
  ListingTest() : tz_("UTC") {
    fs::create_directory(dir_.path() / "logs");
    Log().Reset((dir_.path() / "logs").string(), 0);
    Log().SetConsole(-1);
    // "$Path" in folder settings resolves to this folder; the first test expects "$Path/out" as
    // dir_/out.
    SetApplicationFolder(dir_.path().string());
    mailbox_->Name = "BANK";
    job_->mailbox = mailbox_;
    // The process number shows up as the "[9]" prefix of every log line.
    ctx_.process = 9;
    ctx_.job = job_;
    ctx_.counter = &counter_;
    ctx_.config = &config_;
    ctx_.transfer_list = &list_;
    ctx_.queue = &queue_;
  }
  ~ListingTest() override {
    Log().Reset("", 0);
    Log().SetConsole(1);
  }
  // The log lines written so far, without their date and with the level kept.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    // Each log line has a date before its first tab, and cutting there keeps "Level\tmessage". A
    // line without a tab gives npos + 1 == 0, so the whole line is kept.
    for (const auto& e : fs::directory_iterator(dir_.path() / "logs")) {
      std::ifstream in(e.path());
      std::string line;
      while (std::getline(in, line)) out.push_back(line.substr(line.find('\t') + 1));
    }
    return out;
  }
  // Pops until TryPop comes back empty, so the result is in queue order.
  std::vector<std::shared_ptr<Transfer>> drain() {
    std::vector<std::shared_ptr<Transfer>> out;
    while (auto t = queue_.TryPop()) out.push_back(*t);
    return out;
  }
  void makeFile(const fs::path& p, const std::string& content, const char* mtime) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
    // The date is parsed on Clock, and the file time is set by shifting the file clock's now by
    // the same offset. For example, a date one day back becomes a file time one day before now,
    // whatever the two clocks' epochs are.
    auto t = CustomDate::Parse(mtime)->time();
    fs::last_write_time(p, fs::file_time_type::clock::now() + (t - Clock::now()));
  }

  TzGuard tz_;
  TempDir dir_;
  std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
  std::shared_ptr<Job> job_ = std::make_shared<Job>();
  Counter counter_;
  Config config_;
  // Capacities of 1000 are far above what any test queues, so nothing is dropped or blocked.
  TransferList list_{[] { return 1000; }};
  TransferQueue queue_{1000};
  ListingContext ctx_;
};

// The files are created b then a, but entries are logged and queued in name order. So a.txt gets
// TransferID 1 and b.txt gets 2. The folder x is counted and logged but not queued.
TEST_F(ListingTest, SendFolderIsListedByNameAndQueuedInOrder) {
  makeFile(dir_.path() / "out" / "b.txt", "bb", "02/01/2024 10:00:00");
  makeFile(dir_.path() / "out" / "a.txt", "a", "01/01/2024 09:00:00");
  fs::create_directory(dir_.path() / "out" / "x");
  SenderFolder f;
  f.Local = "$Path/out";
  // The trailing slash is cleaned off before joining, giving "/in/a.txt". Setting Backup turns the
  // mode into ModeUploadWithBackup.
  f.Remote = "/in/";
  f.Backup = "$Path/bkp";
  f.RunSync = "LOG $Local";
  mailbox_->SendFolders = {f};
  ListFilesToSend(ctx_);

  const std::string out = (dir_.path() / "out").string();
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "Info\t[9] [BANK] Listing files from local folder {" + out + "}...",
                         "Info\t[9] [BANK] <FILE> 01/01/2024 09:00:00            1 a.txt",
                         "Info\t[9] [BANK] <FILE> 02/01/2024 10:00:00            2 b.txt",
                         "Info\t[9] [BANK] <DIR>  x",
                         "Info\t[9] [BANK] Found {2} files and {1} folders in {" + out + "}",
                     }));
  auto queued = drain();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0]->Local, out + "/a.txt");
  EXPECT_EQ(queued[0]->Remote, "/in/a.txt");
  EXPECT_EQ(queued[0]->Backup, (dir_.path() / "bkp" / "a.txt").string());
  EXPECT_EQ(queued[0]->Mode, TransferMode::ModeUploadWithBackup);
  EXPECT_EQ(queued[0]->TransferID, 1);
  EXPECT_EQ(queued[0]->ProcessID, 9);
  EXPECT_EQ(queued[0]->RunSync, "LOG $Local");
  // b.txt holds "bb", so its size is 2. Both the shared list and the job receive every transfer.
  EXPECT_EQ(queued[1]->Size, 2);
  EXPECT_EQ(queued[1]->TransferID, 2);
  EXPECT_EQ(list_.Size(), 2u);
  EXPECT_EQ(job_->Transfers().size(), 2u);
}

// Two of the three names match ("a1.txt" by "^a", "z.csv" by "\.csv$"). DisabledListing drops the
// per-entry lines, leaving only the header and the summary, which adds the match count.
TEST_F(ListingTest, PatternsSelectAndQuietListingStillSummarises) {
  for (const char* n : {"a1.txt", "z.csv", "z.txt"}) makeFile(dir_.path() / "out" / n, "x", "01/01/2024 00:00:00");
  SenderFolder f;
  f.Local = (dir_.path() / "out").string();
  f.Remote = "/in";
  f.Regex = {"^a", "\\.csv$"};
  f.DisabledListing = true;
  mailbox_->SendFolders = {f};
  job_->test = true;
  ListFilesToSend(ctx_);
  auto log = lines();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1], "Info\t[9] [BANK] Found {3} files and {0} folders in {" + f.Local +
                        "}, {2} files match to regex");
  auto queued = drain();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0]->Remote, "/in/a1.txt");
  // A test job queues plain uploads marked Test and adds nothing to the shared list.
  EXPECT_EQ(queued[0]->Mode, TransferMode::ModeUpload);
  EXPECT_TRUE(queued[0]->Test);
  EXPECT_EQ(list_.Size(), 0u) << "test runs keep the list clean";
}

// The folders run in the order empty, bad, later. The empty folder never compiles its "(", so it
// only warns. The bad folder fails on its pattern and stops the job with result 1. Neither bad's
// own a.txt nor the later folder is queued.
TEST_F(ListingTest, ABadPatternEndsTheListingAndTheJob) {
  makeFile(dir_.path() / "out" / "a.txt", "x", "01/01/2024 00:00:00");
  SenderFolder bad;
  bad.Local = (dir_.path() / "out").string();
  bad.Remote = "/in";
  bad.Regex = {"("};
  SenderFolder empty;
  empty.Local = (dir_.path() / "empty").string();
  empty.Regex = {"("};
  fs::create_directory(empty.Local);
  SenderFolder later = bad;
  later.Regex.clear();
  later.Remote = "/other";
  mailbox_->SendFolders = {empty, bad, later};
  ListFilesToSend(ctx_);
  EXPECT_EQ(job_->Result(), 1);
  EXPECT_EQ(job_->ResultMessage().rfind("regex pattern: ( is invalid. Error: ", 0), 0u);
  EXPECT_TRUE(drain().empty()) << "the folder after the bad one is not listed";
  auto log = lines();
  EXPECT_EQ(log[1], "Warning\t[9] [BANK] No files found in {" + empty.Local + "}")
      << "an empty folder never tries its patterns";
}

// A folder that cannot be read logs an error and sets the job result to 1, but listing goes on.
// The disabled folder is reported with its Local text as written and is never opened.
TEST_F(ListingTest, UnreadableAndDisabledFolders) {
  makeFile(dir_.path() / "ok" / "f.txt", "x", "01/01/2024 00:00:00");
  SenderFolder missing;
  missing.Local = (dir_.path() / "missing").string();
  SenderFolder off;
  off.Local = "C:\\Off";
  off.Disabled = true;
  SenderFolder ok;
  ok.Local = (dir_.path() / "ok").string();
  ok.Remote = "/r";
  mailbox_->SendFolders = {missing, off, ok};
  ListFilesToSend(ctx_);
  auto log = lines();
  EXPECT_EQ(log[1].rfind("Error\t[9] [BANK] Unable to list files from local folder {" +
                             missing.Local + "}. Error: ", 0),
            0u);
  EXPECT_EQ(log[2], "Warning\t[9] [BANK] Send folder {C:\\Off} is disabled");
  EXPECT_EQ(drain().size(), 1u) << "the other folders are still listed";
  EXPECT_EQ(job_->Result(), 1);
}

TEST_F(ListingTest, ReceiveFoldersReadFirstThenListed) {
  std::vector<std::string> reads;
  // Records every folder read; "/broken" fails with the message that later appears in the error
  // log line.
  RemoteDirReader reader = [&](const std::string& folder) -> Result<std::vector<ListEntry>> {
    reads.push_back(folder);
    if (folder == "/broken") return Fail("Permission denied");
    auto t = CustomDate::Parse("03/03/2024 03:03:03")->time();
    // The entries are deliberately unsorted: receive listings keep the server's order instead of
    // sorting by name.
    return std::vector<ListEntry>{{"z.txt", false, 5, t}, {"sub", true, 0, t}, {"a.txt", false, 7, t}};
  };
  ReceiveFolder out;
  out.Local = "$Path/in";
  out.Remote = "/out/";
  out.RemoveAfterCopy = true;
  out.EndLine = "windows";
  ReceiveFolder broken;
  broken.Local = "/x";
  broken.Remote = "/broken";
  ReceiveFolder off;
  off.Local = "/off";
  off.Remote = "/off";
  off.Disabled = true;
  mailbox_->ReceiveFolders = {out, broken, off};
  auto folders = ReadReceiveFolders(ctx_, reader);
  // "/out/" is read as "/out". Reading happens before any logging, so all log lines come from
  // ListFilesToReceive.
  EXPECT_EQ(reads, (std::vector<std::string>{"/out", "/broken"})) << "disabled folders are not read";
  EXPECT_TRUE(lines().empty()) << "nothing is logged until the folders are listed";
  ListFilesToReceive(ctx_, std::move(folders));

  auto log = lines();
  EXPECT_EQ(log[0], "Info\t[9] [BANK] Listing files from remote folder {/out}...");
  EXPECT_EQ(log[1], "Info\t[9] [BANK] <FILE> 03/03/2024 03:03:03            5 z.txt")
      << "the server's order";
  // log[1] to log[3] are the three entries, so the summary sits at index 4, counting z.txt and
  // a.txt as files and sub as a folder.
  EXPECT_EQ(log[4], "Info\t[9] [BANK] Found {2} files and {1} folders in {/out}");
  EXPECT_EQ(log[5], "Info\t[9] [BANK] Listing files from remote folder {/broken}...");
  EXPECT_EQ(log[6], "Error\t[9] [BANK] Unable to list files from remote folder {/broken}. Error: "
                    "Permission denied");
  EXPECT_EQ(log[7], "Warning\t[9] [BANK] Receive folder {/off} is disabled");
  auto queued = drain();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0]->Remote, "/out/z.txt");
  EXPECT_EQ(queued[0]->Local, (dir_.path() / "in" / "z.txt").string());
  // RemoveAfterCopy yields ModeDownloadAndDelete, and EndLine is carried onto each transfer.
  EXPECT_EQ(queued[0]->Mode, TransferMode::ModeDownloadAndDelete);
  EXPECT_EQ(queued[0]->EndLine, "windows");
}

TEST_F(ListingTest, TargetFoldersLimitTheListings) {
  SenderFolder s;
  s.Local = (dir_.path() / "s").string();
  fs::create_directory(s.Local);
  ReceiveFolder r1, r2;
  r1.Local = "/a";
  r1.Remote = "/1";
  r2.Local = "/a";
  r2.Remote = "/2";
  mailbox_->SendFolders = {s};
  mailbox_->ReceiveFolders = {r1, r2};
  // With a target receive folder on the job, only that folder (Remote "/2") is read and no send
  // folder is listed.
  job_->receiveFolder = r2;
  std::vector<std::string> reads;
  auto folders = ReadReceiveFolders(ctx_, [&](const std::string& f) -> Result<std::vector<ListEntry>> {
    reads.push_back(f);
    return std::vector<ListEntry>{};
  });
  ListFilesToSend(ctx_);
  EXPECT_EQ(reads, std::vector<std::string>{"/2"});
  EXPECT_TRUE(lines().empty()) << "no send folder is listed";
}

TEST_F(ListingTest, TreeListingOrderAndDepth) {
  std::map<std::string, std::vector<ListEntry>> tree = {
      {"/", {{"A", true}, {"f", false, 1}, {"B", true}}},
      {"/A", {{"A1", true}}},
      {"/A/A1", {{"deep", false, 2}}},
      {"/B", {}},
  };
  // tree.at throws for any folder not in the map, so reading a file name such as "f" or "deep" as
  // a folder would end the test.
  RemoteDirReader reader = [&](const std::string& f) -> Result<std::vector<ListEntry>> {
    return tree.at(f);
  };
  // Each run starts from an empty logs folder and keeps only the "Listing files and folders in"
  // lines, cut from the folder's brace onward.
  auto run = [&](int depth) {
    fs::remove_all(dir_.path() / "logs");
    fs::create_directory(dir_.path() / "logs");
    Log().Close();
    ListSFTPDirRecursive(1, "M", reader, "/", depth);
    std::vector<std::string> folders;
    for (const auto& l : lines())
      if (l.find("Listing files and folders in") != std::string::npos) folders.push_back(l.substr(l.find('{')));
    return folders;
  };
  EXPECT_EQ(run(0), std::vector<std::string>{});
  EXPECT_EQ(run(1), std::vector<std::string>{"{/}..."});
  // Depth 0 lists nothing and depth 1 lists only the root. Subfolders are visited in reverse of
  // the server order: A comes before B in the listing, yet B is read first. A depth of -1 sets no
  // limit, so /A/A1 is reached at the third level.
  EXPECT_EQ(run(2), (std::vector<std::string>{"{/}...", "{/B}...", "{/A}..."}));
  EXPECT_EQ(run(-1), (std::vector<std::string>{"{/}...", "{/B}...", "{/A}...", "{/A/A1}..."}));
}

}  // namespace
}  // namespace qmx
