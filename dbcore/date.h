// The system date as the table engine and DATE() want it.
#ifndef DBCORE_DATE_H
#define DBCORE_DATE_H

struct system_date_t {
  int month, day, year;
};
system_date_t system_date();

#endif  // DBCORE_DATE_H
