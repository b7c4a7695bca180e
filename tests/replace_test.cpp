// What a run does to the index files at the names it is given: an ordinary
// run writes only the file it created, through the descriptor of its
// exclusive create; --rebuild and --replace build into a temporary of the
// index's folder and put it in the old file's place in one rename, all of a
// run's indexes or none, so that after any failure (an error, a signal, a
// full disk, SIGKILL at any moment) every name holds its old bytes or the
// complete new file, and no temporary is left in the folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dbcore/memory.h"
#include "dbcore/platform.h"
#include "indexer/mkindex_run.h"
#include "testsupport/test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using testsupport::field_spec;
using testsupport::read_file;
using testsupport::record_spec;

const std::vector<field_spec> FIELDS = {{"NAME", 'C', 12}, {"PRICE", 'N', 8, 2}, {"BORN", 'D', 8}};

std::vector<record_spec> records(int n) {
  std::vector<record_spec> r;
  for (int i = 1; i <= n; ++i) {
    char born[16];
    std::snprintf(born, sizeof born, "19%02d%02d%02d", 40 + i % 50, 1 + i % 12, 1 + i % 28);
    r.push_back({{"n" + std::to_string(i * 7919 % 1009), std::to_string(i * 37 % 101) + ".25", born},
                 i % 9 == 0});
  }
  return r;
}

struct run_outcome {
  int status;
  std::string out;
};

// An in-process run with the arguments after the program's name.
run_outcome run_in(const std::vector<std::string>& args, const mkindex_options& options) {
  std::vector<std::string> all = {"mkindex"};
  for (size_t i = 0; i < args.size(); ++i) all.push_back(args[i]);
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  FILE* out = testsupport::temp_stream();
  int status = mkindex_run(int(all.size()), argv.data(), out, options);
  return {status, testsupport::take_text(out)};
}

mkindex_options quiet() {
  mkindex_options o;
  o.hints = nullptr;
  return o;
}

// ---- The ordinary run writes the file it created, never what is at the name.

#ifndef _WIN32
std::string swap_target;  // what the name is made a link to after the create

void swap_for_link(const char* name) {
  fs::remove(name);
  fs::create_symlink(swap_target, name);
}
#endif

TEST(KeptDescriptor, AFileSwappedInAfterTheCreateIsNeverWritten) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links need a privilege on Windows";
#else
  testsupport::temp_dir dir;
  // The other index is of a smaller table: a build over this one into it
  // would change it whichever way it builds.
  testsupport::write_file(dir.file("t.dbf"), testsupport::dbf_bytes(FIELDS, records(100)));
  mkindex_options options = quiet();
  ASSERT_EQ(run_in({dir.file("t"), dir.file("other.ndx"), "NAME"}, options).status, 0);
  std::vector<uint8_t> other = read_file(dir.file("other.ndx"));
  testsupport::write_file(dir.file("t.dbf"), testsupport::dbf_bytes(FIELDS, records(300)));
  swap_target = dir.file("other.ndx");
  options.after_create = swap_for_link;
  std::optional<build_path> ran;
  options.built = &ran;
  for (build_path path : {build_path::BULK, build_path::RECORD_BY_RECORD}) {
    SCOPED_TRACE(path == build_path::BULK ? "bulk" : "record by record");
    fs::remove(dir.file("a.ndx"));
    options.build = path;
    run_outcome r = run_in({dir.file("t"), dir.file("a.ndx"), "NAME"}, options);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ran, path);
    EXPECT_EQ(read_file(dir.file("other.ndx")), other);
    EXPECT_TRUE(fs::is_symlink(dir.file("a.ndx")));
    EXPECT_EQ(plat_open_count(), 0);
  }
#endif
}


// ---- --rebuild and --replace.

// Keys of every kind, so that the indexes of one run differ in key length.
const std::vector<std::string> KEYS = {"NAME", "PRICE", "UPPER(NAME)+STR(PRICE,8,2)", "BORN"};

