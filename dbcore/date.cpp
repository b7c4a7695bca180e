/*
 * Repackages the platform's local date in month, day, year order.
 */
#include "dbcore/date.h"

#include "dbcore/platform.h"

system_date_t system_date() {
  local_date d = plat_today();
  return {d.month, d.day, d.year};
}
