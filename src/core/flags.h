// The option parser of the sub-commands: -name value, -name=value, --name, booleans as -name or
// -name=false, parsing stops at the first argument that is not an option.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qmx {

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  explicit FlagSet(std::string name);

  std::string* String(const std::string& name, std::string default_value, std::string usage);
  bool* Bool(const std::string& name, bool default_value, std::string usage);
  std::int64_t* Int(const std::string& name, std::int64_t default_value, std::string usage);
  std::int64_t* Int64(const std::string& name, std::int64_t default_value, std::string usage);

  // Parses; on a bad option prints the error and the option list to the error output and ends
  // the process with status 2; on -h or -help prints the option list and ends it with status 0.
  void Parse(std::span<const std::string> args);
  // Parses without ending the process; what Parse would print goes to Output().
  Outcome TryParse(std::span<const std::string> args);

  // Arguments left after the options.
  const std::vector<std::string>& Args() const { return rest_; }
  // Options that appeared on the command line, even with their default value.
  bool Given(const std::string& name) const { return given_.contains(name); }
  const std::set<std::string>& GivenNames() const { return given_; }

  // "Usage of <name>:" and the option list.
  std::string UsageText() const;
  std::string DefaultsText() const;
  // The text printed by the last TryParse (error line and option list, or the list alone).
  const std::string& Output() const { return output_; }

 private:
  enum class Kind { kString, kBool, kInt };
  struct Flag {
    std::string name;
    std::string usage;
    Kind kind;
    std::string default_text;
    std::string string_value;
    bool bool_value = false;
    std::int64_t int_value = 0;
  };

  Flag& define(const std::string& name, Kind kind, std::string usage, std::string default_text);
  bool fail(const std::string& message);

  std::string name_;
  std::map<std::string, std::unique_ptr<Flag>> flags_;  // sorted: the option list is by name
  std::set<std::string> given_;
  std::vector<std::string> rest_;
  std::string output_;
};

// Integer text with an optional sign and a 0x, 0o, 0b or leading-0 base prefix (underscores
// allowed between digits). Returns "parse error" or "value out of range".
bool ParseIntText(std::string_view text, std::int64_t& out, std::string& error);
// 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
bool ParseBoolText(std::string_view text, bool& out);
// Double-quoted text with backslash escapes for quotes, backslashes and unprintable bytes.
std::string QuoteText(std::string_view text);

}  // namespace qmx
