// The platform layer over Win32.
//
// Names are UTF-8 and become wide names for the host; the host's own lookup
// ignores case, so a name is used as given (plat_resolve_name only asks the
// host for the entry's own spelling). Descriptors are small numbers into a
// table of handles, each with its own position: every transfer goes to the
// handle at that position (ReadFile and WriteFile with an explicit offset),
// so a seek is no system call and two descriptors of one file never disturb
// each other. Handles share reading, writing and deleting with other opens,
// as POSIX descriptors do, and are not inherited by child processes.
#include "dbcore/platform.h"
#include "dbcore/platform_shared.h"
#include "dbcore/platform_win.h"
#include "dbcore/error.h"

#include <windows.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <cstdio>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using plat_shared::fail_now;
using plat_shared::open_count;

struct win32_errno {
  DWORD win32;
  int err;
};
constexpr win32_errno ERRNO_OF[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT},
    {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_INVALID_DRIVE, ENOENT},
    {ERROR_BAD_NETPATH, ENOENT},
    {ERROR_BAD_NET_NAME, ENOENT},
    {ERROR_BAD_PATHNAME, ENOENT},
    {ERROR_INVALID_NAME, ENOENT},
    {ERROR_TOO_MANY_OPEN_FILES, EMFILE},
    {ERROR_ACCESS_DENIED, EACCES},
    {ERROR_NETWORK_ACCESS_DENIED, EACCES},
    {ERROR_CANNOT_MAKE, EACCES},
    {ERROR_INVALID_HANDLE, EBADF},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_OUTOFMEMORY, ENOMEM},
    {ERROR_WRITE_PROTECT, EROFS},
    {ERROR_SHARING_VIOLATION, EBUSY},
    {ERROR_LOCK_VIOLATION, EBUSY},
    {ERROR_HANDLE_DISK_FULL, ENOSPC},
    {ERROR_DISK_FULL, ENOSPC},
    {ERROR_FILE_EXISTS, EEXIST},
    {ERROR_ALREADY_EXISTS, EEXIST},
    {ERROR_INVALID_PARAMETER, EINVAL},
    {ERROR_NEGATIVE_SEEK, EINVAL},
    {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
    {ERROR_FILE_TOO_LARGE, EFBIG},
    {ERROR_NOT_SAME_DEVICE, EXDEV},
    {ERROR_DIRECTORY, ENOTDIR},
    {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},
    {ERROR_BROKEN_PIPE, EPIPE},
};

// The texts of the POSIX C library, by the C error numbers of this host (the
// numbers above 34 differ from Linux's, the texts do not).
struct errno_text {
  int err;
  const char* text;
};
constexpr errno_text POSIX_TEXTS[] = {
    {EPERM, "Operation not permitted"},
    {ENOENT, "No such file or directory"},
    {ESRCH, "No such process"},
    {EINTR, "Interrupted system call"},
    {EIO, "Input/output error"},
    {ENXIO, "No such device or address"},
    {E2BIG, "Argument list too long"},
    {ENOEXEC, "Exec format error"},
    {EBADF, "Bad file descriptor"},
    {ECHILD, "No child processes"},
    {EAGAIN, "Resource temporarily unavailable"},
    {ENOMEM, "Cannot allocate memory"},
    {EACCES, "Permission denied"},
    {EFAULT, "Bad address"},
    {EBUSY, "Device or resource busy"},
    {EEXIST, "File exists"},
    {EXDEV, "Invalid cross-device link"},
    {ENODEV, "No such device"},
    {ENOTDIR, "Not a directory"},
    {EISDIR, "Is a directory"},
    {EINVAL, "Invalid argument"},
    {ENFILE, "Too many open files in system"},
    {EMFILE, "Too many open files"},
    {ENOTTY, "Inappropriate ioctl for device"},
    {EFBIG, "File too large"},
    {ENOSPC, "No space left on device"},
    {ESPIPE, "Illegal seek"},
    {EROFS, "Read-only file system"},
    {EMLINK, "Too many links"},
    {EPIPE, "Broken pipe"},
    {EDOM, "Numerical argument out of domain"},
    {ERANGE, "Numerical result out of range"},
    {EDEADLK, "Resource deadlock avoided"},
    {ENAMETOOLONG, "File name too long"},
    {ENOLCK, "No locks available"},
    {ENOSYS, "Function not implemented"},
    {ENOTEMPTY, "Directory not empty"},
    {EILSEQ, "Invalid or incomplete multibyte or wide character"},
};

