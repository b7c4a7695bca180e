// mkindex: builds new index files over a table.
//
//   mkindex table index1 key1 [index2 key2 ...]
#include <cstdio>

#include "dbcore/platform.h"
#include "indexer/mkindex_run.h"
#include "indexer/run_notes.h"

int main(int argc, char** argv) {
  plat_program_setup(argc, argv);
  // An interrupted run lists the index files it leaves incomplete.
  notes_catch_interrupts();
  int status = mkindex_run(argc, argv, stdout);
  std::fflush(stdout);
  return status;
}
