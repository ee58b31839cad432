// The functions that page templates format values with: durations, sizes and rates in short
// form, escaping for HTML and URLs, paths, case changes and facts about the program and machine.
// Each is pure or reads only process-wide facts.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/custom_date.h"

namespace qmx::web {

// The sign removed from a signed number, in its own type. The most negative integer wraps to
// itself; a floating-point value changes only when below zero, so -0.0 stays -0.0. Any other
// value comes back unchanged.
template <typename T>
T Abs(T value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    using U = std::make_unsigned_t<T>;
    return value < 0 ? static_cast<T>(U(0) - static_cast<U>(value)) : value;
  } else if constexpr (std::is_floating_point_v<T>) {
    return value < 0 ? -value : value;
  } else {
    return value;
  }
}

// A count of milliseconds in its largest whole unit: "999ms", "59s", "1min", "1h", "2dias",
// "1mês", "1ano". The unit words are the same in both languages.
std::string SimpleTimeMillis(std::int64_t millis);

// Signed integers count as they are and floating-point numbers are truncated toward zero; any
// other argument (unsigned integers included), and no argument, counts as -1.
template <typename T>
std::string SimpleTime(const T& value) {
  if constexpr (std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool>) {
    return SimpleTimeMillis(static_cast<std::int64_t>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!(value > -9.2e18 && value < 9.2e18)) return SimpleTimeMillis(-1);
    return SimpleTimeMillis(static_cast<std::int64_t>(value));
  } else {
    return SimpleTimeMillis(-1);
  }
}
inline std::string SimpleTime() { return SimpleTimeMillis(-1); }

// From start to end in whole milliseconds (truncated toward zero), as SimpleTime writes it.
std::string Elapsed(TimePoint start, TimePoint end);
// "" for the never-set time; otherwise Elapsed from t to now.
std::string ElapsedFromNow(TimePoint t, TimePoint now = Clock::now());

TimePoint Date();
inline std::int64_t Add(std::int64_t a, std::int64_t b) { return a + b; }
inline std::int64_t Sub(std::int64_t a, std::int64_t b) { return a - b; }

// "&", "'", "<", ">" and the double quote as character references.
std::string Escape(std::string_view text);
// Undoes Escape (only the five references it writes).
std::string Unescape(std::string_view text);
// Percent-encoding of one path segment.
std::string URLPathEscape(std::string_view text);
// Percent-encoding of one query component, the blank as "+".
std::string URLQueryEscape(std::string_view text);

// "1023bytes", "1.50KB", "1.00MB" ... up to "PB".
std::string FileSize(std::int64_t bytes);
// "0.00bytes/s", "2.00KB/s" ... up to "PB/s".
std::string TransferRate(double bytes_per_second);

// The client version text; once a self-update has installed `updated_version` in this run,
// followed by the pending-validation note in `language` and that version.
std::string TemplateClientVersion(std::string_view language, std::string_view updated_version);

// The folders from the root of a path down to the path itself. A relative path stops at its
// first element; an empty path, or a bare drive, gives no folder at all.
std::vector<std::string> SplitFilePath(std::string_view path);  // the build OS's rules
std::vector<std::string> SplitFilePathWindows(std::string_view path);
std::vector<std::string> SplitFilePathSlash(std::string_view path);
// The last element of a path; a root comes back unchanged, "" gives ".".
std::string PathBase(std::string_view path);  // the build OS's rules
std::string PathBaseWindows(std::string_view path);
std::string PathBaseSlash(std::string_view path);
// The build OS's folder separator.
std::string PathSeparator();
std::string ApplicationPath();
std::string Plataform();
std::string HostName();

// Unicode simple case mapping; invalid UTF-8 bytes become U+FFFD.
std::string Lower(std::string_view text);
std::string Upper(std::string_view text);
// Whether the lower-case part occurs in the lower-case text ("" always does).
bool Contains(std::string_view text, std::string_view part);

}  // namespace qmx::web
