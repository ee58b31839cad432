/*
 * Implements a command-line option parser and the text helpers it shares: integer and boolean
 * parsing and escaped quoting. Each defined option owns a heap-allocated Flag held in a
 * name-sorted map, and String, Bool and Int hand out pointers into it that stay put when other
 * names are defined later, so TryParse writes parsed values straight to where callers read them.
 * TryParse consumes the leading options, records the names given and keeps the remaining
 * arguments; errors and help text collect in an output buffer, which Parse writes to standard
 * error before ending the process.
 */
#include "core/flags.h"

#include <unistd.h>

#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <fmt/printf.h>

namespace qmx {

namespace {

// Value of a digit or letter for bases up to 36; 99 marks any other character so it is at or above
// every base.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Underscores may only separate digits, or follow a base prefix.
bool underscoresOk(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  size_t i = 0;
  // The sign is dropped first so a prefix is still found at index 0, as in "-0x_1".
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    // OR-ing 0x20 lowers an ASCII letter, so 0X, 0O and 0B match as well.
    char b = static_cast<char>(s[1] | 0x20);
    if (b == 'x' || b == 'o' || b == 'b') {
      i = 2;
      saw = '0';
      hex = b == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    // Hex letters count as digits only after 0x; elsewhere a letter puts the state to other.
    bool digit = (c >= '0' && c <= '9') || (hex && digitValue(c) < 16);
    if (digit) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in "12_", is rejected.
  return saw != '_';
}

}  // namespace

bool ParseIntText(std::string_view text, std::int64_t& out, std::string& error) {
  // The default message; only the range check below replaces it.
  error = "parse error";
  std::string_view s = text;
  if (s.empty()) return false;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 1 && s[0] == '0') {
    if (s.size() >= 2 && (s[1] == 'x' || s[1] == 'X')) {
      base = 16, s.remove_prefix(2);
    } else if (s.size() >= 2 && (s[1] == 'o' || s[1] == 'O')) {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 2 && (s[1] == 'b' || s[1] == 'B')) {
      base = 2, s.remove_prefix(2);
    } else {
      // A plain leading zero means octal, so "017" is 15 and "09" fails because 9 is not below 8.
      base = 8, s.remove_prefix(1);
      if (s.empty()) {  // a lone "0"
        out = 0;
        return true;
      }
    }
  }
  // A bare prefix such as "0x", or a lone sign, leaves no digits and is a parse error.
  if (s.empty()) return false;
  unsigned __int128 value = 0;
  bool overflow = false;
  bool any_underscore = false;
  for (char c : s) {
    // Underscores are skipped while accumulating and checked afterwards against the whole original
    // text, and only when one was seen.
    if (c == '_') {
      any_underscore = true;
      continue;
    }
    int d = digitValue(c);
    if (d >= base) return false;
    // Past 2^64 the later digits are still checked against the base but no longer accumulated,
    // which keeps the 128-bit value bounded.
    if (!overflow) {
      value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
      if (value > (static_cast<unsigned __int128>(1) << 64)) overflow = true;
    }
  }
  if (any_underscore && !underscoresOk(text)) return false;
  // A negative value may be one larger in magnitude: "-9223372036854775808" is accepted,
  // "9223372036854775808" is out of range.
  const unsigned __int128 limit =
      negative ? static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + 1
               : static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
  if (overflow || value > limit) {
    error = "value out of range";
    return false;
  }
  // Negation goes through a signed 128-bit value so a magnitude of 2^63 becomes the 64-bit minimum
  // without a 64-bit overflow.
  out = negative ? static_cast<std::int64_t>(-static_cast<__int128>(value))
                 : static_cast<std::int64_t>(value);
  return true;
}

bool ParseBoolText(std::string_view t, bool& out) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") {
    out = true;
    return true;
  }
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") {
    out = false;
    return true;
  }
  return false;
}

// Bytes are read as unsigned, so bytes from 0x80 up are copied unchanged; other control bytes and
// DEL become \x followed by two hex digits.
std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

// A later definition of the same name replaces the earlier Flag in the map. The returned reference
// points into the heap object the map owns.
FlagSet::Flag& FlagSet::define(const std::string& name, Kind kind, std::string usage,
                               std::string default_text) {
  auto flag = std::make_unique<Flag>();
  flag->name = name;
  flag->kind = kind;
  flag->usage = std::move(usage);
  flag->default_text = std::move(default_text);
  Flag& ref = *flag;
  flags_[name] = std::move(flag);
  return ref;
}

std::string* FlagSet::String(const std::string& name, std::string default_value,
                             std::string usage) {
  // default_value is copied into the default text before it is moved into the live value.
  Flag& f = define(name, Kind::kString, std::move(usage), default_value);
  f.string_value = std::move(default_value);
  return &f.string_value;
}

bool* FlagSet::Bool(const std::string& name, bool default_value, std::string usage) {
  Flag& f = define(name, Kind::kBool, std::move(usage), default_value ? "true" : "false");
  f.bool_value = default_value;
  return &f.bool_value;
}

