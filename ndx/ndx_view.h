// A read-only view of an index file whose bytes a reader fetches itself (the
// checker reads them through its own source): an index handle for the index
// engine's functions that take one, made here so that it holds whatever they
// read. ndx_compare and ndx_compare_after read its header copy; ndx_index_key
// reads its key expression from block 0, through a client of the shared page
// pool that reads with read_block and refuses every write.
//
// A view is never opened with ndx_open_file, never put in a slot and never
// released with ndx_release: nothing of it goes back to a file. Its search
// path is not valid and nothing fetches its blocks for writing.
#ifndef NDX_NDX_VIEW_H
#define NDX_NDX_VIEW_H

#include <cstdint>

#include "dbcore/page_pool.h"
#include "ndx/ndx_format.h"

struct index_handle;

// A view of the index named name (for messages) with the given header,
// decoded from the file's block 0. With read_block, block n is read by
// read_block(context, buffer, n) when the view's key expression is needed;
// without it the view has no pool client and compares keys but makes none.
// Raises what the pool registration raises, with nothing left allocated.
index_handle* ndx_view_open(const char* name, const ndx_header& header, void* context,
                            page_callback read_block);
// Gives back the view's pool client (its pages are clean, so they are only
// forgotten) and what the lexer learned of its key expression, and frees it.
// Never raises.
void ndx_view_close(index_handle* view);

#endif  // NDX_NDX_VIEW_H
