/*
 * Tests CustomDate, a date written as day/month/year and hours:minutes:seconds in the local zone:
 * exact text round trips, conversion using the zone rules in force on each date, the quirks it
 * accepts, and the forms it rejects. TzGuard sets the zone for each test.
 */
#include "core/custom_date.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "unit/tz_guard.h"

namespace qmx {
namespace {

TEST(CustomDate, ParsesAndWritesBackTheSameText) {
  TzGuard tz("America/Sao_Paulo");
  for (const char* text : {"31/12/2024 23:59:59", "01/01/2000 00:00:00", "29/02/2024 12:30:05",
                           "15/01/2017 12:00:00"}) {
    auto d = CustomDate::Parse(text);
    ASSERT_TRUE(d) << text << ": " << d.error().message;
    EXPECT_EQ(d->Format(), text);
  }
}

TEST(CustomDate, UsesTheZoneRulesInForceOnThatDate) {
  // São Paulo kept summer time (UTC-2) until 2019; today it is UTC-3 all year.
  TzGuard tz("America/Sao_Paulo");
  auto summer = CustomDate::Parse("15/01/2017 12:00:00");
  ASSERT_TRUE(summer);
  EXPECT_EQ(Clock::to_time_t(summer->time()), 1484488800);  // 14:00 UTC
  auto winter = CustomDate::Parse("15/07/2017 12:00:00");
  ASSERT_TRUE(winter);
  EXPECT_EQ(Clock::to_time_t(winter->time()), 1500130800);  // 15:00 UTC
}

TEST(CustomDate, StripsQuotesAndAcceptsAOneDigitHour) {
  TzGuard tz("UTC");
  // The surrounding quotes are removed and a one-digit hour is accepted, but Format always pads it
  // to two digits.
  auto d = CustomDate::Parse("\"01/02/2024 7:05:09\"");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Format(), "01/02/2024 07:05:09");
}

TEST(CustomDate, RejectsOtherForms) {
  TzGuard tz("UTC");
  // Day and month need two digits and the year four, nothing may trail, the date must exist on the
  // calendar, and hours run from 0 to 23.
  for (const char* text :
       {"31/12/2024 23:59", "2024-12-31 23:59:59", "31/12/2024 23:59:59 ", "1/12/2024 23:59:59",
        "31/12/24 23:59:59", "32/12/2024 10:00:00", "29/02/2023 10:00:00", "31/12/2024 24:00:00",
        "31/13/2024 10:00:00", "31/12/2024 10:60:00", "", "null"}) {
    EXPECT_FALSE(CustomDate::Parse(text)) << text;
  }
}

TEST(CustomDate, DropsFractionsOfASecond) {
  TzGuard tz("UTC");
  // 86400 seconds is one day after the epoch; the 999 ms are dropped, not rounded up.
  CustomDate d(Clock::from_time_t(86400) + std::chrono::milliseconds(999));
  EXPECT_EQ(d.Format(), "02/01/1970 00:00:00");
  EXPECT_EQ(FormatLocalDateStamp(d.time()), "19700102");
}

}  // namespace
}  // namespace qmx
