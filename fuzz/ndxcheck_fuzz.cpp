// Fuzz target: arbitrary bytes as an index file for the checker, alone and
// against a small table, and shown with --dump and --tree. Whatever the
// bytes, each ends in a result (or a raised error); nothing may crash, hang,
// leak or stay open.
//
// An input of 512 bytes or more is the file itself. A shorter one picks one
// of two indexes mkindex built over the table (first byte even: NAME, odd:
// NUM) and patches it with 3-byte patches (offset low, offset high, byte), so
// that small inputs reach deep into the walk. An unpatched index must pass,
// and no index may pass against the table while it fails alone: the check
// against the table only adds checks; strict checking passes exactly what
// passes without notes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dbcore/error.h"
#include "dbcore/memory.h"
#include "dbcore/platform.h"
#include "expr/parser.h"
#include "indexer/mkindex_run.h"
#include "ndx/ndx.h"
#include "ndxcheck/ndxcheck_core.h"
#include "table/dbf.h"

namespace {

constexpr int RECORDS = 90;  // enough for a root over several leaves

std::string dir;
std::vector<uint8_t> by_name, by_number;
FILE* sink = nullptr;

// A table of RECORDS records: NUM N 5, NAME C 10.
std::vector<uint8_t> table_bytes() {
  const int header_length = 32 + 2 * 32 + 1, record_length = 1 + 5 + 10;
  std::vector<uint8_t> b(header_length, 0);
  b[0] = 3;
  b[4] = RECORDS;
  b[8] = header_length;
  b[10] = record_length;
  std::memcpy(&b[32], "NUM", 3);
  b[32 + 11] = 'N';
  b[32 + 16] = 5;
  std::memcpy(&b[64], "NAME", 4);
  b[64 + 11] = 'C';
  b[64 + 16] = 10;
  b[header_length - 1] = 0x0D;
  for (int r = 1; r <= RECORDS; ++r) {
    char rec[32];
    std::snprintf(rec, sizeof rec, "%c%5d%-10s", r % 9 ? ' ' : '*', (r * 7) % 23,
                  r % 4 ? "AB" : "ABC");
    b.insert(b.end(), rec, rec + record_length);
  }
  return b;
}

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The table and the two indexes, built once by mkindex's own run.
void set_up() {
  char tmpl[] = "/tmp/ndxcheckfuzz-XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  dir = tmpl;
  std::atexit([] {
    for (const char* f : {"/t.dbf", "/name.ndx", "/num.ndx"}) std::remove((dir + f).c_str());
    rmdir(dir.c_str());
  });
  {
    std::ofstream f(dir + "/t.dbf", std::ios::binary);
    auto b = table_bytes();
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  }
  std::string table = dir + "/t", name = dir + "/name.ndx", number = dir + "/num.ndx";
  char* argv[] = {const_cast<char*>("mkindex"), table.data(),  name.data(),
                  const_cast<char*>("NAME"),    number.data(), const_cast<char*>("NUM")};
  sink = std::fopen("/dev/null", "w");
  if (!sink || mkindex_run(6, argv, sink) != 0) std::abort();
  by_name = read_bytes(name);
  by_number = read_bytes(number);
}

template <typename F>
void ignoring_errors(F&& f) {
  try {
    f();
  } catch (const db_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (dir.empty()) set_up();
  std::vector<uint8_t> index(data, data + size);
  bool patched = size >= 4;  // a file, or at least one patch
  if (size < 512) {
    index = size > 0 && (data[0] & 1) ? by_number : by_name;
    for (size_t i = 1; i + 3 <= size; i += 3) {
      size_t at = size_t(data[i] | (data[i + 1] << 8)) % index.size();
      index[at] = data[i + 2];
    }
  }
  ndx_source src = ndx_memory_source("fuzz.ndx", index.data(), index.size());

  int open_before = plat_open_count();
  uint32_t handles_before = memory_usage(TAG_HANDLE).blocks;
  ndx_check_result alone, with_table, strict;
  with_table.sound = false;  // unless the check ends
  strict.sound = false;
  ndx_check_options strictly;
  strictly.strict = true;
  ignoring_errors([&] { alone = ndxcheck_index(src, nullptr); });
  ignoring_errors([&] { (void)ndxcheck_dump(src, sink); });
  ignoring_errors([&] { (void)ndxcheck_tree(src, sink); });
  table_handle* table = dbf_open((dir + "/t.dbf").c_str(), 0);
  ignoring_errors([&] { with_table = ndxcheck_index(src, table); });
  ignoring_errors([&] { strict = ndxcheck_index(src, table, strictly); });
  ignoring_errors([&] { dbf_close(table); });
  expr_shutdown();
  ndx_pool_free();
  if (plat_open_count() != open_before || memory_usage(TAG_HANDLE).blocks != handles_before)
    std::abort();  // something stayed open or allocated
  if (!patched && !(with_table.sound && with_table.entries == RECORDS)) std::abort();
  if (with_table.sound && !alone.sound) std::abort();
  // Strict checking differs only by the notes: it passes exactly the files
  // that pass with none.
  if (strict.sound != (with_table.sound && with_table.notes.empty())) std::abort();
  return 0;
}
