/*
 * Checks that FinishStatus, judged from what the logger has recorded, stays 0 through info and
 * warning lines and turns to 1 after an error line.
 */
#include "cli/dispatch.h"

#include <gtest/gtest.h>

#include "core/logger.h"
#include "unit/temp_dir.h"

namespace qmx::cli {
namespace {

TEST(FinishStatus, AnyErrorLineMakesTheRunFail) {
  TempDir dir;
  Log().Reset(dir.path().string(), 0);
  Log().SetConsole(-1);  // keep the test's output clean
  Log().LogInfo("fine");
  Log().LogWarningf("%s", "still fine");
  EXPECT_EQ(FinishStatus(), 0);
  Log().LogErrorf("Unable to send {%s}", "x");
  EXPECT_EQ(FinishStatus(), 1);
  // Puts the logger back for the tests that follow.
  Log().Reset("", 0);
  Log().SetConsole(1);
}

}  // namespace
}  // namespace qmx::cli
