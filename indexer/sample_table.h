// Deterministic sample tables for the README's first command and the
// benchmark: fields NAME C 20, CODE C 8, PRICE N 10 2, BORN D 8, with
// duplicates, blank values and deleted records.
#ifndef INDEXER_SAMPLE_TABLE_H
#define INDEXER_SAMPLE_TABLE_H

#include <cstdint>
#include <string>

// Writes a table of `records` records to path. Returns false on an I/O error.
bool write_sample_table(const std::string& path, uint32_t records, uint32_t seed = 1);

#endif  // INDEXER_SAMPLE_TABLE_H
