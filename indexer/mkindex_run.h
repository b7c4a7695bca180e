// The mkindex run, callable in-process (the program's main and the tests that
// drive whole runs under injected faults both use it).
//
// mkindex_run is the outermost point of a run: a library error that reaches
// it is reported on out ("Error: %s\n", then "Message: %s\n" when there is
// one), everything the run built is released (index files stay on disk as
// the close leaves them), and the result is 1.
#ifndef INDEXER_MKINDEX_RUN_H
#define INDEXER_MKINDEX_RUN_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "ndx/ndx_bulk.h"

// The shared index page pool's budget during a run. Larger than the library's
// 8192 bytes so that a build touches the disk about once per block; the
// files written are the same whatever the budget, only the I/O differs.
constexpr uint32_t BUILD_POOL_BUDGET = 80u << 20;

struct mkindex_options {
  uint32_t pool_budget = BUILD_POOL_BUDGET;
  // Fill several indexes one after the other from stored keys rather than
  // record by record (the same files, faster).
  bool key_passes = true;
  // Where notes for a person go (null: nowhere); standard output keeps the
  // exact texts that scripts read.
  FILE* hints = stderr;
  // With key_passes: build each index in bulk from its sorted keys
  // (ndx/ndx_bulk.h) rather than by adding the stored keys one by one (the
  // same files, faster).
  bool bulk = true;
  // Memory for the keys a bulk build keeps before it sorts them into runs on
  // disk (the files are the same whatever it is).
  size_t bulk_memory = size_t(80) << 20;
  // The largest index file a bulk build from runs on disk makes in memory
  // before writing it (the files are the same whatever it is).
  size_t bulk_image = ndx_bulk::IMAGE_MAX;
  // Tests: when set, told whether the indexes were built in bulk.
  bool* built_in_bulk = nullptr;
  // Tests: when set, called with each index file's name between its
  // exclusive create (with --rebuild and --replace, its temporary's) and
  // its first write.
  void (*after_create)(const char* name) = nullptr;
};

// argv[0] is the program name. A leading -q or --quiet leaves the running
// count out of out; the other arguments are read as without it. Returns the
// exit status: the build's own also when out could not be written (a note
// on options.hints says so).
int mkindex_run(int argc, char** argv, FILE* out, const mkindex_options& options = {});

#endif  // INDEXER_MKINDEX_RUN_H
