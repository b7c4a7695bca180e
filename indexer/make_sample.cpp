// make_sample FILE RECORDS [SEED]: writes a deterministic sample table.
#include <cstdio>
#include <cstdlib>

#include "indexer/sample_table.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: make_sample FILE RECORDS [SEED]\n");
    return 2;
  }
  uint32_t seed = argc > 3 ? uint32_t(std::strtoul(argv[3], nullptr, 10)) : 1;
  if (!write_sample_table(argv[1], uint32_t(std::strtoul(argv[2], nullptr, 10)), seed)) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
