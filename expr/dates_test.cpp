// The calendar: day numbers both ways, typed dates, date texts and names.
#include <string>

#include <gtest/gtest.h>

#include "dbcore/error.h"
#include "expr/dates.h"

namespace {

// The defaulted comparison needs all three parts equal, so a test compares a whole date in one
// step. Braced dates in the case tables fill the members in this order: year, month, day.
struct ymd {
  int year, month, day;
  bool operator==(const ymd&) const = default;
};

ymd to_date(int32_t n) {
  ymd d;
  daynum_to_date(n, &d.year, &d.month, &d.day);
  return d;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// REQUIRES: month within 1 to 12, because it indexes DAYS directly. next_day keeps to this by
// wrapping month 13 before it returns.
int days_in_month(int year, int month) {
  static const int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : DAYS[month - 1];
}

// The calendar date after d, counted the plain way.
ymd next_day(ymd d) {
  // The day is raised first and then compared with the month's length: 28 February 1900 becomes
  // 29, which is more than 28, and turns into 1 March, while in 2000 the 29th stands.
  if (++d.day > days_in_month(d.year, d.month)) {
    d.day = 1;
    if (++d.month > 12) {
      d.month = 1;
      ++d.year;
    }
  }
  return d;
}

// Each pair is checked in both directions, so an error in one conversion cannot be hidden by the
// opposite error in the other. The numbers also fit each other: 1 January of year 1 comes 306 days
// after 1 March of year 0, and 125 + 306 is 431.
TEST(Dates, KnownDayNumbers) {
  struct known {
    ymd date;
    int32_t day;
  };
  for (const known& k : {known{{0, 3, 1}, 125}, known{{1, 1, 1}, 431},
                         known{{1900, 1, 1}, 694026}, known{{1970, 1, 1}, 719593},
                         known{{2000, 1, 1}, 730550}, known{{9999, 12, 31}, 3652489},
                         known{{16500, 2, 28}, 6026625}, known{{1988, 1, 2}, 726168},
                         known{{1999, 12, 31}, 730549}}) {
    EXPECT_EQ(date_to_daynum(k.date.year, k.date.month, k.date.day), k.day) << k.day;
    EXPECT_EQ(to_date(k.day), k.date) << k.day;
  }
  // The Julian Day Number of 1 January 2000 is 2451545.
  EXPECT_EQ(date_to_daynum(2000, 1, 1) + JULIAN_OFFSET, 2451545);
  EXPECT_EQ(date_to_daynum(0, 0, 0), BLANK_DATE);
  EXPECT_EQ(to_date(BLANK_DATE), (ymd{0, 0, 0}));
}

TEST(Dates, EveryDayOfTheSupportedRangeFollowsTheCalendar) {
  // Walks day by day with a plain calendar: each day number is the date after
  // the one before, and converts back to itself.
  ymd expected{0, 3, 1};
  // FAIL returns from the test, so the first wrong day ends the walk instead of being reported
  // again for millions of days after it.
  for (int32_t n = DAY_FIRST_SUPPORTED; n <= DAY_LAST_SUPPORTED; ++n) {
    ymd d = to_date(n);
    if (!(d == expected)) {
      FAIL() << "day " << n << " is " << d.year << "-" << d.month << "-" << d.day << ", expected "
             << expected.year << "-" << expected.month << "-" << expected.day;
    }
    if (date_to_daynum(d.year, d.month, d.day) != n) FAIL() << "day " << n << " does not return";
    // The next date is counted from expected and not from d, which keeps the plain calendar
    // independent of the conversion under test.
    expected = next_day(expected);
  }
  // The loop steps expected once more after the last day. 16500 divides by 100 but not by 400, so
  // it is no leap year and 28 February is followed by 1 March.
  EXPECT_EQ(expected, (ymd{16500, 3, 1}));
}

TEST(Dates, BeyondTheSupportedRangeTheCalendarGoesOn) {
  // Every year a 16-bit number holds, before year 0 too: each first of the
  // month converts back to itself. Day 0 stays the blank date.
  for (int year = -32768; year <= 32767; ++year) {
    for (int month = 1; month <= 12; ++month) {
      int32_t n = date_to_daynum(year, month, 1);
      if (n == BLANK_DATE) continue;
      ymd d = to_date(n);
      if (!(d == (ymd{year, month, 1}))) FAIL() << year << "-" << month << " gives day " << n;
    }
  }
  // The extremes lie in years that date_to_daynum does not accept (INT32_MIN is in year -5879611),
  // so there is no way back to compare; only the ranges of month and day are checked. Adding
  // JULIAN_OFFSET to INT32_MAX would not fit in 32 bits, which makes the upper end worth reaching.
  for (int32_t n : {1, 124, -1, -1000000, INT32_MIN, INT32_MAX, INT32_MAX - 1}) {
    ymd d = to_date(n);
    EXPECT_GE(d.month, 1) << n;
    EXPECT_LE(d.month, 12) << n;
    EXPECT_GE(d.day, 1) << n;
    EXPECT_LE(d.day, 31) << n;
  }
  EXPECT_EQ(to_date(124), (ymd{0, 2, 29}));  // year 0 is a leap year
  // Counting back from 29 February as day 124, 1 February is 96, 1 January 65, 1 December 34 and 1
  // November 4, so day 1 is 29 October of the year before.
  EXPECT_EQ(to_date(1), (ymd{-1, 10, 29}));
}

TEST(Dates, MonthsAndDaysOutsideTheCalendarFold) {
  struct fold {
    ymd given;
    ymd meant;
  };
  // Both dates of a case must give the same day number. Month 255 is 21 years of twelve months and
  // 3 more, hence March 2009; day 255 of the leap year 1988 is 11 September, since August ends on
  // day 244. With month and day both 0, the month goes back to December 1987 and the day to the
  // last of November.
  for (const fold& f : {
           fold{{2000, 2, 30}, {2000, 3, 1}},  fold{{1900, 2, 29}, {1900, 3, 1}},
           fold{{1988, 1, 0}, {1987, 12, 31}}, fold{{1988, 0, 0}, {1987, 11, 30}},
           fold{{1988, 0, 1}, {1987, 12, 1}},  fold{{1999, 13, 1}, {2000, 1, 1}},
           fold{{1999, 14, 29}, {2000, 2, 29}}, fold{{1988, 15, 1}, {1989, 3, 1}},
           fold{{1988, 25, 1}, {1990, 1, 1}},  fold{{1988, 255, 1}, {2009, 3, 1}},
           fold{{1988, 1, 255}, {1988, 9, 11}},
       }) {
    EXPECT_EQ(date_to_daynum(f.given.year, f.given.month, f.given.day),
              date_to_daynum(f.meant.year, f.meant.month, f.meant.day))
        << f.given.year << "-" << f.given.month << "-" << f.given.day;
  }
}

TEST(Dates, TypedDates) {
  struct typed {
    const char* text;
    ymd date;
  };
  // The year rule depends on the other parts: "1/2/88" is in 1988, but the day 0 of "1/0/88" keeps
  // the year at 88, and folding then gives 31 December 87. The cut to 16 bits comes before the
  // rule: 65537 becomes 1 and then 1901, while 65636 becomes 100 and stays. A negative year such
  // as -5 gets no 1900 added.
  for (const typed& t : {
           typed{"1/2/88", {1988, 1, 2}},       typed{"12/31/1999", {1999, 12, 31}},
           typed{"2/29/2000", {2000, 2, 29}},   typed{"2/29/1900", {1900, 3, 1}},
           typed{"13/1/99", {2000, 1, 1}},      typed{"1/0/1988", {1987, 12, 31}},
           typed{"1/0/88", {87, 12, 31}},       typed{"0/0/1988", {1987, 11, 30}},
           typed{"1/2/", {1900, 1, 2}},         typed{"1/2/100", {100, 1, 2}},
           typed{" 1/ 2/ 88", {1988, 1, 2}},    typed{"\t1/\t2/\t88", {1988, 1, 2}},
           typed{"+1/+2/+88", {1988, 1, 2}},    typed{"1/2/88 and more", {1988, 1, 2}},
           typed{"01/02/0088", {1988, 1, 2}},   typed{"1/2/99", {1999, 1, 2}},
           typed{"1/2/65636", {100, 1, 2}},     // the year keeps its low 16 bits
           typed{"1/2/65537", {1901, 1, 2}},    typed{"257/2/1988", {1988, 1, 2}},
           typed{"1/2/-5", {-5, 1, 2}},
           typed{"1/2/40000", {40000 - 65536, 1, 2}},  // as a signed 16-bit number
           typed{"1/2/99999999999999999999999", {-1, 1, 2}},
       }) {
    EXPECT_EQ(text_to_date(t.text), date_to_daynum(t.date.year, t.date.month, t.date.day))
        << t.text;
  }
  // With month and day 0 no 1900 is added, so the year stays 0 as well and all three parts make
  // the blank date.
  for (const char* blank : {"0/0/0", "  /  /  ", "/ /", "00/00/0000"})
    EXPECT_EQ(text_to_date(blank), BLANK_DATE) << blank;
  // Blanks may stand before a number but not between it and its slash, so "1 /2/88" is refused
  // where " 1/ 2/ 88" is read. The second slash is required even though the year after it may be
  // missing.
  for (const char* bad : {"1-2-88", "1/2", "", "1", "x/1/88", "1 /2/88", "1/2 /88"}) {
    // Starts at 0 so that a text accepted without an error fails the comparison below.
    error_code code = 0;
    try {
      text_to_date(bad);
    } catch (const db_error& e) {
      code = e.code();
    }
    EXPECT_EQ(code, ERR_DATE_TEXT) << bad;
  }
}

TEST(Dates, DateTexts) {
  char text[DATE_TEXT_MAX + 1];
  EXPECT_STREQ(date_to_text(BLANK_DATE, text), "  /  /    ");
  EXPECT_STREQ(date_to_text(726168, text), "01/02/1988");
  EXPECT_STREQ(date_to_text(date_to_daynum(9999, 12, 31), text), "12/31/9999");
  EXPECT_STREQ(date_to_text(date_to_daynum(100, 1, 2), text), "01/02/0100");
  EXPECT_STREQ(date_to_text(date_to_daynum(16000, 7, 4), text), "07/04/16000");
  EXPECT_STREQ(date_to_text(date_to_daynum(-5, 7, 4), text), "07/04/-005");
  EXPECT_STREQ(date_to_text(INT32_MIN, text), "04/18/-5879611");
  char compact[DATE_TEXT_MAX + 1];
  date_to_compact_text(726168, compact);
  EXPECT_STREQ(compact, "19880102");
  date_to_compact_text(BLANK_DATE, compact);
  EXPECT_STREQ(compact, "00000000");
  date_to_compact_text(INT32_MIN, compact);
  EXPECT_STREQ(compact, "-58796110418");
}

TEST(Dates, WeekdaysAndNames) {
  EXPECT_EQ(daynum_weekday(date_to_daynum(1988, 1, 1)), 5);
  EXPECT_EQ(daynum_weekday(date_to_daynum(2000, 1, 1)), 6);
  EXPECT_EQ(daynum_weekday(date_to_daynum(1970, 1, 4)), 0);
  // Seven days on is the same weekday, also for day numbers below 0.
  for (int32_t n : {-20, -1, 1, 3, 726168})
    EXPECT_EQ(daynum_weekday(n), (daynum_weekday(n + 7))) << n;
  // In C++ the remainder of a negative number is negative or 0, so a bare % 7 would leave the
  // range 0 to 6 for days below 0. The step check also makes 6 wrap to 0.
  for (int32_t n = -14; n < 14; ++n) {
    EXPECT_GE(daynum_weekday(n), 0);
    EXPECT_LT(daynum_weekday(n), 7);
    if (n > -14) {
      EXPECT_EQ(daynum_weekday(n), (daynum_weekday(n - 1) + 1) % 7);
    }
  }
  EXPECT_STREQ(weekday_name(0), "Sunday");
  EXPECT_STREQ(weekday_name(3), "Wednesday");
  EXPECT_STREQ(weekday_name(6), "Saturday");
  EXPECT_STREQ(month_name(1), "January");
  EXPECT_STREQ(month_name(9), "September");
  EXPECT_STREQ(month_name(12), "December");
  EXPECT_STREQ(month_name(0), "Unknown");
}

}  // namespace
