// What mkindex tells a person beside the exact texts on standard output: a
// hint after an error, the index files a stopped run leaves incomplete, and
// the same list after an interrupt. Everything here goes to standard error
// (or the stream given), never to standard output, which scripts read.
#ifndef INDEXER_RUN_NOTES_H
#define INDEXER_RUN_NOTES_H

#ifndef _WIN32
#include <signal.h>
#endif

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "dbcore/error.h"

struct table_handle;

// A file the run has open, by its descriptor, to name it in a hint.
struct open_file_name {
  int fd;
  std::string name;
};

// What the run was doing when an error came, for the hint.
struct run_facts {
  const char* index_name = nullptr;  // the pair being added, or null
  int16_t key_len = 0;               // its character key's length, once known
  bool type_refused = false;         // its key gave a value of no key type:
  uint16_t value_type = 0;           //   this one, on the first record
  bool building = false;             // in the build pass
  std::string table_file;            // the table's file name
  bool opening_table = false;        // while it is being opened
  std::vector<open_file_name> files;  // the table first, its memo file, the indexes
};

// Starts a run's list of the index files it creates.
void notes_start();
// The run created this index file: until notes_complete, it is incomplete.
void notes_created(const char* name);
// Every index file of the run is complete (the table was closed).
void notes_complete();

// After the report of e: one line that a person can act on, when there is
// one, then the index files the run leaves incomplete.
void notes_after_error(const db_error& e, const run_facts& facts, table_handle* table,
                       FILE* hints);

// A word as a person types it to the shell: as it is, or quoted.
std::string notes_shell_word(const char* word);

// After a completed build: the index's character values that were longer
// than its key length and cut to it (count records, the longest of length
// longest), when there were any.
void notes_keys_cut(const char* index_name, uint32_t count, uint16_t longest, uint16_t key_len,
                    FILE* hints);

// After a wrong argument count: how to call the program.
void notes_usage(const char* usage, FILE* hints);

// After "index already exists": the file is left as it is, and the commands
// that build it anew.
void notes_exists(const char* table, const char* index_name, FILE* hints);

// While one lives, SIGINT, SIGTERM, SIGHUP and SIGQUIT wait: a file created and its
// entry in the list of incomplete files come about as one step, so an
// interrupt never finds a file of the run missing from the list.
class interrupts_held {
 public:
  interrupts_held();
  ~interrupts_held();
  interrupts_held(const interrupts_held&) = delete;
  interrupts_held& operator=(const interrupts_held&) = delete;

#ifndef _WIN32
 private:
  sigset_t saved_;
#endif
};

// From now on, SIGINT, SIGTERM, SIGHUP and SIGQUIT end the program with
// status 128 + the signal's number, after ending standard output's line and
// listing on standard error the index files left incomplete (which stay on
// disk, as after an error). SIGPIPE and SIGXFSZ are ignored: a closed
// standard output and a file past the size limit fail as writes do. On a Windows console,
// Ctrl+C and Ctrl+Break end it so as SIGINT (130), closing the console as
// SIGHUP (129).
void notes_catch_interrupts();

#endif  // INDEXER_RUN_NOTES_H