struct Replace : ::testing::Test {
  testsupport::temp_dir dir;
  mkindex_options options = quiet();
  std::string table = dir.file("t");

  void SetUp() override { write_table(records(400)); }
  void write_table(const std::vector<record_spec>& r) {
    testsupport::write_file(dir.file("t.dbf"), testsupport::dbf_bytes(FIELDS, r));
  }
  std::string at(const std::string& name) const { return dir.file(name); }
  // The file that an ordinary run writes for key on a free name.
  std::vector<uint8_t> fresh(const std::string& key) {
    fs::remove(at("fresh.ndx"));
    mkindex_options o = quiet();
    EXPECT_EQ(run_in({table, at("fresh.ndx"), key}, o).status, 0);
    std::vector<uint8_t> bytes = read_file(at("fresh.ndx"));
    fs::remove(at("fresh.ndx"));
    return bytes;
  }
  // The names in the folder besides the table.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename() != "t.dbf") found.push_back(e.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }
};

std::string counts(int records) {
  std::string s;
  for (int n = 25; n <= records; n += 25) s += std::to_string(n) + " ";
  return s;
}

// The files of --rebuild and --replace are those of an ordinary run on a free
// name, whatever the build (keys in memory, in runs on disk, key passes,
// record by record), and so is the output; nothing else is left in the
// folder.
TEST_F(Replace, NewFilesAreThoseOfAFreshBuild) {
  std::vector<std::vector<uint8_t>> expected;
  for (const auto& k : KEYS) expected.push_back(fresh(k));
  struct build {
    const char* what;
    size_t bulk_memory;
    build_path path;
  } builds[] = {{"in memory", size_t(80) << 20, build_path::BULK},
                {"runs on disk", 2048, build_path::BULK},
                {"key passes", size_t(80) << 20, build_path::KEY_PASSES},
                {"record by record", size_t(80) << 20, build_path::RECORD_BY_RECORD}};
  std::optional<build_path> ran;
  options.built = &ran;
  for (const build& b : builds) {
    SCOPED_TRACE(b.what);
    options.bulk_memory = b.bulk_memory;
    options.build = b.path;
    // --replace over old files of every kind and a free name...
    testsupport::write_file(at("i0.ndx"), {'o', 'l', 'd'});
    testsupport::write_file(at("i1.ndx"), std::vector<uint8_t>(4096, 7));
    fs::remove(at("i2.ndx"));
    ASSERT_EQ(run_in({table, at("i2.ndx"), "NAME"}, options).status, 0);  // another key
    fs::remove(at("i3.ndx"));
    std::vector<std::string> args = {"--replace", table};
    std::string out = "dbf=" + table + "\n";
    for (size_t i = 0; i < KEYS.size(); ++i) {
      std::string name = at("i" + std::to_string(i) + ".ndx");
      args.push_back(name);
      args.push_back(KEYS[i]);
      out += "creating index file:" + name + ", key=" + KEYS[i] + "\n";
    }
    out += counts(400) + "\n";
    run_outcome r = run_in(args, options);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(ran, b.path);
    for (size_t i = 0; i < KEYS.size(); ++i)
      EXPECT_EQ(read_file(at("i" + std::to_string(i) + ".ndx")), expected[i]) << i;
    // ...then --rebuild of them all, from their own headers, over a table
    // that grew: the files are again those of a fresh build.
    write_table(records(430));
    std::vector<std::vector<uint8_t>> grown;
    for (const auto& k : KEYS) grown.push_back(fresh(k));
    r = run_in({"--rebuild", table, at("i0.ndx"), at("i1.ndx"), at("i2.ndx"), at("i3.ndx")},
               options);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("creating index file:" + at("i2.ndx") + ", key=" + KEYS[2] + "\n"),
              std::string::npos)
        << r.out;
    for (size_t i = 0; i < KEYS.size(); ++i)
      EXPECT_EQ(read_file(at("i" + std::to_string(i) + ".ndx")), grown[i]) << i;
    EXPECT_EQ(names(), (std::vector<std::string>{"i0.ndx", "i1.ndx", "i2.ndx", "i3.ndx"}));
    EXPECT_EQ(plat_open_count(), 0);
    EXPECT_EQ(memory_live_blocks(), 0u);
    write_table(records(400));
  }
}

