// mkindex: builds new index files over a table.
//
//   mkindex table index1 key1 [index2 key2 ...]
//
// main is the outermost point: a library error reaching it is reported with
// error_report and ends the run with status 1; index files created before the
// error stay as they are.
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "dbcore/error.h"
#include "dbcore/platform.h"
#include "ndx/ndx.h"
#include "table/dbf.h"

namespace {

table_handle* the_table = nullptr;

// Creates the index of one pair and opens it into the table's first free slot.
void add_index(table_handle*, const char* index_name, const char*) {
  raise_error(ERR_INTERNAL, index_name);  // index files cannot be built yet
}

int run(int argc, char** argv) {
  if (argc < 4 || argc % 2 != 0) {
    std::printf("argc=%d?\n", argc);
    return 1;
  }
  std::printf("dbf=%s\n", argv[1]);
  std::string table_file = std::string(argv[1]) + ".dbf";
  if (!plat_exists(table_file.c_str())) {
    std::printf("  %s data file missing. Cannot create index.\n", table_file.c_str());
    return 1;
  }
  const bool progress_live = isatty(STDOUT_FILENO);
  the_table = dbf_open(table_file.c_str(), 0);
  int pairs = (argc - 2) / 2;
  for (int i = 0; i < pairs; ++i) {
    const char* index_name = argv[2 + 2 * i];
    const char* key = argv[3 + 2 * i];
    std::printf("creating index file:%s, key=%s\n", index_name, key);
    if (plat_exists(index_name)) {
      std::printf("  %s index already exists. Cannot create.\n", index_name);
      continue;
    }
    add_index(the_table, index_name, key);
    dbf_goto(the_table, 1, 0);
  }
  long counter = 0;
  while (dbf_position(the_table) != POS_EOF) {
    ++counter;
    if (counter % 25 == 0) {
      std::printf("%ld ", counter);
      if (progress_live) std::fflush(stdout);
    }
    mark_and_commit(the_table);
    dbf_goto(the_table, 1, 1);
  }
  table_handle* t = the_table;
  the_table = nullptr;
  dbf_close(t);
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const db_error& e) {
    error_report(e, stdout);
    // Release everything; index files stay on disk as the close leaves them.
    if (table_handle* t = the_table) {
      the_table = nullptr;
      std::optional<db_error> ignored;
      run_guarded([&] { dbf_close(t); }, ignored);
    }
    return 1;
  }
}
