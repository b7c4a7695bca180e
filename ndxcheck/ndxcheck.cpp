// ndxcheck: checks index files against their table, or shows one; writes
// nothing.
//
//   ndxcheck TABLE INDEX...  |  --dump INDEX  |  --tree INDEX
#include <cstdio>

#include "dbcore/platform.h"
#include "ndxcheck/ndxcheck_run.h"

int main(int argc, char** argv) {
  plat_program_setup(argc, argv);
  int status = ndxcheck_run(argc, argv, stdout, stderr);
  std::fflush(stdout);
  return status;
}
