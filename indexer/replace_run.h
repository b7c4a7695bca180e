// mkindex --rebuild and --replace: index files built anew over existing ones,
// never written at their names.
//
//   mkindex --rebuild TABLE INDEX...           each from the key in its header
//   mkindex --replace TABLE INDEX KEY [...]    whether or not the file exists
//
// Each index is built by the ordinary run's code into a temporary of its own
// folder (ndx_write_empty, then the slot takes a second descriptor of it).
// Only when the whole build is done and the table closed does commit put the
// new files in place: each is given the old file's permission bits (those of
// a new file where there was none), flushed to the disk, then, with the
// interrupt signals held, linked into the folder where it had no name and
// renamed over its name, and the folders are flushed. Kept true:
//   - A name holds its old file, byte for byte, or the complete new one. Until
//     the first rename, a failure of any kind (an error, a signal, a full
//     disk, SIGKILL) leaves every old file as it was; the temporaries are
//     removed on every path (a signal handler removes the named ones,
//     plat_remove_temporaries).
//   - The renames come one after the other, each right after its
//     temporary's link (where it had no name): a link or rename that fails
//     leaves the ones before it done (the hint after the error names them),
//     and so may SIGKILL between two of them, which in the instant between
//     a link and its rename also leaves that temporary, a complete new
//     file, under its name.
//   - A name whose file changed during the run (another file put there, or a
//     file where there was none) is not replaced, nor is any other: 0x3018.
//   - What is at a name must be a regular file, or nothing for --replace; a
//     symbolic link is refused rather than followed or replaced (0x3016 for
//     --rebuild, 0x3017 for --replace).
// Names are looked up ignoring case, as everywhere: the file found is the one
// replaced. The same name twice: the last pair's file is the one left.
#ifndef INDEXER_REPLACE_RUN_H
#define INDEXER_REPLACE_RUN_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "dbcore/error.h"
#include "dbcore/platform.h"

enum class run_mode { ORDINARY = 0, REBUILD = 1, REPLACE = 2 };

// The mode its first argument asks for (argv[1], when there is one).
run_mode run_mode_of(int argc, char** argv);

// The folder of a file's path: where its temporaries go, on its disk.
std::string folder_of(const char* path);

// The indexes of one --rebuild or --replace run, from their temporaries to
// their names. Copies are not allowed (it owns the temporaries).
class replace_set {
 public:
  replace_set() = default;
  ~replace_set();  // removes every temporary not put in place
  replace_set(const replace_set&) = delete;
  replace_set& operator=(const replace_set&) = delete;

  // The key expression stored in the header of the index file at name.
  // Raises 0x3016 (message: the name) when it cannot be read (nothing or no
  // regular file at the name, a file too short to hold it, a text without
  // its end), or the host's error of the read.
  std::string stored_key(const char* name);
  // Checks what is at name (0x3017 unless nothing or a regular file), makes
  // its temporary, writes an empty index there (ndx_write_empty) and returns
  // a second descriptor of it for the table's slot, which the caller owns.
  // after_create, when given, is called with name between the temporary's
  // create and its first write (tests change what is at the name there).
  int add(const char* name, const char* key, uint8_t numeric, int16_t key_len,
          void (*after_create)(const char* name) = nullptr);
  // After the table (and so every index) is closed: puts every new file in
  // its place, as above.
  void commit();

  // After the report of an error: what a person should know and do next (on
  // hints, when it is not null): why a stored key could not be used, and
  // which files were replaced or left as they were.
  void notes_after_error(const db_error& e, const char* table, FILE* hints) const;

 private:
  struct entry {
    std::string given;   // the name as the user gave it
    std::string target;  // the name replaced (found ignoring case)
    plat_file_info old;  // what was at it (kind NONE: nothing)
    unsigned mode = 0;   // the new file's permission bits
    plat_temp temp;
  };
  std::vector<entry> entries_;
  size_t replaced_ = 0;  // entries put in place, in order
  // Why the last name could not be used (its header's key could not be read,
  // it is no regular file), for the hint.
  std::string problem_;
  // The index whose stored key was read and has not yet given an index
  // (add): an error now means that key no longer evaluates here.
  std::string stored_index_, stored_text_;
};

#endif  // INDEXER_REPLACE_RUN_H
