// Index files: creation, the shared page pool, opening, the page callbacks,
// release and the key expression.
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "dbcore/bytes.h"
#include "dbcore/error.h"
#include "dbcore/file_io.h"
#include "dbcore/memory.h"
#include "dbcore/path.h"
#include "dbcore/platform.h"
#include "expr/lex_cache.h"
#include "ndx/ndx.h"
#include "ndx/ndx_block_writer.h"
#include "ndx/ndx_format.h"
#include "ndx/ndx_handle.h"

namespace {

constexpr uint32_t DEFAULT_POOL_BUDGET = 8192;  // 16 pages
constexpr int16_t POOL_MIN_PAGES = 2;           // a split holds two blocks at once

page_pool* shared_pool = nullptr;
uint32_t pool_budget = DEFAULT_POOL_BUDGET;

int64_t block_offset(uint32_t block) { return int64_t(block) * NDX_BLOCK_SIZE; }

// Blocks below next_free_page are in the file; a block taken for a new node
// is not read (whoever takes it fills it).
void ndx_read_page(void* context, uint8_t* buffer, uint32_t block) {
  auto* index = static_cast<index_handle*>(context);
  if (block >= index->header.next_free_page) return;
  file_seek(index->fd, block_offset(block));
  read_exact(index->fd, buffer, NDX_BLOCK_SIZE);
}

// The one place an index file's blocks are written.
void write_blocks(int fd, uint32_t first, const uint8_t* data, uint32_t count) {
  file_seek(fd, block_offset(first));
  write_exact(fd, data, uint16_t(count * NDX_BLOCK_SIZE));
}

void ndx_write_page(void* context, uint8_t* buffer, uint32_t block) {
  auto* index = static_cast<index_handle*>(context);
  if (index->drop_writes) return;
  write_blocks(index->fd, block, buffer, 1);
}

void ndx_write_run(void* context, uint8_t* const* buffers, uint32_t first, uint32_t count) {
  auto* index = static_cast<index_handle*>(context);
  if (index->drop_writes) return;
  tagged_block<uint8_t> run(tagged_alloc(count * NDX_BLOCK_SIZE, TAG_HANDLE));
  for (uint32_t i = 0; i < count; ++i)
    std::memcpy(run.get() + i * NDX_BLOCK_SIZE, buffers[i], NDX_BLOCK_SIZE);
  write_blocks(index->fd, first, run.get(), count);
}

}  // namespace

void ndx_write_blocks(index_handle* index, uint32_t first, const uint8_t* data, uint32_t count) {
  write_blocks(index->fd, first, data, count);
}

ndx_block_writer::ndx_block_writer(index_handle* index, uint32_t run_blocks)
    : index_(index), run_blocks_(run_blocks), buffer_(size_t(run_blocks) * NDX_BLOCK_SIZE) {}

uint8_t* ndx_block_writer::next(uint32_t block) {
  if (count_ == run_blocks_ || (count_ > 0 && block != first_ + count_)) flush();
  if (count_ == 0) first_ = block;
  uint8_t* data = buffer_.data() + size_t(count_++) * NDX_BLOCK_SIZE;
  std::memset(data, 0, NDX_BLOCK_SIZE);
  return data;
}

void ndx_block_writer::flush() {
  if (count_ == 0) return;
  ndx_write_blocks(index_, first_, buffer_.data(), count_);
  count_ = 0;
}

void ndx_flush(index_handle* index) {
  pool_flush_in_order(index->client, ndx_write_run, NDX_WRITE_MAX_BLOCKS);
}

page_pool* ndx_shared_pool() {
  if (!shared_pool) shared_pool = pool_create(NDX_BLOCK_SIZE, pool_budget, POOL_MIN_PAGES);
  return shared_pool;
}

void ndx_set_pool_budget(uint32_t bytes) {
  pool_budget = bytes;
  if (shared_pool) pool_resize(shared_pool, bytes);
}

uint32_t ndx_pool_budget() { return pool_budget; }

void ndx_pool_drop_pages() {
  if (shared_pool) pool_resize(shared_pool, pool_budget);
}

void ndx_pool_free() {
  page_pool* pool = shared_pool;
  shared_pool = nullptr;
  if (!pool) return;
  // Never raises: a write-back that fails here leaves nothing to report to,
  // so what is left is freed without writing.
  std::optional<db_error> ignored;
  if (!run_guarded([&] { pool_destroy(pool); }, ignored)) pool_discard(pool);
}

void ndx_check_new(const char* path, const char* key_expr, int16_t key_len) {
  if (std::strlen(key_expr) > size_t(NDX_KEY_EXPR_MAX)) raise_error(ERR_NDX_EXPR_TOO_LONG, path);
  if (key_len < 1 || key_len > NDX_KEY_LEN_MAX) raise_error(ERR_NDX_KEY_LENGTH, path);
}

