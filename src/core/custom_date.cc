/*
 * Converts between time points and local day/month/year hour:minute:second text through the C
 * library's local-time routines: formatting goes through localtime_r, parsing through a small
 * hand-written digit scanner followed by mktime. The scanning helpers move a shared position index
 * only when they succeed, so Parse chains them with || and rejects the text at the first mismatch.
 */
#include "core/custom_date.h"

#include <ctime>

#include <fmt/printf.h>

namespace qmx {

namespace {

// Whole seconds of t broken into local calendar fields with the thread-safe localtime_r.
std::tm localTm(TimePoint t) {
  std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `count` digits at `pos`.
bool digits(std::string_view s, size_t& pos, size_t count, int& out) {
  // Fails without moving pos when fewer than count characters remain or one of them is not a
  // digit; pos and out change only on success. Example: "07/12" at pos 0 with count 2 gives out 7
  // and pos 2.
  if (pos + count > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!isDigit(s[pos + i])) return false;
    v = v * 10 + (s[pos + i] - '0');
  }
  pos += count;
  out = v;
  return true;
}

bool literal(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not. month must be 1..12, which Parse
// checks before calling.
int daysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::string FormatLocalTime(TimePoint t) {
  std::tm tm = localTm(t);
  return fmt::sprintf("%02d/%02d/%04d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1,
                      tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string FormatLocalTimeOrNever(TimePoint t) {
  // The zero time point gets a fixed text instead of the local rendering of the clock's epoch.
  return t == TimePoint{} ? "01/01/0001 00:00:00" : FormatLocalTime(t);
}

std::string FormatLocalDateStamp(TimePoint t) {
  std::tm tm = localTm(t);
  return fmt::sprintf("%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string CustomDate::Format() const { return FormatLocalTime(time_); }

Result<CustomDate> CustomDate::Parse(std::string_view text) {
  std::string_view s = text;
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);

  auto bad = [&] {
    // The message names the expected layout in reference-date form and quotes the text after the
    // quotes were stripped.
    return Fail(fmt::sprintf("parsing time \"%s\" as \"02/01/2006 15:04:05\": cannot parse", s));
  };
  size_t pos = 0;
  int day, month, year, hour, minute, second;
  if (!digits(s, pos, 2, day) || !literal(s, pos, '/') || !digits(s, pos, 2, month) ||
      !literal(s, pos, '/') || !digits(s, pos, 4, year) || !literal(s, pos, ' ')) {
    return bad();
  }
  // The hour may have one digit or two.
  if (pos < s.size() && isDigit(s[pos]) && pos + 1 < s.size() && isDigit(s[pos + 1])) {
    // Cannot fail here: both characters were just checked to be digits, so "9:05:00" takes the
    // one-digit branch and "09:05:00" this one.
    digits(s, pos, 2, hour);
  } else if (!digits(s, pos, 1, hour)) {
    return bad();
  }
  // The text must end right after the seconds; any trailing character is rejected.
  if (!literal(s, pos, ':') || !digits(s, pos, 2, minute) || !literal(s, pos, ':') ||
      !digits(s, pos, 2, second) || pos != s.size()) {
    return bad();
  }
  // The day is checked against its own month, so 29/02/2023 fails here while 29/02/2024 passes.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return Fail(fmt::sprintf("parsing time \"%s\": value out of range", s));
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;  // the zone rules in force on that date decide
  std::time_t secs = std::mktime(&tm);
  // mktime returns -1 both on failure and for the instant one second before the epoch, so on the
  // date 31/12/1969 a -1 result is taken as a real time.
  if (secs == static_cast<std::time_t>(-1) && !(year == 1969 && month == 12 && day == 31)) {
    return Fail(fmt::sprintf("parsing time \"%s\": value out of range", s));
  }
  return CustomDate(Clock::from_time_t(secs));
}

}  // namespace qmx
