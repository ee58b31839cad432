/*
 * Turns the embedded template files into a named set and renders one of them with a page's data.
 * Render adds the template functions to its own copy of the page data, then every template as a
 * partial, each only where the page has no value of that name, and parses a fresh copy of the
 * wanted template. The library's escape is replaced with Escape, so a function Unescapes its
 * rendered section text, works on plain text and Escapes its result once. Numbers and dates are
 * parsed after trimming spaces, and most functions that parse give "" for text that does not
 * parse.
 */
#include "web/templates.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <functional>

#include "core/catalogue.h"
#include "core/custom_date.h"
#include "core/paths.h"
#include "web/http_message.h"
#include "web/template_functions.h"

namespace qmx::web {

namespace {

// The whole trimmed text must be one decimal integer in range: "12" gives 12, "12.5" stops at the
// dot and fails, and "+3" fails because from_chars takes no plus sign.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  text = TrimSpace(text);
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Same rule for a real number, so "-2.5" and "1e3" parse while "2.5x" fails.
std::optional<double> parseReal(std::string_view text) {
  text = TrimSpace(text);
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Dates use CustomDate's text form; anything it rejects gives nullopt.
std::optional<TimePoint> parseTime(std::string_view text) {
  auto date = CustomDate::Parse(TrimSpace(text));
  if (!date) return std::nullopt;
  return date->time();
}

// Splits at the first bar: "4|1" gives "4" and "1", and "a|b|c" gives "a" and "b|c". Without a bar
// the second part is "", which parses as nothing, so the two-argument functions return "".
std::pair<std::string, std::string> splitArguments(const std::string& text) {
  const size_t bar = text.find('|');
  if (bar == std::string::npos) return {text, ""};
  return {text.substr(0, bar), text.substr(bar + 1)};
}

// A section lambda: the section's text, rendered in the current context and unescaped, is the
// argument; the result is escaped once.
mustache::lambda2 function(std::function<std::string(const std::string&)> f, bool escape = true) {
  // escape is false only for a function whose result is already escaped, so nothing is escaped
  // twice.
  return [f = std::move(f), escape](const std::string& text, const mustache::renderer& render) {
    std::string result = f(Unescape(render(text)));
    return escape ? Escape(result) : result;
  };
}

// The shortest text that reads back as the same double, so 2.5 gives "2.5".
std::string formatReal(double value) { return fmt::format("{}", value); }

// Page data wins over a function or a template of the same name.
void setIfFree(mustache::data& root, const std::string& name, mustache::data value) {
  if (!root.get(name)) root.set(name, std::move(value));
}

}  // namespace

void AddFunctionMap(mustache::data& root, const FunctionContext& context) {
  // A copy, so the LanguageForID lambda that captures it stays valid after context is gone.
  const std::string language = context.language;

  setIfFree(root, "Abs", function([](const std::string& arg) -> std::string {
              // Integers are tried first, so "-7" gives "7". "-2.5" fails as an integer and gives
              // "2.5". Text that is neither comes back unchanged.
              if (auto n = parseInteger(arg)) return std::to_string(Abs(*n));
              if (auto x = parseReal(arg)) return formatReal(Abs(*x));
              return arg;
            }));
  setIfFree(root, "SimpleTime", function([](const std::string& arg) {
              // Integer text counts as milliseconds; "1.9" takes the real path and is truncated to
              // 1; anything else is written as -1.
              if (auto n = parseInteger(arg)) return SimpleTime(*n);
              if (auto x = parseReal(arg)) return SimpleTime(*x);
              return SimpleTime();
            }));
  setIfFree(root, "Elapsed", function([](const std::string& arg) -> std::string {
              auto [a, b] = splitArguments(arg);
              auto start = parseTime(a);
              auto end = parseTime(b);
              if (!start || !end) return "";
              return Elapsed(*start, *end);
            }));
  setIfFree(root, "ElapsedFromNow", function([](const std::string& arg) -> std::string {
              auto t = parseTime(arg);
              return t ? ElapsedFromNow(*t) : "";
            }));
  // Date, ClientVersion, PathSeparator, ApplicationPath, Plataform and HostName are plain values
  // worked out once per call, so a page sees the time its rendering began.
  setIfFree(root, "Date", FormatLocalTime(Date()));
  // "{{#Add}}{{Index}}|1{{/Add}}" with Index 4 renders "4|1", which gives "5"; if either side is
  // not an integer the result is "".
  setIfFree(root, "Add", function([](const std::string& arg) -> std::string {
              auto [a, b] = splitArguments(arg);
              auto x = parseInteger(a);
              auto y = parseInteger(b);
              return x && y ? std::to_string(Add(*x, *y)) : "";
            }));
  setIfFree(root, "Sub", function([](const std::string& arg) -> std::string {
              auto [a, b] = splitArguments(arg);
              auto x = parseInteger(a);
              auto y = parseInteger(b);
              return x && y ? std::to_string(Sub(*x, *y)) : "";
            }));
  // Escape escapes its own result, so escape is off here and the text still comes out escaped
  // once.
  setIfFree(root, "Escape", function([](const std::string& arg) { return Escape(arg); }, false));
  setIfFree(root, "URLPathEscape",
            function([](const std::string& arg) { return URLPathEscape(arg); }));
  setIfFree(root, "URLQueryEscape",
            function([](const std::string& arg) { return URLQueryEscape(arg); }));
  setIfFree(root, "FileSize", function([](const std::string& arg) -> std::string {
              auto n = parseInteger(arg);
              return n ? FileSize(*n) : "";
            }));
  setIfFree(root, "ClientVersion", TemplateClientVersion(language, context.updated_version));
  setIfFree(root, "PathBase", function([](const std::string& arg) { return PathBase(arg); }));
  setIfFree(root, "TransferRate", function([](const std::string& arg) -> std::string {
              auto x = parseReal(arg);
              return x ? TransferRate(*x) : "";
            }));
  setIfFree(root, "PathSeparator", PathSeparator());
  setIfFree(root, "ApplicationPath", ApplicationPath());
  setIfFree(root, "LanguageForID", function([language](const std::string& arg) {
              return std::string(LanguageForID(language, TrimSpace(arg)));
            }));
  setIfFree(root, "Plataform", Plataform());
  setIfFree(root, "Path", function([](const std::string& arg) { return Path(arg); }));
  setIfFree(root, "HostName", HostName());
  setIfFree(root, "Lower", function([](const std::string& arg) { return Lower(arg); }));
  setIfFree(root, "Uppder", function([](const std::string& arg) { return Upper(arg); }));
  setIfFree(root, "Contains", function([](const std::string& arg) -> std::string {
              auto [text, part] = splitArguments(arg);
              return Contains(text, part) ? "true" : "false";
            }));
}

// Keeps the name up to its first dot, drops underscores and upper-cases an ASCII letter at the
// start or after an underscore. "side__bar.x.y" gives "SideBar". "a_2b" gives "A2b", since the
// flag applies only to the next character. A name without a dot is used whole.
std::string TemplateNameForFile(std::string_view file_name) {
  const size_t dot = file_name.find('.');
  const std::string_view stem = file_name.substr(0, dot);
  std::string name;
  bool upper = true;
  for (char c : stem) {
    if (c == '_') {
      upper = true;
      continue;
    }
    name.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
    upper = false;
  }
  return name;
}

// Each file is parsed only to reject bad syntax, and its raw text is stored. emplace keeps the
// first of two files that share a name, so "nav_bar.mustache" and "nav_bar.html" both map to
// "NavBar" and the second is dropped.
Result<std::shared_ptr<const TemplateSet>> TemplateSet::Parse(std::span<const EmbeddedFile> files) {
  auto set = std::make_shared<TemplateSet>();
  for (const EmbeddedFile& file : files) {
    std::string text(file.data);
    mustache::mustache parsed(text);
    if (!parsed.is_valid()) return Fail(std::string(file.name) + ": " + parsed.error_message());
    set->texts_.emplace(TemplateNameForFile(file.name), std::move(text));
  }
  return set;
}

bool TemplateSet::Has(std::string_view name) const { return texts_.contains(name); }

TemplateSet::Rendered TemplateSet::Render(std::string_view name, mustache::data page,
                                          const FunctionContext& context) const {
  Rendered rendered;
  auto it = texts_.find(name);
  if (it == texts_.end()) {
    rendered.error = "no such template \"" + std::string(name) + "\"";
    return rendered;
  }
  // page is this call's own copy, so the functions never reach the caller's data.
  AddFunctionMap(page, context);
  // Each partial hands back the text in texts_ through a pointer, so the set must outlive the
  // render. A page value or function wins over a template of the same name: a file
  // "lower.mustache" (named "Lower") is hidden by the Lower function.
  for (const auto& [partial_name, text] : texts_) {
    const std::string* partial_text = &text;
    setIfFree(page, partial_name, mustache::partial([partial_text] { return *partial_text; }));
  }
  // Each request parses its own copy: a parsed template keeps state while it renders.
  mustache::mustache tmpl(it->second);
  tmpl.set_custom_escape([](const std::string& s) { return Escape(s); });
  // Pieces are appended as they arrive, so after a failure text holds everything rendered before
  // it.
  tmpl.render(page, [&rendered](const std::string& piece) { rendered.text += piece; });
  // Rendering errors surface only after render returns, so validity is checked again here.
  if (!tmpl.is_valid()) rendered.error = tmpl.error_message();
  return rendered;
}

}  // namespace qmx::web
