/*
 * Tests file helpers: extracting the root of Windows and Unix paths, moving files within and
 * across file systems, making random alphanumeric strings, converting line ends in a stream, and
 * deleting aged backup entries for each sender folder. Deletions and errors are reported through
 * the global logger, which the last test points at a temporary folder and resets at the end.
 */
#include "engine/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "core/logger.h"
#include "file_text.h"
#include "unit/temp_dir.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;

TEST(ExtractRootDriver, Roots) {
  // A drive keeps its colon and a UNC path keeps "\\server". A Unix absolute path gives "/" plus
  // its first part, a relative path gives its first part, and empty stays empty.
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Temp\\x", "C:"},           {"d:", "d:"},
      {"\\\\server\\share\\f", "\\\\server"}, {"\\\\server", "\\\\server"},
      {"/home/u/f", "/home"},          {"/f", "/f"},
      {"rel/path", "rel"},             {"file", "file"},
      {"", ""},
  };
  for (const auto& [path, root] : cases) EXPECT_EQ(ExtractRootDriver(path), root) << path;
}

TEST(MoveFile, RenamesWithinAFileSystemAndReplaces) {
  TempDir dir;
  const auto src = dir.path() / "a.tmp";
  const auto dst = dir.path() / "sub" / "a.txt";
  fs::create_directory(dir.path() / "sub");
  std::ofstream(src) << "new";
  std::ofstream(dst) << "old";
  // The move replaces an existing destination.
  ASSERT_TRUE(MoveFile(src, dst));
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(ReadFileText(dst), "new");
  // A second move finds no source and fails, leaving the destination as it was.
  EXPECT_FALSE(MoveFile(src, dst)) << "a missing source fails";
  EXPECT_EQ(ReadFileText(dst), "new");
}

TEST(MoveFile, CopiesAcrossFileSystemsWithoutLeavingPartialFiles) {
  // /dev/shm is a separate file system from the temporary folder on this kind of machine.
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no second file system";
  TempDir dir;
  const fs::path other = fs::path("/dev/shm") / ("qmx-move-" + std::to_string(::getpid()));
  fs::create_directory(other);
  struct stat a, b;
  ::stat(dir.path().c_str(), &a);
  ::stat(other.c_str(), &b);
  // A matching st_dev means both folders are on one file system, where the cross-device copy would
  // not be exercised.
  if (a.st_dev == b.st_dev) {
    fs::remove_all(other);
    GTEST_SKIP() << "same file system";
  }
  // 3 MiB + 17 bytes, so the size is not a round buffer multiple.
  const std::string payload(3 * 1024 * 1024 + 17, 'q');
  const auto src = dir.path() / "download.tmp";
  std::ofstream(src, std::ios::binary) << payload;
  const auto dst = other / "file.txt";
  auto moved = MoveFile(src, dst);
  EXPECT_TRUE(moved) << moved.error().message;
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(ReadFileText(dst), payload);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(other)) ++entries;
  // Only file.txt remains, so the move leaves no temporary copy in the destination folder.
  EXPECT_EQ(entries, 1) << "no temporary copy left behind";

  // A destination folder that does not exist: the source stays where it was.
  std::ofstream(src, std::ios::binary) << payload;
  EXPECT_FALSE(MoveFile(src, other / "missing" / "f.txt"));
  EXPECT_EQ(ReadFileText(src), payload);
  fs::remove_all(other);
}

TEST(RandomString, UsesTheAlphabet) {
  std::mt19937_64 gen(1);
  // The generator is passed in, so seed 1 makes the output reproducible.
  auto s = RandomString(32, [&] { return gen(); });
  ASSERT_EQ(s.size(), 32u);
  for (char c : s) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
  // A second call draws new numbers, so the string differs.
  EXPECT_NE(RandomString(32, [&] { return gen(); }), s);
  EXPECT_EQ(RandomString(0, [&] { return gen(); }), "");
}

// Feeds each read to ConvertLineEnds with the same line end and joins what it writes, as a file
// copy would.
std::string convert(std::vector<std::string> reads, std::string_view end_line) {
  std::string out;
  for (const auto& r : reads) {
    auto st = ConvertLineEnds(r, LineEndFor(end_line), [&](std::string_view s) {
      out += s;
      return Ok();
    });
    EXPECT_TRUE(st);
  }
  return out;
}

