// What mkindex tells a person and how a run ends whatever happens around it:
// hints on standard error beside the exact standard output, a closed
// standard output, signals, the progress line and the running count, and
// keys that are not numbers. The built program is run as a user runs it.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "indexer/mkindex_run.h"
#include "tests/in_process_run.h"
#include "tests/program_fixture.h"
#include "testsupport/test_support.h"

namespace {

using testsupport::dbf_bytes;
using testsupport::field_spec;
using testsupport::record_spec;
using testsupport::run_result;

using program_fixture::FIELDS;
using program_fixture::records;

// The table's bytes with its header counting `count` records.
std::vector<uint8_t> counting(std::vector<uint8_t> bytes, uint32_t count) {
  for (size_t i = 0; i < 4; ++i) bytes[4 + i] = uint8_t(count >> (8 * i));
  return bytes;
}

#ifndef _WIN32
// Running the program in ways the shared test support does not: under a
// file-size limit, into a pipe whose reader goes away, and interrupted once
// its output shows a given text (into a file or on a terminal).
namespace spawn {

std::string slurp(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      s.append(buf, size_t(n));
    } else if (!(n < 0 && errno == EINTR)) {
      break;
    }
  }
  return s;
}

std::string read_path(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "";
  std::string s = slurp(fd);
  close(fd);
  return s;
}

int status_of(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

// The child: standard output to out, standard error to err, the file-size
// limit when above 0, then the program.
[[noreturn]] void exec_child(const std::vector<std::string>& args, const std::string& cwd, int out,
                             int err, rlim_t file_size) {
  if (out < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(126);
  dup2(out, 1);
  dup2(err, 2);
  if (file_size > 0) {
    struct rlimit limit = {file_size, file_size};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
  }
  std::vector<char*> argv = {const_cast<char*>(MKINDEX_PATH)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(MKINDEX_PATH, argv.data());
  _exit(127);
}

int open_capture(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
}

run_result under_file_size_limit(const std::vector<std::string>& args, const std::string& cwd,
                                 rlim_t limit) {
  testsupport::temp_dir capture;
  pid_t pid = fork();
  if (pid == 0)
    exec_child(args, cwd, open_capture(capture.file("out")), open_capture(capture.file("err")),
               limit);
  int st = 0;
  waitpid(pid, &st, 0);
  return {status_of(st), read_path(capture.file("out")), read_path(capture.file("err"))};
}

// Standard output into a pipe whose reader takes the first `lines` lines,
// then closes its end.
run_result into_pipe_closed_after(const std::vector<std::string>& args, const std::string& cwd,
                                  int lines) {
  testsupport::temp_dir capture;
  int ends[2];
  if (pipe(ends) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    close(ends[0]);
    exec_child(args, cwd, ends[1], open_capture(capture.file("err")), 0);
  }
  close(ends[1]);
  std::string read_text;
  char c;
  while (lines > 0 && read(ends[0], &c, 1) == 1) {
    read_text += c;
    if (c == '\n') --lines;
  }
  close(ends[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return {status_of(st), read_text, read_path(capture.file("err"))};
}

// Standard output into a file, or (terminal) output and error on a
// pseudo-terminal; the signal goes as soon as the output holds `shows`.
// out of a terminal run holds both streams as the terminal got them.
run_result interrupted_once_showing(const std::vector<std::string>& args, const std::string& cwd,
                                    bool terminal, const std::string& shows, int signal_number) {
  testsupport::temp_dir capture;
  if (!terminal) {
    pid_t pid = fork();
    if (pid == 0)
      exec_child(args, cwd, open_capture(capture.file("out")), open_capture(capture.file("err")), 0);
    int st = 0;
    for (int i = 0; i < 60000; ++i) {
      if (waitpid(pid, &st, WNOHANG) == pid) goto done;
      if (read_path(capture.file("out")).find(shows) != std::string::npos) {
        kill(pid, signal_number);
        break;
      }
      usleep(500);
    }
    waitpid(pid, &st, 0);
  done:
    return {status_of(st), read_path(capture.file("out")), read_path(capture.file("err"))};
  }
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || !ptsname(master)) {
    if (master >= 0) close(master);
    throw testsupport::no_terminal();
  }
  std::string slave_name = ptsname(master);
  pid_t pid = fork();
  if (pid == 0) {
    close(master);
    setsid();
    int slave = open(slave_name.c_str(), O_RDWR);
    exec_child(args, cwd, slave, slave, 0);
  }
  std::string out;
  bool sent = false;
  char buf[4096];
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, size_t(n));
      if (!sent && out.find(shows) != std::string::npos) {
        kill(pid, signal_number);
        sent = true;
      }
    } else if (!(n < 0 && errno == EINTR)) {
      break;
    }
  }
  close(master);
  int st = 0;
  waitpid(pid, &st, 0);
  return {status_of(st), out, ""};
}

}  // namespace spawn
#endif