// The failure the options are for: a run stopped by a misspelt field leaves
// its first index incomplete, and a rerun skips it with status 0; --rebuild
// makes it whole from the key in its own header.
TEST_F(Replace, RebuildMendsTheIndexAFailedRunLeft) {
  std::vector<uint8_t> expected = fresh("NAME");
  EXPECT_EQ(run_in({table, at("g1.ndx"), "NAME", at("g2.ndx"), "NAEM"}, options).status, 1);
  std::vector<uint8_t> incomplete = read_file(at("g1.ndx"));
  ASSERT_NE(incomplete, expected);
  run_outcome again = run_in({table, at("g1.ndx"), "NAME"}, options);
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.out.find("index already exists. Cannot create.\n"), std::string::npos);
  EXPECT_EQ(read_file(at("g1.ndx")), incomplete);
  run_outcome r = run_in({"--rebuild", table, at("g1.ndx")}, options);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "dbf=" + table + "\ncreating index file:" + at("g1.ndx") + ", key=NAME\n" +
                       counts(400) + "\n");
  EXPECT_EQ(read_file(at("g1.ndx")), expected);
  EXPECT_EQ(names(), std::vector<std::string>{"g1.ndx"});
}

// A full disk at any write of an ordinary run leaves incomplete files whose
// headers, where the run got that far, hold their keys: --rebuild makes
// them whole, or says the key cannot be read and --replace makes them.
TEST_F(Replace, AfterAFullDiskAtAnyPointTheIndexesAreMended) {
  const std::vector<std::string> files = {"a.ndx", "b.ndx"}, keys = {"NAME", "PRICE"};
  std::vector<std::vector<uint8_t>> expected = {fresh(keys[0]), fresh(keys[1])};
  int rebuilt = 0, unreadable = 0;
  for (long n = 0;; ++n) {
    SCOPED_TRACE("full disk at write " + std::to_string(n));
    for (const auto& f : files) fs::remove(at(f));
    plat_fail_after(plat_call::WRITE, n, 0);
    run_outcome failed = run_in({table, at(files[0]), keys[0], at(files[1]), keys[1]}, options);
    bool hit = plat_fault_fired(plat_call::WRITE);
    plat_fail_reset();
    if (!hit) break;
    ASSERT_EQ(failed.status, 1) << failed.out;
    for (size_t i = 0; i < files.size(); ++i) {
      if (!testsupport::file_exists(at(files[i]))) continue;
      run_outcome r = run_in({"--rebuild", table, at(files[i])}, options);
      if (r.status == 0) {
        ++rebuilt;
        EXPECT_EQ(read_file(at(files[i])), expected[i]) << files[i];
      } else {
        ++unreadable;
        EXPECT_NE(r.out.find("Error: Index key expression cannot be read\n"), std::string::npos)
            << r.out;
      }
    }
    run_outcome r = run_in({"--replace", table, at(files[0]), keys[0], at(files[1]), keys[1]},
                           options);
    EXPECT_EQ(r.status, 0) << r.out;
    for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(read_file(at(files[i])), expected[i]);
    EXPECT_EQ(names(), files);
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(rebuilt, 0);
  EXPECT_GT(unreadable, 0);
}

#ifndef _WIN32
// The new file has the old one's permission bits; a new name gets those of
// any new file.
TEST_F(Replace, PermissionBitsAreKept) {
  for (unsigned mode : {0600u, 0640u, 0444u}) {
    testsupport::write_file(at("a.ndx"), {1});
    fs::permissions(at("a.ndx"), fs::perms(mode));
    fs::remove(at("b.ndx"));
    ASSERT_EQ(run_in({"--replace", table, at("a.ndx"), "NAME", at("b.ndx"), "PRICE"}, options)
                  .status,
              0);
    EXPECT_EQ(unsigned(fs::status(at("a.ndx")).permissions()), mode) << std::oct << mode;
    EXPECT_EQ(unsigned(fs::status(at("b.ndx")).permissions()), plat_new_file_mode());
  }
}
#endif

// A run that fails replaces nothing: every old file keeps its bytes, and no
// temporary is left. Errors before the build, during it (a key of another
// type on a later record), and at the slots' limit.
TEST_F(Replace, AFailedRunReplacesNothing) {
  std::vector<std::string> nine;
  for (int i = 0; i < 9; ++i) nine.insert(nine.end(), {at("n" + std::to_string(i) + ".ndx"), "NAME"});
  struct {
    const char* what;
    std::vector<std::string> pairs;
    std::string error;
  } cases[] = {
      {"field error", {at("a.ndx"), "NAME", at("b.ndx"), "NAEM"}, "Error: Field not found\n"},
      {"type change on record 300",
       {at("a.ndx"), "NAME", at("b.ndx"), "IIF(RECNO()<300,NAME,PRICE)"},
       "Error: Data type mismatch\n"},
      {"key too long", {at("a.ndx"), "NAME", at("b.ndx"), "REPLICATE('x',101)"},
       "Error: Index key length out of range\n"},
      {"a folder at the name", {at("a.ndx"), "NAME", at("dir.ndx"), "NAME"},
       "Error: Index name is not a regular file\n"},
      {"tenth index", {}, "Error: No free index slot\n"},
  };
  fs::create_directory(at("dir.ndx"));
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.pairs.empty()) {
      c.pairs = nine;
      c.pairs.insert(c.pairs.end(), {at("a.ndx"), "NAME"});
    }
    testsupport::write_file(at("a.ndx"), {'o', 'l', 'd', 'a'});
    testsupport::write_file(at("b.ndx"), {'o', 'l', 'd', 'b'});
    std::vector<std::string> before = names();
    std::vector<std::string> args = {"--replace", table};
    args.insert(args.end(), c.pairs.begin(), c.pairs.end());
    options.hints = testsupport::temp_stream();
    run_outcome r = run_in(args, options);
    std::string hints = testsupport::take_text(options.hints);
    options.hints = nullptr;
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.error), std::string::npos) << r.out;
    EXPECT_NE(hints.find("mkindex: no index file was changed\n"), std::string::npos) << hints;
    EXPECT_EQ(read_file(at("a.ndx")), (std::vector<uint8_t>{'o', 'l', 'd', 'a'}));
    EXPECT_EQ(read_file(at("b.ndx")), (std::vector<uint8_t>{'o', 'l', 'd', 'b'}));
    EXPECT_EQ(names(), before);
    EXPECT_EQ(plat_open_count(), 0);
    EXPECT_EQ(memory_live_blocks(), 0u);
  }
}

