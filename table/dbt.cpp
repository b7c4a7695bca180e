#include "table/dbt.h"

#include <cstring>
#include <optional>
#include <string>

#include "dbcore/bytes.h"
#include "dbcore/error.h"
#include "dbcore/file_io.h"
#include "dbcore/memory.h"
#include "dbcore/page_pool.h"
#include "dbcore/path.h"
#include "dbcore/platform.h"
#include "table/dbf.h"
#include "table/dbf_handle.h"
#include "table/dbt_format.h"

namespace {

int64_t block_offset(int32_t block) { return int64_t(block) * DBT_BLOCK_SIZE; }

}  // namespace

void dbt_read_block(void* context, uint8_t* buffer, uint32_t block) {
  auto* memo = static_cast<memo_handle*>(context);
  int32_t b = int32_t(block);
  if (b <= 0 || b < int32_t(memo->next_free_block)) {
    file_seek(memo->fd, block_offset(b));
    uint16_t got = read_some(memo->fd, buffer, DBT_BLOCK_SIZE);
    if (got == 0) raise_code(ERR_EOF);
    // A block cut short by the end of the file: what lies past the end reads
    // as zero bytes rather than as the buffer's previous page.
    std::memset(buffer + got, 0, DBT_BLOCK_SIZE - got);
  } else {
    std::memset(buffer, DBT_BLANK, DBT_BLOCK_SIZE);
  }
}

void dbt_write_block(void* context, uint8_t* buffer, uint32_t block) {
  auto* memo = static_cast<memo_handle*>(context);
  if (memo->drop_writes) return;
  file_seek(memo->fd, block_offset(int32_t(block)));
  write_exact(memo->fd, buffer, DBT_BLOCK_SIZE);
}

void dbt_open(table_handle* table) {
  // Taken at every open: the layer that shares the pool may have made it anew.
  page_pool* pool = dbf_hooks.memo_pool ? dbf_hooks.memo_pool() : nullptr;
  auto* memo = static_cast<memo_handle*>(tagged_calloc(1, sizeof(memo_handle), TAG_HANDLE));
  memo->fd = -1;
  table->memo = memo;
  if (!pool) pool = memo->own_pool = pool_create(DBT_BLOCK_SIZE, 0, 0);

  // The standard library's strings raise 0x1008 when memory runs out, as
  // the tagged blocks do.
  with_memory_raised([&] {
    std::string path(table->path);
    path.resize(find_extension(path));
    path += DBT_EXTENSION;
    memo->path = tagged_string(path, TAG_HANDLE);
    // The derived name ends in ".DBT" whatever the case of the file on disk.
    std::string name = plat_resolve_name(memo->path);
    memo->fd = table->read_only ? plat_open_read(name.c_str()) : plat_open_rw(name.c_str());
  });
  if (memo->fd < 0) raise_os_error(memo->path);
  memo->client = pool_register(pool, memo, dbt_read_block, dbt_write_block);
  memo->next_free_block = get_u32(page_fetch(memo->client, 0) + DBT_NEXT_FREE);
}

void dbt_close(memo_handle* memo) {
  std::optional<db_error> failure;
  if (memo->client) {
    if (run_guarded([&] { pool_release(memo->client); }, failure)) {
      memo->client = nullptr;
    } else {
      // The client goes even so: its dirty pages would call back into a
      // freed handle.
      memo->drop_writes = 1;
      pool_release(memo->client);
      memo->client = nullptr;
    }
  }
  if (memo->fd != -1) file_close(memo->fd);
  // Its one client is gone: nothing is left to write.
  if (memo->own_pool) pool_destroy(memo->own_pool);
  if (memo->path) xfree(memo->path);
  xfree(memo);
  if (failure) reraise(*failure);
}
