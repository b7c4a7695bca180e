// Hints about the table file that mkindex derives from the file itself, read
// again for the purpose (the table layer's errors stay as they are): what a
// file is that cannot be opened as a dBASE III table, a header that counts
// more records than the file holds, and a table named with its extension.
// Everything goes to the hints stream (standard error); nothing is written
// when it is null.
#ifndef INDEXER_TABLE_NOTES_H
#define INDEXER_TABLE_NOTES_H

#include <cstdint>
#include <cstdio>

#include "dbcore/error.h"

struct table_handle;

// The table file could not be opened as a table (e): for a version byte of
// another kind of table, that kind and which tables mkindex reads; for a file
// too short or not a table at all, its name and size.
void notes_table_refused(const db_error& e, const char* table_file, FILE* hints);

// Before the build: the header of the open table counts more records than
// the file holds, so the run will stop at the first missing one.
void notes_table_records(const table_handle* table, const char* table_file, FILE* hints);

// The table argument ends in ".dbf", which mkindex appends itself: the
// command to type instead (argv as given, argv[1] the table).
void notes_table_named_with_extension(int argc, char** argv, FILE* hints);

#endif  // INDEXER_TABLE_NOTES_H
