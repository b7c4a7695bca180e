// mkindex: builds new index files over a table.
//
//   mkindex table index1 key1 [index2 key2 ...]
#include <cstdio>

#include "indexer/mkindex_run.h"

int main(int argc, char** argv) {
  int status = mkindex_run(argc, argv, stdout);
  std::fflush(stdout);
  return status;
}
