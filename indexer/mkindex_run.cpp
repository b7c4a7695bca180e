#include "indexer/mkindex_run.h"

#include <unistd.h>

#include <optional>
#include <string>

#include "dbcore/error.h"
#include "dbcore/platform.h"
#include "expr/parser.h"
#include "expr/value.h"
#include "ndx/ndx.h"
#include "table/dbf.h"

namespace {

// The open table, shared by the steps of the run.
table_handle* the_table = nullptr;

// Creates the index of one pair and opens it into the table's first free slot.
// The key is evaluated once on the current record to learn its type and
// width; a value that is not numeric, date or character has no key layout
// and is refused before the file is created.
void add_index(table_handle* table, const char* index_name, const char* key) {
  const char* end = nullptr;  // asked for, so the parse is lenient; not looked at
  const expr_value* v = expr_evaluate(key, &end, table);
  uint8_t numeric = 0;
  int16_t key_len = 0;
  switch (v->type) {
    case VT_NUMERIC:
    case VT_DATE:
      numeric = 1;
      key_len = 8;
      break;
    case VT_CHARACTER:
      key_len = v->text.length;
      break;
    default:
      raise_code(0x4002);
  }
  ndx_create(index_name, key, numeric, key_len);
  ndx_open(table, index_name, -1);
}

int run(int argc, char** argv, FILE* out, const mkindex_options& options) {
  if (argc < 4 || argc % 2 != 0) {
    std::fprintf(out, "argc=%d?\n", argc);
    return 1;
  }
  std::fprintf(out, "dbf=%s\n", argv[1]);
  std::string table_file = std::string(argv[1]) + ".dbf";
  if (!plat_exists(table_file.c_str())) {
    std::fprintf(out, "  %s data file missing. Cannot create index.\n", table_file.c_str());
    return 1;
  }
  // On a terminal the count is shown as it goes; into a file or pipe it is
  // left to the normal buffering.
  const bool progress_live = isatty(fileno(out));
  ndx_set_pool_budget(options.pool_budget);
  the_table = dbf_open(table_file.c_str(), 0);
  int pairs = (argc - 2) / 2;
  for (int i = 0; i < pairs; ++i) {
    const char* index_name = argv[2 + 2 * i];
    const char* key = argv[3 + 2 * i];
    std::fprintf(out, "creating index file:%s, key=%s\n", index_name, key);
    if (plat_exists(index_name)) {
      std::fprintf(out, "  %s index already exists. Cannot create.\n", index_name);
      continue;
    }
    add_index(the_table, index_name, key);
    dbf_goto(the_table, 1, 0);
  }
  long counter = 0;
  while (dbf_position(the_table) != POS_EOF) {
    ++counter;
    if (counter % 25 == 0) {
      std::fprintf(out, "%ld ", counter);
      if (progress_live) std::fflush(out);
    }
    mark_and_commit(the_table);
    dbf_goto(the_table, 1, 1);
  }
  table_handle* t = the_table;
  the_table = nullptr;
  dbf_close(t);
  std::fprintf(out, "\n");
  return 0;
}

// The end of a run: the evaluation buffers and the shared page pool, which
// live from their first use to the end of the program, are given back.
void release_program_state() {
  expr_shutdown();
  ndx_pool_free();
}

}  // namespace

int mkindex_run(int argc, char** argv, FILE* out, const mkindex_options& options) {
  int status;
  try {
    status = run(argc, argv, out, options);
  } catch (const db_error& e) {
    error_report(e, out);
    if (table_handle* t = the_table) {
      the_table = nullptr;
      std::optional<db_error> ignored;  // the first error is the one reported
      run_guarded([&] { dbf_close(t); }, ignored);
    }
    status = 1;
  }
  release_program_state();
  return status;
}