// Another file put at a name while its replacement is built is neither
// replaced nor is any other index of the run.
std::string put_over;  // the name a file is put at after the temporary's create
void put_file_over(const char* name) {
  if (put_over == name) {
    fs::remove(name);
    testsupport::write_file(name, {'n', 'e', 'w', 'c', 'o', 'm', 'e', 'r'});
  }
}

TEST_F(Replace, AFileChangedDuringTheRunIsNotReplaced) {
  const std::vector<uint8_t> newcomer = {'n', 'e', 'w', 'c', 'o', 'm', 'e', 'r'};
  options.after_create = put_file_over;
  for (bool existed : {true, false}) {
    SCOPED_TRACE(existed ? "over an old file" : "on a free name");
    testsupport::write_file(at("a.ndx"), {'o', 'l', 'd', 'a'});
    fs::remove(at("b.ndx"));
    if (existed) testsupport::write_file(at("b.ndx"), {'o', 'l', 'd', 'b'});
    put_over = at("b.ndx");
    run_outcome r =
        run_in({"--replace", table, at("a.ndx"), "NAME", at("b.ndx"), "PRICE"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Error: Index file changed during the run\nMessage: " + at("b.ndx")),
              std::string::npos)
        << r.out;
    EXPECT_EQ(read_file(at("a.ndx")), (std::vector<uint8_t>{'o', 'l', 'd', 'a'}));
    EXPECT_EQ(read_file(at("b.ndx")), newcomer);
    EXPECT_EQ(names(), (std::vector<std::string>{"a.ndx", "b.ndx"}));
  }
  EXPECT_EQ(plat_open_count(), 0);
}

// A header whose key cannot be read, or no longer gives a key: the error
// says so and names the index, standard error suggests --replace with a key,
// and the file stays as it was.
TEST_F(Replace, AnUnusableStoredKeyIsNamedWithTheWayOut) {
  std::vector<uint8_t> header(512, 0);
  std::memcpy(header.data() + 24, "GONE", 5);
  std::vector<uint8_t> no_end(512, 'x');
  std::vector<uint8_t> cut(header.begin(), header.begin() + 26);  // "GO"
  struct {
    const char* what;
    std::vector<uint8_t> bytes;  // the file's (empty: made below)
    std::string error, hint;
  } cases[] = {
      {"too short", std::vector<uint8_t>(20, 0), "Index key expression cannot be read",
       "cannot be read: the file is 20 bytes, too short to hold it"},
      {"cut in its key", cut, "Index key expression cannot be read",
       "the file is 26 bytes, too short"},
      {"no end", no_end, "Index key expression cannot be read", "its text has no end"},
      {"empty key", std::vector<uint8_t>(1024, 0), "Index key expression cannot be read",
       "the header holds no key expression"},
      {"a folder", {}, "Index key expression cannot be read", "it is a folder"},
      {"nothing there", {}, "Index key expression cannot be read", "no file is at that name"},
      {"a field gone", header, "Field not found",
       "the key \"GONE\" stored in " + at("x.ndx") + " does not give a key on this table"},
#ifndef _WIN32
      {"a FIFO", {}, "Index key expression cannot be read", "it is a FIFO"},
      {"a symbolic link", {}, "Index key expression cannot be read", "it is a symbolic link"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(at("x.ndx"));
    std::string what = c.what;
    if (what == "a folder") fs::create_directory(at("x.ndx"));
#ifndef _WIN32
    if (what == "a FIFO") {
      ASSERT_EQ(mkfifo(at("x.ndx").c_str(), 0600), 0);
    }
    if (what == "a symbolic link") fs::create_symlink(at("t.dbf"), at("x.ndx"));
#endif
    if (!c.bytes.empty()) testsupport::write_file(at("x.ndx"), c.bytes);
    std::vector<std::string> before = names();
    options.hints = testsupport::temp_stream();
    run_outcome r = run_in({"--rebuild", table, at("x.ndx")}, options);
    std::string hints = testsupport::take_text(options.hints);
    options.hints = nullptr;
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Error: " + c.error + "\n"), std::string::npos) << r.out;
    if (c.error != "Field not found") {
      EXPECT_NE(r.out.find("Message: " + at("x.ndx") + "\n"), std::string::npos) << r.out;
    }
    EXPECT_NE(hints.find(c.hint), std::string::npos) << hints;
    EXPECT_NE(hints.find("mkindex --replace " + table + " " + at("x.ndx") + " KEY\n"),
              std::string::npos)
        << hints;
    if (!c.bytes.empty()) {
      EXPECT_EQ(read_file(at("x.ndx")), c.bytes);
    }
    EXPECT_EQ(names(), before);
  }
  EXPECT_EQ(plat_open_count(), 0);
}

TEST_F(Replace, ArgumentCounts) {
  struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--rebuild"}, "argc=2?\n"},
      {{"--rebuild", "t"}, "argc=3?\n"},
      {{"--replace", "t", "a.ndx"}, "argc=4?\n"},
      {{"--replace", "t", "a.ndx", "NAME", "b.ndx"}, "argc=6?\n"},
  };
  for (const auto& c : cases) {
    run_outcome r = run_in(c.args, options);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_EQ(names(), std::vector<std::string>{});
  run_outcome help = run_in({"--help"}, options);
  EXPECT_NE(help.out.find("mkindex --rebuild TABLE INDEX [INDEX ...]\n"), std::string::npos);
  EXPECT_NE(help.out.find("mkindex --replace TABLE INDEX KEY [INDEX KEY ...]\n"), std::string::npos);
}

// ---- Under injected faults: every point of a run, one failure each.

// The Nth call of a kind (or allocation) fails, for N = 0, 1, ... once for
// good and once alone, until the fault no longer fires. A run that reports it
// changed no file, or (a failure after the renames, such as the folder's
// flush) replaced them all; a run that got past it replaced them all with the
// files of a fresh build. With a rename failing, the ones before it are
// done: each name then holds its old bytes or its new file. No temporary,
// descriptor or memory block is left.
struct ReplaceFaults : Replace {
  std::vector<std::vector<uint8_t>> old_files, new_files;
  const std::vector<std::string> files = {"a.ndx", "b.ndx", "c.ndx"};

  void SetUp() override {
    write_table(records(70));
    // The old files are indexes of a smaller table, so --rebuild reads them.
    write_table(records(40));
    for (size_t i = 0; i < files.size(); ++i) {
      fs::remove(at(files[i]));
      ASSERT_EQ(run_in({table, at(files[i]), KEYS[i]}, options).status, 0);
      old_files.push_back(read_file(at(files[i])));
    }
    write_table(records(70));
    for (size_t i = 0; i < files.size(); ++i) new_files.push_back(fresh(KEYS[i]));
  }
  void put_old_files() {
    for (size_t i = 0; i < files.size(); ++i) testsupport::write_file(at(files[i]), old_files[i]);
  }

  // renames_may_fail: the fault may hit a rename (then the ones before it
  // are done); reaches_renames: some fault of the sweep comes after a rename.
  void sweep(const char* what, auto arm, auto fired, bool renames_may_fail,
             bool reaches_renames = false) {
    const std::vector<std::string> commands[] = {
        {"--rebuild", table, at("a.ndx"), at("b.ndx"), at("c.ndx")},
        {"--replace", table, at("a.ndx"), KEYS[0], at("b.ndx"), KEYS[1], at("c.ndx"), KEYS[2]},
    };
    for (const auto& args : commands) {
      for (fault_mode mode : {fault_mode::persistent, fault_mode::one_shot}) {
        bool ended = false;
        int failed = 0, failed_after_a_rename = 0;
        for (long n = 0; n < 100000 && !ended; ++n) {
          std::string label = std::string(what) + " " + args[0] +
                              (mode == fault_mode::one_shot ? " one-shot" : " persistent") +
                              " n=" + std::to_string(n);
          put_old_files();
          options.hints = testsupport::temp_stream();
          arm(n, mode);
          run_outcome r = run_in(args, options);
          bool hit = fired();
          mem_fail_after(-1);
          plat_fail_reset();
          std::string hints = testsupport::take_text(options.hints);
          options.hints = nullptr;
          std::vector<bool> replaced;
          for (size_t i = 0; i < files.size(); ++i) {
            std::vector<uint8_t> now = read_file(at(files[i]));
            EXPECT_TRUE(now == old_files[i] || now == new_files[i]) << label << " " << files[i];
            replaced.push_back(now == new_files[i]);
          }
          EXPECT_EQ(names(), files) << label;
          EXPECT_EQ(plat_open_count(), 0) << label;
          EXPECT_EQ(memory_live_blocks(), 0u) << label;
          bool all = replaced[0] && replaced[1] && replaced[2];
          bool none = !replaced[0] && !replaced[1] && !replaced[2];
          if (r.status == 0) {
            EXPECT_TRUE(all) << label;
            ended = !hit;
          } else {
            ++failed;
            if (!none) ++failed_after_a_rename;
            // Standard error says which were replaced, or that none was.
            EXPECT_NE(hints.find(none ? "mkindex: no index file was changed\n"
                                      : "replaced before the error; the others are as they "
                                        "were:\n  " + at("a.ndx") + "\n"),
                      std::string::npos)
                << label << "\n" << hints;
            EXPECT_EQ(r.status, 1) << label;
            EXPECT_TRUE(hit) << label << ": failed without the fault\n" << r.out;
            // The renames are in order: the first ones done, the others not.
            if (renames_may_fail)
              EXPECT_TRUE(std::is_sorted(replaced.begin(), replaced.end(), std::greater<bool>()))
                  << label;
            else
              EXPECT_TRUE(all || none) << label;
          }
          if (::testing::Test::HasFailure()) return;
        }
        EXPECT_TRUE(ended) << what << ": the fault never stopped firing";
        EXPECT_GT(failed, 0) << what << ": no run failed";
        // The sweeps reach past the renames: a rename fails after others,
        // the folder's flush after them all.
        if (reaches_renames) {
          EXPECT_GT(failed_after_a_rename, 0) << what;
        }
      }
    }
  }
};

auto platform_fault(plat_call kind, int err) {
  return [kind, err](long n, fault_mode mode) { plat_fail_after(kind, n, err, mode); };
}
auto platform_fired(plat_call kind) {
  return [kind] { return plat_fault_fired(kind); };
}

TEST_F(ReplaceFaults, FullDiskAndWriteFailures) {
  sweep("full disk", platform_fault(plat_call::WRITE, 0), platform_fired(plat_call::WRITE), false,
        true);
  options.bulk_memory = 1024;  // the keys in runs on disk, in the indexes' folder
  sweep("full disk (runs on disk)", platform_fault(plat_call::WRITE, 0),
        platform_fired(plat_call::WRITE), false);
  sweep("write", platform_fault(plat_call::WRITE, EIO), platform_fired(plat_call::WRITE), false);
}

TEST_F(ReplaceFaults, CreateOpenReadAndMemoryFailures) {
  sweep("create", platform_fault(plat_call::CREATE, EACCES), platform_fired(plat_call::CREATE),
        true, true);
  sweep("open", platform_fault(plat_call::OPEN, EMFILE), platform_fired(plat_call::OPEN), false);
  sweep("read", platform_fault(plat_call::READ, EIO), platform_fired(plat_call::READ), false);
  sweep("alloc", [](long n, fault_mode mode) { mem_fail_after(n, mode); },
        [] { return mem_fault_fired(); }, false);
}

#ifndef _WIN32
// ---- Signals at many moments of a run of the program.

// Runs the built mkindex with args in folder and sends it signal_number after
// delay (at once for a zero delay); returns its status, 128 + the signal's
// number when the signal ended it.
int run_and_signal(const std::vector<std::string>& args, const std::string& folder,
                   std::chrono::microseconds delay, int signal_number) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || chdir(folder.c_str()) != 0) _exit(126);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> argv = {const_cast<char*>(MKINDEX_PATH)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(MKINDEX_PATH, argv.data());
    _exit(127);
  }
  std::this_thread::sleep_for(delay);
  kill(pid, signal_number);
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A run of --rebuild or --replace ended by a signal at any moment, SIGKILL
// included, leaves each name its old bytes or its complete new file, never
// anything else; an interrupt it can catch leaves all old or all new. No
// temporary is left, but for the one instant between a temporary's link and
// its rename, at which SIGKILL may leave a complete new file under a
// temporary's name (and, without unnamed files, SIGKILL leaves the named
// temporaries of the run).
TEST_F(Replace, SignalsAtAnyMomentLeaveOldOrNewFiles) {
  const std::vector<std::string> files = {"a.ndx", "b.ndx", "c.ndx"};
  const std::vector<std::string> keys = {"NAME", "UPPER(NAME)+STR(PRICE,8,2)", "BORN"};
  std::vector<std::vector<uint8_t>> old_files, new_files;
  write_table(records(500));
  for (size_t i = 0; i < files.size(); ++i) {
    fs::remove(at(files[i]));
    ASSERT_EQ(run_in({table, at(files[i]), keys[i]}, options).status, 0);
    old_files.push_back(read_file(at(files[i])));
  }
  write_table(records(100000));
  for (const auto& k : keys) new_files.push_back(fresh(k));
  const std::vector<std::string> commands[] = {
      {"--rebuild", "t", "a.ndx", "b.ndx", "c.ndx"},
      {"--replace", "t", "a.ndx", keys[0], "b.ndx", keys[1], "c.ndx", keys[2]},
  };
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(run_and_signal(commands[0], dir.path(), std::chrono::microseconds(0), 0), 0);
  auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  struct {
    int signal_number;
    int moments;
  } plan[] = {{SIGKILL, 14}, {SIGINT, 4}, {SIGTERM, 3}, {SIGHUP, 3}};
  int stopped = 0;
  for (const auto& p : plan) {
    for (int k = 0; k < p.moments; ++k) {
      std::string label = std::string(strsignal(p.signal_number)) + " at " + std::to_string(k) +
                          "/" + std::to_string(p.moments);
      for (size_t i = 0; i < files.size(); ++i) testsupport::write_file(at(files[i]), old_files[i]);
      auto delay = whole * (k + 1) / (p.moments + 1);
      int status = run_and_signal(commands[k % 2], dir.path(), delay, p.signal_number);
      if (status != 0) {
        ++stopped;
        EXPECT_EQ(status, 128 + p.signal_number) << label;
      }
      int replaced = 0;
      for (size_t i = 0; i < files.size(); ++i) {
        std::vector<uint8_t> now = read_file(at(files[i]));
        EXPECT_TRUE(now == old_files[i] || now == new_files[i]) << label << " " << files[i];
        replaced += now == new_files[i];
      }
      if (status == 0) {
        EXPECT_EQ(replaced, 3) << label;
      }
      if (p.signal_number != SIGKILL) {
        EXPECT_TRUE(replaced == 0 || replaced == 3) << label;
      }
      for (const std::string& name : names()) {
        if (std::find(files.begin(), files.end(), name) != files.end()) continue;
        EXPECT_EQ(name.rfind("mkindex-", 0), 0u) << label << ": " << name;
        EXPECT_EQ(p.signal_number, SIGKILL) << label << ": " << name;
#if DB_TEST_HAVE_UNNAMED
        std::vector<uint8_t> bytes = read_file(at(name));
        EXPECT_NE(std::find(new_files.begin(), new_files.end(), bytes), new_files.end())
            << label << ": " << name;
#endif
        fs::remove(at(name));
      }
    }
  }
  EXPECT_GT(stopped, 10) << "most runs should have been stopped";

  // An ordinary run interrupted part way (when it did not end first):
  // --rebuild makes its files whole.
  for (const auto& f : files) fs::remove(at(f));
  int status = run_and_signal({"t", "a.ndx", keys[0], "b.ndx", keys[1], "c.ndx", keys[2]},
                              dir.path(), whole / 4, SIGINT);
  EXPECT_TRUE(status == 0 || status == 128 + SIGINT) << status;
  ASSERT_EQ(run_and_signal(commands[0], dir.path(), std::chrono::microseconds(0), 0), 0);
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(read_file(at(files[i])), new_files[i]);
}
#endif

}  // namespace