// A table of n records whose keys take a while to build.
std::vector<uint8_t> big_table(int n) {
  std::vector<record_spec> many;
  for (int i = 0; i < n; ++i)
    many.push_back({{"n" + std::to_string(i * 7919 % 9973), std::to_string(i % 977) + ".25",
                     "19900115"}});
  return dbf_bytes(FIELDS, many);
}

// After every list of the index files a run leaves incomplete.
const std::string REBUILD_HINT =
    "mkindex: or build them anew in place: mkindex --rebuild TABLE INDEX... (from the key stored "
    "in each), or mkindex --replace TABLE INDEX KEY\n";

const char SLOW_KEY[] = "UPPER(NAME)+STR(PRICE,10,2)+NAME";

struct Messages : ::testing::Test {
  testsupport::temp_dir dir;
  run_result run(const std::vector<std::string>& args) {
    return testsupport::run_program(MKINDEX_PATH, args, dir.path());
  }
  void table(const std::string& name, const std::vector<uint8_t>& bytes) {
    testsupport::write_file(dir.file(name), bytes);
  }
  void remove(const std::vector<std::string>& names) {
    for (const auto& n : names) std::filesystem::remove(dir.file(n));
  }
};

// A header count of 2^31 or more is as large as it reads: the run ends at
// the first record the file does not hold, as with a count one past the
// file's records, never as an empty table.
TEST_F(Messages, AHugeRecordCountEndsAtTheFirstMissingRecord) {
  const auto whole = dbf_bytes(FIELDS, records(1000));
  const std::vector<std::string> args = {"t", "a.ndx", "NAME", "b.ndx", "PRICE"};
  table("t.dbf", counting(whole, 1001));
  run_result reference = run(args);
  ASSERT_EQ(reference.status, 1) << reference.out;
  ASSERT_NE(reference.out.find("975 1000 Error: End of file encountered\n"), std::string::npos)
      << reference.out;
  auto a = testsupport::read_file(dir.file("a.ndx")), b = testsupport::read_file(dir.file("b.ndx"));
  for (uint32_t count : {0x80000000u, 0xFFFFFFFEu}) {
    remove({"a.ndx", "b.ndx"});
    table("t.dbf", counting(whole, count));
    run_result r = run(args);
    EXPECT_EQ(r.status, 1) << count;
    EXPECT_EQ(r.out, reference.out) << count;
    EXPECT_EQ(testsupport::read_file(dir.file("a.ndx")), a) << count;
    EXPECT_EQ(testsupport::read_file(dir.file("b.ndx")), b) << count;
  }
}

