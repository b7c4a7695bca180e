// The three ways a run fills its new indexes, and the order they are tried
// in. All three leave the same files, byte for byte.
//
// Kept true:
//   - Every way makes the keys of the records in record order, and the keys
//     of one record in slot order, so an evaluation error comes at the same
//     record and index whichever way runs. After it, every index holds the
//     keys made before the error (the failing record's too, for the indexes
//     before the failing one), as the record by record build leaves it.
//   - A way that cannot be used says so before it has touched an index: no
//     memory for its buffers, keys that cannot be kept on disk, a table too
//     large for the bulk build, too few indexes for key passes to pay. The
//     next way then goes over the records again, from the first: bulk, then
//     key passes, then record by record, which can always be used.
//   - The way that built the indexes is the one reported, also when the
//     build ended in an evaluation error.
#ifndef INDEXER_BUILD_STRATEGIES_H
#define INDEXER_BUILD_STRATEGIES_H

#include <cstdint>
#include <optional>
#include <vector>

struct index_handle;
struct mkindex_options;
class run_output;
struct table_handle;

enum class build_path : uint8_t {
  // Each index written block by block from its sorted keys (ndx/ndx_bulk.h),
  // the keys kept in memory or in sorted runs on disk.
  BULK,
  // Every key stored in a file per index, then each index filled in turn
  // from its own keys, so that each has the whole page pool.
  KEY_PASSES,
  // Every record added to every index through the work area: the build the
  // others must equal.
  RECORD_BY_RECORD,
};

// The table's open indexes, in slot order: the order in which a record's
// keys are made.
std::vector<index_handle*> open_indexes(table_handle* table);

// Fills every open index of the table from its records, the table being on
// its first record: by options.build, or by the ways after it when that one
// cannot be used. Tells options.built which way built the indexes. Raises
// what the build meets (an evaluation error, after the indexes got the keys
// made before it; a failed read or write).
void build_indexes(table_handle* table, run_output& shown, const mkindex_options& options);

#endif  // INDEXER_BUILD_STRATEGIES_H
