/*
 * Tests a logger that writes tab-separated lines of date, level and text to a per-day file in a
 * folder and to a console descriptor, and counts lines per level. The LoggerTest fixture pins the
 * time zone to UTC and sends the console to a file in a temporary folder. It also supplies a clock
 * that returns now_, so a test sets the date by assigning now_ before a log call. The tests cover
 * switching files at midnight, deleting aged entries when a file opens, clearing, closing, fatal
 * calls that exit with status one, and concurrent writers.
 */
#include "core/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "file_text.h"
#include "unit/temp_dir.h"
#include "unit/tz_guard.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;

// value() throws if the text does not parse, so a bad literal fails the test instead of giving a
// default time.
TimePoint at(const char* text) { return CustomDate::Parse(text).value().time(); }

// Writes one byte, then sets both access and modification time to the given whole second, so
// retention tests can age entries precisely.
void touch(const fs::path& p, TimePoint modified) {
  std::ofstream(p) << "x";
  timespec times[2];
  auto secs = Clock::to_time_t(modified);
  // utimensat takes access time at index 0 and modification time at index 1; the zero nanoseconds
  // drop any sub-second part.
  times[0] = times[1] = {secs, 0};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// The set orders the names, so comparisons do not depend on directory iteration order.
std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename());
  return out;
}

