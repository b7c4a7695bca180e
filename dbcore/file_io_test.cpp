#include "testsupport/raised.h"
#include "dbcore/file_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "dbcore/error.h"
#include "dbcore/platform.h"
#include "testsupport/test_support.h"

namespace {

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
  EXPECT_EQ(code_of([&] { read_exact(fd, buf, 1); }), EIO);  // persistent
  EXPECT_TRUE(plat_fault_fired(plat_call::READ));
  EXPECT_TRUE(plat_fault_fired(plat_call::WRITE));  // the short write
  EXPECT_FALSE(plat_fault_fired(plat_call::SEEK));   // never armed
  plat_fail_reset();
  EXPECT_FALSE(plat_fault_fired(plat_call::READ));
  // One-shot: the one call fails, the ones after it succeed.
  plat_fail_after(plat_call::READ, 1, EIO, fault_mode::one_shot);
  read_exact(fd, buf, 1);
  EXPECT_FALSE(plat_fault_fired(plat_call::READ));
  EXPECT_EQ(code_of([&] { read_exact(fd, buf, 1); }), EIO);
  EXPECT_TRUE(plat_fault_fired(plat_call::READ));
  read_exact(fd, buf, 1);
  EXPECT_EQ(buf[0], 'b');  // the failed read moved nothing
  plat_fail_after(plat_call::WRITE, 0, 0, fault_mode::one_shot);
  EXPECT_EQ(code_of([&] { write_exact(fd, "e", 1); }), ENOSPC);
  write_exact(fd, "e", 1);
  plat_fail_reset();
  file_close(fd);
  EXPECT_EQ(testsupport::read_file(path), (std::vector<uint8_t>{'a', 'b', 'e'}));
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
#ifndef _WIN32
  // With two names that differ only in case, the exact one is used. (A
  // Windows folder holds one file for both spellings.)
  testsupport::write_file(dir.file("funds.dbf"), {9});
  EXPECT_EQ(plat_resolve_name(dir.file("funds.dbf").c_str()), dir.file("funds.dbf"));
  EXPECT_EQ(plat_resolve_name(dir.file("Funds.dbf").c_str()), dir.file("Funds.dbf"));
#endif
}

// Both opens refuse what is not a regular file, without waiting (a FIFO
// without a writer would hold a plain open for ever), and say what it is.
TEST(Platform, OpensRefuseWhatIsNotARegularFile) {
  testsupport::temp_dir dir;
  struct {
    std::string name;
    int err;
  } cases[] = {
      {dir.path(), EISDIR},
#ifdef _WIN32
      {"NUL", ERR_IS_DEVICE},
#else
      {dir.file("fifo"), ERR_IS_FIFO},
      {"/dev/null", ERR_IS_DEVICE},
#endif
  };
#ifndef _WIN32
  ASSERT_EQ(mkfifo(cases[1].name.c_str(), 0600), 0);
#endif
  for (const auto& c : cases) {
    for (auto open : {plat_open_read, plat_open_rw}) {
      errno = 0;
      EXPECT_EQ(open(c.name.c_str()), -1) << c.name;
      EXPECT_EQ(errno, c.err) << c.name;
      EXPECT_EQ(plat_open_count(), 0) << c.name;
    }
  }
  EXPECT_STREQ(error_text(ERR_IS_FIFO), "Is a FIFO, not a file");
  EXPECT_STREQ(error_text(ERR_IS_DEVICE), "Is a device, not a file");
}

