// The platform layer's temporaries: the unnamed files of a run's keys, and
// the temporaries that replace a file in one step; what is at a name.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dbcore/file_io.h"
#include "dbcore/platform.h"
#include "testsupport/test_support.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  return names;
}

// Unnamed files refused everywhere (as some file systems refuse them) while
// one lives.
struct unnamed_refused {
  unnamed_refused() { plat_test_hooks.refuse_unnamed_in = "*"; }
  ~unnamed_refused() { plat_test_hooks.refuse_unnamed_in = nullptr; }
};

#ifndef _WIN32
uint64_t device_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_dev) : 0;
}

// A folder refusing unnamed files still holds the keys on its own disk: a
// named file there, removed at once, comes before the system's temporary
// folder. The folder is on another disk than that one, so that it shows.
TEST(UnnamedFile, ANamedFileInTheFolderComesBeforeTheSystemFolder) {
  if (device_of("/dev/shm") == 0 || device_of("/dev/shm") == device_of(P_tmpdir))
    GTEST_SKIP() << "no folder on another disk than " << P_tmpdir;
  std::string folder = "/dev/shm/mkidx-" + std::to_string(long(getpid()));
  fs::create_directory(folder);
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "unnamed files refused" : "unnamed files allowed");
    // Refused in the folder alone: the system's temporary folder takes them.
    plat_test_hooks.refuse_unnamed_in = refused ? folder.c_str() : nullptr;
    int fd = plat_create_unnamed(folder.c_str());
    plat_test_hooks.refuse_unnamed_in = nullptr;
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(uint64_t(st.st_dev), device_of(folder));
    EXPECT_TRUE(entries(folder).empty());
    file_close(fd);
  }
  fs::remove_all(folder);
}

// What the interrupt handler found: the named file of plat_create_unnamed
// was still there.
std::string named_file;
volatile sig_atomic_t handler_ran = 0, file_was_there = 0;

void on_signal(int) {
  handler_ran = 1;
  file_was_there = ::access(named_file.c_str(), F_OK) == 0;
}

void signal_myself(const char* name) {
  named_file = name;
  ::raise(SIGINT);
}

// An interrupt that comes between the named file's create and its removal
// waits until it is removed: the handler of a program that ends there never
// leaves it.
TEST(UnnamedFile, AnInterruptWaitsUntilTheNamedFileIsGone) {
  testsupport::temp_dir dir;
  struct sigaction action {}, saved {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGINT, &action, &saved), 0);
  unnamed_refused refused;
  plat_test_hooks.named_temporary = signal_myself;
  int fd = plat_create_unnamed(dir.path().c_str());
  plat_test_hooks.named_temporary = nullptr;
  sigaction(SIGINT, &saved, nullptr);
  ASSERT_GE(fd, 0);
  file_close(fd);
  EXPECT_EQ(handler_ran, 1);
  EXPECT_EQ(file_was_there, 0) << named_file;
  EXPECT_TRUE(entries(dir.path()).empty());
}
#endif

// A temporary replaces a file in one step: until its link it has no name
// where the host has unnamed files, then the target holds its bytes and no
// temporary is left; a temporary discarded, or removed by the interrupt
// handler's call, leaves the folder as it was.
TEST(Temporary, ReplacesTheTargetAndLeavesNothing) {
  testsupport::temp_dir dir;
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "unnamed files refused" : "unnamed files allowed");
    plat_test_hooks.refuse_unnamed_in = refused ? "*" : nullptr;
    testsupport::write_file(dir.file("x.ndx"), {'o', 'l', 'd'});
    plat_temp temp;
    ASSERT_EQ(plat_temp_create(dir.path().c_str(), temp), 0);
    write_exact(temp.fd, "new", 3);
    ASSERT_EQ(plat_sync(temp.fd), 0);
    size_t named_now = entries(dir.path()).size();
#if DB_TEST_HAVE_UNNAMED
    EXPECT_EQ(named_now, refused ? 2u : 1u);
#else
    EXPECT_EQ(named_now, 2u);
