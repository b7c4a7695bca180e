// The bulk build (indexes written from their sorted keys) leaves the index
// files of the record by record build, byte for byte, with the same output
// and exit status, on tables made to stress it: long runs of equal keys
// (ties in record order, leaves split at the end of a run), infinite and
// negative-zero keys (equal to each other as the descent compares them), blank
// dates, keys of 1 and 100 bytes (50 and 4 keys a block, so deep trees),
// deleted records, an evaluation error on a middle record, and several
// indexes at once; with the keys sorted in memory and in many runs on disk,
// where small memory settings make the replay write out its full subtrees
// (long keys in and against key order give deep trees of 4 and 5 keys a
// block). A key that is not a number (NaN) ends each build on the same
// record, with the same files.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dbcore/memory.h"
#include "dbcore/phase_times.h"
#include "dbcore/platform.h"
#include "indexer/mkindex_run.h"
#include "tests/in_process_run.h"
#include "testsupport/test_support.h"

namespace {

using testsupport::field_spec;
using testsupport::record_spec;

using inprocess::build;
using inprocess::build_result;

// 4500 records: NAME in long runs of one value, then a few values at random
// (some blank); PRICE from -60 to 60 (0.00 and blanks among them); BORN blank
// for a quarter; NOTE 100 characters from a few texts; every 7th deleted.
void write_stress_table(const std::string& path) {
  std::vector<field_spec> fields = {
      {"NAME", 'C', 12}, {"PRICE", 'N', 8, 2}, {"BORN", 'D', 8}, {"NOTE", 'C', 100}};
  std::vector<record_spec> records;
  uint64_t s = 12345;
  auto next = [&s] {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return uint32_t(s >> 33);
  };
  const char* names[] = {"", "Ash", "Birch", "Cedar", "Alder"};
  for (int i = 1; i <= 4500; ++i) {
    uint32_t a = next(), b = next();
    std::string name = i <= 900 ? "Same" : i <= 1300 ? "Ash" : names[a % 5];
    char price[16] = "";
    if (a % 23 != 0) std::snprintf(price, sizeof price, "%.2f", b % 11 == 0 ? 0.0 : (int(b % 12001) - 6000) / 100.0);
    char born[16] = "";
    if (b % 4 != 0) std::snprintf(born, sizeof born, "19%02u%02u%02u", 50 + a % 3, 1 + b % 12, 1 + a % 5);
    std::string note(99, char('a' + a % 3));
    note += char('0' + (i / 500) % 10);
    records.push_back({{name, price, born, note}, i % 7 == 0});
  }
  testsupport::write_file(path, testsupport::dbf_bytes(fields, records));
}

struct bulk_case {
  const char* what;
  std::vector<std::string> keys;
  bool in_bulk;
};

const std::vector<bulk_case> CASES = {
    {"long runs of equal keys", {"NAME"}, true},
    {"equal keys, one byte", {"LEFT(NAME,1)"}, true},
    {"100-byte keys", {"NOTE"}, true},
    {"1-byte keys over many runs", {"SUBSTR(NOTE,1,1)"}, true},
    {"100-byte keys in key order", {"REPLICATE('a',90)+STR(RECNO(),10)"}, true},
    {"100-byte keys against key order", {"REPLICATE('a',90)+STR(9999-RECNO(),10)"}, true},
    {"90-byte keys, 5 a block", {"LEFT(NOTE,78)+NAME"}, true},
    {"90-byte keys, 5 a block, in key order", {"STR(RECNO(),10)+LEFT(NOTE,80)"}, true},
    {"numbers, zero and blanks", {"PRICE"}, true},
    {"infinite keys", {"PRICE ** 309"}, true},
    {"negative zero equal to zero", {"PRICE * 0"}, true},
    {"blank dates", {"BORN"}, true},
    {"blank dates as text", {"DTOS(BORN)+NAME"}, true},
    {"not a number", {"PRICE ** 0.5"}, true},
    {"several indexes", {"NAME", "PRICE", "BORN", "NOTE", "UPPER(NAME)+STR(PRICE,8,2)"}, true},
    {"several with a NaN", {"NAME", "PRICE ** 0.5", "BORN"}, true},
    {"error on a middle record", {"NAME", "BORN", "PRICE/(RECNO()-2345)", "NOTE"}, true},
    {"error on a middle record, one index", {"PRICE/(RECNO()-1777)"}, true},
    {"error on the first index", {"LEFT(NOTE,50)+STR(1/(RECNO()-3001))", "NAME"}, true},
    {"error on an early record", {"NAME", "PRICE/(RECNO()-5)"}, true},
    {"error on a late record", {"NOTE", "PRICE/(RECNO()-4490)", "BORN"}, true},
};

TEST(BulkBuild, GivesTheFilesOfTheRecordByRecordBuild) {
  testsupport::temp_dir dir;
  write_stress_table(dir.file("t.dbf"));
  for (const bulk_case& c : CASES) {
    SCOPED_TRACE(c.what);
    mkindex_options by_record;
    by_record.build = build_path::RECORD_BY_RECORD;
    by_record.hints = nullptr;
    build_result expected = build(dir, c.keys, by_record);
    // All keys in memory, then runs of 1 to a few hundred keys on disk, the
    // index made in memory first or written leaf by leaf.
    struct setting {
      size_t memory, image;
    } settings[] = {{size_t(80) << 20, ndx_bulk::IMAGE_MAX},
                    {1, ndx_bulk::IMAGE_MAX},
                    {3000, ndx_bulk::IMAGE_MAX},
                    {40000, ndx_bulk::IMAGE_MAX},
                    {3000, 0},
                    {40000, 0}};
    // The keys made on this thread alone, and on 2 and 8 workers, each
    // given stretches of a few records (an error then falls in any one).
    for (const setting& s : settings) {
      for (unsigned workers : {1u, 2u, 8u}) {
        std::optional<build_path> ran;
        mkindex_options options;
        options.hints = nullptr;
        options.bulk_memory = s.memory;
        options.bulk_image = s.image;
        options.built = &ran;
        options.workers = workers;
        options.min_stretch = 1;
        EXPECT_EQ(build(dir, c.keys, options), expected)
            << c.what << ", memory " << s.memory << ", image " << s.image << ", workers "
            << workers;
        EXPECT_EQ(ran == build_path::BULK, c.in_bulk) << c.what;
      }
    }
    for (const auto& f : expected.files) EXPECT_GE(f.size(), 1024u) << c.what;
  }
}

// A bulk build times its sort, replay and writing, and its merge when the
// keys went to runs on disk; a run starts its sums from zero.
TEST(BulkBuild, TimesEachOfItsPhases) {
  testsupport::temp_dir dir;
  write_stress_table(dir.file("t.dbf"));
  for (size_t memory : {size_t(80) << 20, size_t(40000)}) {
    SCOPED_TRACE(memory);
    build_phase_add(build_phase::MERGE, 100);  // left from before: cleared
    std::optional<build_path> ran;
    mkindex_options options;
    options.hints = nullptr;
    options.bulk_memory = memory;
    options.built = &ran;
    ASSERT_EQ(build(dir, {"NAME", "NOTE"}, options).status, 0);
    ASSERT_EQ(ran, build_path::BULK);
    for (build_phase phase : {build_phase::SORT, build_phase::REPLAY, build_phase::WRITE})
      EXPECT_GT(build_phase_seconds(phase), 0.0) << build_phase_name(phase);
    if (memory < 100000)
      EXPECT_GT(build_phase_seconds(build_phase::MERGE), 0.0);
    else
      EXPECT_EQ(build_phase_seconds(build_phase::MERGE), 0.0);
    EXPECT_LT(build_phase_seconds(build_phase::MERGE), 100.0);
  }
}

// The error cases do fail where they should, after some records.
TEST(BulkBuild, ErrorCasesFailOnTheirRecord) {
  testsupport::temp_dir dir;
  write_stress_table(dir.file("t.dbf"));
  mkindex_options options;
  options.hints = nullptr;
  build_result r = build(dir, {"NAME", "BORN", "PRICE/(RECNO()-2345)", "NOTE"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("2325 Error: Division by zero\n"), std::string::npos) << r.out;
  for (const auto& f : r.files) EXPECT_GT(f.size(), 20u * 512);
}

// An evaluation error stays the one reported when the index files cannot be
// written after it, as with the record by record build.
TEST(BulkBuild, AnEvaluationErrorOutranksAFailingWriteAfterIt) {
  testsupport::temp_dir dir;
  write_stress_table(dir.file("t.dbf"));
  const std::vector<std::string> keys = {"NAME", "PRICE/(RECNO()-2345)"};
  for (bool bulk : {true, false}) {
    mkindex_options options;
    options.hints = nullptr;
    options.build = bulk ? build_path::BULK : build_path::RECORD_BY_RECORD;
    plat_fail_after(plat_call::WRITE, 4, EIO);  // after the two files are created
    build_result r = build(dir, keys, options);
    plat_fail_reset();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Error: Division by zero\n"), std::string::npos) << bulk << r.out;
    EXPECT_EQ(r.out.find("Error: " + std::string(std::strerror(EIO))), std::string::npos) << r.out;
  }
}

// A failed write or read while the replay writes out its subtrees, reads
// them back or passes ranks through the file of runs ends as a full disk
// does: the error reported, nothing left open or allocated; a fault that a
// run got past leaves the files of a clean run.
TEST(BulkBuild, FailuresOfTheFileOfRunsAreReported) {
  testsupport::temp_dir dir;
  std::vector<field_spec> fields = {{"NAME", 'C', 12}};
  std::vector<record_spec> records;
  for (int i = 1; i <= 400; ++i) records.push_back({{"r" + std::to_string(i % 7)}, false});
  testsupport::write_file(dir.file("t.dbf"), testsupport::dbf_bytes(fields, records));
  // Ties in record order: a deep tree of 4 keys a block, mostly full.
  const std::vector<std::string> keys = {"REPLICATE('x',88)+NAME"};
  mkindex_options options;
  options.hints = nullptr;
  options.bulk_memory = 3000;
  options.bulk_image = 0;
  const build_result clean = build(dir, keys, options);
  ASSERT_EQ(clean.status, 0) << clean.out;
  // A run under the fault; the file is read after it.
  auto run = [&](plat_call kind, long n, bool& hit) {
    std::string index = dir.file("k0.ndx");
    std::filesystem::remove(index);
    std::vector<std::string> args = {"mkindex", dir.file("t"), index, keys[0]};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    FILE* out = testsupport::temp_stream();
    plat_fail_after(kind, n, EIO);
    build_result r;
    r.status = mkindex_run(int(argv.size()), argv.data(), out, options);
    hit = plat_fault_fired(kind);
    plat_fail_reset();
    r.out = testsupport::take_text(out);
    if (r.status == 0) r.files.push_back(testsupport::read_file(index));
    return r;
  };
  for (plat_call kind : {plat_call::WRITE, plat_call::READ, plat_call::SEEK}) {
    bool ended = false;
    int failed = 0;
    for (long n = 0; n < 20000 && !ended; ++n) {
      bool hit = false;
      build_result r = run(kind, n, hit);
      std::string at = "call " + std::to_string(int(kind)) + ", n=" + std::to_string(n);
      ASSERT_EQ(memory_live_blocks(), 0u) << at;
      ASSERT_EQ(plat_open_count(), 0) << at;
      if (r.status == 0) {
        ASSERT_EQ(r, clean) << at;
        ended = !hit;
        continue;
      }
      ++failed;
      ASSERT_TRUE(hit) << at << r.out;
      ASSERT_EQ(r.status, 1) << at;
      ASSERT_NE(r.out.find("Error: " + std::string(std::strerror(EIO)) + "\n"), std::string::npos)
          << at << "\n" << r.out;
    }
    EXPECT_TRUE(ended);
    EXPECT_GT(failed, 100) << int(kind);
  }
}

}  // namespace
