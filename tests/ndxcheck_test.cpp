// ndxcheck as a user runs it: on the indexes mkindex writes, on copies of
// them damaged byte by byte, and on its arguments; and never a byte or a
// modification time changed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testsupport/test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using testsupport::dbf_bytes;
using testsupport::field_spec;
using testsupport::record_spec;
using testsupport::run_result;
using bytes = std::vector<uint8_t>;

// Reads the four bytes low byte first whatever the host's byte order. The index is unchecked, so
// at + 3 must lie inside b.
uint32_t get32(const bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}
// Inverse of get32: overwrites four bytes in place, low byte first, and never grows b. For example
// 1000 is stored as E8 03 00 00.
void put32(bytes& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// A file's bytes and modification time, set first to a time in the past so
// that any write would show.
struct snapshot {
  bytes content;
  std::filesystem::file_time_type mtime;
  bool operator==(const snapshot& o) const = default;
};
snapshot take(const std::string& path) {
  return {testsupport::read_file(path), std::filesystem::last_write_time(path)};
}
void age(const std::string& path) {
  std::filesystem::last_write_time(
      path, std::filesystem::last_write_time(path) - std::chrono::hours(24 * 365 * 10) -
                std::chrono::nanoseconds(5000));
}

#ifndef _WIN32
// The nobody user of most systems: a user who may not write files root owns.
constexpr uid_t NOBODY = 65534;

// Runs program in cwd as run_program does, but ended by SIGALRM (status
// 142) after `seconds`, so that a run that blocks fails instead of holding
// the test; as the user NOBODY when `unprivileged`.
run_result run_limited(const std::string& program, const std::vector<std::string>& args,
                       const std::string& cwd, unsigned seconds, bool unprivileged = false) {
  testsupport::temp_dir capture;
  std::string out = capture.file("out"), err = capture.file("err");
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0 || chdir(cwd.c_str()) != 0) _exit(126);
    if (unprivileged && (setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) _exit(125);
    dup2(o, 1);
    dup2(e, 2);
    alarm(seconds);  // kept across the exec
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  run_result r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  auto text = [](const std::string& path) {
    auto b = testsupport::read_file(path);
    return std::string(b.begin(), b.end());
  };
  r.out = text(out);
  r.err = text(err);
  return r;
}
#endif

// What ndxcheck says on standard error after fault lines.
std::string rebuild_hint(const std::string& table, const std::string& index) {
  return "ndxcheck: to build a faulty index anew from the key stored in it: mkindex --rebuild " +
         table + " " + index + "\nndxcheck: or with a key of your own: mkindex --replace " +
         table + " " + index + " KEY\n";
}

// GoogleTest builds a new fixture object for each test, so each test starts with its own
// directory. Both programs are run with dir.path(), which lets the tests pass bare names such as
// "t.ndx" for files they write through dir.file().
struct Ndxcheck : ::testing::Test {
  testsupport::temp_dir dir;
  run_result ndxcheck(const std::vector<std::string>& args) {
    return testsupport::run_program(NDXCHECK_PATH, args, dir.path());
  }
  // A failed ASSERT_EQ returns only from this helper, and the test that called it carries on. The
  // macro also requires the function to return void.
  void mkindex(const std::vector<std::string>& args) {
    run_result r = testsupport::run_program(MKINDEX_PATH, args, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
  }
  // Rewrites t.dbf whole and leaves the index files as they were. Tests rely on this to make a
  // table and an index built earlier disagree.
  void table(const std::vector<field_spec>& fields, const std::vector<record_spec>& records) {
    testsupport::write_file(dir.file("t.dbf"), dbf_bytes(fields, records));
  }
  // Runs ndxcheck and checks that none of the files changed.
  run_result check_unchanged(const std::vector<std::string>& args,
                             const std::vector<std::string>& files) {
    std::vector<snapshot> before;
    for (const auto& f : files) {
      age(dir.file(f));
      before.push_back(take(dir.file(f)));
    }
    run_result r = ndxcheck(args);
    for (size_t i = 0; i < files.size(); ++i)
      EXPECT_TRUE(take(dir.file(files[i])) == before[i]) << files[i] << " changed";
    return r;
  }
};

// Equal keys, deleted records, keys of 1 to 100 bytes, numbers and dates;
// the 100-byte keys (four per block) make a tree of many levels.
TEST_F(Ndxcheck, PassesEveryIndexMkindexWrites) {
  const std::vector<field_spec> fields = {
      {"NAME", 'C', 10}, {"LONG", 'C', 100}, {"PRICE", 'N', 8, 2}, {"BORN", 'D', 8}};
  std::vector<record_spec> records;
  const int n = 2000;
  // Since 7919 and 2000 share no factor, i * 7919 % n takes each value from 0 to 1999 once and the
  // LONG keys are distinct, while NAME has only 13 values and so repeats heavily. Prices run from
  // -50.25 to 50.25. The dates are always eight digits and valid: i = 1 gives 19510215. Every
  // eleventh one is blank.
  for (int i = 1; i <= n; ++i) {
    std::string born =
        i % 11 == 0 ? "" : std::to_string(1950 + i % 60) + "0" + std::to_string(1 + i % 9) + "15";
    records.push_back(
        {{"n" + std::to_string(i % 13), std::string(90, 'x') + std::to_string(i * 7919 % n),
          std::to_string(i * 37 % 101 - 50) + ".25", born},
         i % 7 == 0});
  }
  table(fields, records);
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"one.ndx", "LEFT(NAME,1)"}, {"name.ndx", "NAME"}, {"long.ndx", "LONG"},
      {"price.ndx", "PRICE"},      {"born.ndx", "BORN"}, {"mixed.ndx", "UPPER(NAME)+DTOS(BORN)"}};
  std::vector<std::string> args = {"t"}, files = {"t.dbf"};
  for (const auto& k : keys) {
    mkindex({"t", k.first, k.second});
    args.push_back(k.first);
    files.push_back(k.first);
  }
  run_result r = check_unchanged(args, files);
  std::string expected;
  // One line is expected per index, in argument order. Each counts all n records, so the deleted
  // ones (every seventh) must be in the index too.
  for (const auto& k : keys) expected += k.first + ": ok, " + std::to_string(n) + " entries\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // Levels count from 0 at the root. With four keys to a leaf, 2000 entries need at least 500
  // leaves, which is what makes the tree this deep.
  r = ndxcheck({"--tree", "long.ndx"});
  EXPECT_NE(r.out.find("level 5, leaf"), std::string::npos);  // six levels

  // An empty table: the root leaf holds nothing.
  table(fields, {});
  std::filesystem::remove(dir.file("e.ndx"));
  mkindex({"t", "e.ndx", "NAME"});
  r = ndxcheck({"t", "e.ndx"});
  EXPECT_EQ(r.out, "e.ndx: ok, 0 entries\n");
  EXPECT_EQ(r.status, 0);
}