// A key store's file: read back as written, and gone when closed; on POSIX
// it never has a name in the folder. A folder that cannot hold it sends it
// to the system's temporary folder.
TEST(Platform, UnnamedFilesLeaveNothingBehind) {
  testsupport::temp_dir dir;
  for (std::string folder : {dir.path(), dir.file("missing")}) {
    SCOPED_TRACE(folder);
    int fd = plat_create_unnamed(folder.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(plat_open_count(), 1);
    write_exact(fd, "keys", 4);
    file_seek(fd, 0);
    char buf[4];
    read_exact(fd, buf, 4);
    EXPECT_EQ(std::string(buf, 4), "keys");
#ifndef _WIN32
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
#endif
    file_close(fd);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
  EXPECT_EQ(plat_open_count(), 0);
}

// Host failures give the same error numbers and texts on every host: the
// texts are what an "Error:" line shows.
TEST(Platform, HostErrorsReadAsOnPosix) {
  testsupport::temp_dir dir;
  testsupport::write_file(dir.file("t.dbf"), {1});
  std::filesystem::create_directory(dir.file("folder"));
  struct {
    const char* what;
    int (*call)(const char*);
    std::string path;
    int err;
    const char* text;
  } cases[] = {
      {"missing file", plat_open_rw, dir.file("none.dbf"), ENOENT, "No such file or directory"},
      {"missing folder", plat_open_rw, dir.file("none/t.dbf"), ENOENT,
       "No such file or directory"},
      {"a folder", plat_open_rw, dir.file("folder"), EISDIR, "Is a directory"},
      {"create over a file", plat_create, dir.file("t.dbf"), EEXIST, "File exists"},
      {"create over a folder", plat_create, dir.file("folder"), EEXIST, "File exists"},
      {"create in a missing folder", plat_create, dir.file("none/x.ndx"), ENOENT,
       "No such file or directory"},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(c.call(c.path.c_str()), -1) << c.what;
    EXPECT_EQ(errno, c.err) << c.what;
    EXPECT_STREQ(error_text(error_code(errno)), c.text) << c.what;
  }
  EXPECT_EQ(plat_open_count(), 0);
  // The texts of the errors that the host reports without a case above.
  struct {
    int err;
    const char* text;
  } texts[] = {
      {EACCES, "Permission denied"},     {ENOSPC, "No space left on device"},
      {EIO, "Input/output error"},       {EROFS, "Read-only file system"},
      {EMFILE, "Too many open files"},   {EBUSY, "Device or resource busy"},
      {EINVAL, "Invalid argument"},      {ENAMETOOLONG, "File name too long"},
      {ENOMEM, "Cannot allocate memory"}, {EBADF, "Bad file descriptor"},
  };
  for (const auto& t : texts) EXPECT_STREQ(error_text(error_code(t.err)), t.text) << t.err;
}

// ---- Positions: every read returns what the file holds.

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t((i * 131 + seed) >> 3);
  return v;
}

// Random seeks, reads and writes through two descriptors of one file, runs of
// sequential reads among them, and now and then a create of the same name
// (refused), against a model of the file's bytes and each descriptor's position.
TEST(Positions, AgreeWithAModelOfTheFile) {
  testsupport::temp_dir dir;
  std::string path = dir.file("m.bin");
  std::vector<uint8_t> model = pattern(150000, 3);
  testsupport::write_file(path, model);
  int fds[2] = {plat_open_rw(path.c_str()), plat_open_rw(path.c_str())};
  int64_t pos[2] = {0, 0};
  std::mt19937 rng(11);
  auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
  for (int step = 0; step < 20000; ++step) {
    SCOPED_TRACE(step);
    int d = int(pick(2));
    uint32_t op = pick(100);
    if (op < 10) {
      pos[d] = pick(uint32_t(model.size() + 2000));
      file_seek(fds[d], pos[d]);
    } else if (op < 85) {
      uint16_t n = uint16_t(op < 80 ? 1 + pick(600) : 1 + pick(65535));
      std::vector<uint8_t> got(n);
      long r = plat_read(fds[d], got.data(), n);
      size_t expect = pos[d] >= int64_t(model.size()) ? 0 : std::min<size_t>(n, model.size() - size_t(pos[d]));
      ASSERT_EQ(r, long(expect));
      ASSERT_TRUE(std::equal(got.begin(), got.begin() + long(expect), model.begin() + pos[d]));
      pos[d] += int64_t(expect);
    } else if (op < 99) {
      uint16_t n = uint16_t(1 + pick(700));
      std::vector<uint8_t> data = pattern(n, uint32_t(step));
      write_exact(fds[d], data.data(), n);
      if (size_t(pos[d]) + n > model.size()) model.resize(size_t(pos[d]) + n, 0);
      std::copy(data.begin(), data.end(), model.begin() + pos[d]);
      pos[d] += n;
    } else {
      // A create never takes over an existing file: it fails, nothing changes.
      errno = 0;
      EXPECT_EQ(plat_create(path.c_str()), -1);
      EXPECT_EQ(errno, EEXIST);
    }
  }
  file_close(fds[0]);
  file_close(fds[1]);
  EXPECT_EQ(testsupport::read_file(path), model);
  EXPECT_EQ(plat_open_count(), 0);
}

TEST(Positions, InjectedFaultsCountCallsOfTheLayer) {
  testsupport::temp_dir dir;
  std::string path = dir.file("f.bin");
  std::vector<uint8_t> bytes = pattern(4096, 1);
  testsupport::write_file(path, bytes);
  int fd = plat_open_rw(path.c_str());
  uint8_t buf[16];
  read_exact(fd, buf, 16);
  plat_fail_after(plat_call::READ, 2, EIO);
  read_exact(fd, buf, 16);
  read_exact(fd, buf, 16);
  EXPECT_EQ(code_of([&] { read_exact(fd, buf, 16); }), EIO);
  plat_fail_reset();
  // The failed read moved nothing: the next one returns the bytes it would have.
  read_exact(fd, buf, 16);
  EXPECT_TRUE(std::equal(buf, buf + 16, bytes.begin() + 48));
  plat_fail_after(plat_call::SEEK, 1, EIO);
  file_seek(fd, 0);
  EXPECT_EQ(code_of([&] { file_seek(fd, 100); }), EIO);
  plat_fail_reset();
  read_exact(fd, buf, 16);  // still at 0
  EXPECT_TRUE(std::equal(buf, buf + 16, bytes.begin()));
  plat_fail_after(plat_call::WRITE, 0, 0);  // short, nothing written, nothing moved
  EXPECT_EQ(code_of([&] { write_exact(fd, "xy", 2); }), ENOSPC);
  plat_fail_reset();
  read_exact(fd, buf, 16);
  EXPECT_TRUE(std::equal(buf, buf + 16, bytes.begin() + 16));
  EXPECT_EQ(code_of([&] { file_seek(fd, -1); }), EINVAL);
  file_close(fd);
  EXPECT_EQ(testsupport::read_file(path), bytes);
}

// A read at an offset neither uses nor moves the descriptor's position, ends
// at the end of the file, and is a READ call to the countdown.
TEST(Positions, ReadsAtAnOffsetLeaveThePositionAlone) {
  testsupport::temp_dir dir;
  std::string path = dir.file("f.bin");
  std::vector<uint8_t> bytes = pattern(4096, 3);
  testsupport::write_file(path, bytes);
  int fd = plat_open_read(path.c_str());
  uint8_t buf[64];
  file_seek(fd, 100);
  read_exact_at(fd, buf, 64, 2000);
  EXPECT_TRUE(std::equal(buf, buf + 64, bytes.begin() + 2000));
  EXPECT_EQ(plat_read_at(fd, buf, 64, 4090), 6);
  EXPECT_EQ(plat_read_at(fd, buf, 64, 5000), 0);
  EXPECT_EQ(code_of([&] { read_exact_at(fd, buf, 64, 4090); }), ERR_EOF);
  plat_fail_after(plat_call::READ, 0, EIO);
  EXPECT_EQ(code_of([&] { read_exact_at(fd, buf, 16, 0); }), EIO);
  EXPECT_TRUE(plat_fault_fired(plat_call::READ));
  plat_fail_reset();
  read_exact(fd, buf, 16);  // still at 100
  EXPECT_TRUE(std::equal(buf, buf + 16, bytes.begin() + 100));
  file_close(fd);
}

TEST(Positions, OffsetsBeyondFourGigabytes) {
  testsupport::temp_dir dir;
  std::string path = dir.file("big.bin");
  int fd = plat_create(path.c_str());
  file_close(fd);
  fd = plat_open_rw(path.c_str());
  const int64_t far = (int64_t(5) << 30) + 3;
  ASSERT_EQ(code_of([&] {
              file_seek(fd, far);
              write_exact(fd, "tail", 4);
            }),
            0);
  file_seek(fd, far - 2);
  char buf[6];
  read_exact(fd, buf, 6);
  EXPECT_EQ(std::string(buf, 6), std::string("\0\0tail", 6));
  EXPECT_EQ(code_of([&] { read_exact(fd, buf, 1); }), ERR_EOF);
  file_close(fd);
}

}  // namespace
