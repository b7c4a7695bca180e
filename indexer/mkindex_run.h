// The mkindex run, callable in-process (the program's main and the tests that
// drive whole runs under injected faults both use it).
//
// mkindex_run is the outermost point of a run: a library error that reaches
// it is reported on out ("Error: %s\n", then "Message: %s\n" when there is
// one), everything the run built is released (index files stay on disk as
// the close leaves them), and the result is 1.
#ifndef INDEXER_MKINDEX_RUN_H
#define INDEXER_MKINDEX_RUN_H

#include <cstdio>

// argv[0] is the program name. Returns the exit status.
int mkindex_run(int argc, char** argv, FILE* out);

#endif  // INDEXER_MKINDEX_RUN_H
