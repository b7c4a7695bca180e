#include "workarea/workarea_test_util.h"

#include <cstdio>

#include "expr/parser.h"
#include "ndx/ndx.h"
#include "table/dbf.h"
#include "table/dbf_handle.h"
#include "testsupport/test_support.h"
#include "workarea/workarea.h"

namespace workareatest {

using ndxtest::bytes;

bytes build_index(const std::string& table_path, const std::string& index_path,
                  const std::string& key_expr, bool fresh) {
  table_handle* table = dbf_open(table_path.c_str(), 0);
  try {
    const char* end = nullptr;
    expr_value* v = expr_evaluate(key_expr.c_str(), &end, table);
    bool numeric = v->type == VT_NUMERIC || v->type == VT_DATE;
    int16_t key_len = numeric ? 8 : v->text.length;
    std::remove(index_path.c_str());  // each build makes its file anew; the create is exclusive
    ndx_create(index_path.c_str(), key_expr.c_str(), numeric ? 1 : 0, key_len);
    ndx_open(table, index_path.c_str(), -1);
    dbf_goto(table, 1, dbf_move::RECORD);
    while (dbf_position(table) != POS_EOF) {
      if (fresh) {
        mark_and_commit(table);
      } else {
        table->keys_pending = 1;
        commit_keys(table);
      }
      dbf_goto(table, 1, dbf_move::SKIP);
    }
  } catch (...) {
    dbf_close(table);
    throw;
  }
  dbf_close(table);
  return testsupport::read_file(index_path);
}

}  // namespace workareatest