void ndx_write_empty(int fd, const char* path, const char* key_expr, uint8_t numeric,
                     int16_t key_len) {
  ndx_check_new(path, key_expr, key_len);
  uint8_t block[NDX_BLOCK_SIZE] = {};
  uint16_t group_len = ndx_group_len(uint16_t(key_len));
  put_u32(block + NDX_ROOT, 1);
  put_u32(block + NDX_NEXT_FREE, 2);
  put_u16(block + NDX_KEY_LEN, uint16_t(key_len));
  put_u16(block + NDX_KEYS_PER_PAGE, ndx_keys_per_page(group_len));
  put_u16(block + NDX_NUMERIC, numeric ? 1 : 0);
  put_u16(block + NDX_GROUP_LEN, group_len);
  std::memcpy(block + NDX_KEY_EXPR, key_expr, std::strlen(key_expr) + 1);
  write_blocks(fd, 0, block, 1);
  // The root: an empty leaf (key count 0, first entry's child 0).
  std::memset(block, 0, sizeof block);
  write_blocks(fd, 1, block, 1);
}

int ndx_create_open(const char* path, const char* key_expr, uint8_t numeric, int16_t key_len,
                    void (*after_create)(const char* path)) {
  ndx_check_new(path, key_expr, key_len);
  int fd = plat_create(path);
  if (fd < 0) raise_os_error(path);
  guarded(
      [&] {
        if (after_create) after_create(path);
        ndx_write_empty(fd, path, key_expr, numeric, key_len);
      },
      [&] { file_close(fd); });
  return fd;
}

void ndx_create(const char* path, const char* key_expr, uint8_t numeric, int16_t key_len) {
  file_close(ndx_create_open(path, key_expr, numeric, key_len));
}

index_handle* ndx_open_file(const char* path) {
  int fd = with_memory_raised([&] { return plat_open_rw(path); });
  if (fd < 0) raise_os_error(path);
  return ndx_open_fd(fd, path);
}

index_handle* ndx_open_fd(int fd, const char* path) {
  index_handle* index = nullptr;
  guarded(
      [&] {
        page_pool* pool = ndx_shared_pool();
        index = static_cast<index_handle*>(tagged_calloc(1, sizeof(index_handle), TAG_HANDLE));
        index->fd = fd;
        index->depth = -1;
        index->bare_field = BARE_FIELD_UNKNOWN;
        index->path = tagged_string(path, TAG_HANDLE);
        index->name = tagged_string(path, TAG_HANDLE);
        std::string canonical =
            with_memory_raised([&] { return canonical_path(plat_resolve_name(path)); });
        xfree(index->path);
        index->path = nullptr;
        index->path = tagged_string(canonical, TAG_HANDLE);
        // With next_free_page 1 the read callback reads block 0 from the file.
        index->header.next_free_page = 1;
        index->client = pool_register(pool, index, ndx_read_page, ndx_write_page);
        ndx_header_decode(&index->header, page_fetch(index->client, 0));
      },
      [&] {
        if (!index) {
          file_close(fd);
          return;
        }
        std::optional<db_error> ignored;  // the open's failure is the one reported
        run_guarded([&] { ndx_release(index); }, ignored);
      });
  return index;
}

void ndx_release(index_handle* index) {
  std::optional<db_error> failure;
  if (index->client) {
    if (index->header_dirty) {
      run_guarded(
          [&] {
            ndx_header_encode(&index->header, page_fetch_for_write(index->client, 0));
            index->header_dirty = 0;
          },
          failure);
    }
    // The file's blocks in few large writes, then whatever a failure left.
    if (!failure) run_guarded([&] { ndx_flush(index); }, failure);
    if (run_guarded([&] { pool_release(index->client); }, failure)) index->client = nullptr;
    if (index->client) {
      // A write-back failed: the file is given up so that the client, whose
      // dirty pages would otherwise call back into a freed handle, goes too.
      index->drop_writes = 1;
      pool_release(index->client);
      index->client = nullptr;
    }
  }
  if (index->fd != -1) file_close(index->fd);
  if (index->old_key) xfree(index->old_key);
  expr_lex_cache_free(index->lex_cache);
  if (index->path) xfree(index->path);
  if (index->name) xfree(index->name);
  xfree(index);
  if (failure) reraise(*failure);
}

const char* ndx_key_expr(index_handle* index) {
  const uint8_t* block0 = page_fetch(index->client, 0);
  // A text without its zero byte would be read past the block.
  if (!std::memchr(block0 + NDX_KEY_EXPR, 0, NDX_BLOCK_SIZE - NDX_KEY_EXPR))
    ndx_corrupt(index, ERR_NDX_EXPR_UNTERMINATED);
  return reinterpret_cast<const char*>(block0 + NDX_KEY_EXPR);
}
