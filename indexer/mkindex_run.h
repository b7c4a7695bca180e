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
#include <optional>

#include "indexer/build_strategies.h"
#include "ndx/ndx_bulk.h"

// The shared index page pool's budget during a run. Larger than the library's
// 8192 bytes so that a build touches the disk about once per block; the
// files written are the same whatever the budget, only the I/O differs.
constexpr uint32_t BUILD_POOL_BUDGET = 80u << 20;

struct mkindex_options {
  uint32_t pool_budget = BUILD_POOL_BUDGET;
  // The first way of filling the indexes tried (indexer/build_strategies.h);
  // when it cannot be used, the ways after it are (the same files).
  build_path build = build_path::BULK;
  // Where notes for a person go (null: nowhere); standard output keeps the
  // exact texts that scripts read.
  FILE* hints = stderr;
  // Memory for the keys a bulk build keeps before it sorts them into runs on
  // disk (the files are the same whatever it is).
  size_t bulk_memory = size_t(80) << 20;
  // The largest index file a bulk build from runs on disk makes in memory
  // before writing it (the files are the same whatever it is).
  size_t bulk_image = ndx_bulk::IMAGE_MAX;
  // Threads that make the bulk build's keys side by side: 0 for as many as
  // the processors the process may run on (capped by MKINDEX_THREADS), 1 for
  // the build's own thread alone (the files are the same whatever it is).
  unsigned workers = 0;
  // The fewest records a worker is given: fewer records, fewer workers.
  uint32_t min_stretch = 4096;
  // Tests: when set, told which way filled the indexes (left empty when the
  // run ended before the build).
  std::optional<build_path>* built = nullptr;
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
