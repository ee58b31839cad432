#include <gtest/gtest.h>

#include "core/version.h"
#include "integration/run_qmx.h"

namespace qmx {
namespace {

TEST(Cli, VersionWordsPrintTheClientVersion) {
  for (const char* word : {"version", "ver"}) {
    auto run = testing::RunQmx({word});
    EXPECT_EQ(run.status, 0) << word;
    EXPECT_EQ(run.out, "qmx-1.6.2-" + PlatformWord() + "\n") << word;
  }
}

}  // namespace
}  // namespace qmx