TEST(LineEnds, ConvertsAcrossReads) {
  const std::string sample = "a\r\nb\rc\n";
  // Every CR is dropped and every LF becomes the chosen end: "a\r\nb\rc\n" gives "a\nbc\n" for
  // linux.
  EXPECT_EQ(convert({sample}, "linux"), "a\nbc\n");
  EXPECT_EQ(convert({sample}, "windows"), "a\r\nbc\r\n");
  EXPECT_EQ(convert({sample}, "WINDOWS"), "a\r\nbc\r\n");
  EXPECT_EQ(convert({sample}, "mac"), "a\nbc\n") << "any other value means a line feed";
  // An empty value and "Binary" give an empty line end.
  EXPECT_EQ(LineEndFor(""), "");
  EXPECT_EQ(LineEndFor("Binary"), "");
  // A pair split between two reads converts as in one read.
  EXPECT_EQ(convert({"a\r", "\nb\r", "c\n"}, "windows"), "a\r\nbc\r\n");
  // The empty read writes nothing.
  EXPECT_EQ(convert({"\r\n\r\n", "", "x"}, "linux"), "\n\nx");
}

TEST(LineEnds, WritesRunsNotBytes) {
  int writes = 0;
  std::string big(100000, 'x');
  big += "\n";
  // The 100000 'x' bytes go in one write and the converted newline in a second, 2 in all.
  ASSERT_TRUE(ConvertLineEnds(big, "\r\n", [&](std::string_view) {
    ++writes;
    return Ok();
  }));
  EXPECT_EQ(writes, 2);
  // The write's error is returned as it came.
  auto failing = ConvertLineEnds("a\nb", "\n", [](std::string_view) { return Fail("disk full"); });
  EXPECT_EQ(failing.error().message, "disk full");
}

TEST(DeleteOldBackupFiles, KeepsWhatIsYoungerThanTheRetention) {
  TempDir dir;
  fs::create_directory(dir.path() / "logs");
  Log().Reset((dir.path() / "logs").string(), 0);
  Log().SetConsole(-1);
  const auto backup = dir.path() / "backup";
  const auto keep_all = dir.path() / "keep-all";
  fs::create_directories(backup / "old-folder");
  fs::create_directories(keep_all);
  // Sets the modification time the given number of days before now.
  auto age = [](const fs::path& p, int days) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
  };
  for (const auto& folder : {backup, keep_all}) {
    std::ofstream(folder / "old.txt") << "x";
    std::ofstream(folder / "new.txt") << "x";
    age(folder / "old.txt", 8);
    age(folder / "new.txt", 6);
  }
  age(backup / "old-folder", 9);

  Config config;
  Mailbox m;
  m.Name = "BANK";
  SenderFolder seven;
  seven.Backup = backup.string();
  // With 7 days, old.txt at 8 days is deleted and new.txt at 6 days is kept.
  seven.RemoveBackupAfter = 7;
  SenderFolder never;
  never.Backup = keep_all.string();
  SenderFolder missing;
  missing.Backup = (dir.path() / "nope").string();
  // This folder does not exist, which produces the one error counted below.
  missing.RemoveBackupAfter = 1;
  m.SendFolders = {seven, never, missing};
  DeleteOldBackupFiles(5, config, m);

  EXPECT_FALSE(fs::exists(backup / "old.txt"));
  EXPECT_FALSE(fs::exists(backup / "old-folder")) << "an empty old folder goes too";
  EXPECT_TRUE(fs::exists(backup / "new.txt"));
  EXPECT_TRUE(fs::exists(keep_all / "old.txt")) << "0 days keeps everything";
  EXPECT_EQ(Log().TotalError(), 1) << "the missing folder is reported";
  EXPECT_EQ(Log().TotalInfo(), 2);
  // Points the global log away from the temporary folder and restores standard output before the
  // folder is deleted.
  Log().Reset("", 0);
  Log().SetConsole(1);
}

}  // namespace
}  // namespace qmx
