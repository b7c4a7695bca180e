// Fuzz target: arbitrary bytes as a table file. It is opened (with a memo
// file beside it, in case the version byte asks for one), every field of up to
// 64 records is read, the table is walked past both ends and closed. Every
// input must end in a correct read or a raised error, never a crash, a hang or
// a sanitizer report, and must leave nothing allocated, open or pushed.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "dbcore/error.h"
#include "dbcore/memory.h"
#include "dbcore/platform.h"
#include "expr/lexer.h"
#include "expr/parser.h"
#include "ndx/ndx.h"
#include "table/dbf.h"

namespace {

std::string folder() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/dbf-fuzz-XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (!d) abort();
    return std::string(d);
  }();
  return dir;
}

void write_all(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) abort();
  if (size && std::fwrite(data, 1, size, f) != size) abort();
  std::fclose(f);
}

void exercise(table_handle* t) {
  uint8_t* descriptors;
  int16_t fields = dbf_fields(t, &descriptors);
  for (int r = 0; r < 64 && dbf_position(t) != POS_EOF; ++r) {
    for (int16_t f = 0; f < fields && f < 64; ++f) {
      try {
        field_value(t, f);
      } catch (const db_error& e) {
        if (e.code() != ERR_FIELD_TYPE && e.code() != ERR_EOF) throw;
      }
    }
    dbf_is_deleted(t);
    dbf_goto(t, 1, dbf_move::SKIP);
  }
  dbf_goto(t, 0, dbf_move::FROM_END);
  dbf_goto(t, -1, dbf_move::SKIP);
  dbf_goto(t, -5, dbf_move::SKIP);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string table = folder() + "/t.dbf";
  write_all(table, data, size);
  // The memo file, for tables whose version byte announces one: the input's
  // first bytes again, so its next-free number varies too.
  write_all(folder() + "/t.DBT", data, size < 600 ? size : 600);
  try {
    table_handle* t = dbf_open(table.c_str(), 0);
    try {
      exercise(t);
    } catch (const db_error&) {
    }
    dbf_close(t);
  } catch (const db_error&) {
  }
  field_scratch_free();
  ndx_pool_free();
  if (frame_depth() != 0 || memory_live_blocks() != 0 || plat_open_count() != 0) abort();
  return 0;
}
