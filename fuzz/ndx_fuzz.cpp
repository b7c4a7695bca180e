// Fuzz target: arbitrary bytes as an index file, opened into a slot of a
// small table, then seeks, walks in both directions and a record change that
// commits into the tree. Whatever the bytes, every operation ends normally
// or with a raised error; nothing may crash, hang, leak or stay open.
//
// An input of 512 bytes or more is the file itself. A shorter one is a list
// of 3-byte patches (offset low, offset high, byte) over a sound two-level
// index, so that small inputs reach deep into the tree code.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "dbcore/error.h"
#include "dbcore/memory.h"
#include "dbcore/platform.h"
#include "ndx/ndx.h"
#include "table/dbf.h"
#include "workarea/workarea.h"

namespace {

constexpr int MAX_STEPS = 300;  // a walk is bounded by the harness, not the file
constexpr int RECORDS = 40;

std::string dir;

void write_bytes(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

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
    std::snprintf(rec, sizeof rec, " %5d%-10s", (r * 7) % 13, r % 3 ? "AB" : "ABC");
    b.insert(b.end(), rec, rec + record_length);
  }
  return b;
}

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// Numeric keys 1 to 32 as the build leaves them: leaves 1 (16 to 32) and 2
// (1 to 15) under root 3.
std::vector<uint8_t> sound_index() {
  std::vector<uint8_t> b(4 * 512, 0);
  put32(b, 0, 3);
  put32(b, 4, 4);
  b[12] = 8;
  b[14] = 31;
  b[16] = 1;
  b[18] = 16;
  std::memcpy(&b[24], "NUM", 3);
  auto leaf = [&](uint32_t block, uint32_t first, uint32_t n) {
    size_t at = block * 512;
    put32(b, at, n);
    for (uint32_t i = 0; i < n; ++i) {
      double key = first + i;
      put32(b, at + 4 + i * 16 + 4, first + i);
      std::memcpy(&b[at + 4 + i * 16 + 8], &key, 8);
    }
  };
  leaf(1, 16, 17);
  leaf(2, 1, 15);
  put32(b, 3 * 512, 1);
  put32(b, 3 * 512 + 4, 2);
  double separator = 15;
  std::memcpy(&b[3 * 512 + 12], &separator, 8);
  put32(b, 3 * 512 + 20, 1);
  return b;
}

template <typename F>
void guarded(F&& f) {
  try {
    f();
  } catch (const db_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (dir.empty()) {
    char tmpl[] = "/tmp/ndxfuzz-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    std::atexit([] {
      std::remove((dir + "/t.dbf").c_str());
      std::remove((dir + "/t.ndx").c_str());
      rmdir(dir.c_str());
    });
  }
  std::string table_path = dir + "/t.dbf", index_path = dir + "/t.ndx";
  write_bytes(table_path, table_bytes());
  std::vector<uint8_t> index(data, data + size);
  if (size < 512) {
    index = sound_index();
    for (size_t i = 0; i + 3 <= size; i += 3) {
      size_t at = size_t(data[i] | (data[i + 1] << 8)) % index.size();
      index[at] = data[i + 2];
    }
  }
  // A key expression the table can evaluate, so that commits reach the tree.
  if (index.size() >= 512) {
    bool numeric = index[16] | index[17];
    std::memset(&index[24], 0, 488);
    std::memcpy(&index[24], numeric ? "NUM" : "NAME", numeric ? 3 : 4);
  }
  write_bytes(index_path, index);

  int open_before = plat_open_count();
  uint32_t handles_before = memory_usage(TAG_HANDLE).blocks;
  table_handle* table = dbf_open(table_path.c_str(), 0);
  guarded([&] {
    ndx_open(table, index_path.c_str(), 1);
    uint8_t key[101] = {};
    std::memcpy(key, data + (size > 8 ? 1 : 0), size > 16 ? 8 : 0);
    guarded([&] { ndx_seek(table, key); });
    guarded([&] {
      ndx_goto(table, 1, dbf_move::RECORD);
      for (int i = 0; i < MAX_STEPS && dbf_position(table) != POS_EOF; ++i)
        ndx_goto(table, 1, dbf_move::SKIP);
    });
    guarded([&] {
      ndx_goto(table, 0, dbf_move::FROM_END);
      for (int i = 0; i < MAX_STEPS && dbf_position(table) != POS_BOF; ++i)
        ndx_goto(table, -1, dbf_move::SKIP);
    });
    guarded([&] {
      dbf_goto(table, int32_t(size % RECORDS + 1), dbf_move::RECORD);
      std::memcpy(record_for_write(table), "   99ZZ", 7);
      dbf_goto(table, 1, dbf_move::RECORD);
    });
    guarded([&] { mark_and_commit(table); });
  });
  guarded([&] { dbf_close(table); });
  if (plat_open_count() != open_before || memory_usage(TAG_HANDLE).blocks != handles_before)
    std::abort();  // something stayed open or allocated
  return 0;
}
