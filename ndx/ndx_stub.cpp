// Minimal key maintenance while no index can be open: keeps changed and
// keys_pending right. Replaced by the index engine.
#include "ndx/ndx.h"

#include "dbcore/error.h"
#include "dbcore/page_pool.h"
#include "table/dbf.h"

void ndx_close_slot(table_handle*, int16_t) {}

uint8_t* record_for_write(table_handle* table) {
  if (table->position == POS_EOF) raise_code(ERR_EOF);
  table->keys_pending = 1;
  table->changed = 1;
  return page_fetch_for_write(table->record_client, table->recno) + 1;
}

void commit_keys(table_handle* table) {
  if (!table->keys_pending) return;
  table->keys_pending = 0;
  table->index_position_valid = 0;
}

void mark_and_commit(table_handle* table) {
  table->keys_pending = 1;
  commit_keys(table);
}

#include "table/dbt.h"

// No memo engine yet: a table announcing a memo file cannot be opened.
void dbt_open(table_handle*) { raise_code(ERR_INTERNAL); }
void dbt_close(memo_handle*) {}
