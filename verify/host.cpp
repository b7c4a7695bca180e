// instcheck's host layer, the part every host shares: packed dates. The
// name lookup is host_posix.cpp or host_win.cpp.
#include "verify/host.h"

uint16_t host_pack_date(long year, int month, int day) {
  if (year < 1980) return DOS_DATE_MIN;
  if (year > 2107) return DOS_DATE_MAX;
  return uint16_t(((year - 1980) << 9) | (month << 5) | day);
}

uint16_t host_dos_date(std::time_t moment) {
  std::tm local;
#ifdef _WIN32
  bool converted = localtime_s(&local, &moment) == 0;
#else
  bool converted = localtime_r(&moment, &local) != nullptr;
#endif
  if (!converted) return moment < 0 ? DOS_DATE_MIN : DOS_DATE_MAX;
  return host_pack_date(long(local.tm_year) + 1900, local.tm_mon + 1, local.tm_mday);
}