// Damage made by editing the bytes of an index mkindex built over 40 records
// (distinct keys, a root over two leaves), or by changing the table after.
TEST_F(Ndxcheck, ReportsEachDamageWithItsBlockAndRecord) {
  const std::vector<field_spec> fields = {{"NAME", 'C', 10}};
  std::vector<record_spec> records;
  for (int i = 1; i <= 40; ++i) records.push_back({{"n" + std::to_string(100 + i * 7 % 40)}});
  table(fields, records);
  mkindex({"t", "t.ndx", "NAME"});
  const bytes built = testsupport::read_file(dir.file("t.ndx"));
  const uint32_t root = get32(built, 0);
  const size_t g = 18;  // group length of 10-byte keys
  auto entry = [&](uint32_t block, uint32_t i) { return block * 512 + 4 + g * i; };
  const uint32_t leaf = get32(built, entry(root, 0));  // the first leaf
  const uint32_t keys = get32(built, leaf * 512);
  ASSERT_NE(get32(built, root * 512 + 4), 0u) << "the root is inner";
  ASSERT_GT(keys, 4u);
  ASSERT_LT(keys, 28u);
  auto record = [&](uint32_t i) { return std::to_string(get32(built, entry(leaf, i) + 4)); };
  const std::string at_leaf = ", block " + std::to_string(leaf) + ", record ";
  const std::string blocks = std::to_string(built.size() / 512);

  struct {
    const char* what;
    std::function<void(bytes&)> edit;
    std::string line;
    std::string renamed = "";  // the record whose NAME the table then changes
  } cases[] = {
      {"entry removed",
       [&](bytes& b) {
         std::memmove(&b[entry(leaf, 1)], &b[entry(leaf, 2)], g * (keys - 2) + 4);
         put32(b, leaf * 512, keys - 1);
       },
       "record missing from the index, record " + record(1)},
      {"entry added",
       [&](bytes& b) {
         std::memmove(&b[entry(leaf, 1)], &b[entry(leaf, 0)], g * keys + 4);
         put32(b, leaf * 512, keys + 1);
       },
       "record listed twice" + at_leaf + record(0)},
      {"keys swapped",
       [&](bytes& b) {
         std::swap_ranges(b.begin() + long(entry(leaf, 0)), b.begin() + long(entry(leaf, 1)),
                          b.begin() + long(entry(leaf, 1)));
       },
       "key out of order" + at_leaf + record(0)},
      {"separator", [&](bytes& b) { b[entry(root, 0) + 8] = 'a'; },
       "separator is not the largest key of its subtree, block " + std::to_string(root)},
      {"record beyond the table", [&](bytes& b) { put32(b, entry(leaf, 2) + 4, 99); },
       "record beyond the table (40 records)" + at_leaf + "99"},
      {"key count", [&](bytes& b) { put32(b, leaf * 512, 60); },
       "key count 60 above 28 per block, block " + std::to_string(leaf)},
      {"child beyond the file", [&](bytes& b) { put32(b, entry(root, 0), 77); },
       "child block 77 beyond the end of the file (" + blocks + " blocks), block " +
           std::to_string(root)},
      {"file cut by a block", [&](bytes& b) { b.resize(b.size() - 512); },
       "file cut short: " + std::to_string(built.size() - 512) + " bytes, the header counts " +
           blocks + " blocks, block 0"},
      {"file cut in its header", [&](bytes& b) { b.resize(300); },
       "file cut short: 300 bytes, no whole header block, block 0"},
      {"record changed after the build", [](bytes&) {},
       "key does not match the record" + at_leaf + record(3), record(3)},
  };
  for (const auto& c : cases) {
    bytes damaged = built;
    c.edit(damaged);
    testsupport::write_file(dir.file("t.ndx"), damaged);
    std::vector<record_spec> changed = records;
    if (!c.renamed.empty()) changed[std::stoul(c.renamed) - 1].values[0] = "zz";
    table(fields, changed);
    run_result r = check_unchanged({"t", "t.ndx"}, {"t.dbf", "t.ndx"});
    EXPECT_EQ(r.out, "t.ndx: " + c.line + "\n") << c.what;
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, rebuild_hint("t", "t.ndx")) << c.what;
    // The file alone shows the same fault, after what it could show.
    if (c.renamed.empty() && c.line.find("record missing") == std::string::npos &&
        c.line.find("beyond the table") == std::string::npos) {
      r = ndxcheck({"--dump", "t.ndx"});
      EXPECT_EQ(r.status, 1) << c.what;
      const std::string last = "t.ndx: " + c.line + "\n";
      ASSERT_GE(r.out.size(), last.size()) << c.what;
      EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last) << c.what;
    }
  }
  // A sound index beside a damaged one: both lines, status 1.
  testsupport::write_file(dir.file("t.ndx"), built);
  table(fields, records);
  bytes cut = built;
  cut.resize(1000);
  testsupport::write_file(dir.file("cut.ndx"), cut);
  run_result r = ndxcheck({"t", "t.ndx", "cut.ndx"});
  EXPECT_EQ(r.out,
            "t.ndx: ok, 40 entries\ncut.ndx: file cut short: 1000 bytes, the header counts " +
                blocks + " blocks, block 0\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(Ndxcheck, ArgumentsAndFilesThatCannotBeRead) {
  table({{"NAME", 'C', 10}}, {{{"a"}}, {{"b"}}});
  mkindex({"t", "t.ndx", "NAME"});
  bytes claiming = dbf_bytes({{"NAME", 'C', 10}}, {{{"a"}}, {{"b"}}});
  put32(claiming, 4, 1000);  // more records than the file holds
  testsupport::write_file(dir.file("long.dbf"), claiming);
  claiming[0] = 0x30;  // a table of another kind
  testsupport::write_file(dir.file("bad.dbf"), claiming);
  struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // err: a part of it
  } cases[] = {
      {{}, 2, "", "usage: ndxcheck [--strict] [--json] TABLE INDEX..."},
      {{"t"}, 2, "", "an index file expected after the table"},
      {{"--bogus", "t.ndx"}, 2, "", "unknown option --bogus"},
      {{"--dump"}, 2, "", "--dump takes one index file"},
      {{"--tree", "t.ndx", "t.ndx"}, 2, "", "--tree takes one index file"},
      {{"none", "t.ndx"}, 2, "", "ndxcheck: none.dbf: no such table\n"},
      {{"t", "gone.ndx", "t.ndx"},
       2,
       "t.ndx: ok, 2 entries\n",
       "ndxcheck: gone.ndx: No such file or directory\n"},
      {{"t", "."}, 2, "", "ndxcheck: .: Is a directory\n"},
      {{"long", "t.ndx"},
       2,
       "",
       "ndxcheck: long.dbf: table cut short: its header counts 1000 records, the file holds 2; "
       "no index was checked against it\n"},
      {{"bad", "t.ndx"}, 2, "", "ndxcheck: bad.dbf: Not a dBASE III table\n"},
      {{"--header"}, 2, "", "--header takes index files"},
      {{"--dump", "--tree", "t.ndx"}, 2, "", "one of --header, --dump and --tree"},
      {{"--json", "--dump", "t.ndx"}, 2, "", "--dump has no JSON form"},
      {{"T", "T.NDX"}, 0, "T.NDX: ok, 2 entries\n", ""},
      {{"--version"}, 0, "ndxcheck 1.0\n", ""},
  };
  for (const auto& c : cases) {
    run_result r = ndxcheck(c.args);
    std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << what << ": " << r.err;
  }
  run_result help = ndxcheck({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.find("usage: ndxcheck [--strict] [--json] TABLE INDEX...\n"), 0u);
  EXPECT_EQ(help.err, "");
}

