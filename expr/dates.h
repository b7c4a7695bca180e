// Day numbers: every date is a signed 32-bit day number, 0 for the blank date;
// day number + 1720995 is the Julian Day Number.
#ifndef EXPR_DATES_H
#define EXPR_DATES_H

#include <cstdint>

constexpr int32_t JULIAN_OFFSET = 1720995;

// The day number of a calendar date; 0 for year, month and day all 0.
int32_t date_to_daynum(int year, int month, int day);
// The calendar date of a day number; all 0 for the blank date.
void daynum_to_date(int32_t day, int* year, int* month, int* day_of_month);

#endif  // EXPR_DATES_H
