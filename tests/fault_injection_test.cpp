// Whole mkindex runs with one failure injected: the Nth allocation, read,
// write, seek, open or create fails, for N = 0, 1, 2, ... until the run
// succeeds. Every run ends in the report of the injected error (status 1) or
// in success; every tag of the usage table is back to zero, no descriptor
// stays open, and the table and memo files are byte for byte as they were.
// The successful run writes the same index files as a run without faults.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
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

struct FaultInjection : ::testing::Test {
  testsupport::temp_dir dir;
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
    FILE* out = std::tmpfile();
    count_std_allocations = with_std_allocations;
    int status = mkindex_run(int(args.size()), argv.data(), out);
    count_std_allocations = false;
    std::fflush(out);
    std::rewind(out);
    std::string text;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
    std::fclose(out);
    return {status, text};
  }

  std::vector<std::vector<uint8_t>> indexes() {
    std::vector<std::vector<uint8_t>> files;
    for (const auto& i : INDEXES) files.push_back(testsupport::read_file(dir.file(i)));
    return files;
  }

  // Runs with the failure set up by arm(n) for n = 0, 1, ... until a run
  // succeeds; expect_text is the error text every failed run reports.
  void sweep(const char* what, auto arm, const std::string& expect_text,
             bool with_std_allocations = false) {
    run_outcome clean = run();
    ASSERT_EQ(clean.status, 0) << clean.out;
    auto reference = indexes();
    int failures = 0;
    for (long n = 0; n < 100000; ++n) {
      arm(n);
      run_outcome r = run(with_std_allocations);
      mem_fail_after(-1);
      plat_fail_reset();
      ASSERT_EQ(memory_live_blocks(), 0u) << what << " n=" << n << "\n" << r.out;
      ASSERT_EQ(plat_open_count(), 0) << what << " n=" << n;
      ASSERT_EQ(testsupport::read_file(dir.file("t.dbf")), table_bytes) << what << " n=" << n;
      ASSERT_EQ(testsupport::read_file(dir.file("t.dbt")), memo_bytes) << what << " n=" << n;
      if (r.status == 0) {
        EXPECT_EQ(r.out, clean.out) << what;
        EXPECT_EQ(indexes(), reference) << what;
        EXPECT_GT(failures, 0) << what << ": no run failed";
        return;
      }
      ++failures;
      ASSERT_EQ(r.status, 1) << what << " n=" << n;
      ASSERT_NE(r.out.find("Error: " + expect_text + "\n"), std::string::npos)
          << what << " n=" << n << "\n" << r.out;
    }
    FAIL() << what << ": never succeeded";
  }
};

TEST_F(FaultInjection, AllocationFailures) {
  sweep("alloc", [](long n) { mem_fail_after(n); }, error_text(ERR_NO_MEMORY));
}

TEST_F(FaultInjection, AllocationFailuresOfTheStandardLibraryToo) {
  sweep("alloc", [](long n) { mem_fail_after(n); }, error_text(ERR_NO_MEMORY), true);
}

TEST_F(FaultInjection, ReadFailures) {
  sweep("read", [](long n) { plat_fail_after(plat_call::READ, n, EIO); }, std::strerror(EIO));
}

TEST_F(FaultInjection, WriteFailures) {
  sweep("write", [](long n) { plat_fail_after(plat_call::WRITE, n, EIO); }, std::strerror(EIO));
}

TEST_F(FaultInjection, FullDisk) {
  sweep("full disk", [](long n) { plat_fail_after(plat_call::WRITE, n, 0); },
        std::strerror(ENOSPC));
}

TEST_F(FaultInjection, SeekFailures) {
  sweep("seek", [](long n) { plat_fail_after(plat_call::SEEK, n, EIO); }, std::strerror(EIO));
}

TEST_F(FaultInjection, OpenAndCreateFailures) {
  sweep("open", [](long n) { plat_fail_after(plat_call::OPEN, n, EMFILE); },
        std::strerror(EMFILE));
  sweep("create", [](long n) { plat_fail_after(plat_call::CREATE, n, EACCES); },
        std::strerror(EACCES));
}

}  // namespace