// A key that is not a number (NaN) ends the build as a key of another type
// does, on the first such record in record order: the indexes before it in
// slot order have that record's key, the others stop before it. Every build
// (record by record, one index after another from stored keys, in bulk
// from keys in memory or in runs on disk) leaves the same files.
TEST_F(Messages, ANumericKeyThatIsNotANumberEndsTheBuild) {
  std::vector<record_spec> rows;
  for (int i = 1; i <= 3000; ++i)
    rows.push_back({{"n" + std::to_string(i * 7 % 101), i == 1700 || i == 2900 ? "-4.00" : "9.00",
                     "19900115"}});
  table("t.dbf", dbf_bytes(FIELDS, rows));
  // The same records, with a change of type where the first NaN is.
  const std::vector<std::string> nan_keys = {"NAME", "PRICE ** 0.5", "PRICE"};
  const std::vector<std::string> type_keys = {"NAME", "IIF(RECNO()<1700, PRICE ** 0.5, NAME)",
                                              "PRICE"};
  mkindex_options by_record;
  by_record.build = build_path::RECORD_BY_RECORD;
  by_record.hints = nullptr;
  inprocess::build_result changed_type = inprocess::build(dir, type_keys, by_record);
  inprocess::build_result expected = inprocess::build(dir, nan_keys, by_record);
  EXPECT_EQ(expected.status, 1);
  const std::string error = "1700 Error: Data type mismatch\nMessage: " + dir.file("k1.ndx") + "\n";
  ASSERT_GE(expected.out.size(), error.size());
  EXPECT_EQ(expected.out.substr(expected.out.size() - error.size()), error) << expected.out;
  EXPECT_EQ(changed_type.out.substr(changed_type.out.find("\n25 ")),
            expected.out.substr(expected.out.find("\n25 ")));
  ASSERT_EQ(expected.files.size(), 3u);
  EXPECT_EQ(expected.files[0], changed_type.files[0]);
  EXPECT_EQ(expected.files[2], changed_type.files[2]);
  // The NaN index: the header and every node as for the type change; block
  // 0 holds the other key text.
  const auto &nan_index = expected.files[1], &typed = changed_type.files[1];
  ASSERT_EQ(nan_index.size(), typed.size());
  EXPECT_TRUE(std::equal(nan_index.begin(), nan_index.begin() + 24, typed.begin()));
  EXPECT_TRUE(std::equal(nan_index.begin() + 512, nan_index.end(), typed.begin() + 512));
  for (size_t memory : {size_t(80) << 20, size_t(500)}) {
    for (build_path path : {build_path::KEY_PASSES, build_path::BULK}) {
      std::optional<build_path> ran;
      mkindex_options options;
      options.hints = nullptr;
      options.build = path;
      options.bulk_memory = memory;
      options.built = &ran;
      EXPECT_EQ(inprocess::build(dir, nan_keys, options), expected)
          << "path " << int(path) << ", memory " << memory;
      EXPECT_EQ(ran, path) << "memory " << memory;
    }
  }
  // The program says on standard error which index and record, and what to
  // do; NaN on the first record is refused there.
  for (int first : {1700, 1}) {
    if (first == 1) {
      rows[0].values[1] = "-1.00";
      table("t.dbf", dbf_bytes(FIELDS, rows));
    }
    remove({"a.ndx", "b.ndx"});
    run_result r = run({"t", "a.ndx", "NAME", "b.ndx", "PRICE ** 0.5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Error: Data type mismatch\nMessage: b.ndx\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("mkindex: on record " + std::to_string(first) +
                         " the key of b.ndx is not a number"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("IIF(PRICE<0,0,PRICE**0.5)"), std::string::npos) << r.err;
  }
}

// A reader of standard output that goes away costs nothing but the rest of
// the output: the build completes (the same index as with the whole output
// read), its status is its own, and one note on standard error says so.
TEST_F(Messages, AClosedStandardOutputDoesNotStopTheBuild) {
#ifdef _WIN32
  GTEST_SKIP() << "a pipe whose reader goes away is tested on POSIX";
#else
  table("t.dbf", big_table(100000));
  const std::vector<std::string> args = {"t", "a.ndx", "NAME", "b.ndx", SLOW_KEY};
  ASSERT_EQ(run(args).status, 0);
  auto a = testsupport::read_file(dir.file("a.ndx")), b = testsupport::read_file(dir.file("b.ndx"));
  remove({"a.ndx", "b.ndx"});
  run_result r = spawn::into_pipe_closed_after(args, dir.path(), 2);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "dbf=t\ncreating index file:a.ndx, key=NAME\n");
  EXPECT_EQ(r.err, "mkindex: standard output is closed (" + std::string(std::strerror(EPIPE)) +
                       "); the build goes on, and nothing more is written to it\n");
  EXPECT_EQ(testsupport::read_file(dir.file("a.ndx")), a);
  EXPECT_EQ(testsupport::read_file(dir.file("b.ndx")), b);
#endif
}

