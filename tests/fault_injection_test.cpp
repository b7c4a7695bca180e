// Whole mkindex runs with one failure injected: the Nth allocation, read,
// write, seek, open or create fails, for N = 0, 1, 2, ..., once for good
// (persistent) and once alone (one-shot), until the fault no longer fires;
// with the keys made on one thread and on several.
// Every run ends in the report of the injected error (status 1) or in
// success; every tag of the usage table is back to zero, no descriptor stays
// open, and the table and memo files are byte for byte as they were. Every
// successful run writes the same index files as a run without faults.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

#include "dbcore/error.h"
#include "dbcore/memory.h"
#include "dbcore/platform.h"
#include "indexer/mkindex_run.h"
#include "testsupport/test_support.h"

// While a run counts them, the standard library's allocations go through the
// allocation countdown too, so its failures are injected like the library's.
namespace {
bool count_std_allocations = false;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // new and delete here pair malloc and free
#endif
// Every form of plain new and delete is replaced, so that each block is
// given back by the allocator that made it.
void* operator new(std::size_t size) {
  if (count_std_allocations && mem_countdown_fires()) throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using testsupport::field_spec;
using testsupport::record_spec;

const std::vector<std::string> INDEXES = {"name.ndx", "price.ndx", "born.ndx", "mix.ndx"};
const std::vector<std::string> KEYS = {"NAME", "PRICE", "BORN", "UPPER(NAME)+STR(PRICE,8,2)"};

struct run_outcome {
  int status;
  std::string out;
};

// Each sweep runs with the keys made on the build's thread alone (1) and on
// four workers given stretches of a few records (4).
struct FaultInjection : ::testing::TestWithParam<unsigned> {
  testsupport::temp_dir dir;
  // The build the runs take (by default the bulk build with its keys in
  // memory); no hints for a person in these runs.
  mkindex_options options = [this] {
    mkindex_options o;
    o.hints = nullptr;
    o.built = &built;
    o.workers = GetParam();
    o.min_stretch = 1;
    return o;
  }();
  // The build a run took.
  std::optional<build_path> built;
  std::vector<uint8_t> table_bytes, memo_bytes;

  void SetUp() override {
    std::vector<field_spec> fields = {
        {"NAME", 'C', 10}, {"PRICE", 'N', 8, 2}, {"BORN", 'D', 8}, {"NOTES", 'M', 10}};
    std::vector<record_spec> records;
    for (int i = 1; i <= 70; ++i) {
      char born[16];
      std::snprintf(born, sizeof born, "19%02d%02d%02d", 40 + i % 50, 1 + i % 12, 1 + i % 28);
      records.push_back({{"n" + std::to_string(i * 7 % 23), std::to_string(i * 37 % 101) + ".25",
                          born, std::to_string(i % 3)},
                         i % 9 == 0});
    }
    table_bytes = testsupport::dbf_bytes(fields, records, 0x83);
    testsupport::write_file(dir.file("t.dbf"), table_bytes);
    memo_bytes.assign(1024, ' ');
    memo_bytes[0] = 2;  // next free block
    testsupport::write_file(dir.file("t.dbt"), memo_bytes);
  }

  run_outcome run(bool with_std_allocations = false) {
    for (const auto& i : INDEXES) std::filesystem::remove(dir.file(i));
    std::vector<std::string> args = {"mkindex", dir.file("t")};
    for (size_t i = 0; i < INDEXES.size(); ++i) {
      args.push_back(dir.file(INDEXES[i]));
      args.push_back(KEYS[i]);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    FILE* out = testsupport::temp_stream();
    count_std_allocations = with_std_allocations;
    int status = mkindex_run(int(args.size()), argv.data(), out, options);
    count_std_allocations = false;
    return {status, testsupport::take_text(out)};
  }

  std::vector<std::vector<uint8_t>> indexes() {
    std::vector<std::vector<uint8_t>> files;
    for (const auto& i : INDEXES) files.push_back(testsupport::read_file(dir.file(i)));
    return files;
  }

  // What one mode of a sweep met.
  struct sweep_counts {
    int failed = 0;     // runs that reported the injected error
    int recovered = 0;  // runs that succeeded although the fault fired
    long points = 0;    // the n at which the fault no longer fired
  };

  // Runs with the failure set up by arm(n, mode) for n = 0, 1, ..., once in
  // each mode, until a run in which the injected fault no longer fired
  // (fired() is false); that run must succeed. A run in which it fired either
  // reports expect_text (status 1) or succeeds, having got past the fault (a
  // one-shot fault, or one that only a fallback met), with the clean run's
  // output and index files. Returns what each mode met, persistent first.
  std::vector<sweep_counts> sweep(const char* what, auto arm, auto fired,
                                  const std::string& expect_text,
                                  bool with_std_allocations = false) {
    std::vector<sweep_counts> counts;
    run_outcome clean = run();
    EXPECT_EQ(clean.status, 0) << clean.out;
    EXPECT_EQ(built, options.build) << what << ": the sweep is not aimed at its build";
    auto reference = indexes();
    for (fault_mode mode : {fault_mode::persistent, fault_mode::one_shot}) {
      std::string label =
          std::string(what) + (mode == fault_mode::one_shot ? " (one-shot)" : " (persistent)");
      sweep_counts c;
      bool ended = false;
      for (long n = 0; n < 100000 && !::testing::Test::HasFatalFailure(); ++n) {
        arm(n, mode);
        run_outcome r = run(with_std_allocations);
        bool hit = fired();
        mem_fail_after(-1);
        plat_fail_reset();
        std::string at = label + " n=" + std::to_string(n);
        EXPECT_EQ(memory_live_blocks(), 0u) << at << "\n" << r.out;
        EXPECT_EQ(plat_open_count(), 0) << at;
        EXPECT_EQ(testsupport::read_file(dir.file("t.dbf")), table_bytes) << at;
        EXPECT_EQ(testsupport::read_file(dir.file("t.dbt")), memo_bytes) << at;
        if (r.status == 0) {
          EXPECT_EQ(r.out, clean.out) << at;
          EXPECT_EQ(indexes(), reference) << at;
          if (!hit) {
            c.points = n;
            ended = true;
            break;
          }
          ++c.recovered;
        } else {
          ++c.failed;
          EXPECT_TRUE(hit) << at << ": failed without the fault\n" << r.out;
          EXPECT_EQ(r.status, 1) << at;
          EXPECT_NE(r.out.find("Error: " + expect_text + "\n"), std::string::npos)
              << at << "\n" << r.out;
        }
        if (::testing::Test::HasFailure()) break;
      }
      EXPECT_TRUE(ended) << label << ": the fault never stopped firing";
      EXPECT_GT(c.failed, 0) << label << ": no run failed";
      counts.push_back(c);
    }
    return counts;
  }
};

auto memory_fault() {
  return [](long n, fault_mode mode) { mem_fail_after(n, mode); };
}
auto memory_fired() {
  return [] { return mem_fault_fired(); };
}
auto platform_fault(plat_call kind, int err) {
  return [kind, err](long n, fault_mode mode) { plat_fail_after(kind, n, err, mode); };
}
auto platform_fired(plat_call kind) {
  return [kind] { return plat_fault_fired(kind); };
}

TEST_P(FaultInjection, AllocationFailures) {
  sweep("alloc", memory_fault(), memory_fired(), error_text(ERR_NO_MEMORY));
}

TEST_P(FaultInjection, AllocationFailuresOfTheStandardLibraryToo) {
  sweep("alloc", memory_fault(), memory_fired(), error_text(ERR_NO_MEMORY), true);
}

TEST_P(FaultInjection, ReadFailures) {
  sweep("read", platform_fault(plat_call::READ, EIO), platform_fired(plat_call::READ),
        std::strerror(EIO));
}

// Each build under write failures: the bulk build with its keys in memory,
// the bulk build with its keys in runs on disk, and the key passes from
// stored keys. A write that fails once at a run file or a key store is met
// by the next build, which succeeds; the write points after it are still
// tried.
TEST_P(FaultInjection, WriteFailures) {
  auto in_memory = sweep("write", platform_fault(plat_call::WRITE, EIO),
                         platform_fired(plat_call::WRITE), std::strerror(EIO));
  ASSERT_EQ(in_memory.size(), 2u);
  EXPECT_GT(in_memory[1].failed, 0);
  EXPECT_EQ(in_memory[1].points, in_memory[0].points);

  options.bulk_memory = 1024;  // a few keys: the rest go to runs on disk
  auto on_disk = sweep("write (runs on disk)", platform_fault(plat_call::WRITE, EIO),
                       platform_fired(plat_call::WRITE), std::strerror(EIO));
  ASSERT_EQ(on_disk.size(), 2u);
  EXPECT_GT(on_disk[1].recovered, 0);
  EXPECT_GT(on_disk[1].failed, 0);

  options.build = build_path::KEY_PASSES;
  auto key_stores = sweep("write (key stores)", platform_fault(plat_call::WRITE, EIO),
                          platform_fired(plat_call::WRITE), std::strerror(EIO));
  ASSERT_EQ(key_stores.size(), 2u);
  EXPECT_GT(key_stores[1].recovered, 0);
  EXPECT_GT(key_stores[1].failed, 0);
  EXPECT_EQ(key_stores[1].points, key_stores[0].points);
}

// The bulk build with its keys in runs on disk, and the key passes, under
// allocation and read failures too.
TEST_P(FaultInjection, OtherBuildsUnderAllocationAndReadFailures) {
  options.bulk_memory = 1024;
  sweep("alloc (runs on disk)", memory_fault(), memory_fired(), error_text(ERR_NO_MEMORY), true);
  sweep("read (runs on disk)", platform_fault(plat_call::READ, EIO),
        platform_fired(plat_call::READ), std::strerror(EIO));
  options.build = build_path::KEY_PASSES;
  sweep("alloc (key stores)", memory_fault(), memory_fired(), error_text(ERR_NO_MEMORY), true);
  sweep("read (key stores)", platform_fault(plat_call::READ, EIO),
        platform_fired(plat_call::READ), std::strerror(EIO));
}

// The bulk build from runs on disk writing its blocks in windows of four
// blocks (gathered in the file of runs) under each kind of failure.
TEST_P(FaultInjection, BulkBuildWritingInWindows) {
  options.bulk_memory = 1024;
  options.bulk_image = 4 * 512;
  sweep("alloc (windows)", memory_fault(), memory_fired(), error_text(ERR_NO_MEMORY), true);
  sweep("read (windows)", platform_fault(plat_call::READ, EIO), platform_fired(plat_call::READ),
        std::strerror(EIO));
  sweep("write (windows)", platform_fault(plat_call::WRITE, EIO),
        platform_fired(plat_call::WRITE), std::strerror(EIO));
}

TEST_P(FaultInjection, FullDisk) {
  sweep("full disk", platform_fault(plat_call::WRITE, 0), platform_fired(plat_call::WRITE),
        std::strerror(ENOSPC));
}

TEST_P(FaultInjection, SeekFailures) {
  sweep("seek", platform_fault(plat_call::SEEK, EIO), platform_fired(plat_call::SEEK),
        std::strerror(EIO));
}

TEST_P(FaultInjection, OpenAndCreateFailures) {
  sweep("open", platform_fault(plat_call::OPEN, EMFILE), platform_fired(plat_call::OPEN),
        std::strerror(EMFILE));
  sweep("create", platform_fault(plat_call::CREATE, EACCES), platform_fired(plat_call::CREATE),
        std::strerror(EACCES));
}

INSTANTIATE_TEST_SUITE_P(Workers, FaultInjection, ::testing::Values(1u, 4u),
                         [](const auto& param) { return std::to_string(param.param); });

}  // namespace
