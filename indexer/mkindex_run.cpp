#include "indexer/mkindex_run.h"

#include <unistd.h>

#include <optional>
#include <string>

#include "dbcore/error.h"
#include "dbcore/platform.h"
#include "ndx/ndx.h"
#include "table/dbf.h"

namespace {

// The open table, shared by the steps of the run.
table_handle* the_table = nullptr;

// Creates the index of one pair and opens it into the table's first free slot.
void add_index(table_handle*, const char* index_name, const char*) {
  raise_error(ERR_INTERNAL, index_name);  // index files cannot be built yet
}

int run(int argc, char** argv, FILE* out) {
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

}  // namespace

int mkindex_run(int argc, char** argv, FILE* out) {
  try {
    return run(argc, argv, out);
  } catch (const db_error& e) {
    error_report(e, out);
    if (table_handle* t = the_table) {
      the_table = nullptr;
      std::optional<db_error> ignored;  // the first error is the one reported
      run_guarded([&] { dbf_close(t); }, ignored);
    }
    return 1;
  }
}