// A file grown past the size limit fails as a full disk does: the error is
// reported, the incomplete files listed, and the status is 1.
TEST_F(Messages, AFileSizeLimitIsAWriteError) {
#ifdef _WIN32
  GTEST_SKIP() << "the file-size limit is POSIX's";
#else
  table("t.dbf", big_table(20000));
  run_result r = spawn::under_file_size_limit({"t", "a.ndx", "NAME", "b.ndx", "PRICE"}, dir.path(),
                                              64 << 10);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Error: " + std::string(std::strerror(EFBIG)) + "\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("incomplete"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\na.ndx\nb.ndx\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("mkindex: the error came while writing a.ndx\n"), std::string::npos)
      << r.err;
#endif
}

// Interrupted while the count runs into a file, standard output ends with a
// whole number and a line end, whatever the moment; SIGQUIT ends the run as
// the other interrupts do, with 131.
TEST_F(Messages, AnInterruptEndsTheCountWithAWholeNumberAndALineEnd) {
#ifdef _WIN32
  GTEST_SKIP() << "signals are POSIX's";
#else
  table("t.dbf", big_table(200000));
  const std::string head = "dbf=t\ncreating index file:a.ndx, key=NAME\n"
                           "creating index file:b.ndx, key=" + std::string(SLOW_KEY) + "\n";
  int interrupted = 0;
  for (int signal_number : {SIGINT, SIGQUIT, SIGTERM, SIGINT, SIGQUIT}) {
    for (const std::string shows : {"25 ", "5000 ", "20000 ", "60000 "}) {
      remove({"a.ndx", "b.ndx"});
      run_result r = spawn::interrupted_once_showing({"t", "a.ndx", "NAME", "b.ndx", SLOW_KEY},
                                                     dir.path(), false, shows, signal_number);
      if (r.status == 0) continue;  // done before the signal came
      ++interrupted;
      EXPECT_EQ(r.status, 128 + signal_number) << r.err;
      ASSERT_EQ(r.out.rfind(head, 0), 0u) << r.out;
      // Then every 25th record, in order, none twice, each a whole number
      // and a blank, and a line end.
      std::string counts = r.out.substr(head.size());
      ASSERT_FALSE(counts.empty());
      EXPECT_EQ(counts.back(), '\n') << counts.substr(counts.size() > 40 ? counts.size() - 40 : 0);
      std::string expected;
      for (long n = 25; expected.size() + 1 < counts.size(); n += 25)
        expected += std::to_string(n) + " ";
      EXPECT_EQ(counts, expected + "\n");
      EXPECT_EQ(r.err,
                "mkindex: interrupted; these index files are incomplete, delete them before "
                "running mkindex again:\na.ndx\nb.ndx\n" + REBUILD_HINT);
    }
  }
  EXPECT_GT(interrupted, 0) << "every run ended before its signal";
#endif
}

// On a terminal the line says what the run is doing: the keys evaluated of
// the records, then each index written, and at the end the whole run.
TEST_F(Messages, OnATerminalTheLineFollowsTheRun) {
#ifdef _WIN32
  GTEST_SKIP() << "the terminal is a POSIX pseudo-terminal";
#else
  table("t.dbf", big_table(100000));
  run_result r;
  try {
    r = testsupport::run_program_on_terminal(
        MKINDEX_PATH, {"t", "a.ndx", "NAME", "b.ndx", "PRICE", "c.ndx", "BORN"}, dir.path());
  } catch (const testsupport::no_terminal&) {
    GTEST_SKIP() << "this machine gives no pseudo-terminal";
  }
  EXPECT_EQ(r.status, 0) << r.out;
  size_t evaluated = r.out.find("\revaluating keys: 100000 of 100000 records, 100%, ");
  size_t first = r.out.find("\rwriting a.ndx, 1 of 3, ");
  size_t last = r.out.find("\rwriting c.ndx, 3 of 3, ");
  size_t done = r.out.find("\rdone: 100000 records, 3 index files, ");
  ASSERT_NE(done, std::string::npos) << r.out;
  EXPECT_LT(evaluated, first) << r.out;
  EXPECT_LT(first, last) << r.out;
  EXPECT_LT(last, done) << r.out;
  EXPECT_EQ(r.out.find("\r", done + 1), r.out.size() - 2) << "the last line, then its end";
#endif
}

