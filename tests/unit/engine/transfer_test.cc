/*
 * Unit tests for Transfer's start and end times, rate and percentage, the path-name helpers and
 * mode names, and TransferList's capacity, windowed reads and duplicate rule. kT0 is a fixed time
 * point, so every expected time and rate is exact.
 */
#include "engine/transfer.h"

#include <gtest/gtest.h>

namespace qmx {
namespace {

using std::chrono::seconds;
const TimePoint kT0 = Clock::from_time_t(1700000000);

// The first Start and the first End are kept and later calls change nothing. An End with an empty
// message adds no message.
TEST(Transfer, FirstStartAndFirstEndWin) {
  Transfer t;
  t.Start(kT0);
  t.Start(kT0 + seconds(5));
  EXPECT_EQ(t.Started(), kT0);
  t.End("", 1, kT0 + seconds(2));
  EXPECT_EQ(t.Status(), 1);
  EXPECT_TRUE(t.Messages().empty()) << "an empty message adds nothing";
  t.End("later", 0, kT0 + seconds(9));
  EXPECT_EQ(t.Status(), 1);
  EXPECT_EQ(t.Ended(), kT0 + seconds(2));
  EXPECT_TRUE(t.Messages().empty());
}

TEST(Transfer, RateAndShareDone) {
  Transfer never;
  never.Progress = 100;
  EXPECT_EQ(never.Rate(kT0), 0);

  Transfer running;
  running.Start(kT0);
  running.Progress = 1000;
  // The rate is progress divided by seconds since the start: 1000 over 0.5 s gives 2000. It is 0
  // when the transfer never started, and also 0 when it ended at its start time, even when asked
  // later.
  EXPECT_DOUBLE_EQ(running.Rate(kT0 + std::chrono::milliseconds(500)), 2000);

  Transfer instant;
  instant.Start(kT0);
  instant.End("done", 0, kT0);
  instant.Progress = 10;
  EXPECT_EQ(instant.Rate(kT0 + seconds(10)), 0);

  struct Case {
    std::int64_t size, progress;
    const char* want;
  };
  // One decimal place. A size of 0 gives "0.0%" whatever the progress, 1 of 3 gives "33.3%", and
  // progress above the size is not capped (150.0%).
  const Case cases[] = {{0, 0, "0.0%"}, {0, 50, "0.0%"}, {1024, 512, "50.0%"},
                        {3, 1, "33.3%"}, {100, 150, "150.0%"}};
  for (const auto& c : cases) {
    Transfer t;
    t.Size = c.size;
    t.Progress = c.progress;
    EXPECT_EQ(t.PercentageDone(), c.want) << c.size << "/" << c.progress;
  }
}

TEST(Transfer, NamesAndModes) {
  struct Case {
    const char* path;
    const char* file;
    const char* folder;
  };
  // Both separators are handled. After a trailing slash the file name is empty and the folder is
  // the path without that slash.
  const Case cases[] = {{"C:\\In\\a.txt", "a.txt", "C:\\In"}, {"a.txt", "a.txt", ""},
                        {"/out/b.txt", "b.txt", "/out"}, {"/x/", "", "/x"}};
  for (const auto& c : cases) {
    EXPECT_EQ(FileNameOf(c.path), c.file) << c.path;
    EXPECT_EQ(FolderNameOf(c.path), c.folder) << c.path;
  }
  EXPECT_EQ(String(TransferMode::ModeUploadWithBackup), "upload with backup");
  EXPECT_EQ(String(TransferMode::ModeDownloadAndDelete), "download and delete");
  // 7 is no known mode: its name is "unknow" and it counts as neither upload nor download.
  auto seven = static_cast<TransferMode>(7);
  EXPECT_EQ(String(seven), "unknow");
  EXPECT_FALSE(IsUpload(seven));
  EXPECT_FALSE(IsDownload(seven));
  EXPECT_TRUE(IsUpload(TransferMode::ModeUploadAndDelete));
  EXPECT_TRUE(IsDownload(TransferMode::ModeDownload));
}

std::shared_ptr<Transfer> record(const std::string& local, std::int64_t size = 0, TimePoint mod = {}) {
  auto t = std::make_shared<Transfer>();
  t->Local = local;
  t->Size = size;
  t->ModTime = mod;
  return t;
}

TEST(TransferList, KeepsTheNewestWithinTheCurrentCapacity) {
  int capacity = 10;
  // Capacity is read at every Add. Eleven adds at 10 drop f0, so the oldest record is f1;
  // Records(0, 1, 1) reads one record from the oldest end.
  TransferList list([&] { return capacity; });
  for (int i = 0; i < 10; ++i) list.Add(record("f" + std::to_string(i)));
  list.Add(record("f10"));
  EXPECT_EQ(list.Size(), 10u);
  EXPECT_EQ(list.Records(0, 1, 1)[0]->Local, "f1");

  capacity = 30;
  for (int i = 11; i < 25; ++i) list.Add(record("f" + std::to_string(i)));
  ASSERT_EQ(list.Size(), 24u);
  capacity = 10;
  list.Add(record("f25"));
  // Raising capacity to 30 keeps all 24 records. Lowering it to 10 and adding f25 leaves f16
  // through f25.
  EXPECT_EQ(list.Size(), 10u) << "lowering the setting drops the surplus at the next addition";
  EXPECT_EQ(list.Records(0, 1, 1)[0]->Local, "f16");
}

TEST(TransferList, ReadsWindows) {
  TransferList list([] { return 1000; });
  for (const char* n : {"a", "b", "c"}) list.Add(record(n));
  // Start -1 with direction -1 reads from the newest backwards. A start past the end gives an
  // empty window.
  auto newest_first = list.Records(-1, 1000, -1);
  ASSERT_EQ(newest_first.size(), 3u);
  EXPECT_EQ(newest_first[0]->Local, "c");
  EXPECT_EQ(newest_first[2]->Local, "a");
  auto oldest = list.Records(0, 2, 1);
  ASSERT_EQ(oldest.size(), 2u);
  EXPECT_EQ(oldest[1]->Local, "b");
  EXPECT_TRUE(list.Records(5, 2, 1).empty());
  list.Clear();
  EXPECT_TRUE(list.Records(-1, 10, -1).empty());
}

TEST(TransferList, RefusesDuplicatesOfWaitingOrSucceededRecords) {
  TransferList list([] { return 1000; });
  auto first = record("C:\\Out\\a.txt", 10, kT0);
  ASSERT_TRUE(list.AddNoDuplicate(first));
  // Duplicates are judged on the file name (folder ignored, case kept), the size and the
  // modification time, against records still waiting or already succeeded.
  EXPECT_EQ(list.AddNoDuplicate(record("/other/a.txt", 10, kT0)).error().message,
            "transfer duplicated") << "same name in another folder";
  EXPECT_TRUE(list.AddNoDuplicate(record("C:\\Out\\a.txt", 11, kT0))) << "other size";
  EXPECT_TRUE(list.AddNoDuplicate(record("C:\\Out\\A.txt", 10, kT0))) << "names match exactly";
  EXPECT_TRUE(list.AddNoDuplicate(record("C:\\Out\\b.txt", 10, kT0 + seconds(1))));
  first->Start();
  first->End("failed", 1);
  // Once the first record fails it no longer blocks the file. The record just added does, so the
  // next identical add is refused.
  EXPECT_TRUE(list.AddNoDuplicate(record("C:\\Out\\a.txt", 10, kT0))) << "a failed file may go again";
  EXPECT_FALSE(list.AddNoDuplicate(record("C:\\Out\\a.txt", 10, kT0)));
}

}  // namespace
}  // namespace qmx
