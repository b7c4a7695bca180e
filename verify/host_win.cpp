// instcheck's host layer over Win32: the host's own lookup ignores case,
// so the entry of a name is the one the host finds, spelled as the folder
// holds it. A folder never holds two names that differ in case only, so
// no lookup is ambiguous here. Files are checked on the open handle, so
// what is checked is what is read or written.
#include "verify/host.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <string>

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

// The host's text for an error code, without its final line end and point.
std::string error_text(DWORD code) {
  char* text = nullptr;
  DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string out = n > 0 && text ? std::string(text, n) : "error " + std::to_string(code);
  if (text) LocalFree(text);
  while (!out.empty() &&
         (out.back() == '\r' || out.back() == '\n' || out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  return out;
}

void fail_host(host_failure& failure, DWORD code) {
  failure.why = host_failure::reason::host_error;
  failure.error = error_text(code);
}

void fail_not_regular(host_failure& failure, host_kind kind) {
  failure.why = host_failure::reason::not_regular;
  failure.kind = kind;
}

// The kind of an open handle: a link's own handle (opened with
// FILE_FLAG_OPEN_REPARSE_POINT) is a symbolic link.
host_kind kind_of_handle(HANDLE h) {
  switch (GetFileType(h)) {
    case FILE_TYPE_CHAR:
      return host_kind::device;
    case FILE_TYPE_PIPE:
      return host_kind::fifo;
    case FILE_TYPE_DISK:
      break;
    default:
      return host_kind::other;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return host_kind::other;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return host_kind::symbolic_link;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return host_kind::folder;
  return host_kind::regular;
}

// Says why opening name failed with code: what stands at the name when it is
// no regular file, nothing when there is nothing, else the host's text.
void fail_open(host_failure& failure, const std::wstring& name, DWORD code) {
  DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      failure.why = host_failure::reason::absent;
    } else {
      fail_host(failure, code);
    }
  } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    fail_not_regular(failure, host_kind::folder);
  } else {
    fail_host(failure, code);
  }
}

}  // namespace

std::optional<host_kind> host_kind_of(const char* name) {
  std::wstring wide = widen(name);
  if (wide.empty() || GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES)
    return std::nullopt;
  // Opened for its attributes only, following a link; a link that leads
  // nowhere is a link.
  HANDLE h = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return host_kind::symbolic_link;
  host_kind kind = kind_of_handle(h);
  CloseHandle(h);
  return kind;
}

std::FILE* host_open_regular(const char* name, host_failure& failure) {
  std::wstring wide = widen(name);
  if (wide.empty()) {
    fail_host(failure, ERROR_INVALID_NAME);
    return nullptr;
  }
  // The backup flag lets a folder open too, so that it is named as a folder.
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    fail_open(failure, wide, GetLastError());
    return nullptr;
  }
  host_kind kind = kind_of_handle(h);
  if (kind != host_kind::regular) {
    CloseHandle(h);
    fail_not_regular(failure, kind);
    return nullptr;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    fail_host(failure, ERROR_TOO_MANY_OPEN_FILES);
    return nullptr;
  }
  std::FILE* f = _fdopen(fd, "rb");
  if (!f) {
    _close(fd);  // closes the handle too
    fail_host(failure, ERROR_NOT_ENOUGH_MEMORY);
  }
  return f;
}

host_write_status host_write_regular(const char* name, std::string_view bytes,
                                     host_failure& failure) {
  std::wstring wide = widen(name);
  if (wide.empty()) {
    fail_host(failure, ERROR_INVALID_NAME);
    return host_write_status::not_opened;
  }
  // A reparse point (a symbolic link or junction, dangling or not) is refused
  // before anything is opened; and the open itself takes the link, never
  // what it points to, so one put there meanwhile is refused on the handle.
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      fail_not_regular(failure, host_kind::symbolic_link);
      return host_write_status::not_opened;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      fail_not_regular(failure, host_kind::folder);
      return host_write_status::not_opened;
    }
  }
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    fail_open(failure, wide, GetLastError());
    return host_write_status::not_opened;
  }
  host_kind kind = kind_of_handle(h);
  if (kind != host_kind::regular) {
    CloseHandle(h);
    fail_not_regular(failure, kind);
    return host_write_status::not_opened;
  }
  // Truncated only now that the handle shows a regular file.
  LARGE_INTEGER start{};
  bool ok = SetFilePointerEx(h, start, nullptr, FILE_BEGIN) && SetEndOfFile(h);
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (ok && left > 0) {
    DWORD wrote = 0;
    DWORD chunk = left > 0x10000000 ? 0x10000000 : DWORD(left);
    ok = WriteFile(h, p, chunk, &wrote, nullptr) && wrote > 0;
    p += wrote;
    left -= wrote;
  }
  DWORD code = ok ? ERROR_SUCCESS : GetLastError();
  if (!CloseHandle(h) && ok) {
    ok = false;
    code = GetLastError();
  }
  if (ok) return host_write_status::written;
  fail_host(failure, code == ERROR_SUCCESS ? ERROR_WRITE_FAULT : code);
  DeleteFileW(wide.c_str());
  return host_write_status::not_written;
}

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
