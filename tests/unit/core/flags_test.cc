/*
 * Tests FlagSet, a command-line option parser, and ParseIntText, the integer syntax it accepts.
 * Options registers one flag of each kind on a set named "config" and keeps the pointers that
 * parsing fills in. TryParse returns kOk, kError or kHelp; on error or help the text to print is
 * collected in Output() and ends with the usage list.
 */
#include "core/flags.h"

#include <gtest/gtest.h>

#include <vector>

namespace qmx {
namespace {

struct Options {
  // The flag members below register themselves on set, which works because set is declared first
  // and so is built first.
  FlagSet set{"config"};
  std::string* keys = set.String("keys", "", "keys folder");
  std::string* address = set.String("proxyaddress", "localhost", "proxy server address");
  std::int64_t* port = set.Int("proxyport", 8080, "proxy server port");
  std::int64_t* seq = set.Int64("sequence", 0, "set transfer sequence");
  bool* tls = set.Bool("proxytls", false, "enable tls protocol with proxy server");
};

TEST(Flags, ParsesEveryWrittenForm) {
  Options o;
  // One or two dashes are accepted, with the value given either after '=' or as the next argument;
  // "-5" is taken as the value of sequence because that flag needs an argument.
  std::vector<std::string> args = {"-keys", "C:\\Keys", "--proxyport=3128", "-proxytls",
                                   "--sequence", "-5", "rest", "-proxyaddress", "x"};
  ASSERT_EQ(o.set.TryParse(args), FlagSet::Outcome::kOk) << o.set.Output();
  EXPECT_EQ(*o.keys, "C:\\Keys");
  EXPECT_EQ(*o.port, 3128);
  EXPECT_TRUE(*o.tls);
  EXPECT_EQ(*o.seq, -5);
  EXPECT_EQ(*o.address, "localhost") << "parsing stops at the first non-option";
  EXPECT_EQ(o.set.Args(), (std::vector<std::string>{"rest", "-proxyaddress", "x"}));
  // Only the flags that appeared are listed; proxyaddress came after the stop.
  EXPECT_EQ(o.set.GivenNames(), (std::set<std::string>{"keys", "proxyport", "proxytls", "sequence"}));
}

TEST(Flags, GivenEvenWithTheDefaultValue) {
  Options o;
  // A flag counts as given even when its value equals the default, and "-keys=" sets an empty
  // value.
  std::vector<std::string> args = {"-proxyport=8080", "-proxytls=false", "-keys="};
  ASSERT_EQ(o.set.TryParse(args), FlagSet::Outcome::kOk);
  EXPECT_TRUE(o.set.Given("proxyport"));
  EXPECT_TRUE(o.set.Given("proxytls"));
  EXPECT_FALSE(*o.tls);
  EXPECT_TRUE(o.set.Given("keys"));
  EXPECT_FALSE(o.set.Given("proxyaddress"));
}

TEST(Flags, BooleansTakeNoSeparateValue) {
  Options o;
  // A boolean never takes the next argument as its value, so "false" becomes the first non-option.
  std::vector<std::string> args = {"-proxytls", "false", "-keys", "k"};
  ASSERT_EQ(o.set.TryParse(args), FlagSet::Outcome::kOk);
  EXPECT_TRUE(*o.tls);
  EXPECT_EQ(*o.keys, "") << "'false' was the first non-option";
  EXPECT_EQ(o.set.Args().front(), "false");
}

TEST(Flags, DoubleDashEndsTheOptions) {
  Options o;
  // The "--" itself is consumed and does not appear in Args().
  std::vector<std::string> args = {"--", "-keys", "k"};
  ASSERT_EQ(o.set.TryParse(args), FlagSet::Outcome::kOk);
  EXPECT_EQ(o.set.Args(), (std::vector<std::string>{"-keys", "k"}));
}

// The options are sorted by name, and each description sits on its own line after four spaces and
// a tab. A default is shown only when it is non-zero, and the boolean has no type word.
const char* kConfigUsage =
    "Usage of config:\n"
    "  -keys string\n"
    "    \tkeys folder\n"
    "  -proxyaddress string\n"
    "    \tproxy server address (default \"localhost\")\n"
    "  -proxyport int\n"
    "    \tproxy server port (default 8080)\n"
    "  -proxytls\n"
    "    \tenable tls protocol with proxy server\n"
    "  -sequence int\n"
    "    \tset transfer sequence\n";

TEST(Flags, ErrorsPrintTheMessageAndTheOptionList) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Each case checks one error form, from an unknown name and a bad or out-of-range value to a
  // missing argument and three dashes or an empty name.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-proxyport", "abc"}, "invalid value \"abc\" for flag -proxyport: parse error"},
      {{"-proxyport=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -proxyport: value out of range"},
      {{"-proxytls=maybe"}, "invalid boolean value \"maybe\" for -proxytls: parse error"},
      {{"-keys"}, "flag needs an argument: -keys"},
      {{"---keys"}, "bad flag syntax: ---keys"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Options o;
    EXPECT_EQ(o.set.TryParse(c.args), FlagSet::Outcome::kError) << c.message;
    EXPECT_EQ(o.set.Output(), std::string(c.message) + "\n" + kConfigUsage);
  }
}

TEST(Flags, HelpPrintsTheOptionListOnly) {
  for (const char* h : {"-h", "-help", "--help"}) {
    Options o;
    // Help is recognised even after another flag, and parsing stops there, so "-nope" never causes
    // an error.
    std::vector<std::string> args = {"-keys", "k", h, "-nope"};
    EXPECT_EQ(o.set.TryParse(args), FlagSet::Outcome::kHelp) << h;
    EXPECT_EQ(o.set.Output(), kConfigUsage);
  }
}

TEST(Flags, OptionListFormatting) {
  // A backquoted word in a description becomes the value name and loses its quotes. A one-letter
  // boolean keeps its description on the same line after a tab. Each line of a multi-line
  // description is indented, and a true default is shown.
  FlagSet set("x");
  set.Bool("v", false, "one letter");
  set.String("name", "", "a `file` to read");
  set.Bool("on", true, "first line\nsecond line");
  set.Int("n", 0, "count");
  EXPECT_EQ(set.UsageText(),
            "Usage of x:\n"
            "  -n int\n    \tcount\n"
            "  -name file\n    \ta file to read\n"
            "  -on\n    \tfirst line\n    \tsecond line (default true)\n"
            "  -v\tone letter\n");
}

TEST(Flags, IntegerText) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t value;
  };
  // Accepted forms include a sign, the prefixes 0x, 0o and 0b, a leading 0 for octal, and single
  // underscores between digits. "08" fails as octal, and no spaces are allowed.
  const Case cases[] = {
      {"42", true, 42},        {"-42", true, -42},       {"+7", true, 7},
      {"0x1F", true, 31},      {"0o17", true, 15},       {"017", true, 15},
      {"0b101", true, 5},      {"1_000", true, 1000},    {"0", true, 0},
      {"-9223372036854775808", true, INT64_MIN},         {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},                 {"08", false, 0},
      {"", false, 0},          {"1_", false, 0},         {"_1", false, 0},
      {"1__0", false, 0},      {"1.5", false, 0},        {" 1", false, 0},
      {"0x", false, 0},
  };
  for (const auto& c : cases) {
    // v starts at -1; the parsed value is checked only for the cases that should succeed.
    std::int64_t v = -1;
    std::string err;
    EXPECT_EQ(ParseIntText(c.text, v, err), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

}  // namespace
}  // namespace qmx