#endif
    ASSERT_EQ(plat_temp_link(temp), 0);
    EXPECT_EQ(entries(dir.path()).size(), 2u);
    EXPECT_EQ(fs::path(temp.name).filename().string().rfind("mkindex-", 0), 0u) << temp.name;
    ASSERT_EQ(plat_temp_replace(temp, dir.file("x.ndx").c_str()), 0);
    EXPECT_TRUE(temp.name.empty());
    plat_temp_discard(temp);
    EXPECT_EQ(testsupport::read_file(dir.file("x.ndx")), (std::vector<uint8_t>{'n', 'e', 'w'}));
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"x.ndx"});

    // Discarded, or removed from a handler before its discard.
    for (bool by_handler : {false, true}) {
      ASSERT_EQ(plat_temp_create(dir.path().c_str(), temp), 0);
      ASSERT_EQ(plat_temp_link(temp), 0);
      if (by_handler) {
        plat_remove_temporaries();
#ifndef _WIN32
        // (On Windows the name of a file still open goes at its close.)
        EXPECT_EQ(entries(dir.path()).size(), 1u);
#endif
      }
      plat_temp_discard(temp);
      EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"x.ndx"});
    }
    plat_test_hooks.refuse_unnamed_in = nullptr;
  }
  EXPECT_EQ(plat_open_count(), 0);
}

// What is at a name, without following a link; one file's identity by any
// of its names and descriptors; the permission bits set on a descriptor.
TEST(FileInfo, KindsIdentitiesAndModes) {
  testsupport::temp_dir dir;
  testsupport::write_file(dir.file("a.ndx"), {1, 2, 3});
  fs::create_directory(dir.file("folder"));
  plat_file_info info;
  ASSERT_EQ(plat_stat_name(dir.file("none").c_str(), info), 0);
  EXPECT_EQ(info.kind, plat_kind::NONE);
  ASSERT_EQ(plat_stat_name(dir.file("folder").c_str(), info), 0);
  EXPECT_EQ(info.kind, plat_kind::FOLDER);
  plat_file_info a;
  ASSERT_EQ(plat_stat_name(dir.file("a.ndx").c_str(), a), 0);
  EXPECT_EQ(a.kind, plat_kind::REGULAR);
  EXPECT_EQ(a.size, 3);
  int fd = plat_open_read_here(dir.file("a.ndx").c_str());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(plat_stat_fd(fd, info), 0);
  EXPECT_EQ(info.id, a.id);
  int copy = plat_dup(fd);
  ASSERT_GE(copy, 0);
  ASSERT_EQ(plat_stat_fd(copy, info), 0);
  EXPECT_EQ(info.id, a.id);
  file_close(copy);
  ASSERT_EQ(plat_set_mode(fd, 0444), 0);
  ASSERT_EQ(plat_stat_name(dir.file("a.ndx").c_str(), info), 0);
  EXPECT_EQ(info.mode, 0444u);
  ASSERT_EQ(plat_set_mode(fd, 0644), 0);  // a read-only file could not be removed on Windows
  file_close(fd);
  EXPECT_EQ(plat_new_file_mode() & ~0666u, 0u);
#ifndef _WIN32
  fs::create_hard_link(dir.file("a.ndx"), dir.file("b.ndx"));
  ASSERT_EQ(plat_stat_name(dir.file("b.ndx").c_str(), info), 0);
  EXPECT_EQ(info.id, a.id);
  fs::create_symlink(dir.file("a.ndx"), dir.file("link.ndx"));
  ASSERT_EQ(plat_stat_name(dir.file("link.ndx").c_str(), info), 0);
  EXPECT_EQ(info.kind, plat_kind::LINK);
  EXPECT_EQ(plat_open_read_here(dir.file("link.ndx").c_str()), -1);
  EXPECT_EQ(errno, ELOOP);
  ASSERT_EQ(::mkfifo(dir.file("fifo.ndx").c_str(), 0600), 0);
  ASSERT_EQ(plat_stat_name(dir.file("fifo.ndx").c_str(), info), 0);
  EXPECT_EQ(info.kind, plat_kind::FIFO);
  // Opened at once, without a writer.
  fd = plat_open_read_here(dir.file("fifo.ndx").c_str());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(plat_stat_fd(fd, info), 0);
  EXPECT_EQ(info.kind, plat_kind::FIFO);
  file_close(fd);
#endif
  EXPECT_EQ(plat_open_count(), 0);
}

}  // namespace
