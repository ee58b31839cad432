/*
 * Formatting helpers for the page templates. They cover short readable durations and byte sizes,
 * HTML escaping and its inverse for the five characters it replaces, and percent-encoding for URL
 * paths and queries. They also list a file path's ancestors, take base names, and map the case of
 * UTF-8 text. Case mapping decodes each code point, maps ASCII by hand and the rest through a
 * UTF-8 C locale made once, then encodes back, so malformed bytes come out as U+FFFD. The platform
 * variants of the path helpers are chosen at compile time.
 */
#include "web/template_functions.h"

#include <fmt/printf.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <chrono>

#include "core/catalogue.h"
#include "core/paths.h"
#include "core/version.h"
#include "platform/host_name.h"
#include "platform/path_rules.h"

namespace qmx::web {

std::string SimpleTimeMillis(std::int64_t n) {
  // Each step truncates: 90000 ms gives 90 s and then 1 min, so "1min". A day is 24 h, a month 30
  // days, a year 12 such months. Values under 1000, negative ones included, print as milliseconds.
  // Only days, months and years have a separate singular form for 1.
  if (n < 1000) return fmt::sprintf("%dms", n);
  const std::int64_t s = n / 1000;
  if (s < 60) return fmt::sprintf("%ds", s);
  const std::int64_t m = s / 60;
  if (m < 60) return fmt::sprintf("%dmin", m);
  const std::int64_t h = m / 60;
  if (h < 24) return fmt::sprintf("%dh", h);
  const std::int64_t d = h / 24;
  if (d < 30) return fmt::sprintf(d == 1 ? "%ddia" : "%ddias", d);
  const std::int64_t mo = d / 30;
  if (mo < 12) return fmt::sprintf(mo == 1 ? "%dmês" : "%dmeses", mo);
  const std::int64_t y = mo / 12;
  return fmt::sprintf(y == 1 ? "%dano" : "%danos", y);
}

std::string Elapsed(TimePoint start, TimePoint end) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  // Nanoseconds are truncated to whole milliseconds before formatting.
  return SimpleTimeMillis(nanos / 1'000'000);
}

std::string ElapsedFromNow(TimePoint t, TimePoint now) {
  // A default-constructed time point stands for a time never set and shows as an empty string.
  if (t == TimePoint{}) return "";
  return Elapsed(t, now);
}

TimePoint Date() { return Clock::now(); }

// Only & ' < > and " are replaced; every other byte, multibyte UTF-8 included, is copied
// unchanged.
std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string Unescape(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kReferences[] = {
      {"&amp;", '&'}, {"&#39;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#34;", '"'}};
  std::string out;
  out.reserve(text.size());
  // One pass only, so "&amp;lt;" yields "&lt;", not "<". References other than the five Escape
  // writes, such as "&quot;", stay as they are.
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [reference, c] : kReferences) {
        if (text.substr(i, reference.size()) == reference) {
          out.push_back(c);
          i += reference.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out.push_back(text[i++]);
  }
  return out;
}

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

