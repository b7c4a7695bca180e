// The Windows platform layer's own part: Win32 errors as POSIX errors.
#include "dbcore/platform_win.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "dbcore/error.h"
#include "dbcore/platform.h"
#include "testsupport/test_support.h"

namespace {

// The Win32 errors of the common failures read as their POSIX errors; a file
// that another program holds unshared is "busy".
TEST(Platform, Win32ErrorsAsPosixErrors) {
  struct {
    DWORD win32;
    int err;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, ENOENT},       {ERROR_PATH_NOT_FOUND, ENOENT},
      {ERROR_ACCESS_DENIED, EACCES},        {ERROR_SHARING_VIOLATION, EBUSY},
      {ERROR_LOCK_VIOLATION, EBUSY},        {ERROR_HANDLE_DISK_FULL, ENOSPC},
      {ERROR_DISK_FULL, ENOSPC},            {ERROR_FILE_EXISTS, EEXIST},
      {ERROR_ALREADY_EXISTS, EEXIST},       {ERROR_TOO_MANY_OPEN_FILES, EMFILE},
      {ERROR_WRITE_PROTECT, EROFS},         {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
      {ERROR_INVALID_HANDLE, EBADF},        {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
      {ERROR_CRC, EIO} /* none of the above */,
  };
  for (const auto& c : cases) EXPECT_EQ(plat_errno_of(c.win32), c.err) << c.win32;

  testsupport::temp_dir dir;
  testsupport::write_file(dir.file("held.dbf"), {1});
  std::wstring held = std::filesystem::path(dir.file("held.dbf")).wstring();
  HANDLE other = CreateFileW(held.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  errno = 0;
  EXPECT_EQ(plat_open_rw(dir.file("held.dbf").c_str()), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_STREQ(error_text(error_code(errno)), "Device or resource busy");
  CloseHandle(other);
  EXPECT_EQ(plat_open_count(), 0);
}

}  // namespace
