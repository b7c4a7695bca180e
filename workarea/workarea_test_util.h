// Test support for the work area: indexes built over fixture tables as the
// build pass builds them.
#ifndef WORKAREA_WORKAREA_TEST_UTIL_H
#define WORKAREA_WORKAREA_TEST_UTIL_H

#include <string>

#include "ndx/ndx_test_util.h"

namespace workareatest {

// Builds an index over a table as the build pass does: key sized on record 1,
// then every record added with mark_and_commit (or, when fresh is false,
// with keys_pending set and commit_keys, which locates each record).
// Returns the index file's bytes.
ndxtest::bytes build_index(const std::string& table_path, const std::string& index_path,
                           const std::string& key_expr, bool fresh = true);

}  // namespace workareatest

#endif  // WORKAREA_WORKAREA_TEST_UTIL_H
