// The memo file of a table (placeholder contract; the memo engine fills it in).
#ifndef TABLE_DBT_H
#define TABLE_DBT_H

struct table_handle;
struct memo_handle;

void dbt_open(table_handle* table);
void dbt_close(memo_handle* memo);

#endif  // TABLE_DBT_H
