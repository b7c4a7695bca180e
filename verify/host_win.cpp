// instcheck's name lookup over Win32: the host's own lookup ignores case,
// so the entry of a name is the one the host finds, spelled as the folder
// holds it. A folder never holds two names that differ in case only, so
// no lookup is ambiguous here.
#include "verify/host.h"

#include <windows.h>

#include <cstdint>

namespace {

// The wide form of a UTF-8 name; empty when it is none.
std::wstring widen(const char* name) {
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, nullptr, 0);
  if (n <= 1) return std::wstring();
  std::wstring wide(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, wide.data(), n);
  wide.resize(size_t(n - 1));
  return wide;
}

std::string narrow(const wchar_t* wide) {
  int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string out(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
  out.resize(size_t(n - 1));
  return out;
}

// Seconds since 1970 of a file time (100 ns units since 1601), rounded down.
std::time_t unix_time(FILETIME t) {
  constexpr int64_t UNITS_PER_SECOND = 10000000;
  constexpr int64_t EPOCH_1970 = 11644473600 * UNITS_PER_SECOND;
  int64_t units = int64_t((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime) - EPOCH_1970;
  int64_t seconds = units / UNITS_PER_SECOND;
  if (units % UNITS_PER_SECOND < 0) --seconds;
  return std::time_t(seconds);
}

}  // namespace

std::optional<std::string> host_find_entry(const char* name) {
  std::wstring wide = widen(name);
  // A pattern names no entry.
  if (wide.empty() || wide.find_first_of(L"*?") != std::wstring::npos) return std::nullopt;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(wide.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return std::nullopt;
  FindClose(search);
  std::string own = narrow(found.cFileName);
  if (own.empty()) return std::nullopt;
  return own;
}

std::optional<host_file> host_find_file(const char* name) {
  std::optional<std::string> entry = host_find_entry(name);
  if (!entry) return std::nullopt;
  // Opened for its attributes only, which follows a symbolic link to what it
  // points to; a folder opens only with the backup flag, and is then refused.
  HANDLE h = CreateFileW(widen(entry->c_str()).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  bool known = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (!known || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
  int64_t size = int64_t((uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  return host_file{*entry, size, host_dos_date(unix_time(info.ftLastWriteTime))};
}