#ifndef _WIN32
// A table and index of mode 0444 in a folder others may read, checked by a
// user who may not write them: as root, the check runs as NOBODY, who is
// first shown to be refused a write open.
TEST_F(Ndxcheck, ChecksFilesItMayNotWrite) {
  table({{"NAME", 'C', 10}}, {{{"b"}}, {{"a"}}});
  mkindex({"t", "t.ndx", "NAME"});
  for (const char* f : {"t.dbf", "t.ndx"}) ASSERT_EQ(chmod(dir.file(f).c_str(), 0444), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  bool root = geteuid() == 0;
  if (root) {
    pid_t pid = fork();
    if (pid == 0) {
      if (setgid(NOBODY) != 0 || setuid(NOBODY) != 0) _exit(2);
      _exit(open(dir.file("t.dbf").c_str(), O_RDWR) < 0 && errno == EACCES ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "NOBODY may write the table";
  }
  run_result r = run_limited(NDXCHECK_PATH, {"t", "t.ndx"}, dir.path(), 60, root);
  EXPECT_EQ(r.out, "t.ndx: ok, 2 entries\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// A FIFO, a device and a folder are refused at once, by name and kind,
// where a table or an index is read: in a check, in --dump and --header,
// and as mkindex's table.
TEST_F(Ndxcheck, RefusesWhatIsNotAFileWithoutWaiting) {
  table({{"NAME", 'C', 10}}, {{{"a"}}});
  mkindex({"t", "t.ndx", "NAME"});
  ASSERT_EQ(mkfifo(dir.file("fifo.ndx").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo(dir.file("f.dbf").c_str(), 0644), 0);
  ASSERT_EQ(symlink("/dev/null", dir.file("null.ndx").c_str()), 0);
  struct {
    const char* program;
    std::vector<std::string> args;
    int status;
    std::string err;  // a part of it
  } cases[] = {
      {NDXCHECK_PATH, {"t", "fifo.ndx", "t.ndx"}, 2, "ndxcheck: fifo.ndx: Is a FIFO, not a file\n"},
      {NDXCHECK_PATH, {"--dump", "fifo.ndx"}, 2, "ndxcheck: fifo.ndx: Is a FIFO, not a file\n"},
      {NDXCHECK_PATH, {"--header", "null.ndx"}, 2, "ndxcheck: null.ndx: Is a device, not a file\n"},
      {NDXCHECK_PATH, {"f", "t.ndx"}, 2, "ndxcheck: f.dbf: Is a FIFO, not a file\n"},
      {MKINDEX_PATH, {"f", "n.ndx", "NAME"}, 1, ""},
  };
  for (const auto& c : cases) {
    run_result r = run_limited(c.program, c.args, dir.path(), 20);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1] << ": " << r.out << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args[1] << ": " << r.err;
    if (c.program == std::string(MKINDEX_PATH)) {
      EXPECT_NE(r.out.find("Error: Is a FIFO, not a file\n"), std::string::npos) << r.out;
      EXPECT_FALSE(testsupport::file_exists(dir.file("n.ndx")));
    }
  }
  run_result r = run_limited(NDXCHECK_PATH, {"t", "fifo.ndx", "t.ndx"}, dir.path(), 20);
  EXPECT_EQ(r.out, "t.ndx: ok, 1 entries\n");
}
#endif

// What the engine reads and keeps but mkindex does not write is sound, with
// a note line; --strict makes it the fault.
TEST_F(Ndxcheck, NotesAreSoundAndStrictMakesThemFaults) {
  std::vector<record_spec> records;
  for (int i = 1; i <= 17; ++i) records.push_back({{"k" + std::to_string(i % 5)}});
  table({{"NAME", 'C', 20}}, records);
  mkindex({"t", "t.ndx", "NAME", "u.ndx", "LEFT(NAME,2)y"});
  const bytes built = testsupport::read_file(dir.file("t.ndx"));
  ASSERT_EQ(built[14], 18);  // 504 / 28: one leaf of 17 keys
  auto edited = [&](const std::function<void(bytes&)>& edit) {
    bytes b = built;
    edit(b);
    testsupport::write_file(dir.file("t.ndx"), b);
  };
  // Keys k0 come first: records 5, 10 and 15 in the first three entries.
  const size_t entry = 512 + 4, g = 28;
  struct {
    const char* what;
    std::function<void(bytes&)> edit;
    std::string index, note;
  } cases[] = {
      {"17 keys per block, as another program writes", [](bytes& b) { b[14] = 17; }, "t.ndx",
       "keys per block 17, mkindex writes 18 for group length 28, block 0"},
      {"equal keys out of record order",
       [&](bytes& b) {
         std::swap_ranges(b.begin() + long(entry + 4), b.begin() + long(entry + 8),
                          b.begin() + long(entry + g + 4));
       },
       "t.ndx", "equal keys out of record order, block 1, record 5"},
      {"three blocks appended",
       [](bytes& b) {
         b.resize(b.size() + 3 * 512);
         b[4] = uint8_t(b.size() / 512);
       },
       "t.ndx", "blocks no path reaches: 3 of 4, block 2"},
      {"unused text after the key", [](bytes&) {}, "u.ndx",
       "key expression \"LEFT(NAME,2)\" followed by unused text \"y\", block 0"},
  };
  for (const auto& c : cases) {
    edited(c.edit);
    run_result r = check_unchanged({"t", c.index}, {"t.dbf", c.index});
    EXPECT_EQ(r.out, c.index + ": ok, 17 entries\n" + c.index + ": note: " + c.note + "\n")
        << c.what;
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    r = ndxcheck({"--strict", "t", c.index});
    EXPECT_EQ(r.out, c.index + ": " + c.note + "\n") << c.what;
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, rebuild_hint("t", c.index)) << c.what;
  }
  // One key more than the file's own keys per block: a fault.
  records.push_back({{"k9"}});
  table({{"NAME", 'C', 20}}, records);
  std::filesystem::remove(dir.file("t.ndx"));
  mkindex({"t", "t.ndx", "NAME"});
  testsupport::patch_file(dir.file("t.ndx"), 14, {17});
  run_result r = ndxcheck({"t", "t.ndx"});
  EXPECT_EQ(r.out,
            "t.ndx: key count 18 above 17 per block, block 1\n"
            "t.ndx: note: keys per block 17, mkindex writes 18 for group length 28, block 0\n");
  EXPECT_EQ(r.status, 1);
}

// --header reads block 0 alone; --json gives one object per index, the
// header with --header, names and keys escaped byte by byte.
TEST_F(Ndxcheck, HeaderAndJsonForScripts) {
  table({{"NAME", 'C', 10}}, {{{"b"}}, {{"a"}}});
  // A name of a control byte, two bytes of UTF-8 and a quote; Windows names
  // hold neither a control byte nor a quote.
#ifdef _WIN32
  const std::string odd = "a\xc3\xa9 b.ndx", odd_json = "a\\u00c3\\u00a9 b.ndx";
#else
  const std::string odd = "a\x01\xc3\xa9 \".ndx", odd_json = "a\\u0001\\u00c3\\u00a9 \\\".ndx";
#endif
  mkindex({"t", "t.ndx", "NAME+'\"'", odd, "NAME"});
  bytes cut = testsupport::read_file(dir.file("t.ndx"));
  cut.resize(700);
  testsupport::write_file(dir.file("cut.ndx"), cut);
  run_result r = ndxcheck({"--header", "t.ndx", "cut.ndx"});
  EXPECT_EQ(r.out,
            "t.ndx: key \"NAME+'\\\"'\", character keys of length 11, 25 keys per block, group "
            "length 20, root block 1, 2 blocks\n"
            "cut.ndx: key \"NAME+'\\\"'\", character keys of length 11, 25 keys per block, group "
            "length 20, root block 1, 2 blocks\n"
            "cut.ndx: file cut short: 700 bytes, the header counts 2 blocks, block 0\n");
  EXPECT_EQ(r.status, 1);
  r = ndxcheck({"--json", "--header", "t.ndx"});
  EXPECT_EQ(r.out,
            "{\"index\":\"t.ndx\",\"header\":{\"key\":\"NAME+'\\\"'\",\"terminated\":true,"
            "\"type\":\"character\",\"numeric\":0,\"key_length\":11,\"keys_per_block\":25,"
            "\"group_length\":20,\"root\":1,\"blocks\":2,\"file_bytes\":1024},\"sound\":true,"
            "\"notes\":[]}\n");
  EXPECT_EQ(r.status, 0);
  r = ndxcheck({"--json", "t", odd, "cut.ndx", "gone.ndx"});
  EXPECT_EQ(r.out,
            "{\"index\":\"" + odd_json + "\",\"table\":\"t.dbf\",\"sound\":true,"
            "\"entries\":2,\"notes\":[]}\n"
            "{\"index\":\"cut.ndx\",\"table\":\"t.dbf\",\"sound\":false,\"entries\":0,"
            "\"fault\":{\"text\":\"file cut short: 700 bytes, the header counts 2 blocks\","
            "\"block\":0},\"notes\":[]}\n"
            "{\"index\":\"gone.ndx\",\"table\":\"t.dbf\",\"error\":\"No such file or "
            "directory\"}\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("ndxcheck: gone.ndx: No such file or directory\n"), std::string::npos);
  // A note, with its count.
  bytes swapped = testsupport::read_file(dir.file("t.ndx"));
  swapped[4] = 3;  // one block counted that no path reaches
  swapped.resize(3 * 512);
  testsupport::write_file(dir.file("t.ndx"), swapped);
  r = ndxcheck({"--json", "t", "t.ndx"});
  EXPECT_EQ(r.out,
            "{\"index\":\"t.ndx\",\"table\":\"t.dbf\",\"sound\":true,\"entries\":2,\"notes\":["
            "{\"text\":\"blocks no path reaches: 1 of 2\",\"block\":2,\"count\":1}]}\n");
  EXPECT_EQ(r.status, 0);
}

#ifndef _WIN32
// On a terminal, a progress line on standard error, erased before each
// result line; into a file, none (every other test sees an empty err).
TEST_F(Ndxcheck, ProgressOnATerminalOnly) {
  table({{"NAME", 'C', 10}}, {{{"b"}}, {{"a"}}});
  mkindex({"t", "a.ndx", "NAME", "b.ndx", "NAME"});
  run_result r;
  try {
    r = testsupport::run_program_on_terminal(NDXCHECK_PATH, {"t", "a.ndx", "b.ndx"}, dir.path());
  } catch (const testsupport::no_terminal&) {
    GTEST_SKIP() << "no pseudo-terminal";
  }
  const std::string progress = "\rndxcheck: b.ndx (2 of 2)";
  size_t shown = r.out.find(progress);
  ASSERT_NE(shown, std::string::npos) << r.out;
  std::string erased = "\r" + std::string(progress.size() - 1, ' ') + "\r";
  EXPECT_EQ(r.out.substr(shown + progress.size()), erased + "b.ndx: ok, 2 entries\r\n");
  EXPECT_NE(r.out.find("a.ndx: ok, 2 entries\r\n"), std::string::npos);
  EXPECT_EQ(r.status, 0);
}
#endif

TEST_F(Ndxcheck, DumpAndTreeShowKeysAsTheyAre) {
  table({{"NUM", 'N', 4}, {"NAME", 'C', 4}, {"BORN", 'D', 8}},
        {{{"5", "ab", "20000101"}}, {{"3", "a\"", ""}}, {{"7.5", "", "19991231"}}});
  mkindex({"t", "n.ndx", "NUM", "c.ndx", "NAME", "d.ndx", "BORN"});
  // Each entry prints as key, then record number, in key order. Character keys are quoted, padded
  // to the field's width, with an inner quote escaped. Dates are kept as day numbers, and a blank
  // one has a number below the real dates here, so it comes first. The keys per block follow from
  // the sizes: a group is the key plus 8 bytes, and (512 - 8) / 16 gives 31, (512 - 8) / 12 gives
  // 42.
  struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--dump", "n.ndx"},
       "root block 1, next free block 2\n"
       "key length 8, keys per block 31, group length 16, numeric 1\n"
       "key expression \"NUM\"\n"
       "3 2\n5 1\n7.5 3\n"},
      {{"--dump", "c.ndx"},
       "root block 1, next free block 2\n"
       "key length 4, keys per block 42, group length 12, numeric 0\n"
       "key expression \"NAME\"\n"
       "\"    \" 3\n\"a\\\"  \" 2\n\"ab  \" 1\n"},
      {{"--dump", "d.ndx"},
       "root block 1, next free block 2\n"
       "key length 8, keys per block 31, group length 16, numeric 1\n"
       "key expression \"BORN\"\n"
       "1720995 (blank date) 2\n2451544 (1999-12-31) 3\n2451545 (2000-01-01) 1\n"},
      {{"--tree", "n.ndx"},
       "root block 1, next free block 2\n"
       "key length 8, keys per block 31, group length 16, numeric 1\n"
       "key expression \"NUM\"\n"
       "block 1: level 0, leaf, 3 keys\n  3 2\n  5 1\n  7.5 3\n"},
  };
  for (const auto& c : cases) {
    run_result r = ndxcheck(c.args);
    EXPECT_EQ(r.out, c.out) << c.args[1];
    EXPECT_EQ(r.status, 0) << c.args[1];
  }
  // A tree that split: the root above its two leaves, children in order.
  std::vector<record_spec> many;
  // 32 keys are one more than the 31 a block holds for this key length, just enough to force a
  // split.
  for (int i = 1; i <= 32; ++i) many.push_back({{std::to_string(i), "x", ""}});
  table({{"NUM", 'N', 4}, {"NAME", 'C', 4}, {"BORN", 'D', 8}}, many);
  mkindex({"t", "s.ndx", "NUM"});
  run_result r = ndxcheck({"--tree", "s.ndx"});
  // An inner block has one more child than it has keys: the last child is listed without a largest
  // key. Here 15 separates block 2, with keys 1 to 15, from block 1.
  EXPECT_NE(r.out.find("block 3: level 0, inner, 1 key\n  child 2, largest 15\n  child 1\n"
                       "block 2: level 1, leaf, 15 keys\n  1 1\n"),
            std::string::npos)
      << r.out;
  // The other leaf takes keys 16 to 32, which makes 17, and 15 + 17 accounts for all 32 records.
  EXPECT_NE(r.out.find("block 1: level 1, leaf, 17 keys\n  16 16\n"), std::string::npos) << r.out;
}

}  // namespace