// A message after an interrupt starts on a line of its own, after the
// progress line.
TEST_F(Messages, AnInterruptOnATerminalEndsTheProgressLineFirst) {
#ifdef _WIN32
  GTEST_SKIP() << "signals are POSIX's";
#else
  table("t.dbf", big_table(200000));
  run_result r;
  try {
    r = spawn::interrupted_once_showing({"t", "a.ndx", SLOW_KEY}, dir.path(), true,
                                        " records, ", SIGINT);
  } catch (const testsupport::no_terminal&) {
    GTEST_SKIP() << "this machine gives no pseudo-terminal";
  }
  if (r.status == 0) GTEST_SKIP() << "done before the signal came";
  EXPECT_EQ(r.status, 130);
  size_t message = r.out.find("mkindex: interrupted");
  ASSERT_NE(message, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(message - 2, 2), "\r\n") << r.out;
  EXPECT_NE(r.out.find("evaluating keys"), std::string::npos);
#endif
}

// -q and --quiet leave the running count out (on a terminal, the progress
// line); every other text and every byte of the files stay.
TEST_F(Messages, QuietLeavesTheCountOut) {
  table("t.dbf", big_table(3000));
  ASSERT_EQ(run({"t", "a.ndx", "NAME", "b.ndx", "PRICE"}).status, 0);
  auto a = testsupport::read_file(dir.file("a.ndx")), b = testsupport::read_file(dir.file("b.ndx"));
  for (const char* option : {"-q", "--quiet"}) {
    remove({"a.ndx", "b.ndx"});
    run_result r = run({option, "t", "a.ndx", "NAME", "b.ndx", "PRICE", "a.ndx", "BORN"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "dbf=t\ncreating index file:a.ndx, key=NAME\n"
                     "creating index file:b.ndx, key=PRICE\n"
                     "creating index file:a.ndx, key=BORN\n"
                     "  a.ndx index already exists. Cannot create.\n\n");
    EXPECT_EQ(testsupport::read_file(dir.file("a.ndx")), a);
    EXPECT_EQ(testsupport::read_file(dir.file("b.ndx")), b);
    EXPECT_EQ(run({option, "t", "a.ndx"}).out, "argc=3?\n");
  }
#ifndef _WIN32
  remove({"a.ndx"});
  try {
    run_result r = testsupport::run_program_on_terminal(MKINDEX_PATH, {"-q", "t", "a.ndx", "NAME"},
                                                        dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "dbf=t\r\ncreating index file:a.ndx, key=NAME\r\n\r\n");
  } catch (const testsupport::no_terminal&) {
  }
#endif
}

// An index that exists is left as it is; standard error names the commands
// that build it anew, with the names as a shell reads them.
TEST_F(Messages, AnExistingIndexIsNamedWithTheCommandsThatRebuildIt) {
  table("t.dbf", dbf_bytes(FIELDS, records(3)));
  testsupport::write_file(dir.file("x.ndx"), {1});
  testsupport::write_file(dir.file("keep me.ndx"), {2});
  run_result r = run({"t", "x.ndx", "NAME", "keep me.ndx", "NAME"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "dbf=t\ncreating index file:x.ndx, key=NAME\n"
                   "  x.ndx index already exists. Cannot create.\n"
                   "creating index file:keep me.ndx, key=NAME\n"
                   "  keep me.ndx index already exists. Cannot create.\n\n");
#ifdef _WIN32
  const std::string keep = "\"keep me.ndx\"";
#else
  const std::string keep = "'keep me.ndx'";
#endif
  EXPECT_EQ(r.err, "mkindex: x.ndx is left as it is; to build it anew: mkindex --rebuild t x.ndx "
                   "(from the key stored in it), or mkindex --replace t x.ndx KEY\n"
                   "mkindex: " + keep + " is left as it is; to build it anew: mkindex --rebuild t " +
                       keep + " (from the key stored in it), or mkindex --replace t " + keep +
                       " KEY\n");
}

// Each mistake gets a hint on standard error that says what was met and
// what to do; standard output keeps exactly the texts it always had.
TEST_F(Messages, HintsSayWhatWasMetWithStandardOutputUnchanged) {
  const auto good = dbf_bytes(FIELDS, records(30));
  auto with = [&](size_t at, std::vector<uint8_t> bytes) {
    auto b = good;
    std::copy(bytes.begin(), bytes.end(), b.begin() + long(at));
    return b;
  };
  std::string csv = "name,price\n";
  for (int i = 0; i < 20; ++i) csv += "abc,1\n";
  const std::string header = "dbf=t\ncreating index file:x.ndx, key=";
  struct {
    const char* what;
    std::vector<uint8_t> table;
    std::vector<std::string> args;
    std::string out, hint;
  } cases[] = {
      {"a table named with .dbf", good, {"t.dbf", "x.ndx", "NAME"},
       "dbf=t.dbf\n  t.dbf.dbf data file missing. Cannot create index.\n",
       "mkindex: the table is named without .dbf, which mkindex appends itself: type mkindex t "
       "x.ndx NAME\n"},
      {"a Visual FoxPro table", with(0, {0x30}), {"t", "x.ndx", "NAME"},
       "dbf=t\nError: Not a dBASE III table\n",
       "begins with the version byte 0x30, which marks a Visual FoxPro table; mkindex reads dBASE "
       "III tables (version byte 0x03, or 0x83 with a memo file)"},
      {"a dBASE IV table", with(0, {0x8B}), {"t", "x.ndx", "NAME"},
       "dbf=t\nError: Not a dBASE III table\n", "0x8B, which marks a dBASE IV table"},
      {"a FoxPro 2 table", with(0, {0xF5}), {"t", "x.ndx", "NAME"},
       "dbf=t\nError: Not a dBASE III table\n", "0xF5, which marks a FoxPro 2 table"},
      {"a text file", std::vector<uint8_t>(csv.begin(), csv.end()), {"t", "x.ndx", "NAME"},
       "dbf=t\nError: Not a dBASE III table\n",
       "t.dbf (" + std::to_string(csv.size()) +
           " bytes) is not a table: it begins with the byte 0x6E, which is no version byte"},
      {"a short file", std::vector<uint8_t>(good.begin(), good.begin() + 40),
       {"t", "x.ndx", "NAME"}, "dbf=t\nError: End of file encountered\n",
       "mkindex: t.dbf holds 40 bytes, too few to be a table"},
      {"an empty file", {}, {"t", "x.ndx", "NAME"}, "dbf=t\nError: End of file encountered\n",
       "mkindex: t.dbf is empty (0 bytes), not a table"},
      {"a field type not read", with(32 + 11, {'F'}), {"t", "x.ndx", "NAME"},
       header + "NAME\nError: Field type is not valid\n",
       "mkindex: field NAME has the type letter F, which mkindex does not read"},
      {"a text joined to a number", good, {"t", "x.ndx", "UPPER(NAME)+PRICE"},
       header + "UPPER(NAME)+PRICE\nError: Data type mismatch\n",
       "mkindex: in the key of x.ndx, + met a text and a number; join texts only"},
      {"a function given a text", good, {"t", "x.ndx", "DTOS(NAME)"},
       header + "DTOS(NAME)\nError: Data type mismatch\n",
       "mkindex: in the key of x.ndx, DTOS() met a text\n"},
      {"a number function given a text", good, {"t", "x.ndx", "STR(NAME,5)"},
       header + "STR(NAME,5)\nError: Data type mismatch\n",
       "mkindex: in the key of x.ndx, STR() met a text and a number\n"},
      {"a mismatch on a later record", good, {"t", "x.ndx", "NAME+IIF(RECNO()<7,'a',1)"},
       header + "NAME+IIF(RECNO()<7,'a',1)\nError: Data type mismatch\n",
       "mkindex: on record 7, + met a text and a number"},
      {"a key past the string space", good, {"t", "x.ndx", [] {
         std::string key = "NAME";
         for (int i = 0; i < 60; ++i) key += "+NAME";
         return key;
       }()},
       "", "a character key keeps at most 100 characters"},
      {"keys cut to the first one's length",
       dbf_bytes({{"NAME", 'C', 10}}, {{{"ab"}}, {{"abcd"}}, {{"a"}}, {{"abc"}}}),
       {"t", "x.ndx", "TRIM(NAME)"}, header + "TRIM(NAME)\n\n",
       "mkindex: 2 keys of x.ndx were cut to 2 characters, the key's length on the first record "
       "(the longest was 4)"},
      {"a header that counts more records than the file holds", counting(good, 40),
       {"t", "x.ndx", "NAME"}, header + "NAME\n25 Error: End of file encountered\n",
       "mkindex: the header of t.dbf counts 40 records, but the file holds 30: the run will "
       "stop with \"End of file encountered\" at record 31\n"},
      {"a wrong argument count", good, {"t", "x.ndx"}, "argc=3?\n",
       "usage: mkindex TABLE INDEX KEY [INDEX KEY ...]\n"},
      {"an empty index name", good, {"t", "x.ndx", "NAME", "", "PRICE"},
       "Error: Index file name is empty\n",
       "mkindex: the index of pair 2 (key \"PRICE\") has no file name"},
  };
  for (const auto& c : cases) {
    remove({"x.ndx"});
    table("t.dbf", c.table);
    run_result r = run(c.args);
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out) << c.what;
    }
    EXPECT_NE(r.err.find(c.hint), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_EQ(r.status, std::string(c.what).find("cut") != std::string::npos ? 0 : 1) << c.what;
  }
  // The header's count is said before the build, the end of the file after.
  table("t.dbf", counting(good, 40));
  run_result r = run({"t", "x.ndx", "NAME"});
  EXPECT_LT(r.err.find("counts 40 records"), r.err.find("mkindex: t.dbf ends before record 31"))
      << r.err;
  // The incomplete files are listed one a line: a name with blanks is one.
  table("t.dbf", good);
  remove({"keep me.ndx"});
  r = run({"t", "keep me.ndx", "NAME", "y.ndx", "NOSUCH"});
  EXPECT_NE(r.err.find("delete them before running mkindex again:\nkeep me.ndx\n" + REBUILD_HINT),
            std::string::npos)
      << r.err;
  // An empty name is refused before anything is opened or created.
  remove({"x.ndx"});
  EXPECT_EQ(run({"t", "x.ndx", "NAME", "", "PRICE"}).status, 1);
  EXPECT_FALSE(testsupport::file_exists(dir.file("x.ndx")));
}

// True when err ends with the line of the phases: the seconds of each (none
// below zero) and the worker threads (at least one).
bool ends_with_phases(const std::string& err) {
  size_t at = err.rfind("mkindex: phases: ");
  if (at == std::string::npos) return false;
  double s[6];
  int workers = 0, used = 0;
  int got = std::sscanf(err.c_str() + at,
                        "mkindex: phases: read %lf s, evaluate %lf s, sort %lf s, merge %lf s, "
                        "replay %lf s, write %lf s, workers %d%n",
                        &s[0], &s[1], &s[2], &s[3], &s[4], &s[5], &workers, &used);
  if (got != 7 || workers < 1 || err.substr(at + size_t(used)) != "\n") return false;
  return std::all_of(std::begin(s), std::end(s), [](double x) { return x >= 0; });
}

// With MKINDEX_PHASES set and not empty, the last line on standard error
// gives the time of each phase of the build, after a failed run too;
// standard output is the same as without it.
TEST_F(Messages, ThePhasesAreShownOnlyWhenAsked) {
  struct unset_after {
    ~unset_after() { testsupport::unset_env("MKINDEX_PHASES"); }
  } unset;
  table("t.dbf", big_table(3000));
  const std::vector<std::string> good = {"t", "a.ndx", "NAME", "b.ndx", "PRICE"};
  const std::vector<std::string> bad = {"t", "c.ndx", "NOSUCH"};
  testsupport::unset_env("MKINDEX_PHASES");
  const run_result plain = run(good), plain_bad = run(bad);
  ASSERT_EQ(plain.status, 0);
  ASSERT_EQ(plain_bad.status, 1);
  EXPECT_EQ(plain.err.find("phases"), std::string::npos) << plain.err;
  for (const char* value : {"", "1"}) {
    SCOPED_TRACE(value);
    const bool shown = *value != 0;
    testsupport::set_env("MKINDEX_PHASES", value);
    remove({"a.ndx", "b.ndx", "c.ndx"});
    run_result r = run(good);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, plain.out);
    EXPECT_EQ(ends_with_phases(r.err), shown) << r.err;
    EXPECT_EQ(r.err.substr(0, r.err.find("mkindex: phases:")), plain.err);
    r = run(bad);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, plain_bad.out);
    EXPECT_EQ(ends_with_phases(r.err), shown) << r.err;
    EXPECT_EQ(r.err.substr(0, r.err.find("mkindex: phases:")), plain_bad.err);
  }
}

}  // namespace
