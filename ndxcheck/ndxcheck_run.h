// The ndxcheck run, callable in-process: arguments, one line per index on
// out, messages for a person on err, and the exit status.
//
//   ndxcheck TABLE INDEX...    check each index against TABLE.dbf
//   ndxcheck --dump INDEX      the header and the entries in index order
//   ndxcheck --tree INDEX      the header and the blocks of the tree
//   ndxcheck --help | --version
//
// Status: 0 when every index is sound, 1 when one has a fault, 2 for wrong
// arguments or a file that cannot be read (the worst of them counts). It
// writes nothing: the table is never handed out for writing and the index
// files are opened for reading only.
#ifndef NDXCHECK_NDXCHECK_RUN_H
#define NDXCHECK_NDXCHECK_RUN_H

#include <cstdio>

constexpr int NDXCHECK_SOUND = 0;
constexpr int NDXCHECK_FAULT = 1;
constexpr int NDXCHECK_TROUBLE = 2;

// argv[0] is the program name. Returns the exit status.
int ndxcheck_run(int argc, char** argv, FILE* out, FILE* err);

#endif  // NDXCHECK_NDXCHECK_RUN_H
