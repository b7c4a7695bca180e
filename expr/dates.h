// Day numbers: every date is a signed 32-bit day number, 0 for the blank date;
// day number + 1720995 is the Julian Day Number.
//
// The calendar is the proleptic Gregorian one. Within the supported range, 1
// March of year 0 (day 125) to 28 February 16500 (day 6026625), the two
// conversions are exact and inverse to each other; outside it they go on with
// the same calendar (floor division throughout, so years before 0 work too),
// which keeps them inverse for every year a 16-bit number holds. Day number 0
// always stands for the blank date: the one real date that would fall on it
// (in year -1) cannot be written, and no other day number converts to
// (0, 0, 0).
//
// No validation is made: months and days outside the calendar fold into
// neighbouring dates (30 February is 2 March, day 0 the last day of the month
// before, month 0 December of the year before, month 13 January of the year
// after, and so on in steps of twelve months).
#ifndef EXPR_DATES_H
#define EXPR_DATES_H

#include <cstdint>

constexpr int32_t JULIAN_OFFSET = 1720995;

constexpr int32_t DAY_FIRST_SUPPORTED = 125;      // 1 March of year 0
constexpr int32_t DAY_LAST_SUPPORTED = 6026625;   // 28 February 16500
constexpr int32_t BLANK_DATE = 0;

// The day number of a calendar date; 0 for year, month and day all 0.
// REQUIRES: year within -32768 to 32767, month and day within 0 to 255.
int32_t date_to_daynum(int year, int month, int day);
// The calendar date of a day number; all 0 for the blank date.
void daynum_to_date(int32_t day, int* year, int* month, int* day_of_month);

// 0 for Sunday to 6 for Saturday. REQUIRES: day is not the blank date.
int daynum_weekday(int32_t day);

// The date typed as month/day/year (CTOD). Each part is an optional sign and
// digits after blanks (none reads as 0); the month and day keep their low 8
// bits, the year its low 16 bits, and a year below 100 gets 1900 added when
// month and day are nonzero. Raises 0x4013 when the character after the month
// or after the day is not a slash.
int32_t text_to_date(const char* text);

// Longest date text: month and day two digits each, a year of up to eight
// characters ("-5879611" is the earliest a day number reaches), two slashes.
constexpr int DATE_TEXT_MAX = 2 + 1 + 2 + 1 + 8;

// "%02d/%02d/%04d" of month, day and year, or "  /  /    " for the blank date,
// into out (DATE_TEXT_MAX + 1 bytes), which it returns. Ten characters for
// the years 0 to 9999, more for later and earlier years.
const char* date_to_text(int32_t day, char* out);
// "%04d%02d%02d" of year, month and day; eight zeros for the blank date.
// out holds DATE_TEXT_MAX + 1 bytes.
void date_to_compact_text(int32_t day, char* out);

// "Sunday" to "Saturday" for 0 to 6.
const char* weekday_name(int weekday);
// "January" to "December" for 1 to 12; "Unknown" otherwise.
const char* month_name(int month);
// The name of the blank date's weekday and month.
extern const char* const UNKNOWN_DATE_NAME;

// The operating system's date as a day number.
int32_t today_day_number();

constexpr int TIME_TEXT_LENGTH = 8;
// "%02d:%02d:%02d" of the current hour, minute and second; out holds
// TIME_TEXT_LENGTH + 1 bytes.
void time_of_day_text(char* out);

#endif  // EXPR_DATES_H
