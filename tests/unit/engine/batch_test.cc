/*
 * Tests loading a batch file into per-mailbox lists of transfers, where each line names a mailbox,
 * an operation and its paths. The fixture sets the application folder to /app and registers
 * mailboxes A and B. load writes the text in binary mode, so CRLF endings reach the parser
 * unchanged, and of returns one mailbox's list. The tests cover $Path expansion, quoting, backup
 * names, errors that name their line, and the line length limit.
 */
#include "engine/batch.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/paths.h"
#include "unit/temp_dir.h"

namespace qmx {
namespace {

class BatchTest : public ::testing::Test {
 protected:
  BatchTest() {
    SetApplicationFolder("/app");
    for (const char* name : {"A", "B"}) {
      auto m = std::make_shared<Mailbox>();
      m->Name = name;
      EXPECT_TRUE(config_.AddMailbox(m));
    }
  }
  // With test true, every loaded transfer is marked as a test.
  Result<BatchTransfers> load(const std::string& text, bool test = false) {
    const auto path = dir_.path() / "batch.txt";
    std::ofstream(path, std::ios::binary) << text;
    return LoadBatch(path.string(), config_, test);
  }
  std::vector<std::shared_ptr<Transfer>> of(const BatchTransfers& b, const char* name) {
    // value() throws if the config lacks the name and at() throws if the batch has no list for it,
    // either of which fails the test.
    return b.at(config_.Mailbox(name).value());
  }

  TempDir dir_;
  Config config_;
};

TEST_F(BatchTest, ReadsEveryOperation) {
  // The comment and blank lines are skipped, operation names ignore case and leading spaces, and
  // words after the fifth are ignored.
  auto batch = load(
      "# comment\r\n"
      "\r\n"
      "A PUT $Path/out/x.txt /in/x.txt $Path/bak\r\n"
      "  A putdelete '/data/my file.txt' \"/in/my file.txt\"\n"
      "B get /out/r.txt $Path/in/r.txt extra words\n"
      "A putdelete /d/y.txt /in/y.txt /bak\n"
      "B GetDelete /out/s.txt /in/s.txt");
  ASSERT_TRUE(batch) << batch.error().message;
  auto a = of(*batch, "A");
  ASSERT_EQ(a.size(), 3u);
  // $Path becomes the application folder: $Path/out/x.txt gives /app/out/x.txt.
  EXPECT_EQ(a[0]->Local, "/app/out/x.txt");
  EXPECT_EQ(a[0]->Remote, "/in/x.txt");
  // The backup folder gets the local file's name appended: $Path/bak gives /app/bak/x.txt.
  EXPECT_EQ(a[0]->Backup, "/app/bak/x.txt");
  EXPECT_EQ(a[0]->Mode, TransferMode::ModeUpload) << "put keeps the file even with a backup folder";
  EXPECT_EQ(a[1]->Local, "/data/my file.txt");
  EXPECT_EQ(a[1]->Remote, "/in/my file.txt");
  EXPECT_EQ(a[1]->Mode, TransferMode::ModeUploadAndDelete);
  // putdelete with a backup folder becomes upload-with-backup rather than upload-and-delete.
  EXPECT_EQ(a[2]->Mode, TransferMode::ModeUploadWithBackup);
  EXPECT_EQ(a[2]->Backup, "/bak/y.txt");
  auto b = of(*batch, "B");
  ASSERT_EQ(b.size(), 2u);
  // For get, the third word is the remote path and the fourth the local one, the reverse of put.
  EXPECT_EQ(b[0]->Remote, "/out/r.txt");
  EXPECT_EQ(b[0]->Local, "/app/in/r.txt");
  EXPECT_EQ(b[0]->Mode, TransferMode::ModeDownload);
  EXPECT_EQ(b[1]->Mode, TransferMode::ModeDownloadAndDelete);
  EXPECT_FALSE(b[0]->Test);
  EXPECT_TRUE(b[0]->RunSync.empty());

  auto test = load("A get /o/a /i/a\n", true);
  EXPECT_TRUE(of(*test, "A")[0]->Test) << "a test run only logs batch transfers";
}

TEST_F(BatchTest, ErrorsNameTheirLine) {
  // Line numbers count comment and blank lines, and mailbox names match case-sensitively, so "a"
  // is not found. For get, an empty third word is reported as the remote name and an empty fourth
  // as the source.
  const std::pair<const char*, const char*> cases[] = {
      {"# c\n\nA put a\n", "line 3: invalid parameters, expected 4 found 3"},
      {"A put a b\nC put a b\n", "line 2: mailbox {C} not found"},
      {"a put x y\n", "line 1: mailbox {a} not found"},
      {"\n\nA copy a b\n", "line 3: invalid operation {copy}"},
      {"A put '' b\n", "line 1: source file name not provided"},
      {"A put a ''\n", "line 1: remote file name not provided"},
      {"A get '' b\n", "line 1: remote file name not provided"},
      {"A get a \"\"\n", "line 1: source file name not provided"},
  };
  for (const auto& [text, message] : cases) {
    auto batch = load(text);
    ASSERT_FALSE(batch) << text;
    EXPECT_EQ(batch.error().message, message);
  }
  // A missing file fails with its path in braces; the system error text after it varies and is not
  // compared.
  auto missing = LoadBatch((dir_.path() / "none.txt").string(), config_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message.rfind("unable to load batch file {" +
                                              (dir_.path() / "none.txt").string() + "}. Error: ",
                                          0),
            0u);
}

TEST_F(BatchTest, StopsAtAnOverlongLine) {
  const std::string ok_line = "A put /a /b " + std::string(100, 'x') + "\n";
  // 12 bytes of "A put /c /d ", plus kBatchLineLimit − 13 of 'y', plus the newline is exactly
  // kBatchLineLimit bytes, and that line is accepted.
  std::string fits = "A put /c /d " + std::string(kBatchLineLimit - 13, 'y') + "\n";
  ASSERT_EQ(fits.size(), kBatchLineLimit);
  auto batch = load(ok_line + fits + "A put /e /f\n");
  ASSERT_TRUE(batch);
  EXPECT_EQ(of(*batch, "A").size(), 3u);

  // One byte longer. Loading still succeeds, but it stops here, keeping only the lines before this
  // one.
  std::string too_long = "A put /c /d " + std::string(kBatchLineLimit - 12, 'y') + "\n";
  batch = load(ok_line + too_long + "A put /e /f\n");
  ASSERT_TRUE(batch);
  EXPECT_EQ(of(*batch, "A").size(), 1u) << "the lines before the long one count";
}

}  // namespace
}  // namespace qmx