template <typename Keep>
std::string percentEncode(std::string_view text, bool blank_as_plus, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && blank_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string URLPathEscape(std::string_view text) {
  // A slash is not kept, so "a/b" becomes "a%2Fb" and cannot split into two path elements.
  return percentEncode(text, false, [](unsigned char c) {
    return isUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
  });
}

std::string URLQueryEscape(std::string_view text) {
  // Only unreserved characters survive. '&', '=' and '+' are encoded so they cannot break the
  // query apart, and a blank becomes '+'.
  return percentEncode(text, true, isUnreserved);
}

namespace {

// Exactly 1/1024, so each scaling step divides by 1024 without rounding for powers of two.
constexpr double kKibi = 0.0009765625;

// The ladder that FileSize and TransferRate share: x is already in kilobytes.
std::string unitLadder(double x, std::string_view suffix) {
  // Example: 1536 bytes scale to 1.5 and print "1.50KB". 1048576 bytes scale to 1024, which is not
  // below 1024, so one more step gives "1.00MB". Anything past TB prints in PB, however large.
  for (const char* unit : {"KB", "MB", "GB", "TB"}) {
    if (x < 1024) return fmt::sprintf("%.2f%s%s", x, unit, suffix);
    x *= kKibi;
  }
  return fmt::sprintf("%.2fPB%s", x, suffix);
}

}  // namespace

std::string FileSize(std::int64_t bytes) {
  // Under 1024 the whole count prints with no space, as "512bytes".
  if (bytes < 1024) return fmt::sprintf("%dbytes", bytes);
  return unitLadder(static_cast<double>(bytes) * kKibi, "");
}

std::string TransferRate(double rate) {
  // Rates under 1024 keep two decimals, as "512.00bytes/s".
  if (rate < 1024) return fmt::sprintf("%.2fbytes/s", rate);
  return unitLadder(rate * kKibi, "/s");
}

std::string TemplateClientVersion(std::string_view language, std::string_view updated_version) {
  std::string text = ClientVersion();
  // The localized "VersionPending" text and the version are appended only when a self-update set
  // one.
  if (!updated_version.empty()) {
    text += fmt::sprintf(" %s %s", LanguageForID(language, "VersionPending"), updated_version);
  }
  return text;
}

namespace {

// Walks up from path/fake by joining ".." until the walk stops rising. A relative walk would
// rise without end, so it stops before it leaves the path's first element.
template <typename Clean, typename Volume>
std::vector<std::string> splitFilePath(std::string_view path, char sep, Clean clean,
                                       Volume volume) {
  std::vector<std::string> list;
  // The added "fake" element makes the first ".." step give back path itself, so path ends the
  // list. With slashes, "/a/b" yields "/a/b", "/a" and "/", then stops because "/" joined with
  // ".." cleans to "/"; reversed this is ["/", "/a", "/a/b"]. "a/b" stops at "." and gives ["a",
  // "a/b"]. An empty path gives an empty list.
  std::string p = clean(path.empty() ? std::string("fake") : std::string(path) + sep + "fake");
  for (;;) {
    std::string q = clean(p + sep + "..");
    if (q == p) break;
    // The volume prefix is skipped before the test, so a drive followed by "." or ".." stops the
    // walk just as "." does; with slashes the prefix is empty.
    const std::string_view rest = std::string_view(q).substr(volume(q).size());
    if (rest == "." || rest.starts_with("..")) break;
    list.push_back(q);
    p = std::move(q);
  }
  std::reverse(list.begin(), list.end());
  return list;
}

}  // namespace

std::vector<std::string> SplitFilePathWindows(std::string_view path) {
  // A bare drive joins without a separator ("C:" and "fake" give "C:fake"), as Windows joins.
  if (path.size() == 2 && path[1] == ':') return {};
  return splitFilePath(path, '\\', path_rules::CleanWindows, path_rules::VolumeNameWindows);
}

std::vector<std::string> SplitFilePathSlash(std::string_view path) {
  return splitFilePath(path, '/', path_rules::CleanSlash,
                       [](std::string_view) { return std::string_view{}; });
}

std::vector<std::string> SplitFilePath(std::string_view path) {
#if defined(_WIN32)
  return SplitFilePathWindows(path);
#else
  return SplitFilePathSlash(path);
#endif
}

std::string PathBaseWindows(std::string_view path) {
  std::string base = path_rules::BaseWindows(path);
  // A root such as "\" or "/" has only a separator as its base, so the path itself is returned
  // instead.
  if (base == "\\" || base == "/") return std::string(path);
  return base;
}

std::string PathBaseSlash(std::string_view path) {
  std::string base = path_rules::BaseSlash(path);
  if (base == "/") return std::string(path);
  return base;
}

std::string PathBase(std::string_view path) {
#if defined(_WIN32)
  return PathBaseWindows(path);
#else
  return PathBaseSlash(path);
#endif
}

std::string PathSeparator() { return std::string(1, path_rules::kSeparator); }

std::string ApplicationPath() { return ApplicationFolder(); }

std::string Plataform() { return PlatformDescription(); }

std::string HostName() { return platform::HostName(); }

namespace {

// Decodes one code point at text[i], advancing i; an invalid sequence gives U+FFFD and one byte.
char32_t decodeUtf8(std::string_view text, size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // Lead bytes C0, C1 and F5 to FF fall to the else branch and are rejected at once.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  // A sequence cut off by the end of the text also consumes just one byte.
  if (i + len > text.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // min rejects overlong forms: E0 80 80 decodes to 0, below 0x800. Surrogates and values above
  // 10FFFF are rejected too. Every failure consumes one byte, so decoding resumes at the next
  // byte.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

void encodeUtf8(char32_t cp, std::string& out) {
  // Inverse of decodeUtf8 for the values it returns; U+FFFD takes three bytes.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The C library's Unicode case tables, independent of the process's own locale.
locale_t unicodeLocale() {
  // Built once as a function-local static, which C++ initializes exactly once even with several
  // tasks. It stays null when neither locale name exists.
  static const locale_t locale = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", locale_t{});
    return l;
  }();
  return locale;
}

template <typename Map>
std::string mapCase(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  const locale_t locale = unicodeLocale();
  for (size_t i = 0; i < text.size();) {
    char32_t cp = decodeUtf8(text, i);
    // ASCII is mapped by hand so it never depends on the locale. Without a locale, other code
    // points pass through unchanged.
    if (cp < 0x80) {
      cp = map(static_cast<wint_t>(cp), locale_t{}, true);
    } else if (locale) {
      cp = map(static_cast<wint_t>(cp), locale, false);
    }
    encodeUtf8(cp, out);
  }
  return out;
}

}  // namespace

std::string Lower(std::string_view text) {
  return mapCase(text, [](wint_t c, locale_t l, bool ascii) -> char32_t {
    if (ascii) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return towlower_l(c, l);
  });
}

std::string Upper(std::string_view text) {
  return mapCase(text, [](wint_t c, locale_t l, bool ascii) -> char32_t {
    if (ascii) return (c >= 'a' && c <= 'z') ? c - 32 : c;
    return towupper_l(c, l);
  });
}

bool Contains(std::string_view text, std::string_view part) {
  // The match ignores case through Lower on both sides. An empty part is always found.
  return Lower(text).find(Lower(part)) != std::string::npos;
}

}  // namespace qmx::web
