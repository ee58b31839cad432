#include "platform/path_rules.h"

#include <gtest/gtest.h>

namespace qmx::path_rules {
namespace {

struct Case {
  const char* in;
  const char* want;
};

TEST(PathRules, CleanSlash) {
  const Case cases[] = {
      {"", "."},          {"a//b/../c", "a/c"}, {"/../a", "/a"},    {"../../a", "../../a"},
      {"a/../..", ".."},  {"/", "/"},           {"./a/./b/", "a/b"}, {"$Path/Logs", "$Path/Logs"},
      {"a/b/../../..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanSlash(c.in), c.want) << c.in;
}

TEST(PathRules, BaseAndDirSlash) {
  const Case base[] = {{"", "."}, {"/", "/"}, {"//", "/"}, {"a/b/", "b"}, {"a", "a"}, {"/x/y", "y"}};
  for (const auto& c : base) EXPECT_EQ(BaseSlash(c.in), c.want) << c.in;
  const Case dir[] = {{"/usr/bin/qmx", "/usr/bin"}, {"qmx", "."}, {"/qmx", "/"}, {"a/b/", "a/b"}};
  for (const auto& c : dir) EXPECT_EQ(DirSlash(c.in), c.want) << c.in;
}

TEST(PathRules, WindowsRules) {
  const Case clean[] = {
      {"C:\\Data\\..\\Out\\", "C:\\Out"},
      {"C:/Data//Out", "C:\\Data\\Out"},
      {"C:", "C:."},
      {"\\\\server\\share", "\\\\server\\share"},
      {"\\\\server\\share\\a\\..\\b", "\\\\server\\share\\b"},
      {"a\\.\\b", "a\\b"},
  };
  for (const auto& c : clean) EXPECT_EQ(CleanWindows(c.in), c.want) << c.in;
  const Case base[] = {
      {"C:\\Data\\Out\\", "Out"}, {"C:\\", "\\"}, {"C:", "\\"}, {"C:file.txt", "file.txt"},
      {"\\\\server\\share\\", "\\"}, {"a/b", "b"},
  };
  for (const auto& c : base) EXPECT_EQ(BaseWindows(c.in), c.want) << c.in;
  const Case dir[] = {
      {"C:\\Agent\\qmx.exe", "C:\\Agent"}, {"C:\\qmx.exe", "C:\\"},
      {"\\\\srv\\share\\qmx.exe", "\\\\srv\\share\\"}, {"qmx.exe", "."},
  };
  for (const auto& c : dir) EXPECT_EQ(DirWindows(c.in), c.want) << c.in;
  EXPECT_TRUE(IsAbsWindows("C:\\x"));
  EXPECT_TRUE(IsAbsWindows("\\\\srv\\share\\x"));
  EXPECT_FALSE(IsAbsWindows("C:x"));
  EXPECT_FALSE(IsAbsWindows("\\x"));
  EXPECT_EQ(VolumeNameWindows("c:\\x"), "c:");
  EXPECT_EQ(VolumeNameWindows("//srv/share/x"), "//srv/share");
  EXPECT_EQ(VolumeNameWindows("\\\\srv"), "");
}

TEST(PathRules, JoinSkipsEmptyElements) {
  EXPECT_EQ(Join("/app", "config.json"), "/app/config.json");
  EXPECT_EQ(Join("", "log.txt"), "log.txt");
  EXPECT_EQ(Join("/app/", "../x"), "/x");
  EXPECT_EQ(Join("", ""), "");
}

}  // namespace
}  // namespace qmx::path_rules
