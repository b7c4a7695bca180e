// Test support for tables: the resources a table test must give back, and a
// bare table handle for the tests of the layers above.
#ifndef TABLE_TABLE_TEST_UTIL_H
#define TABLE_TABLE_TEST_UTIL_H

#include <cstdint>
#include <ostream>
#include <vector>

#include "dbcore/memory.h"
#include "dbcore/platform.h"
#include "table/dbf_handle.h"

namespace tabletest {

using bytes = std::vector<uint8_t>;

// Live handle and pool blocks, and the open descriptors.
struct resources {
  uint32_t handles, pool_blocks;
  int open_files;
  bool operator==(const resources&) const = default;
};

inline resources snapshot() {
  return {memory_usage(TAG_HANDLE).blocks, memory_usage(TAG_POOL).blocks, plat_open_count()};
}

inline std::ostream& operator<<(std::ostream& out, const resources& r) {
  return out << "{handles " << r.handles << ", pool blocks " << r.pool_blocks << ", open files "
             << r.open_files << "}";
}

// A table handle with nothing but empty slots, slot 1 controlling, for tests
// of index files and slots that need no table file and no key expression.
struct bare_table {
  table_handle table{};
  bare_table() { table.controlling_slot = 1; }
};

}  // namespace tabletest

#endif  // TABLE_TABLE_TEST_UTIL_H
