#include "expr/dates.h"

#include <cstdio>

#include "dbcore/ascii.h"
#include "dbcore/date.h"
#include "dbcore/error.h"
#include "dbcore/platform.h"

namespace {

constexpr int DAYS_IN_400_YEARS = 146097;  // 6957 * 21
constexpr int DAYS_IN_4_YEARS = 1461;
constexpr int DAYS_IN_5_MONTHS = 153;      // March to July, and August to December
constexpr int MONTHS_IN_YEAR = 12;

const char* const WEEKDAY_NAMES[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
static_assert(sizeof(WEEKDAY_NAMES) / sizeof(WEEKDAY_NAMES[0]) == 7);

const char* const MONTH_NAMES[] = {"January", "February", "March",     "April",
                                   "May",     "June",     "July",      "August",
                                   "September", "October", "November", "December"};
static_assert(sizeof(MONTH_NAMES) / sizeof(MONTH_NAMES[0]) == MONTHS_IN_YEAR);

constexpr char BLANK_DATE_TEXT[] = "  /  /    ";
static_assert(sizeof(BLANK_DATE_TEXT) == 10 + 1);

constexpr int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

constexpr int64_t floor_mod(int64_t a, int64_t b) { return a - b * floor_div(a, b); }

// One number of a typed date: blanks, an optional sign, the longest run of
// digits. Only the low 16 bits are ever kept, so the digits are gathered
// modulo 2^32 (unsigned wrap-around is defined).
uint32_t read_date_number(const char*& p) {
  while (ascii::is_blank(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  uint32_t n = 0;
  while (ascii::is_digit(*p)) n = n * 10u + uint32_t(*p++ - '0');
  return negative ? 0u - n : n;
}

void expect_slash(const char*& p) {
  if (*p != '/') raise_code(ERR_DATE_TEXT);
  ++p;
}

}  // namespace

const char* const UNKNOWN_DATE_NAME = "Unknown";

int32_t date_to_daynum(int year, int month, int day) {
  if (year == 0 && month == 0 && day == 0) return BLANK_DATE;
  // Months beyond a year carry into the year, in steps of twelve; for months
  // 0 to 14 this is what the month-13-and-14 formula below does by itself.
  int64_t y = year + floor_div(month - 1, MONTHS_IN_YEAR);
  int64_t m = floor_mod(month - 1, MONTHS_IN_YEAR) + 1;
  // January and February count as months 13 and 14 of the year before, so
  // that the leap day comes last.
  if (m < 3) {
    m += MONTHS_IN_YEAR;
    y -= 1;
  }
  int64_t n = floor_div(DAYS_IN_4_YEARS * y, 4) + DAYS_IN_5_MONTHS * (m + 1) / 5 + day -
              floor_div(y, 100) + floor_div(y, 400) + 2;
  return int32_t(n);
}

void daynum_to_date(int32_t day, int* year, int* month, int* day_of_month) {
  if (day == BLANK_DATE) {
    *year = *month = *day_of_month = 0;
    return;
  }
  // Quarter days from 1 March of year 0 (day 125), with floor division so
  // that every 400-year cycle, also those before year 0, reads the same.
  int64_t x = 4 * int64_t(day) - 497;
  int64_t c = floor_div(x, DAYS_IN_400_YEARS);
  int64_t r = floor_mod(x, DAYS_IN_400_YEARS) | 3;
  int64_t y2 = r / DAYS_IN_4_YEARS;
  int64_t t = (r % DAYS_IN_4_YEARS) / 4 + 1;
  int64_t u = 5 * t - 3;
  int64_t mi = u / DAYS_IN_5_MONTHS;
  int64_t y = 100 * c + y2;
  *day_of_month = int((u % DAYS_IN_5_MONTHS + 5) / 5);
  if (mi <= 9) {
    *month = int(mi + 3);
  } else {
    *month = int(mi - 9);
    y += 1;
  }
  *year = int(y);
}

int daynum_weekday(int32_t day) { return int(floor_mod(int64_t(day) + 4, 7)); }

int32_t text_to_date(const char* text) {
  const char* p = text;
  uint8_t month = uint8_t(read_date_number(p));
  expect_slash(p);
  uint8_t day = uint8_t(read_date_number(p));
  expect_slash(p);
  uint16_t year = uint16_t(read_date_number(p));
  // Whatever follows the year is ignored.
  if (year < 100 && month != 0 && day != 0) year = uint16_t(year + 1900);
  return date_to_daynum(int16_t(year), month, day);
}

const char* date_to_text(int32_t day, char* out) {
  if (day == BLANK_DATE) {
    std::snprintf(out, DATE_TEXT_MAX + 1, "%s", BLANK_DATE_TEXT);
    return out;
  }
  int y, m, d;
  daynum_to_date(day, &y, &m, &d);
  std::snprintf(out, DATE_TEXT_MAX + 1, "%02d/%02d/%04d", m, d, y);
  return out;
}

void date_to_compact_text(int32_t day, char* out) {
  int y, m, d;
  daynum_to_date(day, &y, &m, &d);
  std::snprintf(out, DATE_TEXT_MAX + 1, "%04d%02d%02d", y, m, d);
}

const char* weekday_name(int weekday) {
  return weekday >= 0 && weekday < 7 ? WEEKDAY_NAMES[weekday] : UNKNOWN_DATE_NAME;
}

const char* month_name(int month) {
  return month >= 1 && month <= MONTHS_IN_YEAR ? MONTH_NAMES[month - 1] : UNKNOWN_DATE_NAME;
}

int32_t today_day_number() {
  system_date_t today = system_date();
  return date_to_daynum(today.year, today.month, today.day);
}

void time_of_day_text(char* out) {
  local_time now = plat_now();
  std::snprintf(out, TIME_TEXT_LENGTH + 1, "%02d:%02d:%02d", now.hour, now.minute, now.second);
}
