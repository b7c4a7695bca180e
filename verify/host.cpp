// instcheck's host layer, the part every host shares: packed dates and the
// names of kinds. The name lookup and the opening of files are host_posix.cpp
// or host_win.cpp.
#include "verify/host.h"

const char* host_kind_text(host_kind kind) {
  switch (kind) {
    case host_kind::regular:
      return "a regular file";
    case host_kind::folder:
      return "a folder";
    case host_kind::fifo:
      return "a FIFO";
    case host_kind::device:
      return "a device";
    case host_kind::socket:
      return "a socket";
    case host_kind::symbolic_link:
      return "a symbolic link";
    case host_kind::other:
      break;
  }
  return "something other than a file";
}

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
