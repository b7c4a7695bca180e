#include "dbcore/file_io.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "dbcore/error.h"
#include "dbcore/platform.h"
#include "tests/support/test_support.h"

namespace {

error_code code_of(auto&& f) {
  try {
    f();
  } catch (const db_error& e) {
    return e.code();
  }
  return 0;
}

TEST(FileIo, ExactTransfersAndShortRead) {
  testsupport::temp_dir dir;
  std::string path = dir.file("f.bin");
  int fd = plat_create(path.c_str());
  ASSERT_GE(fd, 0);
  write_exact(fd, "abcdef", 6);
  file_seek(fd, 2);
  char buf[8] = {};
  read_exact(fd, buf, 3);
  EXPECT_STREQ(buf, "cde");
  EXPECT_EQ(code_of([&] { read_exact(fd, buf, 2); }), ERR_EOF);  // one byte left
  EXPECT_EQ(code_of([&] { read_exact(fd, buf, 1); }), ERR_EOF);  // none left
  file_close(fd);
  EXPECT_EQ(plat_open_count(), 0);
}

TEST(FileIo, InjectedFailures) {
  testsupport::temp_dir dir;
  std::string path = dir.file("f.bin");
  int fd = plat_create(path.c_str());
  plat_fail_after(plat_call::WRITE, 1, 0);  // the second write is short
  write_exact(fd, "ab", 2);
  EXPECT_EQ(code_of([&] { write_exact(fd, "cd", 2); }), ENOSPC);
  plat_fail_after(plat_call::READ, 0, EIO);
  file_seek(fd, 0);
  char buf[2];
  EXPECT_EQ(code_of([&] { read_exact(fd, buf, 1); }), EIO);
  plat_fail_reset();
  file_close(fd);
}

TEST(Platform, NamesFoundIgnoringCase) {
  testsupport::temp_dir dir;
  testsupport::write_file(dir.file("FUNDS.DBF"), {1, 2, 3});
  EXPECT_TRUE(plat_exists(dir.file("funds.dbf").c_str()));
  EXPECT_EQ(plat_resolve_name(dir.file("Funds.Dbf").c_str()), dir.file("FUNDS.DBF"));
  EXPECT_FALSE(plat_exists(dir.file("funds.ndx").c_str()));
  int fd = plat_open_rw(dir.file("funds.dbf").c_str());
  EXPECT_GE(fd, 0);
  file_close(fd);
  // With two names that differ only in case, the exact one is used.
  testsupport::write_file(dir.file("funds.dbf"), {9});
  EXPECT_EQ(plat_resolve_name(dir.file("funds.dbf").c_str()), dir.file("funds.dbf"));
  EXPECT_EQ(plat_resolve_name(dir.file("Funds.dbf").c_str()), dir.file("Funds.dbf"));
}

}  // namespace
