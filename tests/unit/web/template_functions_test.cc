/*
 * Fixes the behaviour of the helpers that page templates call: time spans, absolute values, HTML
 * and URL escaping, file sizes and rates, the client version line, path splitting in Windows and
 * slash forms, and case functions that handle Unicode. Most tests are tables with rows placed on
 * unit boundaries, so a change in rounding or in a threshold shows up as a single failing row. The
 * millisecond constants below give those boundaries.
 */
#include "web/template_functions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/version.h"

namespace qmx::web {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kSecond = 1000;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;

TEST(TemplateFunctions, SimpleTimeShowsTheLargestWholeUnit) {
  struct Case {
    std::int64_t millis;
    const char* want;
  } cases[] = {
      {0, "0ms"},
      {-5, "-5ms"},
      {-5000, "-5000ms"},
      {999, "999ms"},
      {1000, "1s"},
      {kMinute - 1, "59s"},
      {61 * kSecond, "1min"},
      {kHour - 1, "59min"},
      {kHour, "1h"},
      {kDay - 1, "23h"},
      {kDay, "1dia"},
      {2 * kDay, "2dias"},
      {29 * kDay, "29dias"},
      {30 * kDay, "1mês"},
      {60 * kDay, "2meses"},
      {359 * kDay, "11meses"},
      {360 * kDay, "1ano"},
      {720 * kDay, "2anos"},
  };
  // A span shows only whole units of the largest unit that fits: 61s is 1min and kDay - 1 is 23h.
  // A month is 30 days and a year 360, so 359 days is 11meses. Unit words are Portuguese with a
  // plural form, and negative spans stay in ms.
  for (const auto& c : cases) EXPECT_EQ(SimpleTime(c.millis), c.want) << c.millis;
}

TEST(TemplateFunctions, SimpleTimeCountsByTheArgumentsType) {
  // Signed integers count as milliseconds. Reals are cut toward zero, so -0.9 gives 0ms, while a
  // string or a call with no argument gives -1ms just as an unsigned value does.
  EXPECT_EQ(SimpleTime(std::int8_t{5}), "5ms");
  EXPECT_EQ(SimpleTime(std::int32_t{1500}), "1s");
  EXPECT_EQ(SimpleTime(61999.9), "1min") << "a real number is truncated";
  EXPECT_EQ(SimpleTime(-0.9), "0ms");
  EXPECT_EQ(SimpleTime(std::uint64_t{5000}), "-1ms") << "unsigned counts as -1";
  EXPECT_EQ(SimpleTime(std::string("5000")), "-1ms");
  EXPECT_EQ(SimpleTime(), "-1ms");
}

TEST(TemplateFunctions, ElapsedTruncatesTowardZero) {
  const TimePoint start = Clock::now();
  // Elapsed is end minus start, cut toward zero to whole milliseconds: 1999999us is 1999ms, shown
  // as 1s, and -999999ns is 0ms.
  EXPECT_EQ(Elapsed(start, start - 5s), "-5000ms");
  EXPECT_EQ(Elapsed(start, start + 1999999us), "1s");
  EXPECT_EQ(Elapsed(start, start - 999999ns), "0ms");
  EXPECT_EQ(Elapsed(start, start + 2h), "2h");
}

TEST(TemplateFunctions, ElapsedFromNowOfTheNeverSetTimeIsEmpty) {
  const TimePoint now = Clock::now();
  // A default-constructed TimePoint means the time was never set and gives an empty string.
  EXPECT_EQ(ElapsedFromNow(TimePoint{}, now), "");
  EXPECT_EQ(ElapsedFromNow(now - 3min, now), "3min");
}

TEST(TemplateFunctions, AbsKeepsTheTypeAndWrapsTheMostNegative) {
  static_assert(std::is_same_v<decltype(Abs(std::int16_t{-7})), std::int16_t>);
  EXPECT_EQ(Abs(-7), 7);
  EXPECT_EQ(Abs(std::int64_t{-7}), 7);
  // The most negative value has no positive counterpart in its own type, so it comes back
  // unchanged.
  EXPECT_EQ(Abs(std::int8_t{-128}), std::int8_t{-128});
  EXPECT_EQ(Abs(std::numeric_limits<std::int64_t>::min()),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(Abs(-2.5), 2.5);
  EXPECT_EQ(Abs(-1.5f), 1.5f);
  EXPECT_TRUE(std::signbit(Abs(-0.0))) << "minus zero is not below zero";
  // Values that are neither signed integers nor reals, such as a string or an unsigned, pass
  // through unchanged.
  EXPECT_EQ(Abs(std::string("-3")), "-3");
  EXPECT_EQ(Abs(7u), 7u);
}

TEST(TemplateFunctions, AddAndSub) {
  EXPECT_EQ(Add(0, 1), 1);
  EXPECT_EQ(Add(-3, 2), -1);
  EXPECT_EQ(Sub(3, 5), -2);
}

TEST(TemplateFunctions, EscapeReplacesTheFiveSpecialCharacters) {
  // Double and single quotes become the numeric references &#34; and &#39;.
  EXPECT_EQ(Escape(R"(<a href="x">Tom & 'Jerry'</a>)"),
            "&lt;a href=&#34;x&#34;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;");
  // Bytes outside ASCII pass through, and Unescape exactly reverses Escape, even for text that
  // already holds &amp;.
  EXPECT_EQ(Escape("ação"), "ação");
  EXPECT_EQ(Unescape(Escape(R"(&amp; <"'>)")), R"(&amp; <"'>)");
}

TEST(TemplateFunctions, URLEscapes) {
  struct Case {
    const char* in;
    const char* path;
    const char* query;
  } cases[] = {
      {"abc-_.~XYZ09", "abc-_.~XYZ09", "abc-_.~XYZ09"},
      {"a b", "a%20b", "a+b"},
      {"/REMESSA/x;y,z?", "%2FREMESSA%2Fx%3By%2Cz%3F", "%2FREMESSA%2Fx%3By%2Cz%3F"},
      {"$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {"#%", "%23%25", "%23%25"},
      {"ç", "%C3%A7", "%C3%A7"},
      {"", "", ""},
  };
  // Both forms escape '/' and write UTF-8 bytes as %XX. The path form keeps $&+:=@ and writes a
  // space as %20, while the query form escapes those characters and writes a space as '+'.
  for (const auto& c : cases) {
    EXPECT_EQ(URLPathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(URLQueryEscape(c.in), c.query) << c.in;
  }
}

TEST(TemplateFunctions, FileSize) {
  constexpr std::int64_t kKB = 1024;
  struct Case {
    std::int64_t bytes;
    const char* want;
  } cases[] = {
      {0, "0bytes"},
      {-5, "-5bytes"},
      {-5000, "-5000bytes"},
      {1023, "1023bytes"},
      {1024, "1.00KB"},
      {1536, "1.50KB"},
      {kKB * kKB - 1, "1024.00KB"},
      {kKB * kKB, "1.00MB"},
      {kKB * kKB * kKB, "1.00GB"},
      {kKB * kKB * kKB * kKB, "1.00TB"},
      {kKB * kKB * kKB * kKB * kKB, "1.00PB"},
      {std::numeric_limits<std::int64_t>::max(), "8192.00PB"},
  };
  // Below 1024 the count is shown whole with "bytes"; from there on it is shown with two decimals
  // of the largest unit reached. kKB*kKB - 1 is 1023.999 KB, which rounds to 1024.00KB. PB is the
  // top unit, so the int64 maximum of 2^63 bytes is 8192.00PB.
  for (const auto& c : cases) EXPECT_EQ(FileSize(c.bytes), c.want) << c.bytes;
}

TEST(TemplateFunctions, TransferRate) {
  struct Case {
    double rate;
    const char* want;
  } cases[] = {
      {0, "0.00bytes/s"},
      {-1, "-1.00bytes/s"},
      {1023.5, "1023.50bytes/s"},
      {2048, "2.00KB/s"},
      {1024.0 * 1024 * 3.25, "3.25MB/s"},
      {1024.0 * 1024 * 1024, "1.00GB/s"},
      {1024.0 * 1024 * 1024 * 1024, "1.00TB/s"},
      {1024.0 * 1024 * 1024 * 1024 * 1024 * 2048, "2048.00PB/s"},
  };
  // Rates are doubles and keep two decimals even in bytes/s. Above a PB the value stays in PB,
  // giving 2048.00PB/s.
  for (const auto& c : cases) EXPECT_EQ(TransferRate(c.rate), c.want) << c.rate;
}

TEST(TemplateFunctions, ClientVersionNamesAPendingUpdate) {
  // The base joins qmx, the version and the platform word with hyphens; a pending version adds a
  // note worded for the given language.
  const std::string base = "qmx-" + std::string(kVersion) + "-" + PlatformWord();
  EXPECT_EQ(TemplateClientVersion("pt-BR", ""), base);
  EXPECT_EQ(TemplateClientVersion("pt-BR", "1.7.0"), base + " pendente validação da versão 1.7.0");
  EXPECT_EQ(TemplateClientVersion("en-US", "1.7.0"), base + " version validation pending 1.7.0");
}

TEST(TemplateFunctions, PathBase) {
  struct Case {
    const char* in;
    const char* windows;
    const char* slash;
  } cases[] = {
      {"C:\\temp\\x.txt", "x.txt", "C:\\temp\\x.txt"},
      {"C:\\temp\\sub\\", "sub", "C:\\temp\\sub\\"},
      {"C:\\", "C:\\", "C:\\"},
      {"C:", "C:", "C:"},
      {"\\\\server\\share\\", "\\\\server\\share\\", "\\\\server\\share\\"},
      {"", ".", "."},
      {"/home/a/b.txt", "b.txt", "b.txt"},
      {"/home/a/", "a", "a"},
      {"/", "/", "/"},
      {"///", "///", "///"},
  };
  // The Windows form drops a trailing separator and keeps a drive root or a UNC share whole. The
  // slash form splits only on '/', so a Windows path comes back as given. An empty path gives ".",
  // and a root made only of slashes is kept as given.
  for (const auto& c : cases) {
    EXPECT_EQ(PathBaseWindows(c.in), c.windows) << c.in;
    EXPECT_EQ(PathBaseSlash(c.in), c.slash) << c.in;
  }
}

TEST(TemplateFunctions, SplitFilePathRunsFromTheRootDown) {
  using List = std::vector<std::string>;
  // Each entry is a prefix of the path, running from its root down.
  EXPECT_EQ(SplitFilePathWindows("C:\\a\\b"), (List{"C:\\", "C:\\a", "C:\\a\\b"}));
  EXPECT_EQ(SplitFilePathWindows("C:\\"), (List{"C:\\"}));
  // Forward slashes become backslashes, repeated separators merge and .. removes the previous
  // element; the drive letter keeps its case.
  EXPECT_EQ(SplitFilePathWindows("c:/a//b/../c"), (List{"c:\\", "c:\\a", "c:\\a\\c"}));
  EXPECT_EQ(SplitFilePathWindows("\\\\srv\\share\\in"),
            (List{"\\\\srv\\share\\", "\\\\srv\\share\\in"}));
  // Walks that would rise without end stop at the path's first element.
  EXPECT_EQ(SplitFilePathWindows("a\\b"), (List{"a", "a\\b"}));
  EXPECT_EQ(SplitFilePathWindows(""), List{});
  // A bare drive with no root yields no entries.
  EXPECT_EQ(SplitFilePathWindows("C:"), List{});

  EXPECT_EQ(SplitFilePathSlash("/a/b"), (List{"/", "/a", "/a/b"}));
  EXPECT_EQ(SplitFilePathSlash("/"), (List{"/"}));
  // A trailing slash adds no entry, and a path that starts with .. yields nothing.
  EXPECT_EQ(SplitFilePathSlash("a/b/"), (List{"a", "a/b"}));
  EXPECT_EQ(SplitFilePathSlash("../x"), List{});
  EXPECT_EQ(SplitFilePathSlash(""), List{});
}

TEST(TemplateFunctions, CaseMappingIsUnicode) {
  EXPECT_EQ(Lower("USUÁRIO Ção ÀÉÎÕÜ"), "usuário ção àéîõü");
  // Upper keeps ß as a single character.
  EXPECT_EQ(Upper("usuário ção straße"), "USUÁRIO ÇÃO STRAßE");
  EXPECT_EQ(Lower("ΑΒΓ"), "αβγ");
  EXPECT_EQ(Lower("a\xff"
                  "B"),
            "a\xef\xbf\xbd"
            "b")
      << "an invalid byte becomes U+FFFD";
}

TEST(TemplateFunctions, ContainsIgnoresCase) {
  // Matching ignores case in non-ASCII letters as well. An empty needle is found, but nothing is
  // found in an empty string.
  EXPECT_TRUE(Contains("MarbelProd", "prod"));
  EXPECT_TRUE(Contains("MarbelProd", ""));
  EXPECT_TRUE(Contains("RECEPÇÃO", "ção"));
  EXPECT_FALSE(Contains("MarbelProd", "hom"));
  EXPECT_FALSE(Contains("", "x"));
}

TEST(TemplateFunctions, MachineFacts) {
  // Plataform must return the same text as PlatformDescription, and Date may be at most one second
  // ahead of Clock::now().
  EXPECT_EQ(Plataform(), PlatformDescription());
  EXPECT_LE(Date() - Clock::now(), 1s);
}

}  // namespace
}  // namespace qmx::web