std::int64_t* FlagSet::Int(const std::string& name, std::int64_t default_value,
                           std::string usage) {
  Flag& f = define(name, Kind::kInt, std::move(usage), std::to_string(default_value));
  f.int_value = default_value;
  return &f.int_value;
}

std::int64_t* FlagSet::Int64(const std::string& name, std::int64_t default_value,
                             std::string usage) {
  // Same as Int: both give a 64-bit option listed with the type name int.
  return Int(name, default_value, std::move(usage));
}

std::string FlagSet::DefaultsText() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    std::string usage = flag->usage;
    std::string type_name;
    // A word in back quotes names the value in the list.
    auto open = usage.find('`');
    // Both back quotes are needed; with only one the usage stays as written and the type name
    // comes from the kind. Example: usage "load `file` from disk" lists as "-in file" followed by
    // "load file from disk".
    auto close = open == std::string::npos ? open : usage.find('`', open + 1);
    if (close != std::string::npos) {
      type_name = usage.substr(open + 1, close - open - 1);
      usage = usage.substr(0, open) + type_name + usage.substr(close + 1);
    } else {
      switch (flag->kind) {
        case Kind::kString: type_name = "string"; break;
        case Kind::kInt: type_name = "int"; break;
        // Booleans show no type name.
        case Kind::kBool: break;
      }
    }
    if (!type_name.empty()) line += " " + type_name;
    // A one-letter option with no type name, such as "  -v", keeps its usage on the same line
    // after a tab; anything longer moves it to an indented next line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Line breaks inside the usage are re-indented the same way.
    for (char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    // Zero defaults (empty string, false, 0) are left out of the list; string defaults are shown
    // quoted.
    bool zero = (flag->kind == Kind::kString && flag->default_text.empty()) ||
                (flag->kind == Kind::kBool && flag->default_text == "false") ||
                (flag->kind == Kind::kInt && flag->default_text == "0");
    if (!zero) {
      line += " (default " +
              (flag->kind == Kind::kString ? QuoteText(flag->default_text) : flag->default_text) +
              ")";
    }
    out += line + "\n";
  }
  return out;
}

std::string FlagSet::UsageText() const {
  return (name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n") + DefaultsText();
}

// Appends the message and the full usage text to the output buffer.
bool FlagSet::fail(const std::string& message) {
  output_ += message + "\n" + UsageText();
  return false;
}

FlagSet::Outcome FlagSet::TryParse(std::span<const std::string> args) {
  // Output and remaining arguments start empty on each call, but given_ is not cleared, so names
  // from earlier calls stay recorded.
  output_.clear();
  rest_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // Parsing stops at the first argument that is empty, a lone "-", or not starting with a minus;
    // it and everything after it become Args().
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    // Names such as "---x" or "-=v" are syntax errors.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      fail("bad flag syntax: " + s);
      return Outcome::kError;
    }
    ++i;
    bool has_value = false;
    std::string value;
    // The search starts at index 1 since name[0] is known not to be '='; everything after the
    // first '=' is the value, so "-k=a=b" sets k to "a=b".
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // help and h are special only when no option of that name was defined.
      if (name == "help" || name == "h") {
        output_ = UsageText();
        return Outcome::kHelp;
      }
      fail("flag provided but not defined: -" + name);
      return Outcome::kError;
    }
    Flag& flag = *it->second;
    // A boolean never takes the next argument: "-v false" sets v to true and leaves "false" as the
    // first remaining argument.
    if (flag.kind == Kind::kBool) {
      bool b = true;
      if (has_value && !ParseBoolText(value, b)) {
        fail(fmt::format("invalid boolean value {} for -{}: parse error", QuoteText(value), name));
        return Outcome::kError;
      }
      flag.bool_value = b;
    } else {
      // Without '=' the next argument is the value even when it starts with a minus, so "-name -x"
      // sets name to "-x".
      if (!has_value && i < args.size()) {
        value = args[i++];
        has_value = true;
      }
      if (!has_value) {
        fail("flag needs an argument: -" + name);
        return Outcome::kError;
      }
      if (flag.kind == Kind::kString) {
        flag.string_value = value;
      } else {
        std::int64_t n;
        std::string error;
        if (!ParseIntText(value, n, error)) {
          fail(fmt::format("invalid value {} for flag -{}: {}", QuoteText(value), name, error));
          return Outcome::kError;
        }
        flag.int_value = n;
      }
    }
    // Only options whose value was accepted are recorded.
    given_.insert(name);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

void FlagSet::Parse(std::span<const std::string> args) {
  Outcome outcome = TryParse(args);
  if (outcome == Outcome::kOk) return;
  std::string_view text = output_;
  while (!text.empty()) {
    // Writes to descriptor 2 directly, looping over partial writes and stopping on any failure.
    ssize_t n = ::write(2, text.data(), text.size());
    if (n <= 0) break;
    text.remove_prefix(static_cast<size_t>(n));
  }
  // _Exit ends the process without destructors or stdio flushing: status 0 for help, 2 for errors.
  std::_Exit(outcome == Outcome::kHelp ? 0 : 2);
}

}  // namespace qmx
