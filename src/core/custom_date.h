// A point in time written as local day/month/year hours:minutes:seconds (31/12/2024 23:59:59).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qmx {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

class CustomDate {
 public:
  CustomDate() = default;
  explicit CustomDate(TimePoint t) : time_(std::chrono::floor<std::chrono::seconds>(t)) {}

  TimePoint time() const { return time_; }

  // Local wall-clock text, fractions of a second dropped.
  std::string Format() const;
  // Reads the text as local wall-clock time under the zone rules in force on that date.
  // Double quotes around the text are stripped first.
  static Result<CustomDate> Parse(std::string_view text);

  friend bool operator==(const CustomDate&, const CustomDate&) = default;

 private:
  TimePoint time_{};
};

// day/month/year hours:minutes:seconds of t in local time.
std::string FormatLocalTime(TimePoint t);
// As FormatLocalTime, but the zero time point (a time never set) is "01/01/0001 00:00:00".
std::string FormatLocalTimeOrNever(TimePoint t);
// Year, month and day digits of t in local time ("20241231").
std::string FormatLocalDateStamp(TimePoint t);

}  // namespace qmx