// A log whose clock the test sets and whose console is a file the test reads.
class LoggerTest : public ::testing::Test {
 protected:
  // tz_ is declared first, so it is built before anything that reads local time. The console file
  // is truncated, so console() sees only this test's output.
  LoggerTest() : tz_("UTC") {
    console_path_ = dir_.path() / "console.out";
    console_ = ::open(console_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    fs::create_directory(logs());
  }
  ~LoggerTest() override { ::close(console_); }

  fs::path logs() const { return dir_.path() / "logs"; }
  std::string console() const { return ReadFileText(console_path_); }
  // The expected file names and timestamps below come from now_, so a logger must be attached
  // before its first line.
  void attach(Logger& log) {
    log.SetConsole(console_);
    // The lambda captures this, so a later assignment to now_ is seen on the logger's next call.
    log.SetClock([this] { return now_; });
  }

  TzGuard tz_;
  TempDir dir_;
  fs::path console_path_;
  int console_ = -1;
  // Two seconds before the year ends, so a test can reach the next day by moving the clock a few
  // seconds.
  TimePoint now_ = at("31/12/2024 23:59:58");
};

TEST_F(LoggerTest, WritesDatedLevelLinesToTheDayFileAndTheConsole) {
  // The second argument is the retention in days; zero keeps old entries, as
  // NoRetentionKeepsEverything shows.
  Logger log(logs().string(), 0);
  attach(log);
  log.LogInfo("started");
  log.LogWarningf("slow %s: %d ms", "upload", 1500);
  log.LogErrorf("Unable to open file {%s}. Error: %s", "a\tb", "denied");
  log.LogError(Error("plain"));
  // Print reaches only the console, as a bare line with no date or level, and it is counted under
  // no level.
  log.Print("console only");

  const std::string want =
      "31/12/2024 23:59:58\tInfo\tstarted\n"
      "31/12/2024 23:59:58\tWarning\tslow upload: 1500 ms\n"
      "31/12/2024 23:59:58\tError\tUnable to open file {a\tb}. Error: denied\n"
      "31/12/2024 23:59:58\tError\tplain\n";
  // The name comes from the clock's local date: 31/12/2024 gives log.20241231.txt.
  EXPECT_EQ(ReadFileText(logs() / "log.20241231.txt"), want);
  EXPECT_EQ(console(), want + "console only\n");
  EXPECT_EQ(log.TotalInfo(), 1);
  EXPECT_EQ(log.TotalWarning(), 1);
  EXPECT_EQ(log.TotalError(), 2);
}

TEST_F(LoggerTest, SwitchesFilesAtLocalMidnightAndAppends) {
  // The earlier text must survive, so the logger appends to an existing day file.
  std::ofstream(logs() / "log.20241231.txt") << "earlier\n";
  Logger log(logs().string(), 0);
  attach(log);
  log.LogInfo("last of the year");
  // Three seconds later the local date is 20250101, so this line opens a new file and the old one
  // keeps its earlier lines.
  now_ = at("01/01/2025 00:00:01");
  log.LogInfo("first of the year");
  EXPECT_EQ(ReadFileText(logs() / "log.20241231.txt"),
            "earlier\n31/12/2024 23:59:58\tInfo\tlast of the year\n");
  EXPECT_EQ(ReadFileText(logs() / "log.20250101.txt"), "01/01/2025 00:00:01\tInfo\tfirst of the year\n");
}

TEST_F(LoggerTest, RetentionDeletesOldEntriesWhenTheFileSwitches) {
  const auto day = std::chrono::hours(24);
  // Just over 30 days old: with a retention of 30 it is deleted, and so is the 40-day notes.bin,
  // whatever its extension.
  touch(logs() / "log.20241130.txt", now_ - 30 * day - std::chrono::minutes(1));
  touch(logs() / "notes.bin", now_ - 40 * day);
  // Only 29 days and 23 hours old, so it is kept.
  touch(logs() / "recent.txt", now_ - 29 * day - std::chrono::hours(23));
  fs::create_directory(logs() / "old-empty");
  fs::create_directory(logs() / "old-full");
  touch(logs() / "old-full" / "inside", now_);
  // The folder times are set after the file inside was created, because creating it would reset
  // the folder's time to now.
  for (const char* d : {"old-empty", "old-full"}) {
    timespec times[2];
    times[0] = times[1] = {Clock::to_time_t(now_ - 31 * day), 0};
    ::utimensat(AT_FDCWD, (logs() / d).c_str(), times, 0);
  }

  Logger log(logs().string(), 30);
  attach(log);
  log.LogInfo("sweep");
  // old-empty goes, while old-full stays though it is 31 days old. log.20241231.txt is the file
  // this logger just opened.
  EXPECT_EQ(names(logs()), (std::set<std::string>{"log.20241231.txt", "recent.txt", "old-full"}));
  EXPECT_EQ(log.TotalError(), 0);
}

TEST_F(LoggerTest, NoRetentionKeepsEverything) {
  // Zero and negative retention both delete nothing. ancient.txt is touched again on each pass, so
  // both cases start from the same 400-day-old file.
  for (int keep : {0, -5}) {
    touch(logs() / "ancient.txt", now_ - std::chrono::hours(24 * 400));
    Logger log(logs().string(), keep);
    attach(log);
    log.LogInfo("x");
    EXPECT_TRUE(fs::exists(logs() / "ancient.txt")) << keep;
  }
}

TEST_F(LoggerTest, ClearEmptiesTheFolderAndTheNextLineStartsAgain) {
  Logger log(logs().string(), 0);
  attach(log);
  log.LogInfo("one");
  std::ofstream(logs() / "other.txt") << "x";
  // Clear removes every entry, including other.txt, which the logger never wrote, and returns
  // true.
  ASSERT_TRUE(log.Clear());
  EXPECT_TRUE(names(logs()).empty());
  // After Clear the next line creates a new day file holding only that line.
  log.LogInfo("two");
  EXPECT_EQ(names(logs()), std::set<std::string>{"log.20241231.txt"});
  EXPECT_EQ(ReadFileText(logs() / "log.20241231.txt"), "31/12/2024 23:59:58\tInfo\ttwo\n");

  // Clear on a folder that does not exist returns false.
  Logger missing((dir_.path() / "absent").string(), 0);
  EXPECT_FALSE(missing.Clear());
}

TEST_F(LoggerTest, CloseReopensTheDayFileOnTheNextLine) {
  Logger log(logs().string(), 0);
  attach(log);
  log.LogInfo("a");
  // Close releases the file. The next line reopens the same day file and appends, so "a" remains.
  log.Close();
  log.LogInfo("b");
  EXPECT_EQ(ReadFileText(logs() / "log.20241231.txt"),
            "31/12/2024 23:59:58\tInfo\ta\n31/12/2024 23:59:58\tInfo\tb\n");
}

using LoggerDeathTest = LoggerTest;

TEST_F(LoggerDeathTest, FatalOperationsEndTheProcessWithStatusOne) {
  // The fast style forks without running the binary again, so the child writes into this fixture's
  // folder and console file, which the parent reads afterwards.
  GTEST_FLAG_SET(death_test_style, "fast");  // the child writes into this fixture's folder
  EXPECT_EXIT(
      {
        Logger log(logs().string(), 0);
        log.SetConsole(1);
        log.Fatalf("Mailbox %s not found", "X");
      },
      ::testing::ExitedWithCode(1), "");
  // LogFatalf writes its line at Error level to both the file and the console, then exits with
  // code 1.
  EXPECT_EXIT(
      {
        Logger log(logs().string(), 0);
        attach(log);
        log.LogFatalf("cannot go on: %d", 7);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(ReadFileText(logs() / "log.20241231.txt"), "31/12/2024 23:59:58\tError\tcannot go on: 7\n");
  EXPECT_EQ(console(), "31/12/2024 23:59:58\tError\tcannot go on: 7\n");
}

// If the day file cannot be created, the logger reports it on the console and exits with code 1.
TEST_F(LoggerDeathTest, AFolderThatCannotHoldTheFileIsFatal) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child writes into this fixture's folder
  const fs::path missing = dir_.path() / "no-such-folder";
  EXPECT_EXIT(
      {
        Logger log(missing.string(), 0);
        attach(log);
        log.LogInfo("x");
      },
      ::testing::ExitedWithCode(1), "");
  const std::string out = console();
  // rfind with position 0 tests that the output starts with the prefix; the system error text
  // after "Error: " varies, so it is not compared.
  EXPECT_EQ(out.rfind("31/12/2024 23:59:58\tError\tUnable to create log file {" +
                          (missing / "log.20241231.txt").string() + "}. Error: ",
                      0),
            0u)
      << out;
}

TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
  Logger log(logs().string(), 0);
  attach(log);
  // Four threads each write 200 lines over 100 characters long. Each line must begin with the date
  // prefix, which would fail if writes from two threads mixed within a line.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log.LogInfof("thread %d line %d %s", t, i, std::string(100, 'x'));
    });
  // Clearing the vector joins every jthread before the file is read.
  threads.clear();
  std::istringstream in(ReadFileText(logs() / "log.20241231.txt"));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    EXPECT_EQ(line.rfind("31/12/2024 23:59:58\tInfo\tthread ", 0), 0u) << line;
  }
  // 4 × 200 = 800 lines, in both the file and the Info counter.
  EXPECT_EQ(count, 800);
  EXPECT_EQ(log.TotalInfo(), 800);
}

}  // namespace
}  // namespace qmx