// Sets errno from the thread's last Win32 error.
void set_errno_from_host() { errno = plat_errno_of(GetLastError()); }

// The wide form of a UTF-8 name; a name that is not UTF-8 is taken in the
// host's ANSI code page, as the C library takes names. False (errno set)
// when it is neither. Without memory for it, std::bad_alloc, as the POSIX
// layer's name strings throw it.
bool widen(const char* name, std::wstring& wide) {
  for (UINT page : {UINT(CP_UTF8), UINT(CP_ACP)}) {
    DWORD flags = page == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0;
    int n = MultiByteToWideChar(page, flags, name, -1, nullptr, 0);
    if (n <= 0) continue;
    wide.assign(size_t(n), L'\0');
    MultiByteToWideChar(page, flags, name, -1, wide.data(), n);
    wide.resize(size_t(n - 1));
    return true;
  }
  errno = EINVAL;
  return false;
}

std::string narrow(const wchar_t* wide) {
  int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
  out.resize(size_t(n - 1));
  return out;
}

bool anything_at(const std::wstring& name) {
  return GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool folder_at(const std::wstring& name) {
  DWORD attributes = GetFileAttributesW(name.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// ---- Descriptors: the handle and the position of each.

struct open_file {
  HANDLE handle = INVALID_HANDLE_VALUE;  // INVALID_HANDLE_VALUE: a free number
  int64_t pos = 0;
};
std::vector<open_file> files;

open_file* tracked(int fd) {
  if (fd < 0 || size_t(fd) >= files.size()) return nullptr;
  open_file& f = files[size_t(fd)];
  return f.handle == INVALID_HANDLE_VALUE ? nullptr : &f;
}

// The lowest free descriptor, as POSIX numbers them. Taken before the file
// is opened: without memory for the table, std::bad_alloc goes on to the
// caller with nothing opened or created.
size_t free_descriptor() {
  size_t fd = 0;
  while (fd < files.size() && files[fd].handle != INVALID_HANDLE_VALUE) ++fd;
  if (fd == files.size()) files.emplace_back();
  return fd;
}

// Opens name with the given disposition and flags; a descriptor or -1.
int open_handle(const std::wstring& name, DWORD disposition, DWORD flags,
                DWORD access = GENERIC_READ | GENERIC_WRITE) {
  size_t fd = free_descriptor();
  HANDLE h = CreateFileW(name.c_str(), access,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    set_errno_from_host();
    return -1;
  }
  files[fd] = open_file{h, 0};
  ++open_count;
  return int(fd);
}

OVERLAPPED at_offset(int64_t offset) {
  OVERLAPPED o{};
  o.Offset = DWORD(uint64_t(offset) & 0xFFFFFFFFu);
  o.OffsetHigh = DWORD(uint64_t(offset) >> 32);
  return o;
}

// One transfer is at most this long; longer ones are made of several.
constexpr size_t TRANSFER_MAX = size_t(1) << 30;

// The temporary files of plat_create_unnamed and plat_temp_create are
// numbered in the process.
unsigned long unnamed_serial = 0;

// The wide name of a new temporary in folder (which ends in a separator).
std::wstring temp_name_in(const std::wstring& folder) {
  return folder + L"mkindex-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(++unnamed_serial) + L".tmp";
}

// The folder's wide name, ending in a separator.
bool folder_prefix(const char* folder, std::wstring& dir) {
  if (!widen(folder, dir)) return false;
  if (!dir.empty() && dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
  return true;
}

// The names of the process's named temporaries (plat_temp_create), each a
// block of its own or null, for plat_remove_temporaries, which the console
// handler's thread may call at any moment: an entry is set once its name is
// complete and cleared before its name is freed.
wchar_t* volatile temp_names[PLAT_TEMP_MAX];

int list_temp(const std::wstring& name) {
  for (int i = 0; i < PLAT_TEMP_MAX; ++i) {
    if (temp_names[i]) continue;
    auto* copy = static_cast<wchar_t*>(std::malloc((name.size() + 1) * sizeof(wchar_t)));
    if (!copy) {
      errno = ENOMEM;
      return -1;
    }
    std::memcpy(copy, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
    temp_names[i] = copy;
    return i;
  }
  errno = EMFILE;
  return -1;
}

void unlist_temp(plat_temp& temp) {
  if (temp.slot < 0) return;
  wchar_t* name = temp_names[temp.slot];
  temp_names[temp.slot] = nullptr;
  std::free(name);
  temp.slot = -1;
}

plat_file_info info_of(const BY_HANDLE_FILE_INFORMATION& f) {
  plat_file_info info;
  if (f.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    info.kind = plat_kind::LINK;
  else if (f.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    info.kind = plat_kind::FOLDER;
  else
    info.kind = plat_kind::REGULAR;
  info.id = {uint64_t(f.dwVolumeSerialNumber),
             (uint64_t(f.nFileIndexHigh) << 32) | uint64_t(f.nFileIndexLow)};
  info.mode = (f.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444u : 0666u;
  info.size = int64_t((uint64_t(f.nFileSizeHigh) << 32) | uint64_t(f.nFileSizeLow));
  info.modified = int64_t((uint64_t(f.ftLastWriteTime.dwHighDateTime) << 32) |
                          uint64_t(f.ftLastWriteTime.dwLowDateTime));
  return info;
}

}  // namespace

int plat_errno_of(unsigned long win32_error) {
  for (const win32_errno& e : ERRNO_OF)
    if (e.win32 == win32_error) return e.err;
  return EIO;
}

const char* plat_error_text(int err) {
  for (const errno_text& t : POSIX_TEXTS)
    if (t.err == err) return t.text;
  return std::strerror(err);
}

std::string plat_resolve_name(const char* path) {
  std::string p(path);
  size_t cut = p.find_last_of("/\\:");
  std::string base = cut == std::string::npos ? p : p.substr(cut + 1);
  // A pattern is no name; "." and ".." are their own spelling.
  if (base.empty() || base == "." || base == ".." || base.find_first_of("*?") != std::string::npos)
    return p;
  std::wstring wide;
  if (!widen(path, wide)) return p;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(wide.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return p;
  FindClose(search);
  std::string own = narrow(found.cFileName);
  if (own.empty()) return p;
  return cut == std::string::npos ? own : p.substr(0, cut + 1) + own;
}

namespace {

// Opens an existing file on disk: a pipe or a device (NUL, CON, COM1) is
// closed again and refused, with errno saying what it is.
int open_regular(const char* path, DWORD access) {
  std::wstring name;
  if (!widen(path, name)) return -1;
  int fd = open_handle(name, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, access);
  // A folder is refused as access denied; POSIX says what it is.
  if (fd < 0 && errno == EACCES && folder_at(name)) errno = EISDIR;
  if (fd < 0) return -1;
  DWORD type = GetFileType(files[size_t(fd)].handle);
  if (type == FILE_TYPE_DISK) return fd;
  plat_close(fd);
  errno = type == FILE_TYPE_PIPE ? ERR_IS_FIFO : type == FILE_TYPE_CHAR ? ERR_IS_DEVICE
                                                                        : ERR_NOT_A_FILE;
  return -1;
}

}  // namespace

int plat_open_rw(const char* path) {
  if (fail_now(plat_call::OPEN)) return -1;
  return open_regular(path, GENERIC_READ | GENERIC_WRITE);
}

int plat_open_read(const char* path) {
  if (fail_now(plat_call::OPEN)) return -1;
  return open_regular(path, GENERIC_READ);
}

int64_t plat_file_size(int fd) {
  open_file* f = tracked(fd);
  if (!f) {
    errno = EBADF;
    return -1;
  }
  LARGE_INTEGER size;
  if (!GetFileSizeEx(f->handle, &size)) {
    set_errno_from_host();
    return -1;
  }
  return int64_t(size.QuadPart);
}

int plat_create(const char* path) {
  if (fail_now(plat_call::CREATE)) return -1;
  std::wstring name;
  if (!widen(path, name)) return -1;
  int fd = open_handle(name, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
  // Whatever is at the name (a folder is refused as access denied), it is
  // taken, as O_EXCL says.
  if (fd < 0 && errno != EEXIST && anything_at(name)) errno = EEXIST;
  return fd;
}

int plat_create_unnamed(const char* folder) {
  if (fail_now(plat_call::CREATE)) return -1;
  std::wstring dir;
  if (!widen(folder, dir)) return -1;
  wchar_t temp[MAX_PATH + 1];
  DWORD temp_length = GetTempPathW(MAX_PATH + 1, temp);
  std::wstring temp_dir = temp_length > 0 && temp_length <= MAX_PATH ? temp : L".";
  const DWORD flags = FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE;
  int fd = -1;
  for (std::wstring* in : {&dir, &temp_dir}) {
    if (!in->empty() && in->back() != L'\\' && in->back() != L'/') *in += L'\\';
    // A name left by another process is skipped: the create is exclusive.
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::wstring name = *in + L"mkindex-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                          std::to_wstring(++unnamed_serial) + L".tmp";
      fd = open_handle(name, CREATE_NEW, flags);
      if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd >= 0) break;
  }
  return fd;
}

int plat_open_read_here(const char* path) {
  if (fail_now(plat_call::OPEN)) return -1;
  std::wstring name;
  if (!widen(path, name)) return -1;
  // The reparse point itself, not what it points to; a folder opens too, and
  // the caller's check refuses it.
  int fd = open_handle(name, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT |
                           FILE_FLAG_BACKUP_SEMANTICS,
                       GENERIC_READ);
  return fd;
}

int plat_dup(int fd) {
  if (fail_now(plat_call::OPEN)) return -1;
  open_file* f = tracked(fd);
  if (!f) {
    errno = EBADF;
    return -1;
  }
  HANDLE original = f->handle;  // the table may move when it grows
  size_t copy = free_descriptor();
  HANDLE h = INVALID_HANDLE_VALUE;
  if (!DuplicateHandle(GetCurrentProcess(), original, GetCurrentProcess(), &h, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    set_errno_from_host();
    return -1;
  }
  files[copy] = open_file{h, 0};
  ++open_count;
  return int(copy);
}

int plat_stat_name(const char* path, plat_file_info& info) {
  info = plat_file_info{};
  std::wstring name;
  if (!widen(path, name)) return -1;
  HANDLE h = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return 0;
    errno = plat_errno_of(error);
    return -1;
  }
  BY_HANDLE_FILE_INFORMATION f;
  BOOL known = GetFileInformationByHandle(h, &f);
  DWORD error = GetLastError();
  CloseHandle(h);
  if (!known) {
    errno = plat_errno_of(error);
    return -1;
  }
  info = info_of(f);
  return 0;
}

int plat_stat_fd(int fd, plat_file_info& info) {
  info = plat_file_info{};
  open_file* f = tracked(fd);
  if (!f) {
    errno = EBADF;
    return -1;
  }
  BY_HANDLE_FILE_INFORMATION by_handle;
  if (!GetFileInformationByHandle(f->handle, &by_handle)) {
    set_errno_from_host();
    return -1;
  }
  info = info_of(by_handle);
  return 0;
}

unsigned plat_new_file_mode() { return 0666; }

int plat_set_mode(int fd, unsigned mode) {
  if (fail_now(plat_call::WRITE)) {
    if (errno == 0) errno = ENOSPC;
    return -1;
  }
  open_file* f = tracked(fd);
  if (!f) {
    errno = EBADF;
    return -1;
  }
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(f->handle, FileBasicInfo, &basic, sizeof basic)) {
    set_errno_from_host();
    return -1;
  }
  DWORD attributes = basic.FileAttributes & ~DWORD(FILE_ATTRIBUTE_TEMPORARY);
  if (mode & 0200)
    attributes &= ~DWORD(FILE_ATTRIBUTE_READONLY);
  else
    attributes |= FILE_ATTRIBUTE_READONLY;
  basic.FileAttributes = attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(f->handle, FileBasicInfo, &basic, sizeof basic)) {
    set_errno_from_host();
    return -1;
  }
  return 0;
}

int plat_sync(int fd) {
  if (fail_now(plat_call::WRITE)) {
    if (errno == 0) errno = ENOSPC;
    return -1;
  }
  open_file* f = tracked(fd);
  if (!f) {
    errno = EBADF;
    return -1;
  }
  if (!FlushFileBuffers(f->handle)) {
    set_errno_from_host();
    return -1;
  }
  return 0;
}

int plat_sync_folder(const char*) {
  if (fail_now(plat_call::WRITE)) {
    if (errno == 0) errno = ENOSPC;
    return -1;
  }
  return 0;
}

int plat_temp_create(const char* folder, plat_temp& temp) {
  temp = plat_temp{};
  if (fail_now(plat_call::CREATE)) return -1;
  std::wstring dir;
  temp.folder = folder;
  if (!folder_prefix(folder, dir)) return -1;
  // The name is listed before the file exists, so that the console handler
  // never misses it; a name left by another process is skipped.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::wstring name = temp_name_in(dir);
    int slot = list_temp(name);
    if (slot < 0) return -1;
    temp.slot = slot;
    int fd = open_handle(name, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    if (fd >= 0) {
      temp.fd = fd;
      temp.name = narrow(name.c_str());
      return 0;
    }
    int saved = errno;
    unlist_temp(temp);
    errno = saved;
    if (saved != EEXIST) return -1;
  }
  return -1;
}

int plat_temp_link(plat_temp&) {
  if (fail_now(plat_call::CREATE)) return -1;
  return 0;  // a temporary here always has its name
}

int plat_temp_replace(plat_temp& temp, const char* target) {
  if (fail_now(plat_call::CREATE)) return -1;
  std::wstring from, to;
  if (!widen(temp.name.c_str(), from) || !widen(target, to)) return -1;
  // Closed first: a file is replaced by name, and no handle of this process
  // may stand in its way.
  if (temp.fd >= 0) plat_close(temp.fd);
  temp.fd = -1;
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    set_errno_from_host();
    return -1;
  }
  unlist_temp(temp);
  temp.name.clear();
  return 0;
}

void plat_temp_discard(plat_temp& temp) {
  int saved = errno;
  if (temp.fd >= 0) plat_close(temp.fd);
  temp.fd = -1;
  if (!temp.name.empty()) {
    std::wstring name;
    if (widen(temp.name.c_str(), name)) DeleteFileW(name.c_str());
    unlist_temp(temp);
    temp.name.clear();
  }
  errno = saved;
}

void plat_remove_temporaries() {
  for (int i = 0; i < PLAT_TEMP_MAX; ++i)
    if (wchar_t* name = temp_names[i]) DeleteFileW(name);
}

namespace {

// Reads up to n bytes of f at offset; returns the bytes read (fewer at the
// end of the file) or -1 with errno set when the first transfer fails.
long read_at(const open_file& f, void* buf, size_t n, int64_t offset) {
  size_t done = 0;
  while (done < n) {
    DWORD ask = DWORD(n - done < TRANSFER_MAX ? n - done : TRANSFER_MAX);
    DWORD got = 0;
    OVERLAPPED at = at_offset(offset + int64_t(done));
    if (!ReadFile(f.handle, static_cast<char*>(buf) + done, ask, &got, &at)) {
      DWORD error = GetLastError();
      if (error == ERROR_HANDLE_EOF) break;  // at or past the end: no more bytes
      if (done > 0) break;
      errno = plat_errno_of(error);
      return -1;
    }
    if (got == 0) break;
    done += got;
  }
  return long(done);
}

}  // namespace

long plat_read(int fd, void* buf, size_t n) {
  if (fail_now(plat_call::READ)) return -1;
  open_file* f = tracked(fd);
  if (!f) {
    errno = EBADF;
    return -1;
  }
  long got = read_at(*f, buf, n, f->pos);
  if (got > 0) f->pos += got;
  return got;
}

long plat_read_at(int fd, void* buf, size_t n, int64_t offset) {
  if (fail_now(plat_call::READ)) return -1;
  open_file* f = tracked(fd);
  if (!f) {
    errno = EBADF;
    return -1;
  }
  // A read with its own offset leaves the descriptor's position as it is.
  return read_at(*f, buf, n, offset);
}

long plat_write(int fd, const void* buf, size_t n) {
  if (fail_now(plat_call::WRITE)) {
    if (errno == 0) return n > 0 ? long(n - 1) : 0;  // a full disk: short, no error
    return -1;
  }
  open_file* f = tracked(fd);
  if (!f) {
    errno = EBADF;
    return -1;
  }
  size_t done = 0;
  while (done < n) {
    DWORD ask = DWORD(n - done < TRANSFER_MAX ? n - done : TRANSFER_MAX);
    DWORD put = 0;
    OVERLAPPED at = at_offset(f->pos + int64_t(done));
    if (!WriteFile(f->handle, static_cast<const char*>(buf) + done, ask, &put, &at)) {
      if (done > 0) break;
      set_errno_from_host();
      return -1;
    }
    if (put == 0) break;
    done += put;
  }
  f->pos += int64_t(done);
  return long(done);
}

int plat_seek(int fd, int64_t offset) {
  if (fail_now(plat_call::SEEK)) return -1;
  open_file* f = tracked(fd);
  if (!f) {
    errno = EBADF;
    return -1;
  }
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  f->pos = offset;
  return 0;
}

int plat_close(int fd) {
  if (fd < 0) return 0;
  --open_count;
  open_file* f = tracked(fd);
  if (!f) {
    errno = EBADF;
    return -1;
  }
  HANDLE h = f->handle;
  f->handle = INVALID_HANDLE_VALUE;
  if (!CloseHandle(h)) {
    set_errno_from_host();
    return -1;
  }
  return 0;
}

bool plat_exists(const char* path) {
  std::wstring name;
  return widen(path, name) && anything_at(name);
}

std::string plat_cwd() {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return ".";
  std::wstring buf(n, L'\0');
  DWORD got = GetCurrentDirectoryW(n, buf.data());
  if (got == 0 || got >= n) return ".";
  buf.resize(got);
  std::string cwd = narrow(buf.c_str());
  return cwd.empty() ? "." : cwd;
}

void plat_program_setup(int& argc, char**& argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  static std::vector<std::string> args;
  static std::vector<char*> pointers;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) return;
  args.clear();
  for (int i = 0; i < count; ++i) {
    int n = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(size_t(n > 0 ? n : 1), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), n, nullptr, nullptr);
    arg.pop_back();
    args.push_back(arg);
  }
  LocalFree(wide);
  pointers.clear();
  for (std::string& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  argc = int(args.size());
  argv = pointers.data();
}

void plat_release_free_memory() { _heapmin(); }

unsigned plat_cpu_count() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    unsigned n = 0;
    for (; process; process &= process - 1) ++n;
    return n;
  }
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? unsigned(info.dwNumberOfProcessors) : 1u;
}
