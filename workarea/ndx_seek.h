// Seek and movement in the order of the controlling index (ndx_seek and
// ndx_goto in workarea.h), built on the descent and the walk of ndx_search.h.
//
// index_position_valid says the controlling index's path is on the table's
// current record; every natural move and every commit clears it, and
// ndx_sync_position re-establishes it by locating the record's key.
// Movement keeps the table's position rules: running off the end gives
// POS_EOF past the last record, running off the beginning gives POS_BOF on
// the first entry in index order (0x3005 when already there).
#ifndef WORKAREA_NDX_SEEK_H
#define WORKAREA_NDX_SEEK_H

#include <cstdint>

struct table_handle;

// Puts the controlling index's path on the current record; 0x300b when the
// record's key and number are not in the index, 0x3008 without an index.
void ndx_sync_position(table_handle* table);

#endif  // WORKAREA_NDX_SEEK_H
